// Cost of the costly queue's steps as it grows (Google Benchmark): a crowd
// of clients, each with two requests waiting, joins, is served in turn, or
// leaves (its clients gone); each step should cost the same however many
// wait. Not part of the test suite:
//   cmake --build build --target costly_queue_bench && build/costly_queue_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/costly_queue.h"

namespace mk {
namespace {

using Clock = CostlyQueue::Clock;

std::vector<CostlyQueue::Waiter> crowd(int clients) {
    std::vector<CostlyQueue::Waiter> out;
    for (int round = 0; round < 2; ++round)
        for (int c = 0; c < clients; ++c) {
            CostlyQueue::Waiter w{static_cast<uint64_t>(round * clients + c + 1), "repo", "client" + std::to_string(c)};
            w.until = Clock::time_point{} + std::chrono::seconds(60 + c);
            w.bytes = 1000;
            out.push_back(std::move(w));
        }
    return out;
}

// Joins then leaves, in the order they came: the time per step.
void BM_JoinAndLeave(benchmark::State& state) {
    const std::vector<CostlyQueue::Waiter> all = crowd(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CostlyQueue queue;
        for (const CostlyQueue::Waiter& w : all) queue.join(w, 64, SIZE_MAX);
        for (const CostlyQueue::Waiter& w : all) benchmark::DoNotOptimize(queue.leave(w.ticket));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()) * 2);
}
BENCHMARK(BM_JoinAndLeave)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(16000);

// Joins then is served in turn, every repository at its share so that each
// turn looks as far ahead as it may.
void BM_JoinAndServe(benchmark::State& state) {
    const std::vector<CostlyQueue::Waiter> all = crowd(static_cast<int>(state.range(0)));
    CostlyLedger ledger;
    ledger.configure(4, 1, 1);
    ledger.take("repo", "someone");
    for (auto _ : state) {
        CostlyQueue queue;
        for (const CostlyQueue::Waiter& w : all) queue.join(w, 64, SIZE_MAX);
        while (queue.next(ledger)) {
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()) * 2);
}
BENCHMARK(BM_JoinAndServe)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(16000);

}  // namespace
}  // namespace mk
