// code_search_bench.cc: the code search's gather step over a large tree,
// without the page's time budget, beside `git grep -P -n -I` over the same
// commit, with git's threads and with one (a request runs on one worker).
// The tree comes from bench/code_search.sh (which also times the page
// itself over HTTP):
//
//   bench/code_search.sh build 20000 150 3 /tmp/search.git   (keeps the repository)
//   build/code_search_bench /tmp/search.git                  (or MK_BENCH_REPO=...)
//   build/code_search_bench /tmp/other.git PATTERN...        (searches of one's own)
//
// Counters: the files and lines found, so both sides can be seen to find
// the same lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pages/search_data.h"
#include "bench/bench_repo.h"
#include "repo/git_repo.h"
#include "repo/refs.h"
#include "server/bit_allocator.h"
#include "support/fd.h"
#include "support/run.h"

namespace {

using namespace mk;
using namespace mk::git;

std::string repoPath;

// The searches: a literal and a pattern with classes and a repeat, or the
// ones given after the repository.
std::vector<std::string> patterns = {"compute_total", R"(compute_\w+\(\d+,\s*items\[[0-9]+\]\))"};

void BM_GatherCodeSearch(benchmark::State& state) {
    const std::string& q = patterns.at(static_cast<size_t>(state.range(0)));
    state.SetLabel(q);
    CodeSearchLimits limits;
    // The whole search is timed: no budget, and every row listed.
    limits.deadline = CodeSearchLimits::Clock::time_point::max();
    limits.maxRows = SIZE_MAX;
    limits.maxFiles = SIZE_MAX;
    CodeSearchPattern pattern;
    uint16_t status = 0;
    if (std::string refusal = pattern.compile(q, limits, status); !refusal.empty()) {
        state.SkipWithError(refusal.c_str());
        return;
    }
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint64_t matches = 0, files = 0;
    for (auto _ : state) {
        // One request, with the request frame's allocator.
        BitAllocator request(systemPageSize());
        GitRepo repo(&request, dir.get());
        auto head = bench::readHeadCommit(state, repo, &request, dir.get());
        if (!head) return;
        auto data = gatherCodeSearch(repo, head->commit->tree, pattern, limits);
        if (!data) {
            state.SkipWithError(errorName(data.error()).data());
            return;
        }
        matches = data->found_matches;
        files = data->found_files;
    }
    state.counters["lines"] = static_cast<double>(matches);
    state.counters["files"] = static_cast<double>(files);
}

void gitGrep(benchmark::State& state, bool oneThread) {
    const std::string& q = patterns.at(static_cast<size_t>(state.range(0)));
    state.SetLabel(q);
    size_t lines = 0;
    const double cpuBefore = bench::childCpuSeconds();
    for (auto _ : state) {
        std::vector<std::string> args = {"-C", repoPath, "grep"};
        if (oneThread) args.insert(args.end(), {"--threads", "1"});
        args.insert(args.end(), {"-P", "-n", "-I", "-e", q, "HEAD"});
        auto out = bench::runGitFloor(state, std::move(args), 1);  // 1: nothing found
        if (!out) return;
        lines = 0;
        for (char c : *out) lines += c == '\n';
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["child_cpu_ms"] =
        (bench::childCpuSeconds() - cpuBefore) * 1000.0 / static_cast<double>(state.iterations());
}

void BM_GitGrep(benchmark::State& state) { gitGrep(state, false); }
void BM_GitGrepOneThread(benchmark::State& state) { gitGrep(state, true); }

}  // namespace

int main(int argc, char** argv) {
    if (!mk::bench::initBenchmarks(argc, argv, repoPath, "code_search_bench", "bench/code_search.sh")) return 2;
    if (argc > 2) patterns.assign(argv + 2, argv + argc);
    const int n = static_cast<int>(patterns.size());
    for (auto* b : {benchmark::RegisterBenchmark("BM_GatherCodeSearch", BM_GatherCodeSearch),
                    benchmark::RegisterBenchmark("BM_GitGrep", BM_GitGrep),
                    benchmark::RegisterBenchmark("BM_GitGrepOneThread", BM_GitGrepOneThread)})
        b->DenseRange(0, n - 1)->Unit(benchmark::kMillisecond)->Iterations(3);
    return mk::bench::runBenchmarks();
}
