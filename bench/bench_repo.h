// bench_repo.h: what the benchmarks over a bare repository share: the
// repository's path from the command line or MK_BENCH_REPO, and HEAD's
// commit read as one request of the server would read it.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "repo/git_repo.h"
#include "repo/refs.h"
#include "support/run.h"

namespace mk::bench {

// Takes benchmark's own flags, then the repository; false (after a usage
// line naming `program` and `howToMake`) when none was given.
inline bool initBenchmarks(int& argc, char** argv, std::string& repoPath, const char* program,
                           const char* howToMake) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) repoPath = argv[1];
    else if (const char* env = std::getenv("MK_BENCH_REPO")) repoPath = env;
    if (repoPath.empty()) {
        std::fprintf(stderr, "usage: %s <bare repository> (see %s)\n", program, howToMake);
        return false;
    }
    return true;
}

inline int runBenchmarks() {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// CPU seconds (user and system) of the children waited for so far: a
// child's own time, which the benchmark's clock of its own thread leaves
// out. On a loaded machine this is the fairer figure beside our CPU time.
inline double childCpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_CHILDREN, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The floor a benchmark compares with: `git` run with `args`, its whole
// output kept (its errors thrown away). None, with the run marked skipped,
// when it fails; `alsoFine` is one more exit status that is a result (git
// grep's 1, "nothing found").
inline std::optional<std::string> runGitFloor(benchmark::State& state, std::vector<std::string> args,
                                              int alsoFine = 0) {
    ChildSpec spec;
    spec.argv = std::move(args);
    spec.argv.insert(spec.argv.begin(), "git");
    spec.stderrMode = StdioMode::Ignore;
    spec.cap = size_t{4} << 30;
    auto r = runChild(spec);
    const bool fine = r && (r->term.success() || (r->term.kind == Term::Kind::Exited &&
                                                  r->term.code == static_cast<uint32_t>(alsoFine)));
    if (!fine) {
        state.SkipWithError(("git " + (spec.argv.size() > 3 ? spec.argv[3] : std::string()) + " failed").c_str());
        return std::nullopt;
    }
    return std::move(r->out);
}

struct HeadCommit {
    git::ObjId id;
    const git::Commit* commit = nullptr;
};

// HEAD and its commit; none, with the run marked skipped, when the
// repository has no HEAD commit.
inline std::optional<HeadCommit> readHeadCommit(benchmark::State& state, git::GitRepo& repo,
                                                std::pmr::memory_resource* resource, int dirFd) {
    auto head = git::getHEAD(resource, dirFd);
    if (!head || !*head) {
        state.SkipWithError("no HEAD");
        return std::nullopt;
    }
    auto commit = repo.getCommitUnwrap(**head, true);
    if (!commit) {
        state.SkipWithError("HEAD is no commit");
        return std::nullopt;
    }
    return HeadCommit{**head, *commit};
}

}  // namespace mk::bench
