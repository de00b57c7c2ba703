/*
 * Runs one child process to its end and hands back its captured output together with how it ended.
 * runChild sets up pipes, descriptor actions and signal attributes, spawns the child, drains both
 * pipes through one poll loop, and only then reaps it with waitChild, whose raw status
 * termFromStatus decodes. A child that exits non-zero is still a result; errors stand for failed
 * setup, a failed poll or output past the cap.
 */
#include "repo/run.h"

#include "tracing/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.h"

extern char** environ;

namespace mk {

namespace {

// The wait macros pick the branch and unpack the number: on Linux a raw status of 256 gives Exited
// with code 1, and 9 gives Signal with code 9.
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
    // A signal handled by this thread can interrupt the wait with EINTR; the child is then still
    // unreaped, so the call is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

}  // namespace

Result<ChildResult> runChild(const ChildSpec& spec) {
    MK_ASSERT(!spec.argv.empty());
    SpanScope span(MK_HERE);

    FileDesc outRead, outWrite, errRead, errWrite;
    auto makePipe = [](FileDesc& r, FileDesc& w) -> Status {
        int fds[2];
        // Close-on-exec keeps these ends out of other children spawned meanwhile: a stray copy of
        // a write end would hold off the end of file the read loop waits for.
        if (::pipe2(fds, O_CLOEXEC) != 0) return lastErrno();
        r.reset(fds[0]);
        w.reset(fds[1]);
        return {};
    };
    if (spec.stdoutMode == StdioMode::Pipe) TRY(makePipe(outRead, outWrite));
    if (spec.stderrMode == StdioMode::Pipe) TRY(makePipe(errRead, errWrite));

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return Error::OutOfMemory;
    ScopeExit destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto wire = [&](StdioMode mode, int target, const FileDesc& w) {
        // The duplicate made by dup2 lacks close-on-exec, so it survives into the new program
        // while the original pipe ends close. A mode that is neither Pipe nor Ignore leaves the
        // parent's descriptor in place.
        if (mode == StdioMode::Pipe) posix_spawn_file_actions_adddup2(&actions, w.get(), target);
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
    // An ignored signal stays ignored across exec, so these are reset by name.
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
    // A null env inherits the parent's environment; an empty list gives the child an empty one.
    if (spec.env != nullptr) {
        for (const auto& e : *spec.env) envv.push_back(const_cast<char*>(e.c_str()));
        envv.push_back(nullptr);
        envp = envv.data();
    }

    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp);
    // posix_spawnp returns its error number rather than setting errno.
    if (rc != 0) return errorFromErrno(rc);
    // While the parent held a write end, its read would never see end of file and the loop below
    // would not finish.
    outWrite.reset();
    errWrite.reset();

    ChildResult result;
    struct Stream {
        FileDesc* fd;
        std::string* text;
    } streams[2] = {{&outRead, &result.out}, {&errRead, &result.err}};

    // Both pipes are drained together, since a child blocked on a full stderr pipe would never
    // finish its stdout.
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
            // Taken first, because the cleanup calls below may overwrite errno.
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
            // The cap holds for each stream separately and may be reached exactly: with a cap of
            // 10 and 6 bytes held, 4 more pass and 5 fail.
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
