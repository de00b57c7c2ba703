// run.h: the one way the server runs another program (git, crond).
//
// Lifecycle of runChild:
//   1. the child is started with posix_spawnp (argv only, never a shell),
//      standard input on /dev/null, in `cwd` (a directory handle) or the
//      server's own working directory;
//   2. piped streams are read together with poll(2), each up to `cap` bytes;
//   3. a stream that passes its cap closes both pipes, kills the child and
//      reaps it, and the call fails with StreamTooLong;
//   4. otherwise the child is waited for and its outputs and `Term` returned.
// The child never blocks on a full pipe that nobody reads, and no zombie is
// left on any path.
#pragma once

#include <sys/types.h>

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
// SIGKILL, then waits, so no zombie stays behind.
void killAndReap(pid_t pid);

}  // namespace mk
