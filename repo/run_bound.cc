// run_bound.cc: the bounds in force, the lines that say a run met one, and
// the finish of a run whose visitor stopped waiting for it.
#include "repo/run_bound.h"

#include <algorithm>
#include <string>

#include "support/costly.h"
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

std::chrono::milliseconds wallBoundFromEnv(const char* name, std::chrono::milliseconds fallback,
                                           std::string_view what) {
    return std::chrono::milliseconds(envNumber(name, uint64_t(fallback.count()), 1, 86400000,
                                               "MILLISECONDS (1 to 86400000)",
                                               strCat(what, " ", fallback.count(), " ms")));
}

const std::chrono::seconds gGitRunCpu = cpuBoundFromEnv("MK_GIT_CPU_BOUND", kGitRunCpu, "a git run behind a page");
const std::chrono::seconds gBlameRunCpu = cpuBoundFromEnv("MK_BLAME_CPU_BOUND", kBlameRunCpu, "a blame page's git run");
const std::chrono::milliseconds gGitRunDeadline =
    wallBoundFromEnv("MK_GIT_RUN_DEADLINE", kGitRunDeadline, "a git run behind a page has a deadline of");
const std::chrono::milliseconds gGitRunFinish =
    wallBoundFromEnv("MK_GIT_RUN_FINISH_BOUND", kGitRunFinish, "a git run finished for the next view ends within");

// A span of wall time as the log says it: whole seconds as such.
std::string wallText(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return strCat(t.count() / 1000, " s");
    return strCat(t.count(), " ms");
}

void logCpu(std::string_view repo, std::chrono::seconds bound, std::string_view what, std::string_view commit,
            std::chrono::milliseconds used, std::string_view after) {
    log::warningIn("git", what, " in '", repo, "' at commit ", commit, after, " stopped at its bound of ",
                   bound.count(), " s of CPU (", used.count(), " ms used)");
}

}  // namespace

std::chrono::seconds gitRunCpu() { return gGitRunCpu; }
std::chrono::seconds blameRunCpu() { return gBlameRunCpu; }
std::chrono::milliseconds gitRunDeadline() { return gGitRunDeadline; }
std::chrono::milliseconds gitRunFinish() { return std::max(gGitRunFinish, gGitRunDeadline); }

void logPastCpu(const RunBound& bound, std::string_view what, std::string_view commit,
                std::chrono::milliseconds used) {
    logCpu(bound.repo, bound.cpu, what, commit, used, "");
}

// Past the deadline the run belongs to no request: it holds the request's
// costly place, and copies of the names the log needs, until it ends.
class BoundRun::Finish final : public ChildFinish {
  public:
    Finish(const RunBound& bound, std::string_view what, std::string_view commit)
        : keeper_(bound.keeper), repo_(bound.repo), what_(what), commit_(commit), cpu_(bound.cpu) {}

    bool handOver(Writer*& rest) override {
        if (!keeper_->handOver(rest)) return false;
        place_ = carryCostlyPlace();
        handedOver_ = true;
        return true;
    }

    void finished(Result<ChildResult> run) override {
        const std::string_view after = " after its view was answered";
        if (!run && run.error() == Error::E_ECANCELED) {
            // The server's stop ended it: the stop says so once for all.
        } else if (!run) {
            if (run.error() == Error::E_ETIMEDOUT)
                log::warningIn("git", what_, " in '", repo_, "' at commit ", commit_, after, " passed its bound of ",
                               wallText(gitRunFinish()), " in all and was stopped; nothing is kept");
            else
                log::warningIn("git", what_, " in '", repo_, "' at commit ", commit_, after, " ended with error.",
                               errorName(run.error()), "; nothing is kept");
        } else if (run->pastCpu) {
            logCpu(repo_, cpu_, what_, commit_, run->cpu, after);
        } else if (!run->term.success()) {
            log::warningIn("git", what_, " in '", repo_, "' at commit ", commit_, after,
                           " failed; nothing is kept: ", std::string_view(run->err).substr(0, 512));
        } else {
            // Kept before it is told: whoever reads the line finds the result.
            keeper_->keep(run->out);
            log::infoIn("git", what_, " in '", repo_, "' at commit ", commit_, " ended whole", after,
                        ", and is kept for the next view");
        }
        keeper_.reset();
        place_.reset();
    }

    bool handedOver() const { return handedOver_; }

  private:
    std::shared_ptr<RunKeeper> keeper_;
    std::string repo_, what_, commit_;
    std::chrono::seconds cpu_;
    std::unique_ptr<CarriedCostlyPlace> place_;
    bool handedOver_ = false;  // on the request's thread only
};

BoundRun::BoundRun(const RunBound& bound, std::string_view what, std::string_view commit)
    : bound_(bound), what_(what), commit_(commit) {
    if (bound.keeper != nullptr) finish_ = std::make_shared<Finish>(bound, what, commit);
}

void BoundRun::apply(ChildSpec& spec) const {
    spec.deadline = bound_.deadline;
    spec.client = bound_.client;
    spec.answerOnWire = bound_.answerOnWire;
    spec.cpu = bound_.cpu;
    if (finish_ != nullptr) {
        spec.finish = finish_;
        spec.finishWall = gitRunFinish();
    }
}

Failure BoundRun::failed(Failure f) const {
    if (f.error != Error::E_ETIMEDOUT) return f;
    // The visitor is told to come back, and the operator why, once: the
    // run's time is the machine's load or the repository's content, not a
    // fault of the server.
    const bool goesOn = finish_ != nullptr && finish_->handedOver();
    log::warningIn("git", what_, " in '", bound_.repo, "' at commit ", commit_, " passed its deadline of ",
                   wallText(bound_.deadline), ": its view is answered 503 with retry-after",
                   goesOn ? ", and git goes on to keep its result for the next view" : ", and git was stopped");
    return Failure{Error::GitRunDeadline, f.origin};
}

}  // namespace mk::git
