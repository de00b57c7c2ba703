// objects_bench.cc: reading every object of a large repository through the
// store, beside `git cat-file --batch --batch-all-objects` over the same
// repository. The repository comes from bench/make_big_repo.sh:
//
//   bench/make_big_repo.sh /tmp/big.git
//   build/objects_bench /tmp/big.git          (or MK_BENCH_REPO=/tmp/big.git)
//
// Objects are read in id order, the order git prints them in.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "repo/git_repo.h"
#include "repo/refs.h"
#include "support/fd.h"
#include "support/parse.h"
#include "support/run.h"

namespace {

using namespace mk;
using namespace mk::git;

// Times reads of a packed repository through GitRepo against the git command line doing comparable
// work. main fills repoPath and then has listIds fill allIds, and both must be set before the
// benchmarks run, since these read them without checking. The store benchmarks open the directory
// once and build a fresh GitRepo over a fresh allocator in each iteration; the git ones start a
// child process each time.
std::string repoPath;
std::vector<ObjId> allIds;

// Every id named by the pack indexes (the big repository is fully packed).
void listIds() {
    // The pack folder is looked for directly under the given path, so a repository with a work
    // tree must be named by its .git directory.
    std::string dir = repoPath + "/objects/pack";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!name.ends_with(".idx")) continue;
        FileDesc fd(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        auto m = mapFileReadOnly(fd.get());
        // A version 2 index has an 8-byte header and 256 four-byte fan-out counts, 8 + 1024 = 1032
        // bytes, before its first id. A shorter file has no full table to read.
        if (!m || m->size() < 1032) continue;
        auto* p = reinterpret_cast<const uint8_t*>(m->bytes().data());
        // The last fan-out entry, at 8 + 255 * 4 = 1028, is the total number of ids, big-endian:
        // bytes 00 01 86 a0 give 100000. The ids follow at 1032, 20 raw bytes each.
        size_t n = static_cast<size_t>(p[1028]) << 24 | p[1029] << 16 | p[1030] << 8 | p[1031];
        for (size_t i = 0; i < n; ++i) allIds.push_back(ObjId::fromRaw(p + 1032 + 20 * i));
    }
    ::closedir(d);
    std::sort(allIds.begin(), allIds.end(), [](const ObjId& a, const ObjId& b) { return a.text() < b.text(); });
}

void readEverything(benchmark::State& state, bool cache) {
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint64_t bytes = 0;
    for (auto _ : state) {
        // One request: its allocator is released as a whole at the end.
        std::pmr::monotonic_buffer_resource request;
        // Declared after the allocator it uses, so it is destroyed first.
        GitRepo repo(&request, dir.get());
        for (const ObjId& id : allIds) {
            auto obj = repo.getObject(id, cache);
            if (!obj || !*obj) {
                // SkipWithError doesn't leave a range-for loop by itself, so the return has to
                // follow it.
                state.SkipWithError("object missing");
                return;
            }
            bytes += (*obj)->data.size();
        }
    }
    state.counters["objects"] = static_cast<double>(allIds.size());
    // The byte total runs over all iterations, as the library expects for its rate, while the
    // objects counter is the size of a single pass.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_StoreAllObjectsCached(benchmark::State& state) { readEverything(state, true); }
void BM_StoreAllObjectsUncached(benchmark::State& state) { readEverything(state, false); }

void BM_GitCatFileBatchAll(benchmark::State& state) {
    uint64_t bytes = 0;
    for (auto _ : state) {
        ChildSpec spec;
        spec.argv = {"git", "-C", repoPath, "cat-file", "--batch", "--batch-all-objects"};
        spec.stderrMode = StdioMode::Ignore;
        // The size_t operand makes the shift 64 bits wide there; 8 << 30 is 8589934592, too large
        // for an int.
        spec.cap = size_t{8} << 30;
        auto r = runChild(spec);
        if (!r || !r->term.success()) {
            state.SkipWithError("git cat-file failed");
            return;
        }
        // This output also holds the header line git prints before each object, so its byte count
        // is larger than the sum of the object bodies.
        bytes += r->out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_StoreCommitsAndTrees(benchmark::State& state) {
    // What the history pages do: every commit parsed and its root tree read.
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (auto _ : state) {
        std::pmr::monotonic_buffer_resource request;
        GitRepo repo(&request, dir.get());
        size_t commits = 0;
        for (const ObjId& id : allIds) {
            auto c = repo.getCommit(id, false);
            // allIds mixes all object types, so an id that doesn't read as a commit is passed over
            // and not reported as an error.
            if (c.ok() && *c != nullptr) {
                ++commits;
                benchmark::DoNotOptimize(repo.getTree((*c)->tree, true));
            }
        }
        state.counters["commits"] = static_cast<double>(commits);
    }
}

void BM_StoreHistoryWalk(benchmark::State& state) {
    // The history page's walk: first parents from HEAD, caching off.
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (auto _ : state) {
        std::pmr::monotonic_buffer_resource request;
        GitRepo repo(&request, dir.get());
        auto head = getHEAD(&request, dir.get());
        if (!head || !*head) {
            state.SkipWithError("no HEAD");
            return;
        }
        ObjId id = **head;
        size_t commits = 0;
        for (;;) {
            auto c = repo.getCommit(id, false);
            if (!c || *c == nullptr) {
                state.SkipWithError("commit missing");
                return;
            }
            ++commits;
            // Tested after counting, so the root commit is included: a line of three commits gives
            // 3.
            if ((*c)->parents.empty()) break;
            id = (*c)->parents[0];
        }
        state.counters["commits"] = static_cast<double>(commits);
    }
}

void BM_GitRevListCount(benchmark::State& state) {
    for (auto _ : state) {
        ChildSpec spec;
        spec.argv = {"git", "-C", repoPath, "rev-list", "--first-parent", "--count", "HEAD"};
        spec.stderrMode = StdioMode::Ignore;
        // The printed count isn't compared with the walk's; just the exit status is checked.
        auto r = runChild(spec);
        if (!r || !r->term.success()) {
            state.SkipWithError("git rev-list failed");
            return;
        }
    }
}

BENCHMARK(BM_StoreAllObjectsCached)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StoreAllObjectsUncached)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GitCatFileBatchAll)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StoreCommitsAndTrees)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StoreHistoryWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitRevListCount)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the benchmark flags it knows from argv, which leaves the path
    // first. An argument wins over the environment variable.
    if (argc > 1) repoPath = argv[1];
    else if (const char* env = std::getenv("MK_BENCH_REPO")) repoPath = env;
    if (repoPath.empty()) {
        std::fprintf(stderr, "usage: objects_bench <bare repository> (see bench/make_big_repo.sh)\n");
        return 2;
    }
    listIds();
    if (allIds.empty()) {
        std::fprintf(stderr, "no packed objects in %s\n", repoPath.c_str());
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
