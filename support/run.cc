#include "support/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/departure.h"
#include "support/fd.h"
#include "support/strings.h"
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

// The write end of the pipe to the sentinel (startChildSentinel), or -1.
std::atomic<int> sentinelFd{-1};

// One note to the sentinel: a group that starts (its leader's pid) or, as
// the negative, one that ended. Four bytes, so each write is whole. A full
// pipe (a sentinel that does not read) drops the note rather than stopping
// the server; at worst a group is left to run on after a SIGKILL.
void tellSentinel(int32_t note) {
    const int fd = sentinelFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    while (::write(fd, &note, sizeof note) < 0 && errno == EINTR) {
    }
}

int waitChild(pid_t pid, rusage* usage = nullptr) {
    // The sentinel forgets the group while its leader is still a zombie, so
    // the id cannot have been given to another process meanwhile.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    tellSentinel(-static_cast<int32_t>(pid));
    int status = 0;
    while (::wait4(pid, &status, 0, usage) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

[[noreturn]] void sentinelLoop(int in) {
    std::unordered_set<pid_t> groups;
    int32_t notes[1024];
    while (true) {
        ssize_t got = ::read(in, notes, sizeof notes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof notes[0]; ++i) {
            if (notes[i] > 0) groups.insert(notes[i]);
            else groups.erase(-notes[i]);
        }
    }
    // The server is gone: nothing it started may run on.
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    ::_exit(0);
}

// What the child of vfork needs, made ready before it: it may only make
// system calls. Output fds: -1 inherited, -2 the null device.
struct ExecPlan {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* const* programs = nullptr;  // candidate paths, in order
    size_t programCount = 0;
    int stdinFd = -1;
    int outFd = -1;
    int errFd = -1;
    int cwdFd = -1;
    rlim_t cpuSeconds = 0;  // 0: no bound
    pid_t parent = 0;
    volatile int childErrno = 0;
};

[[noreturn]] void execChild(ExecPlan& plan) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above: then nobody waits.
    if (::getppid() != plan.parent) ::_exit(127);
    auto wire = [&](int fd, int target, int flags) {
        if (fd == -1) return true;
        if (fd == -2) {
            fd = ::open("/dev/null", flags | O_CLOEXEC);  // its dup2 copy stays open
            if (fd < 0) return false;
        }
        return ::dup2(fd, target) >= 0;
    };
    if (!wire(plan.stdinFd >= 0 ? plan.stdinFd : -2, STDIN_FILENO, O_RDONLY) ||
        !wire(plan.outFd, STDOUT_FILENO, O_WRONLY) || !wire(plan.errFd, STDERR_FILENO, O_WRONLY) ||
        (plan.cwdFd >= 0 && ::fchdir(plan.cwdFd) != 0)) {
        plan.childErrno = errno;
        ::_exit(127);
    }
    // Set here, between the fork and the exec, rather than on the running
    // child from outside: the bound holds from the program's first
    // instruction, with no moment in which it runs unbounded. Soft and
    // hard alike: at the soft limit the kernel sends SIGXCPU, whose default
    // dumps a core (into the repository, or to a crash collector), and at
    // the hard one SIGKILL; equal, the child is killed outright.
    if (plan.cpuSeconds != 0) {
        rlimit cpu{};
        if (::getrlimit(RLIMIT_CPU, &cpu) != 0) {
            plan.childErrno = errno;
            ::_exit(127);
        }
        const rlim_t bound = cpu.rlim_max == RLIM_INFINITY ? plan.cpuSeconds : std::min(plan.cpuSeconds, cpu.rlim_max);
        cpu.rlim_cur = cpu.rlim_max = bound;
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) {
            plan.childErrno = errno;
            ::_exit(127);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = ENOENT;
    for (size_t i = 0; i < plan.programCount; ++i) {
        ::execve(plan.programs[i], plan.argv, plan.envp);
        // A directory of PATH without the program, or unreadable: the next
        // one; any other failure is the answer.
        if (errno == EACCES) err = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) {
            err = errno;
            break;
        }
    }
    plan.childErrno = err;
    ::_exit(127);
}

__attribute__((noinline)) pid_t vforkExec(ExecPlan* plan) {
    pid_t pid = ::vfork();
    if (pid == 0) execChild(*plan);
    return pid;
}

// Starts the child with stdin from `stdinFd` (or /dev/null when -1) and
// stdout/stderr wired by mode (Pipe: dup2 of the given write end).
//
// vfork rather than posix_spawn, for the one thing posix_spawn cannot do:
// PR_SET_PDEATHSIG, so that a server killed outright takes its children
// with it instead of leaving them to run on as orphans. The child shares
// our memory until it execs, so it makes system calls only; every signal
// is blocked around the vfork so that no handler of ours runs in it, and
// the child restores the default dispositions before it unblocks them.
Result<pid_t> spawnWired(const ChildSpec& spec, int stdinFd, int outWrite, int errWrite) {
    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envv;
    if (spec.env != nullptr) {
        for (const auto& e : *spec.env) envv.push_back(const_cast<char*>(e.c_str()));
        envv.push_back(nullptr);
    }
    char** const envp = spec.env != nullptr ? envv.data() : environ;
    // The directory of a relative program name is searched in the server's
    // own PATH, as posix_spawnp would, whatever the child's environment.
    std::vector<std::string> candidates;
    if (spec.argv[0].find('/') != std::string::npos) {
        candidates.push_back(spec.argv[0]);
    } else {
        const char* path = ::getenv("PATH");
        std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        while (true) {
            size_t colon = dirs.find(':');
            std::string_view dir = dirs.substr(0, colon);
            candidates.push_back(strCat(dir.empty() ? "." : dir, "/", spec.argv[0]));
            if (colon == std::string_view::npos) break;
            dirs.remove_prefix(colon + 1);
        }
    }
    std::vector<const char*> programs;
    for (const auto& c : candidates) programs.push_back(c.c_str());

    ExecPlan plan;
    plan.argv = argv.data();
    plan.envp = envp;
    plan.programs = programs.data();
    plan.programCount = programs.size();
    plan.stdinFd = stdinFd;
    plan.outFd = spec.stdoutMode == StdioMode::Pipe ? outWrite : spec.stdoutMode == StdioMode::Ignore ? -2 : -1;
    plan.errFd = spec.stderrMode == StdioMode::Pipe ? errWrite : spec.stderrMode == StdioMode::Ignore ? -2 : -1;
    plan.cwdFd = spec.cwdFd;
    plan.cpuSeconds = spec.cpu.count() > 0 ? static_cast<rlim_t>(spec.cpu.count()) : 0;
    plan.parent = ::getpid();

    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = vforkExec(&plan);
    int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return errorFromErrno(forkErrno);
    tellSentinel(static_cast<int32_t>(pid));
    if (plan.childErrno != 0) {
        waitChild(pid);
        return errorFromErrno(plan.childErrno);
    }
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

Status startChildSentinel() {
    MK_ASSERT(sentinelFd.load() < 0);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return lastErrno();
    const pid_t first = ::fork();
    if (first == 0) {
        // Its parent ends at once: the sentinel is no child of the server,
        // which neither waits for it nor takes it along when it dies.
        if (::fork() != 0) ::_exit(0);
        ::close(fds[1]);
        // Signals meant for the server (a terminal's interrupt, a stop of
        // its group) leave the sentinel be: it ends when the server does.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
        const int null = ::open("/dev/null", O_RDWR);
        if (::dup2(fds[0], STDIN_FILENO) < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(null, STDERR_FILENO) < 0)
            ::_exit(1);
        // Holding nothing of the server's: no socket, file or log stays
        // open because of it.
        ::close_range(3, ~0U, 0);
        sentinelLoop(STDIN_FILENO);
    }
    const int forkErrno = errno;
    ::close(fds[0]);
    if (first < 0) {
        ::close(fds[1]);
        return errorFromErrno(forkErrno);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    sentinelFd.store(fds[1]);
    return {};
}

void killAndReap(pid_t pid) {
    // The child leads its own group (see spawnWired): -pid is its group and
    // nobody else's.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    waitChild(pid);
}

namespace {

// A living member of a process group other than its leader, as /proc tells.
struct Member {
    pid_t pid;
    pid_t parent;
};

std::vector<Member> groupMembers(pid_t group) {
    std::vector<Member> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char path[sizeof "/proc//stat" + sizeof e->d_name];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        FileDesc fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) continue;
        char buf[512];
        ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid pgrp ...": the name may hold anything, so
        // the fields are read after its last ')'.
        const char* close = std::strrchr(buf, ')');
        int pid = 0, parent = 0, pgrp = 0;
        char state = 0;
        if (close == nullptr || std::sscanf(buf, "%d", &pid) != 1 ||
            std::sscanf(close + 1, " %c %d %d", &state, &parent, &pgrp) != 3)
            continue;
        if (pgrp != group || pid == group || state == 'Z' || state == 'X') continue;
        found.push_back({pid, parent});
    }
    ::closedir(proc);
    return found;
}

}  // namespace

void stopFromBelowAndReap(pid_t pid, std::initializer_list<int> outputs, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The leader goes first. It copies the request's body to its child, and
    // with the body cut short it would spin on its empty input for ever,
    // its child (a push's receive-pack) waiting on it for the rest. Gone, it
    // closes the child's input: the child reads the end, as when a client
    // hangs up on git, and fails and cleans up by itself. The leader stays
    // unreaped until the end, so its id, the group's, is nobody else's.
    ::kill(pid, SIGKILL);
    // Once that kill is sent the leader starts nobody new (a fork under a
    // pending SIGKILL fails), so its children are known now: members whose
    // parent is the leader, or nobody of the group once the leader's death
    // has handed them on. They keep the state on disk, and are let finish.
    // Everyone else lies below them (git's helpers and hooks) and is killed,
    // over and over, so that the children see them fail and clean up as git
    // does on any failure.
    std::vector<pid_t> children;
    {
        const std::vector<Member> members = groupMembers(pid);
        for (const Member& m : members) {
            const bool parentInGroup = std::any_of(members.begin(), members.end(),
                                                   [&](const Member& other) { return other.pid == m.parent; });
            if (!parentInGroup) children.push_back(m.pid);
        }
    }
    pollfd pfds[4];
    nfds_t n = 0;
    for (int fd : outputs)
        if (fd >= 0 && n < std::size(pfds)) pfds[n++] = {fd, POLLIN, 0};
    // Until every member has closed `outputs` (the group's ends of our
    // pipes, read here and dropped), no child is left, or the grace ends.
    while (n > 0) {
        // Looked at again each round: a child may start another helper or
        // hook before it sees the first one fail.
        bool childLeft = false;
        for (const Member& m : groupMembers(pid)) {
            if (std::find(children.begin(), children.end(), m.pid) != children.end()) childLeft = true;
            else ::kill(m.pid, SIGKILL);
        }
        if (!childLeft) break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int rc = ::poll(pfds, n, static_cast<int>(std::min<int64_t>(left.count(), 20)));
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        for (nfds_t i = 0; i < n;) {
            char scratch[4096];
            ssize_t got = pfds[i].revents != 0 ? ::read(pfds[i].fd, scratch, sizeof scratch) : 1;
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) got = 1;
            if (got <= 0) {
                pfds[i] = pfds[--n];  // every writer of it has gone
                continue;
            }
            pfds[i].revents = 0;
            ++i;
        }
    }
    killAndReap(pid);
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

namespace {

// The CPU time by which the kernel judges a child's bound (RLIMIT_CPU): its
// user and system time as charged at each clock tick, a whole tick to
// whoever runs when it comes. The times the reaping reports are the
// scheduler's exact count instead, which on a busy machine falls a few
// percent short of the charged one: a blame killed at its bound of 90 s
// had 86.8 s by that count. Read from the process's CPU clock of that kind
// while it is a zombie, before it is reaped; nullopt where the clock
// cannot be read.
std::optional<std::chrono::milliseconds> chargedCpu(pid_t pid) {
    // The kernel's id of a process's clock: the complement of its pid
    // shifted by 3, with 0 for the time charged at ticks (glibc's
    // clock_getcpuclockid gives 2, the scheduler's count).
    const clockid_t charged = static_cast<clockid_t>(static_cast<unsigned>(~pid) << 3);
    timespec t{};
    if (::clock_gettime(charged, &t) != 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

// Waits for the child and tells how it ended and what CPU it used.
ChildResult reapWatched(pid_t pid, std::chrono::seconds bound, ChildResult result) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    const std::optional<std::chrono::milliseconds> charged =
        bound.count() > 0 ? chargedCpu(pid) : std::optional<std::chrono::milliseconds>();
    rusage usage{};
    result.term = termFromStatus(waitChild(pid, &usage));
    auto ms = [](const timeval& t) {
        return std::chrono::milliseconds(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000);
    };
    result.cpu = ms(usage.ru_utime) + ms(usage.ru_stime);
    // The kernel kills at the bound with SIGKILL, which nothing here sends
    // on this path; the time charged tells it from a kill by anyone else
    // (the OOM killer), and is the time told. Without it, the exact count
    // stands in, with a quarter of slack for what it falls short.
    const bool killed = bound.count() > 0 && result.term.kind == Term::Kind::Signal && result.term.code == SIGKILL;
    if (killed && charged) {
        result.pastCpu = *charged >= bound;
        if (result.pastCpu) result.cpu = *charged;
    } else {
        result.pastCpu = killed && result.cpu * 4 >= bound * 3;
    }
    return result;
}

// A running child and what has been read of it: what runChild's loop works
// on, and what a child handed over at its deadline takes along to the
// thread that finishes it.
struct Watched {
    pid_t pid = -1;
    FileDesc out, err, pidfd;
    bool exited = false;
    ChildResult result;
    size_t read[2] = {0, 0};
    Writer* sink = nullptr;  // standard output's, or nullptr: gathered in result.out
    size_t cap = 0;
    int client = -1;
    ClientDeparture departure{-1};
    std::function<bool()> answerOnWire;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::seconds cpu{0};
};

// Kills and reaps the child, its pipes closed first.
Failure stopWatched(Watched& w, Failure why) {
    w.out.reset();
    w.err.reset();
    killAndReap(w.pid);
    return why;
}

// Reads the child's streams until both are closed and it has exited (true),
// or until its deadline passes (false). Any other end is an error, with
// the child still to be stopped.
Result<bool> pump(Watched& w) {
    FileDesc* fds[2] = {&w.out, &w.err};
    while (w.out.valid() || w.err.valid() || (w.pidfd.valid() && !w.exited)) {
        pollfd pfds[4];
        int which[4] = {};
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->valid()) {
                pfds[n] = {fds[i]->get(), POLLIN, 0};
                which[n++] = i;
            }
        }
        nfds_t pidIndex = n, clientIndex = n;
        if (w.pidfd.valid() && !w.exited) pfds[n] = {w.pidfd.get(), POLLIN, 0}, pidIndex = n++;
        // The client's request has been read: a reset, or a close (a stop
        // button, a timed-out client), means it has gone; its end of stream
        // alone is asked about first. Bytes it sends on are not asked
        // about: they do not end the run.
        const bool onWire = w.answerOnWire && w.answerOnWire();
        if (w.client >= 0) pfds[n] = {w.client, w.departure.events(onWire), 0}, clientIndex = n++;
        int timeout = -1;
        if (w.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
        }
        int rc = ::poll(pfds, n, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (pfds[i].revents == 0) continue;
            if (i == pidIndex) {
                w.exited = true;
                continue;
            }
            if (i == clientIndex) {
                if (w.departure.gone(pfds[i].revents, onWire)) return Error::E_ECONNRESET;
                continue;
            }
            char buf[16384];
            ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            const int s = which[i];
            if (got <= 0) {
                fds[s]->reset();
                continue;
            }
            if (w.read[s] + static_cast<size_t>(got) > w.cap) return Error::StreamTooLong;
            w.read[s] += static_cast<size_t>(got);
            if (s == 0 && w.sink != nullptr) {
                TRY(w.sink->write(std::string_view(buf, static_cast<size_t>(got))));
            } else {
                (s == 0 ? w.result.out : w.result.err).append(buf, static_cast<size_t>(got));
            }
        }
    }
    return true;
}

std::atomic<size_t> gFinishing{0};

// The children running on after their deadline, by pid, and whether the
// server's stop ended them. A pid leaves before its child is reaped, so a
// kill sent under the lock never reaches a process that took the pid after.
struct FinishRegistry {
    std::mutex lock;
    std::condition_variable done;  // gFinishing fell, under `lock`
    bool stopping = false;
    std::unordered_map<pid_t, bool> running;  // pid -> ended by the stop
};
FinishRegistry& finishRegistry() {
    static auto* r = new FinishRegistry;  // finishing threads may outlive main's statics
    return *r;
}

void killGroupOf(pid_t pid) {
    // The child leads its own group (see spawnWired).
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Whether the stop ended the child `pid`; it is no longer the stop's to kill.
bool leaveRegistry(pid_t pid) {
    FinishRegistry& r = finishRegistry();
    std::lock_guard hold(r.lock);
    const auto at = r.running.find(pid);
    const bool ended = at != r.running.end() && at->second;
    if (at != r.running.end()) r.running.erase(at);
    return ended;
}

void finishingEnded() {
    FinishRegistry& r = finishRegistry();
    {
        std::lock_guard hold(r.lock);
        gFinishing.fetch_sub(1);
    }
    r.done.notify_all();
}

struct Finishing {
    Watched watched;
    std::shared_ptr<ChildFinish> finish;
};

void* finishChild(void* arg) {
    std::unique_ptr<Finishing> f(static_cast<Finishing*>(arg));
    Watched& w = f->watched;
    Result<bool> pumped = pump(w);
    const bool endedByStop = leaveRegistry(w.pid);
    Result<ChildResult> run = !pumped    ? Result<ChildResult>(stopWatched(w, pumped.error()))
                              : !*pumped ? Result<ChildResult>(stopWatched(w, Failure{Error::E_ETIMEDOUT, MK_ORIGIN_HERE}))
                                         : Result<ChildResult>(reapWatched(w.pid, w.cpu, std::move(w.result)));
    // Killed by the stop, a run's end is the stop's, not git's: its finish
    // is told so, whatever the kill made the child's end look like. A run
    // that ended whole before the kill is kept all the same.
    const bool whole = run && run->term.success() && !run->pastCpu;
    if (endedByStop && !whole) run = Failure{Error::E_ECANCELED, MK_ORIGIN_HERE};
    f->finish->finished(std::move(run));
    f.reset();
    finishingEnded();
    return nullptr;
}

// At the deadline: the child goes on, on a thread of its own, when `spec`
// has a finish that takes it and there is room for one more.
bool handOver(Watched& w, const ChildSpec& spec, std::chrono::steady_clock::time_point started) {
    if (spec.finish == nullptr) return false;
    FinishRegistry& registry = finishRegistry();
    {
        // Once the server stops, nothing is finished for a next view.
        std::lock_guard hold(registry.lock);
        if (registry.stopping) return false;
    }
    if (gFinishing.fetch_add(1) >= kFinishingChildrenMax) {
        finishingEnded();
        return false;
    }
    Writer* rest = nullptr;
    if (!spec.finish->handOver(rest) || (w.sink != nullptr && rest == nullptr)) {
        finishingEnded();
        return false;
    }
    auto* f = new Finishing{std::move(w), spec.finish};
    Watched& moved = f->watched;
    if (moved.sink != nullptr) moved.sink = rest;
    // Nobody waits for the answer any more: only the child's own bounds
    // hold, the CPU and the longest run in all.
    moved.client = -1;
    moved.answerOnWire = nullptr;
    moved.deadline = started + std::max(spec.finishWall, spec.deadline);
    {
        // A stop that began since the look above finds it, or it is ended
        // here as the stop would have ended it.
        std::lock_guard hold(registry.lock);
        registry.running[moved.pid] = registry.stopping;
        if (registry.stopping) killGroupOf(moved.pid);
    }
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, finishChild, f);
        pthread_attr_destroy(&attr);
    }
    if (rc == 0) return true;
    // No thread to be had: the child is stopped as it would have been, and
    // its finish told why.
    std::shared_ptr<ChildFinish> finish = std::move(f->finish);
    leaveRegistry(moved.pid);
    finish->finished(stopWatched(moved, Failure{errorFromErrno(rc), MK_ORIGIN_HERE}));
    delete f;
    finishingEnded();
    return true;
}

}  // namespace

size_t finishingChildren() { return gFinishing.load(); }

FinishingStop stopFinishingChildren(std::chrono::milliseconds bound) {
    FinishRegistry& r = finishRegistry();
    std::unique_lock hold(r.lock);
    r.stopping = true;
    FinishingStop out;
    for (auto& [pid, ended] : r.running) {
        if (ended) continue;
        ended = true;
        killGroupOf(pid);
        ++out.ended;
    }
    r.done.wait_for(hold, bound, [] { return gFinishing.load() == 0; });
    out.left = gFinishing.load();
    return out;
}

Result<ChildResult> runChild(const ChildSpec& spec) {
    MK_ASSERT(!spec.argv.empty());
    SpanScope span(MK_HERE);

    Watched w;
    FileDesc outWrite, errWrite;
    if (spec.stdoutMode == StdioMode::Pipe) TRY(makePipe(w.out, outWrite));
    if (spec.stderrMode == StdioMode::Pipe) TRY(makePipe(w.err, errWrite));

    const auto started = std::chrono::steady_clock::now();
    w.pid = TRY(spawnWired(spec, -1, outWrite.get(), errWrite.get()));
    outWrite.reset();
    errWrite.reset();
    w.sink = spec.stdoutSink;
    w.cap = spec.cap;
    w.client = spec.client;
    w.departure = ClientDeparture(spec.client);
    w.answerOnWire = spec.answerOnWire;
    w.cpu = spec.cpu;
    if (spec.deadline.count() > 0) w.deadline = started + spec.deadline;

    // The child's end is seen through a pidfd, so that a deadline holds
    // even for a child whose outputs are not ours to read.
    if (w.deadline || spec.client >= 0) w.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, w.pid, 0)));

    Result<bool> pumped = pump(w);
    if (!pumped) return stopWatched(w, pumped.error());
    if (!*pumped) {
        const Failure past{Error::E_ETIMEDOUT, MK_ORIGIN_HERE};
        if (handOver(w, spec, started)) return past;
        return stopWatched(w, past);
    }
    return reapWatched(w.pid, spec.cpu, std::move(w.result));
}

std::string termWords(const Term& term) {
    auto sigName = [](uint32_t n) -> std::string {
        const char* abbrev = sigabbrev_np(static_cast<int>(n));
        return abbrev ? strCat("SIG", abbrev) : std::to_string(n);
    };
    switch (term.kind) {
        case Term::Kind::Exited: return strCat("exited with status ", term.code);
        case Term::Kind::Signal: return strCat("killed by signal ", sigName(term.code));
        case Term::Kind::Stopped: return strCat("stopped by signal ", sigName(term.code));
        case Term::Kind::Unknown: break;
    }
    return strCat("ended in a way the system does not tell (", term.code, ")");
}

}  // namespace mk
