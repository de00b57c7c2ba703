// archive_bench.cc: a commit's archive, as the commit page's ".tar" and
// ".tar.gz" write it, beside `git archive` of the same commit, one thread
// against one process. Our bytes go to a sink that counts them, git's to
// /dev/null (counted once beforehand through a pipe), so both sides are seen
// to write the same length.
//
//   taskset -c 6 build/archive_bench <bare repository>
//       --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
// (one command line)
#include <fcntl.h>
#include <unistd.h>

#include <memory_resource>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_repo.h"
#include "pages/commit_archive.h"
#include "repo/git_repo.h"
#include "server/bit_allocator.h"
#include "support/fd.h"
#include "support/run.h"

namespace {

using namespace mk;
using namespace mk::git;

std::string repoPath;

class CountingWriter final : public Writer {
  public:
    Status write(std::string_view bytes) override {
        size += bytes.size();
        // Touch the bytes as a socket write would read them.
        benchmark::DoNotOptimize(bytes.empty() ? 0 : bytes.back());
        return {};
    }
    uint64_t size = 0;
};

void BM_Archive(benchmark::State& state) {
    const bool gz = state.range(0) == 1;
    state.SetLabel(gz ? "tar.gz" : "tar");
    FileDesc dir(::open(repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint64_t size = 0;
    for (auto _ : state) {
        BitAllocator request(systemPageSize());
        GitRepo repo(&request, dir.get());
        auto head = bench::readHeadCommit(state, repo, &request, dir.get());
        if (!head) return;
        CountingWriter out;
        if (auto st = writeCommitArchive(repo, out, *head->commit, "git-HEAD",
                                         gz ? Compression::Gzip : Compression::None);
            !st) {
            state.SkipWithError(errorName(st.error()).data());
            return;
        }
        size = out.size;
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_GitArchive(benchmark::State& state) {
    const bool gz = state.range(0) == 1;
    state.SetLabel(gz ? "tar.gz" : "tar");
    auto spec = [&](bool toNull) {
        ChildSpec s;
        s.argv = {"git", "-C", repoPath, "archive", gz ? "--format=tar.gz" : "--format=tar", "--prefix=git-HEAD/"};
        // Timed with its output thrown away, as ours is.
        if (toNull) s.argv.push_back("--output=/dev/null");
        s.argv.push_back("HEAD");
        s.stderrMode = StdioMode::Ignore;
        s.cap = size_t{4} << 30;
        return s;
    };
    auto sized = runChild(spec(false));
    if (!sized || !sized->term.success()) {
        state.SkipWithError("git archive failed");
        return;
    }
    const double cpuBefore = bench::childCpuSeconds();
    for (auto _ : state) {
        auto r = runChild(spec(true));
        if (!r || !r->term.success()) {
            state.SkipWithError("git archive failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(sized->out.size());
    state.counters["child_cpu_ms"] =
        (bench::childCpuSeconds() - cpuBefore) * 1000.0 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Archive)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GitArchive)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (!mk::bench::initBenchmarks(argc, argv, repoPath, "archive_bench", "the head of bench/archive_bench.cc"))
        return 2;
    return mk::bench::runBenchmarks();
}
