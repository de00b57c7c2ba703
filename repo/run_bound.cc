// run_bound.cc: the CPU bound in force, and the line that says a run met it.
#include "repo/run_bound.h"

#include <cstdlib>

#include "support/env_bound.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/strings.h"

namespace mk::git {

namespace {

// Read as the process starts, before main and any thread: a value of the
// wrong form is logged then, not at the first page.
const std::chrono::seconds gGitRunCpu(
    envNumber("MK_GIT_CPU_BOUND", uint64_t(kGitRunCpu.count()), 1, 86400, "SECONDS (1 to 86400)",
              strCat("a git run behind a page stops at ", kGitRunCpu.count(), " s of CPU")));

}  // namespace

std::chrono::seconds gitRunCpu() { return gGitRunCpu; }

void logPastCpu(const RunBound& bound, std::string_view what, std::string_view commit,
                std::chrono::milliseconds used) {
    log::warningIn("git", what, " in '", bound.repo, "' at commit ", commit, " stopped at its bound of ",
                   bound.cpu.count(), " s of CPU (", used.count(), " ms used)");
}

}  // namespace mk::git
