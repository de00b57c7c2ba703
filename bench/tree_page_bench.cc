// tree_page_bench.cc: gathering the root tree page's data (entries, their
// sizes and the last commit of every entry, in one first-parent walk) from a
// large history, beside `git log --first-parent --format=%H --name-only`
// over the same history: the least any search for last commits must do.
// The repository comes from bench/make_big_repo.sh; 500 root entries:
//
//   bench/make_big_repo.sh /tmp/tree.git 50000 3000 400 100
//   build/tree_page_bench /tmp/tree.git      (or MK_BENCH_REPO=/tmp/tree.git)
//
// The page's own time limit is lifted here so that the whole search is
// timed; the counters say how many commits it visited and whether every
// entry was found.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>

#include <benchmark/benchmark.h>

#include "pages/tree_data.h"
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

// `limit` with no deadline is the page's own: one second from each search's start.
void gatherRoot(benchmark::State& state, TreeCommitsLimit limit) {
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t entries = 0, found = 0, visited = 0;
    bool complete = false;
    for (auto _ : state) {
        // One request, with the request frame's allocator.
        BitAllocator request(systemPageSize());
        GitRepo repo(&request, dir.get());
        auto head = bench::readHeadCommit(state, repo, &request, dir.get());
        if (!head) return;
        auto data = gatherTreePage(repo, head->id, head->commit->tree, "", limit);
        if (!data) {
            state.SkipWithError(errorName(data.error()).data());
            return;
        }
        entries = data->files.size();
        found = 0;
        for (const auto& c : data->commits)
            if (std::get<2>(c) != DateTime{}) ++found;
        complete = data->complete;
        visited = data->commitsVisited;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["found"] = static_cast<double>(found);
    state.counters["complete"] = complete ? 1 : 0;
    state.counters["visited"] = static_cast<double>(visited);
}

void BM_GatherRootTreePage(benchmark::State& state) { gatherRoot(state, TreeCommitsLimit::commits(UINT64_MAX)); }
// As the page runs it: at most the page's time limit.
void BM_GatherRootTreePageLimited(benchmark::State& state) { gatherRoot(state, TreeCommitsLimit{}); }

// The listing and its sizes alone: the search stops before its first commit.
void BM_GatherRootTreePageNoSearch(benchmark::State& state) { gatherRoot(state, TreeCommitsLimit::commits(0)); }

void BM_GitLogFirstParentNameOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto out = bench::runGitFloor(state, {"-C", repoPath, "log", "--first-parent", "--format=%H", "--name-only"});
        if (!out) return;
        benchmark::DoNotOptimize(out->size());
    }
}

BENCHMARK(BM_GatherRootTreePage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GatherRootTreePageLimited)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GatherRootTreePageNoSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitLogFirstParentNameOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!mk::bench::initBenchmarks(argc, argv, repoPath, "tree_page_bench", "bench/make_big_repo.sh")) return 2;
    return mk::bench::runBenchmarks();
}
