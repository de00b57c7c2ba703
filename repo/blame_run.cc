// blame_run.cc: the run of `git blame -p` whose output repo/blame.cc reads.
#include "repo/blame.h"
#include "repo/parts.h"
#include "support/costly.h"
#include "support/log.h"
#include "support/run.h"
#include "tracing/trace.h"

namespace mk::git {

namespace {

// Larger than any source file's blame: the run is cut there rather than
// holding an unbounded answer in memory.
constexpr size_t kBlameOutputCap = size_t{1} << 30;

}  // namespace

Result<std::string> getBlame(int dirFd, const ObjId& commit, std::string_view path, const RunBound& bound) {
    const CostlyPlace place = takeCostlyPlace("a blame");
    if (!place.taken()) return Error::NoCostlyPlace;
    TRY(checkPartsGitOpens(dirFd));
    Span span;
    beginSpanRevPath(span, MK_HERE, commit.text(), path);
    ChildSpec spec;
    // Names come unquoted but for control characters, quotes and
    // backslashes, which unquoteGitName undoes. Only a checked 40-hex id
    // reaches git as the revision (this command takes no
    // --end-of-options), and the path follows "--".
    spec.argv = {"git", "-c", "core.quotePath=false", "blame", "-p", std::string(commit.text()), "--",
                 std::string(path)};
    spec.cwdFd = dirFd;
    spec.cap = kBlameOutputCap;
    const BoundRun bounded(bound, "blame", commit.text());
    bounded.apply(spec);
    Result<ChildResult> run = runChild(spec);
    endSpan(span);
    if (!run) return bounded.failed(run.error());
    // A blame cut short blames nothing right: the page says it has none.
    if (run->pastCpu) {
        logPastCpu(bound, "blame", commit.text(), run->cpu);
        return Error::ChildCpuBound;
    }
    if (!run->term.success()) {
        log::error("assertion failure: ", std::string_view(run->err));
        return Error::Unexpected;
    }
    return std::move(run->out);
}

}  // namespace mk::git
