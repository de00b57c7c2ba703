#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.h"
#include "tracing/trace.h"

extern char** environ;

namespace mk {

namespace {

Term termFromStatus(int status) {
    Term t;
    if (WIFEXITED(status)) {
        t.kind = Term::Kind::Exited;
        t.code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        t.kind = Term::Kind::Signal;
        t.code = static_cast<uint32_t>(WTERMSIG(status));
    } else if (WIFSTOPPED(status)) {
        t.kind = Term::Kind::Stopped;
        t.code = static_cast<uint32_t>(WSTOPSIG(status));
    } else {
        t.kind = Term::Kind::Unknown;
        t.code = static_cast<uint32_t>(status);
    }
    return t;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

// Starts the child with stdin from `stdinFd` (or /dev/null when -1) and
// stdout/stderr wired by mode (Pipe: dup2 of the given write end).
Result<pid_t> spawnWired(const ChildSpec& spec, int stdinFd, int outWrite, int errWrite) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return Error::OutOfMemory;
    ScopeExit destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto wire = [&](StdioMode mode, int target, int w) {
        if (mode == StdioMode::Pipe) posix_spawn_file_actions_adddup2(&actions, w, target);
        else if (mode == StdioMode::Ignore)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    };
    wire(spec.stdoutMode, STDOUT_FILENO, outWrite);
    wire(spec.stderrMode, STDERR_FILENO, errWrite);
    if (spec.cwdFd >= 0) posix_spawn_file_actions_addfchdir_np(&actions, spec.cwdFd);

    // The child starts with default signal dispositions and an empty mask,
    // whatever the calling thread has.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return Error::OutOfMemory;
    ScopeExit destroyAttr([&] { posix_spawnattr_destroy(&attr); });
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGIO);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envv;
    char** envp = environ;
    if (spec.env != nullptr) {
        for (const auto& e : *spec.env) envv.push_back(const_cast<char*>(e.c_str()));
        envv.push_back(nullptr);
        envp = envv.data();
    }

    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp);
    if (rc != 0) return errorFromErrno(rc);
    return pid;
}

Status makePipe(FileDesc& r, FileDesc& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return lastErrno();
    r.reset(fds[0]);
    w.reset(fds[1]);
    return {};
}

}  // namespace

Term waitChildTerm(pid_t pid) { return termFromStatus(waitChild(pid)); }

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    waitChild(pid);
}

Result<PipedChild> spawnPiped(const ChildSpec& spec) {
    MK_ASSERT(!spec.argv.empty());
    FileDesc inRead, inWrite, outRead, outWrite, errRead, errWrite;
    TRY(makePipe(inRead, inWrite));
    TRY(makePipe(outRead, outWrite));
    TRY(makePipe(errRead, errWrite));
    ChildSpec wired = spec;
    wired.stdoutMode = StdioMode::Pipe;
    wired.stderrMode = StdioMode::Pipe;
    PipedChild child;
    child.pid = TRY(spawnWired(wired, inRead.get(), outWrite.get(), errWrite.get()));
    child.in = std::move(inWrite);
    child.out = std::move(outRead);
    child.err = std::move(errRead);
    return child;
}

Result<ChildResult> runChild(const ChildSpec& spec) {
    MK_ASSERT(!spec.argv.empty());
    SpanScope span(MK_HERE);

    FileDesc outRead, outWrite, errRead, errWrite;
    if (spec.stdoutMode == StdioMode::Pipe) TRY(makePipe(outRead, outWrite));
    if (spec.stderrMode == StdioMode::Pipe) TRY(makePipe(errRead, errWrite));

    pid_t pid = TRY(spawnWired(spec, -1, outWrite.get(), errWrite.get()));
    outWrite.reset();
    errWrite.reset();

    ChildResult result;
    struct Stream {
        FileDesc* fd;
        std::string* text;
    } streams[2] = {{&outRead, &result.out}, {&errRead, &result.err}};

    while (outRead.valid() || errRead.valid()) {
        pollfd pfds[2];
        Stream* which[2];
        nfds_t n = 0;
        for (auto& s : streams) {
            if (s.fd->valid()) {
                pfds[n] = {s.fd->get(), POLLIN, 0};
                which[n++] = &s;
            }
        }
        if (::poll(pfds, n, -1) < 0) {
            if (errno == EINTR) continue;
            Error e = lastErrno();
            outRead.reset();
            errRead.reset();
            ::kill(pid, SIGKILL);
            waitChild(pid);
            return e;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (pfds[i].revents == 0) continue;
            char buf[16384];
            ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                which[i]->fd->reset();
                continue;
            }
            if (which[i]->text->size() + static_cast<size_t>(got) > spec.cap) {
                outRead.reset();
                errRead.reset();
                ::kill(pid, SIGKILL);
                waitChild(pid);
                return Error::StreamTooLong;
            }
            which[i]->text->append(buf, static_cast<size_t>(got));
        }
    }

    result.term = termFromStatus(waitChild(pid));
    return result;
}

}  // namespace mk
