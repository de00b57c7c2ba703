// run.h: the one way the server runs another program (git, crond).
//
// Lifecycle of runChild:
//   1. the child is started with vfork and execve (argv only, never a
//      shell): a program name without "/" is looked for in the directories
//      of the server's own PATH, whatever environment the child is given;
//      standard input is /dev/null, the directory `cwd` (a directory handle)
//      or the server's own working directory. It leads a process group of
//      its own, starts with every signal at its default and unblocked, and
//      is asked to be killed (PR_SET_PDEATHSIG) when the thread that
//      started it ends. A program that cannot be started (none found,
//      EACCES, a bad `cwd`) is the call's error, never a Term;
//   2. piped streams are read together with poll(2), each up to `cap` bytes,
//      until both are closed: by the child and whatever it started that
//      holds them. Standard output goes to `stdoutSink` as it comes when
//      one is given, and is not kept;
//   3. a stream that passes its cap closes both pipes, kills the child's
//      group and reaps the child, and the call fails with StreamTooLong; a
//      sink that fails does the same, and the call fails with its error;
//   4. a child that outlives its deadline, or whose client goes, is killed
//      with its group and reaped, and the call fails with ETIMEDOUT or
//      ECONNRESET; both are watched even when nothing is piped. A client
//      goes by a reset or by closing its side (a FIN): the request was read
//      before the run, so the end of its stream means nobody waits for the
//      answer, as reverse proxies take it. Bytes it sends on do not count;
//   5. otherwise the child is waited for and its outputs and `Term` returned,
//      with the CPU time it used. A child given a CPU bound (`cpu`) that
//      reaches it is killed there by the kernel: its `Term` is SIGKILL and
//      `pastCpu` says why;
//   6. a child still running at its deadline whose work is worth finishing
//      (`finish`) is not killed: it is handed over to a thread of its own,
//      which reads it on, watched by its CPU bound and by `finishWall` from
//      its start but no longer by its client, and tells `finish` how it
//      ended. The call fails with ETIMEDOUT at once all the same.
// The child never blocks on a full pipe that nobody reads, and no zombie is
// left on any path. The process group lets a kill reach the programs the
// child started too (the backend's `git`, a fetch's transport helper). The
// child itself dies with the thread that started it; what it started
// outlives a killed server unless the sentinel (startChildSentinel) runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/fd.h"
#include "support/writer.h"

namespace mk {

enum class StdioMode { Inherit, Ignore, Pipe };

class ChildFinish;

struct Term {
    enum class Kind { Exited, Signal, Stopped, Unknown };
    Kind kind = Kind::Unknown;
    uint32_t code = 0;

    bool success() const { return kind == Kind::Exited && code == 0; }
};

// How a child ended, in the log's words: "exited with status 1", "killed by
// signal SIGPIPE", "stopped by signal SIGSTOP", "ended in a way the system
// does not tell (7)".
std::string termWords(const Term& term);

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in the server's PATH
    int cwdFd = -1;                 // -1: the process's own working directory
    StdioMode stdoutMode = StdioMode::Pipe;
    StdioMode stderrMode = StdioMode::Pipe;
    size_t cap = 1 << 20;           // per piped stream
    // When set, the child's whole environment ("NAME=value"); otherwise the
    // server's own is inherited.
    const std::vector<std::string>* env = nullptr;
    // When non-zero, the longest the child may run.
    std::chrono::milliseconds deadline{0};
    // The client socket the child works for, or -1: once the client has
    // gone (its connection reset, or closed) nobody wants the child's
    // work. Its request must have been read by then. A client that only
    // shut its side still waits for its answer: it is told from one that
    // closed as support/departure.h says. Any other descriptor counts as
    // gone when it reports a hang-up (the read end of a pipe whose writer
    // closed).
    int client = -1;
    // Whether bytes of the client's answer are on the wire (then its end of
    // stream is not asked about); unset, none are.
    std::function<bool()> answerOnWire;
    // When non-zero, the most CPU time (user and system) the child may use,
    // in whole seconds: the kernel kills it there (RLIMIT_CPU). Unlike the
    // deadline, it counts the work and not the waiting, so a busy machine
    // does not cut a run short, and a run that spins is cut however fast
    // the machine is. Whatever the child starts gets a bound of its own.
    std::chrono::seconds cpu{0};
    // When set (with stdoutMode Pipe), where standard output goes, a read
    // at a time: an output of any size then costs the server one buffer,
    // not its whole length. `cap` still bounds what it is given.
    Writer* stdoutSink = nullptr;
    // With a deadline: who finishes the child if it is still running then
    // (see ChildFinish), and the longest it may run in all, from its start,
    // once handed over (at least the deadline).
    std::shared_ptr<ChildFinish> finish;
    std::chrono::milliseconds finishWall{0};
};

struct ChildResult {
    std::string out;  // empty when it went to a sink
    std::string err;
    Term term;
    // The CPU time (user and system) of the child and of the children it
    // waited for; for a child killed at its CPU bound, the child's own time
    // as the bound counts it, at least the bound.
    std::chrono::milliseconds cpu{0};
    // The child was killed at its CPU bound (ChildSpec::cpu).
    bool pastCpu = false;
};

// A child whose work outlives the wait of the one who asked for it (a
// result kept for later views): at its deadline runChild hands it over to
// this rather than killing it.
class ChildFinish {
  public:
    virtual ~ChildFinish() = default;
    // On the caller's thread, at the deadline: whether the child goes on,
    // and where the rest of its standard output goes when it had a sink
    // (the caller's sink is never written again); without a sink the rest
    // is gathered after what was read, in ChildResult::out. False: the
    // child is killed, as without a finish.
    virtual bool handOver(Writer*& rest) = 0;
    // Once, on the finishing thread, when the child has ended: its whole
    // result, or the error that ended it (ETIMEDOUT past `finishWall`, the
    // cap, a sink's failure), the child then killed and reaped. The last
    // reference to the finish is dropped on that thread after it.
    virtual void finished(Result<ChildResult> run) = 0;
};

// The most children handed over at their deadline that may run on at once,
// in the whole process: past it a child is killed at its deadline as
// before. Each holds a thread and two pipes until it ends.
inline constexpr size_t kFinishingChildrenMax = 8;

// The children handed over at their deadline that are still running.
size_t finishingChildren();

// At the server's stop: no child is handed over from now on, and those
// running on are killed with their groups; their finishes are told
// ECANCELED (unless a child had ended whole first), and their threads are
// waited for, at most `bound`, so that none of them writes to the log once
// the server has said it stopped. `ended`: the children the stop killed;
// `left`: the finishing threads still running when the bound ran out.
struct FinishingStop {
    size_t ended = 0;
    size_t left = 0;
};
FinishingStop stopFinishingChildren(std::chrono::milliseconds bound);

Result<ChildResult> runChild(const ChildSpec& spec);

// A started child whose standard input, output and error are pipes; the
// caller holds our ends and must either wait for the child or kill and
// reap it (a CGI program fed a streamed request body).
struct PipedChild {
    pid_t pid = -1;
    FileDesc in;   // write end of the child's stdin
    FileDesc out;  // read end of its stdout
    FileDesc err;  // read end of its stderr
};
// Starts spec.argv in spec.cwdFd with spec.env and its CPU bound, as
// runChild does; the stdio modes, the cap, the deadline and the client of
// `spec` are not used: the caller reads, bounds and watches.
Result<PipedChild> spawnPiped(const ChildSpec& spec);
// Waits for the child (EINTR retried) and tells how it ended.
Term waitChildTerm(pid_t pid);
// SIGKILL to the child's process group and to the child, then waits, so no
// zombie stays behind and nothing it started in its group runs on.
void killAndReap(pid_t pid);
// For a group that keeps state on disk while it runs (a push's quarantine
// of received objects, its ref locks), which a SIGKILL would leave behind:
// the leader (git's http-backend, which copies the request's body to its
// child) is killed first, so that its children read the end of their input;
// every member below the leader's children (git's helpers and hooks) is
// killed, over and over, so that those children see them fail and clean
// up as git does on any failure; then waits until every member has closed
// `outputs` (the group's ends of our pipes, read here and dropped), none of
// the leader's children is left, or `grace` has passed, and only then
// killAndReap for whatever is left.
void stopFromBelowAndReap(pid_t pid, std::initializer_list<int> outputs, std::chrono::milliseconds grace);

// A child dies with the server (see above), but what the child started
// does not: the hooks a push's backend runs would go on as orphans after a
// SIGKILL of the server. Once started, a sentinel process (no child of the
// server, holding none of its files) is told of every child's group as it
// starts and ends, and kills the groups still running once the server is
// gone. Called once, while the server has no other thread.
Status startChildSentinel();

}  // namespace mk
