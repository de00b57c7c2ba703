// run_bound.h: the bound of a git run that answers a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "support/error.h"
#include "support/run.h"
#include "support/writer.h"

namespace mk::git {

// A run of git answers one request: past its deadline, or once the client
// it works for has gone (its connection reset or its side closed), the
// child is killed with everything it started and the run fails with
// ETIMEDOUT or ECONNRESET. A repository whose store blocks git (a file that
// never ends, a hung disk) then costs a worker the deadline, not for ever.
// The deadline only bites for a client that waits (a proxy in front
// usually gives up at a minute), so it is set for the longest page worth
// the wait: a blame of 20,000 lines changed through 1,500 commits took
// about 20 s on a busy machine, and two minutes is six times that.
//
// A run whose result is kept (a commit's .stat, .diff and .patch, a blame)
// is not cut there but finished: at the deadline its visitor is answered
// 503 with retry-after, and the run goes on, after the request, within its
// CPU bound and kGitRunFinish, so that the next view is served from what it
// kept. Under a load of 24-29 a blame that costs git 10-12 s of CPU took
// past two minutes: cut, it would be cut again at every view.
inline constexpr std::chrono::milliseconds kGitRunDeadline = std::chrono::minutes(2);
// The deadline in force: kGitRunDeadline, or the milliseconds (at least 1)
// the environment variable MK_GIT_RUN_DEADLINE gave the process at start
// (tests set a few).
std::chrono::milliseconds gitRunDeadline();

// The longest a run finished after its visitor was answered may take in
// all, from its start. Its CPU bound alone would let a git that waits on
// I/O (a store that blocks it) hold its place and its pipes for ever; ten
// minutes lets a blame have its whole 90 s of CPU at a tenth of a core,
// the share the blame above had. MK_GIT_RUN_FINISH_BOUND, in milliseconds,
// sets another (never less than the deadline).
inline constexpr std::chrono::milliseconds kGitRunFinish = std::chrono::minutes(10);
std::chrono::milliseconds gitRunFinish();

// The most CPU time one git run behind a page may use. A push of a few
// hundred bytes can hand git a minute of work (a commit that empties a
// folder of 100,000 files whose objects are loose costs its .stat 34-45 s
// of CPU), and a visitor may ask for it again and again; the deadline
// alone would let each view have two minutes of a core. Ten seconds is
// several times what the largest real commits cost (the page of a commit
// of 100,000 files: 3.3 s of git on a busy machine; its .stat once packed:
// 1.5 s), and what is cut past it says so. Archives and Git transfers are
// not bounded so: a real repository's clone can need more.
inline constexpr std::chrono::seconds kGitRunCpu{10};
// The bound in force: kGitRunCpu, or the whole seconds (at least 1) the
// environment variable MK_GIT_CPU_BOUND gave the process at start (tests
// set 1). A value of another form is logged at start and kGitRunCpu holds.
std::chrono::seconds gitRunCpu();

// The most CPU time the run of a blame page may use. A blame's cost grows
// with the file's history, not with what a push of a few bytes can make:
// on git's own history the blames of its busiest files cost git 4-7 s on a
// quiet machine and over 10 s on a busy one, a file of 20,000 lines
// changed through 6,000 commits 17 s on a quiet one. Such a page has
// nothing to show but the whole run, so its bound is set by the deadline,
// not by kGitRunCpu: 90 s of CPU is five times the costliest real blame
// measured, and stops a run that would spin past what the two minutes
// allow. Repeated views of a blame at one commit read what the first kept
// (pages/kept_results.h).
inline constexpr std::chrono::seconds kBlameRunCpu{90};
// The bound in force: kBlameRunCpu, or the whole seconds (at least 1) of
// MK_BLAME_CPU_BOUND, read as MK_GIT_CPU_BOUND is.
std::chrono::seconds blameRunCpu();

// What a page keeps of a run that its visitor stopped waiting for at the
// deadline (pages/kept_results.h).
class RunKeeper {
  public:
    virtual ~RunKeeper() = default;
    // At the deadline, on the request's thread: where the rest of git's
    // output goes, for a run that writes to a sink (the request's writer is
    // never written again); for one whose output is gathered in memory,
    // `rest` is not read. False: nothing would be kept, and the run stops.
    virtual bool handOver(Writer*& rest) = 0;
    // On another thread, once the run has ended whole: its output when it
    // was gathered in memory (empty when it went to a sink).
    virtual void keep(std::string_view gathered) = 0;
};

struct RunBound {
    std::chrono::milliseconds deadline = gitRunDeadline();
    int client = -1;  // the request's socket, or -1
    // Whether bytes of the answer are on the wire (ChildSpec::answerOnWire).
    std::function<bool()> answerOnWire;
    std::chrono::seconds cpu = gitRunCpu();
    // The repository the run works in, by its name: the log says whose
    // content took git past its CPU bound.
    std::string_view repo;
    // Set for a run whose result is kept: past the deadline it is finished
    // for the next view rather than cut.
    std::shared_ptr<RunKeeper> keeper;
};

// The one log line of a run stopped at its CPU bound: what git was doing,
// in which repository, at which commit, and the CPU time it had used, as
// the bound counts it.
void logPastCpu(const RunBound& bound, std::string_view what, std::string_view commit,
                std::chrono::milliseconds used);

// A run of git behind a page, `what` in the log, given to runChild: the
// deadline, the client, the CPU bound, and who finishes it past the
// deadline when its result is kept. A run past its deadline fails with
// GitRunDeadline, said in one warning line; one finished after that tells
// in the log how it ended, and keeps its result only when it ended whole.
class BoundRun {
  public:
    BoundRun(const RunBound& bound, std::string_view what, std::string_view commit);
    // Sets the bounds of `spec` (and its finish).
    void apply(ChildSpec& spec) const;
    // The error of a run that failed: a deadline's is GitRunDeadline.
    Failure failed(Failure f) const;

  private:
    class Finish;
    const RunBound& bound_;
    std::string_view what_;
    std::string_view commit_;
    std::shared_ptr<Finish> finish_;
};

}  // namespace mk::git
