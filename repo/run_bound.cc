// run_bound.cc: the CPU bound in force, and the line that says a run met it.
#include "repo/run_bound.h"

#include "support/env_bound.h"
#include "support/log.h"
#include "support/strings.h"

namespace mk::git {

namespace {

// Read as the process starts, before main and any thread: a value of the
// wrong form is logged then, not at the first page.
std::chrono::seconds cpuBoundFromEnv(const char* name, std::chrono::seconds fallback, std::string_view what) {
    return std::chrono::seconds(envNumber(name, uint64_t(fallback.count()), 1, 86400, "SECONDS (1 to 86400)",
                                          strCat(what, " stops at ", fallback.count(), " s of CPU")));
}

const std::chrono::seconds gGitRunCpu = cpuBoundFromEnv("MK_GIT_CPU_BOUND", kGitRunCpu, "a git run behind a page");
const std::chrono::seconds gBlameRunCpu = cpuBoundFromEnv("MK_BLAME_CPU_BOUND", kBlameRunCpu, "a blame page's git run");

}  // namespace

std::chrono::seconds gitRunCpu() { return gGitRunCpu; }
std::chrono::seconds blameRunCpu() { return gBlameRunCpu; }

void logPastCpu(const RunBound& bound, std::string_view what, std::string_view commit,
                std::chrono::milliseconds used) {
    log::warningIn("git", what, " in '", bound.repo, "' at commit ", commit, " stopped at its bound of ",
                   bound.cpu.count(), " s of CPU (", used.count(), " ms used)");
}

}  // namespace mk::git
