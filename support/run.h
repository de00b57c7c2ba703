// run.h: the one way the server runs another program (git, crond).
//
// Lifecycle of runChild:
//   1. the child is started with posix_spawnp (argv only, never a shell),
//      standard input on /dev/null, in `cwd` (a directory handle) or the
//      server's own working directory;
//   2. piped streams are read together with poll(2), each up to `cap` bytes;
//   3. a stream that passes its cap closes both pipes, kills the child and
//      reaps it, and the call fails with StreamTooLong;
//   4. a child that outlives its deadline, or whose client goes, is killed
//      with everything it started and reaped, and the call fails with
//      ETIMEDOUT or ECONNRESET;
//   5. otherwise the child is waited for and its outputs and `Term` returned.
// The child never blocks on a full pipe that nobody reads, and no zombie is
// left on any path. Every child leads a process group of its own, so that a
// kill reaches the programs it started too (the backend's `git`, a fetch's
// transport helper), and none of them outlives the server: each dies with
// the thread that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

enum class StdioMode { Inherit, Ignore, Pipe };

struct Term {
    enum class Kind { Exited, Signal, Stopped, Unknown };
    Kind kind = Kind::Unknown;
    uint32_t code = 0;

    bool success() const { return kind == Kind::Exited && code == 0; }
};

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on the search path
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
    // gone (its connection reset, or closed both ways) nobody wants the
    // child's work.
    int client = -1;
};

struct ChildResult {
    std::string out;
    std::string err;
    Term term;
};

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
// Starts spec.argv in spec.cwdFd with spec.env; the stdio modes and the cap
// of `spec` are not used.
Result<PipedChild> spawnPiped(const ChildSpec& spec);
// Waits for the child (EINTR retried) and tells how it ended.
Term waitChildTerm(pid_t pid);
// SIGKILL to the child's process group, then waits, so no zombie stays
// behind and nothing it started runs on.
void killAndReap(pid_t pid);

// A child dies with the server (see above), but what the child started
// does not: the hooks a push's backend runs would go on as orphans after a
// SIGKILL of the server. Once started, a sentinel process (no child of the
// server, holding none of its files) is told of every child's group as it
// starts and ends, and kills the groups still running once the server is
// gone. Called once, while the server has no other thread.
Status startChildSentinel();

}  // namespace mk
