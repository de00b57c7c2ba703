// history_bench.cc: the history page's gather steps on a real history,
// beside `git log --first-parent -- <path>` over the same repository (and
// so the same commit-graph), one thread against one process.
//
//   cp -a <bare repository> /tmp/hist.git
//   git -C /tmp/hist.git commit-graph write --reachable --changed-paths
//   taskset -c 6 build/history_bench /tmp/hist.git [paths...]
//       --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
//   (one command line)
//   (paths by default: Makefile diff.c; one run each without the flags)
//
// BM_HistoryText is the plain form (the id list), BM_HistoryRows the page's
// data (the list and a row per commit); BM_GitLog the default format, which
// reads every listed commit as the page does, and BM_GitLogIds
// `--format=%H`, the plain form's counterpart, each with its CPU time
// (child_cpu_ms: on a loaded machine the figure to set beside our CPU
// time). Counters of ours: the rows, the
// commits the walk read from the store rather than the graph, and the most
// anonymous memory (RssAnon) the process held above its level before the
// run, sampled every millisecond by a thread of its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_repo.h"
#include "pages/history_data.h"
#include "pages/log_data.h"
#include "repo/git_repo.h"
#include "server/bit_allocator.h"
#include "support/fd.h"
#include "support/run.h"

namespace {

using namespace mk;
using namespace mk::git;

std::string repoPath;
std::vector<std::string> paths;

long rssAnonKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// The most RssAnon seen while it lives, above what there was before.
class AnonPeak {
  public:
    AnonPeak() : base_(rssAnonKiB()), peak_(base_) {
        sampler_ = std::thread([this] {
            while (!stop_.load()) {
                peak_ = std::max(peak_.load(), rssAnonKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~AnonPeak() { stopNow(); }
    double mib() {
        stopNow();
        peak_ = std::max(peak_.load(), rssAnonKiB());
        return static_cast<double>(peak_.load() - base_) / 1024.0;
    }

  private:
    void stopNow() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

void history(benchmark::State& state, bool rows) {
    const std::string& path = paths.at(static_cast<size_t>(state.range(0)));
    state.SetLabel(path);
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::string_view> segments = historySegments(path);
    size_t listed = 0;
    HistoryWalkCounts counts;
    double peak = 0;
    for (auto _ : state) {
        AnonPeak anon;
        {
            // One request, with the request frame's allocator.
            BitAllocator request(systemPageSize());
            GitRepo repo(&request, dir.get());
            auto head = bench::readHeadCommit(state, repo, &request, dir.get());
            if (!head) return;
            auto ids = revListAll(repo, head->id, segments, &counts);
            if (!ids) {
                state.SkipWithError(errorName(ids.error()).data());
                return;
            }
            listed = ids->size() / 41;
            if (rows) {
                auto refs = readLogRefs(repo, &request);
                if (!refs) {
                    state.SkipWithError(errorName(refs.error()).data());
                    return;
                }
                auto data = gatherHistoryRows(repo, *refs, *ids);
                if (!data) {
                    state.SkipWithError(errorName(data.error()).data());
                    return;
                }
                benchmark::DoNotOptimize(data->rows.data());
            }
        }
        peak = std::max(peak, anon.mib());
    }
    state.counters["rows"] = static_cast<double>(listed);
    state.counters["read"] = static_cast<double>(counts.commitsRead);
    state.counters["trees"] = static_cast<double>(counts.treesRead);
    state.counters["anonMiB"] = peak;
}

void BM_HistoryText(benchmark::State& state) { history(state, false); }
void BM_HistoryRows(benchmark::State& state) { history(state, true); }

void gitLog(benchmark::State& state, bool idsOnly) {
    const std::string& path = paths.at(static_cast<size_t>(state.range(0)));
    state.SetLabel(path);
    size_t lines = 0;
    const double cpuBefore = bench::childCpuSeconds();
    for (auto _ : state) {
        std::vector<std::string> args = {"-C", repoPath, "log", "--first-parent"};
        if (idsOnly) args.push_back("--format=%H");
        args.insert(args.end(), {"HEAD", "--", path});
        auto out = bench::runGitFloor(state, std::move(args));
        if (!out) return;
        lines = static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["child_cpu_ms"] =
        (bench::childCpuSeconds() - cpuBefore) * 1000.0 / static_cast<double>(state.iterations());
}

void BM_GitLog(benchmark::State& state) { gitLog(state, false); }
void BM_GitLogIds(benchmark::State& state) { gitLog(state, true); }

}  // namespace

int main(int argc, char** argv) {
    if (!mk::bench::initBenchmarks(argc, argv, repoPath, "history_bench", "the head of bench/history_bench.cc"))
        return 2;
    for (int i = 2; i < argc; ++i) paths.emplace_back(argv[i]);
    if (paths.empty()) paths = {"Makefile", "diff.c"};
    const int n = static_cast<int>(paths.size());
    for (auto* b : {benchmark::RegisterBenchmark("BM_HistoryText", BM_HistoryText),
                    benchmark::RegisterBenchmark("BM_GitLogIds", BM_GitLogIds),
                    benchmark::RegisterBenchmark("BM_HistoryRows", BM_HistoryRows),
                    benchmark::RegisterBenchmark("BM_GitLog", BM_GitLog)})
        b->DenseRange(0, n - 1)->Unit(benchmark::kMillisecond)->Iterations(1);
    return mk::bench::runBenchmarks();
}
