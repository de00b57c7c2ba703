#include "repo/mirrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "public/static_routes.h"
#include "repo/parts.h"
#include "repo/pull_keys.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/process.h"
#include "support/run.h"
#include "support/uri.h"
#include "tracing/trace.h"

namespace mk {

namespace {

constexpr size_t kPullOutputCap = 51200;

// An upstream that is down, silent or trickling never holds start-up or a
// worker without bound: git gives up a transfer that moves less than a byte
// a second for 30 seconds (a silent server), and the whole run has a
// deadline besides (one that trickles, or a transport without the first
// bound).
constexpr auto kCloneDeadline = std::chrono::minutes(10);
constexpr auto kFetchDeadline = std::chrono::minutes(5);
constexpr auto kGraphDeadline = std::chrono::minutes(10);

std::vector<std::string> gitWithLowSpeedLimit(std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "http.lowSpeedLimit=1", "-c", "http.lowSpeedTime=30"};
    argv.insert(argv.end(), args);
    return argv;
}

// How a run of git ended, for the log: its error or its termination.
std::string runOutcome(const Result<ChildResult>& r) {
    if (!r) return std::string(errorName(r.error()));
    return termWords(r->term);
}

bool ranWell(const Result<ChildResult>& r) { return r && r->term.success(); }

// The commit-graph with changed-path filters lets a walk over history (the
// last commit of each entry of a folder) step from commit to parent without
// inflating commits, and pass over the commits that left its paths alone.
// Git keeps the filters of an existing graph, so a rewrite after a fetch
// costs about the new commits alone. Without a graph, or with one older
// than the refs, walks read the commits themselves: a write that fails is
// logged and the mirror served as it is.
Result<ChildResult> runCommitGraphWrite(int repoFd, std::chrono::milliseconds deadline, int client) {
    ChildSpec spec;
    spec.argv = {"git", "commit-graph", "write", "--reachable", "--changed-paths", "--no-progress"};
    spec.cwdFd = repoFd;
    spec.stdoutMode = StdioMode::Ignore;
    spec.cap = kPullOutputCap;
    spec.deadline = deadline;
    spec.client = client;
    return runChild(spec);
}

std::string failureDetail(const Result<ChildResult>& r) {
    std::string detail = strCat(" (", runOutcome(r), ")");
    if (r && !r->err.empty()) {
        std::string_view err = r->err;
        while (err.ends_with('\n')) err.remove_suffix(1);
        detail += strCat(": ", err);
    }
    return detail;
}

void writeCommitGraph(int repoFd, std::string_view name, std::chrono::milliseconds deadline, int client = -1) {
    Result<ChildResult> r = runCommitGraphWrite(repoFd, deadline, client);
    if (!ranWell(r)) log::warningIn("mirror", "commit-graph of '", name, "' not written", failureDetail(r));
}

// "12.345 s"
std::string secondsText(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    const auto frac = ms % 1000;
    return strCat(ms / 1000, ".", frac < 100 ? "0" : "", frac < 10 ? "0" : "", frac, " s");
}

// The mirrors whose commit-graph is missing or older than their refs,
// in option order, written after `listening` (startCommitGraphWrites).
struct PendingGraph {
    std::string name;
    std::string dir;  // the repository's path
};
std::vector<PendingGraph>& pendingGraphs() {
    static std::vector<PendingGraph> list;
    return list;
}

// The background writer of the graphs start-up left to do. Stopping closes
// `stopWrite`: the write under way sees its "client" go and is killed.
struct GraphWriter {
    std::mutex m;
    bool stop = false;
    FileDesc stopRead, stopWrite;
    std::thread thread;
};
GraphWriter gGraphs;

void graphWriterLoop(std::vector<PendingGraph> list, int stopFd) {
    for (const PendingGraph& p : list) {
        {
            std::lock_guard<std::mutex> lock(gGraphs.m);
            if (gGraphs.stop) return;
        }
        FileDesc repo(::open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!repo.valid()) {
            log::warningIn("mirror", "commit-graph of '", p.name, "' not written: ", errorName(lastErrno()));
            continue;
        }
        log::infoIn("mirror", "commit-graph of '", p.name, "': writing in the background");
        const auto began = std::chrono::steady_clock::now();
        Result<ChildResult> r = runCommitGraphWrite(repo.get(), kGraphDeadline, stopFd);
        const std::string took = secondsText(std::chrono::steady_clock::now() - began);
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(gGraphs.m);
            stopping = gGraphs.stop;
        }
        if (ranWell(r)) log::infoIn("mirror", "commit-graph of '", p.name, "' written in ", took);
        else if (stopping) log::infoIn("mirror", "commit-graph of '", p.name, "' not written: stopped after ", took);
        else log::warningIn("mirror", "commit-graph of '", p.name, "' not written after ", took, failureDetail(r));
    }
}

void stopGraphsAtExit() {
    if (gGraphs.thread.joinable() && gGraphs.thread.get_id() == std::this_thread::get_id()) {
        gGraphs.thread.detach();
        return;
    }
    stopCommitGraphWrites();
}

bool hasCommitGraph(int repoFd) {
    struct stat st {};
    return ::fstatat(repoFd, "objects/info/commit-graph", &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool nameByteAllowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

Status writeDescription(int dir, std::string_view text) {
    FileDesc fd(::openat(dir, "description", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return lastErrno();
    return writeAll(fd.get(), text);
}

// A clone is made under a temporary name beside the mirrors and renamed
// into place only once whole, so that a stopped clone never stands where
// the mirror is looked for. While it is made, the server that makes it holds
// an flock on it: one that nobody holds was left by a server that is gone,
// and is removed at the next start; one that is held is another server's
// clone under way, and is left alone.
struct CloneTemp {
    std::string name;
    FileDesc lock;  // the temporary, locked
};

bool sameInode(int fd, int dirFd, const std::string& name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<CloneTemp> makeCloneTemp(int mirrorDir, std::string_view dirName) {
    Error last = Error::E_EEXIST;
    // A name is tried again only when another server's sweep took the new
    // directory between its making and its locking; that happens once at
    // most for each server that starts at the same moment.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t random[8];
        if (::getrandom(random, sizeof random, 0) != sizeof random) return lastErrno();
        CloneTemp t;
        t.name = strCat(kCloneTempPrefix, dirName, "-", hexLower(random));
        if (::mkdirat(mirrorDir, t.name.c_str(), 0777) != 0) {
            if (errno != EEXIST) return lastErrno();
            continue;
        }
        t.lock.reset(::openat(mirrorDir, t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!t.lock.valid()) {
            last = lastErrno();
            continue;
        }
        // Locked by a sweep, which removes it, or removed already.
        if (::flock(t.lock.get(), LOCK_EX | LOCK_NB) != 0 || !sameInode(t.lock.get(), mirrorDir, t.name)) {
            last = Error::E_EAGAIN;
            continue;
        }
        return t;
    }
    return last;
}

// The lock a server holds while it judges a mirror's directory and, when
// that is missing or half-made, clones it and puts the clone in place. Two
// servers starting at once on one mirror directory clone it once: the
// second waits, then finds the first one's clone whole and uses it, rather
// than swapping out a clone the first already serves. The file exists only
// while it is held: its holder removes it before letting go, and one that
// nobody holds is swept as a stopped clone's (sweepCloneTemps). A waiter
// that wins it on a file removed meanwhile takes it again on the new one.
class CloneLock {
  public:
    CloneLock(int mirrorDir, std::string name, FileDesc fd)
        : mirrorDir_(mirrorDir), name_(std::move(name)), fd_(std::move(fd)) {}
    CloneLock(CloneLock&&) = default;
    CloneLock& operator=(CloneLock&& o) noexcept {
        if (this != &o) {
            release();
            mirrorDir_ = o.mirrorDir_;
            name_ = std::move(o.name_);
            fd_ = std::move(o.fd_);
        }
        return *this;
    }
    ~CloneLock() { release(); }

  private:
    // Removed while still held, so that nobody takes it on a file that is
    // about to go.
    void release() {
        if (fd_.valid() && sameInode(fd_.get(), mirrorDir_, name_)) (void)::unlinkat(mirrorDir_, name_.c_str(), 0);
        fd_.reset();
    }

    int mirrorDir_;
    std::string name_;
    FileDesc fd_;
};

// A clone runs until its deadline at most; the wait allows that and a
// little more for the clone to be put in place.
constexpr auto kCloneWaitMax = kCloneDeadline + std::chrono::minutes(1);

// Takes the clone lock of the mirror `name` in `dirName`, waiting as long as
// another server's clone of it may run, and saying that it waits and for
// what. None when the wait ran out (an error line says so).
Result<std::optional<CloneLock>> lockClone(int mirrorDir, const std::string& dirName, std::string_view name) {
    const std::string lockName = strCat(kCloneTempPrefix, dirName, kCloneLockSuffix);
    const auto began = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        FileDesc fd(::openat(mirrorDir, lockName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) return lastErrno();
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return lastErrno();
            if (!told) {
                log::infoIn("mirror", "waiting for another server's clone of '", name, "' into '", dirName,
                            "' to end: it holds '", lockName, "'");
                told = true;
            }
            if (std::chrono::steady_clock::now() - began > kCloneWaitMax) {
                log::errorIn("mirror", "gave up waiting for another server's clone of '", name, "' after ",
                             secondsText(std::chrono::steady_clock::now() - began), ": '", name, "' left out");
                return std::optional<CloneLock>();
            }
            timespec pause{0, 20'000'000};
            ::nanosleep(&pause, nullptr);
        }
        // Removed by the holder it waited for: the lock is the file there now.
        if (!sameInode(fd.get(), mirrorDir, lockName)) continue;
        if (told)
            log::infoIn("mirror", "the other server's clone of '", name, "' ended after ",
                        secondsText(std::chrono::steady_clock::now() - began));
        return std::optional<CloneLock>(CloneLock(mirrorDir, lockName, std::move(fd)));
    }
}

}  // namespace

Status sweepCloneTemps(int mirrorDir) {
    FileDesc listed(::openat(mirrorDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) return lastErrno();
    DirListing list = TRY(DirListing::open(listed.release()));
    std::vector<std::string> names;
    while (const dirent* e = TRY(list.next())) {
        std::string_view name = e->d_name;
        if (name.starts_with(kCloneTempPrefix)) names.emplace_back(name);
    }
    for (const std::string& name : names) {
        if (name.ends_with(kCloneLockSuffix)) {
            // A clone lock nobody holds: its server stopped while it cloned.
            FileDesc fd(::openat(mirrorDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && sameInode(fd.get(), mirrorDir, name))
                (void)::unlinkat(mirrorDir, name.c_str(), 0);
            continue;
        }
        FileDesc fd(::openat(mirrorDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) continue;  // gone, or no directory of ours
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            log::debugIn("mirror", "'", name, "' is a clone another server is making: left alone");
            continue;
        }
        // Renamed into place between the listing and the lock: a mirror now.
        if (!sameInode(fd.get(), mirrorDir, name)) continue;
        if (Status s = removeTree(strCat(process().mirrorDir, "/", name)); !s)
            log::warningIn("mirror", "could not remove '", name, "', left by a clone that was stopped: ",
                           errorName(s.error()));
        else log::infoIn("mirror", "removed '", name, "', left by a clone that was stopped");
    }
    return {};
}

Result<bool> holdsAnyRef(int repoFd) {
    {
        // Never a blocking open: a FIFO there would hold start-up.
        Result<FileDesc> packed = openPart(repoFd, "packed-refs", PartKind::File);
        if (packed) {
            // The first ref comes right after the header line: a few bytes
            // are enough to see whether there is one.
            char buf[4096];
            ssize_t n;
            while ((n = ::read(packed->get(), buf, sizeof buf)) < 0 && errno == EINTR) {
            }
            if (n < 0) return lastErrno();
            std::string_view text(buf, static_cast<size_t>(n));
            while (!text.empty()) {
                size_t nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                if (!line.empty() && line[0] != '#' && line[0] != '^') return true;
                if (nl == std::string_view::npos) break;
                text.remove_prefix(nl + 1);
            }
        } else if (packed.error() != Error::E_ENOENT) {
            return packed.error();
        }
    }
    // Loose refs: any file below refs/ but a lock (a ref being written).
    // Ref names nest a few folders deep; the bound only keeps a looping
    // tree from holding start-up.
    struct Walk {
        static Result<bool> any(int dirFd, const char* name, int depth) {
            if (depth > 32) return false;
            int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
                return lastErrno();
            }
            DirListing list = TRY(DirListing::open(fd));
            while (const dirent* e = TRY(list.next())) {
                std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                if (list.isDirectory(e)) {
                    if (TRY(any(list.fd(), e->d_name, depth + 1))) return true;
                } else if (list.isRegular(e) && !n.ends_with(".lock")) {
                    return true;
                }
            }
            return false;
        }
    };
    return Walk::any(repoFd, "refs", 0);
}

namespace {

// What stands at a mirror's directory name.
enum class OnDisk {
    Missing,   // nothing, or an empty directory (removed here)
    Mirror,    // a mirror: cloned whole, or holding refs
    HalfMade,  // no ref, and not known to be whole: a clone stopped midway
};

Result<OnDisk> judgeMirrorDir(int mirrorDir, const std::string& dirName) {
    FileDesc fd(::openat(mirrorDir, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return OnDisk::Missing;
        return lastErrno();
    }
    // An empty directory (made by hand) is no mirror: removing it succeeds
    // only when it is empty, and then it is cloned like a missing one.
    if (::unlinkat(mirrorDir, dirName.c_str(), AT_REMOVEDIR) == 0) return OnDisk::Missing;
    // A clone stopped midway (by an older server, or by a `git clone` run
    // by hand) is a repository with its remote and no ref: served, it would
    // look empty for ever. A whole clone of an empty repository looks the
    // same, so clones made here are marked once whole.
    struct stat st {};
    if (::fstatat(fd.get(), kWholeCloneMark, &st, AT_SYMLINK_NOFOLLOW) == 0) return OnDisk::Mirror;
    if (TRY(holdsAnyRef(fd.get()))) return OnDisk::Mirror;
    return OnDisk::HalfMade;
}

Status writeWholeMark(int repoFd) {
    FileDesc fd(::openat(repoFd, kWholeCloneMark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return lastErrno();
    std::string_view text = "This mirror was cloned whole: with no ref it is an empty repository, not a stopped clone.\n";
    return writeAll(fd.get(), text);
}

// Puts the whole clone `temp` where the mirror is looked for. A half-made
// one there is swapped out in one step and removed; a mirror that another
// server put there meanwhile is kept, and the clone dropped.
Status putCloneInPlace(int mirrorDir, const CloneTemp& temp, const std::string& dirName, OnDisk was) {
    const std::string tempPath = strCat(process().mirrorDir, "/", temp.name);
    if (was == OnDisk::HalfMade) {
        if (::renameat2(mirrorDir, temp.name.c_str(), mirrorDir, dirName.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) return lastErrno();
            // A file system that cannot swap: the half-made one is moved
            // aside under a name of the temporaries, which nobody locks, so
            // that a stop between the two steps leaves it to the next sweep.
            uint8_t random[8];
            if (::getrandom(random, sizeof random, 0) != sizeof random) return lastErrno();
            const std::string aside = strCat(kCloneTempPrefix, dirName, "-", hexLower(random));
            if (::renameat(mirrorDir, dirName.c_str(), mirrorDir, aside.c_str()) != 0) return lastErrno();
            if (::renameat(mirrorDir, temp.name.c_str(), mirrorDir, dirName.c_str()) != 0) return lastErrno();
            (void)removeTree(strCat(process().mirrorDir, "/", aside));
            return {};
        }
        // The temporary's name now holds the half-made clone.
        (void)removeTree(tempPath);
        return {};
    }
    // A directory is renamed over another only when that one is empty: a
    // mirror another server cloned meanwhile stays, and this clone goes.
    if (::renameat(mirrorDir, temp.name.c_str(), mirrorDir, dirName.c_str()) != 0) {
        if (errno != ENOTEMPTY && errno != EEXIST) return lastErrno();
        (void)removeTree(tempPath);
    }
    return {};
}

Status setUpOne(int mirrorDir, std::string_view value) {
    // checkMirrorOptions passed every value before anything was opened.
    std::optional<MirrorValue> parts = splitMirrorValue(value);
    if (!parts) return Error::InvalidFormat;
    const std::string_view name = parts->name;
    const std::string_view url = parts->url;
    const std::string_view description = parts->description;

    std::string dirName = TRY(mirrorDirName(url));

    OnDisk was = TRY(judgeMirrorDir(mirrorDir, dirName));
    bool stale = false;  // the commit-graph, if any, predates the refs
    // Held until the clone is in place.
    std::optional<CloneLock> cloning;
    if (was != OnDisk::Mirror) {
        // Another server starting now may be cloning it too: one clone at a
        // time, and the one that waited uses what the other put in place.
        cloning = TRY(lockClone(mirrorDir, dirName, name));
        if (!cloning) return {};
        was = TRY(judgeMirrorDir(mirrorDir, dirName));
        if (was == OnDisk::Mirror)
            log::infoIn("mirror", "'", name, "': '", dirName, "' was cloned whole by another server meanwhile: used");
    }
    if (was != OnDisk::Mirror) {
        stale = true;
        if (was == OnDisk::HalfMade)
            log::warningIn("mirror", "'", name, "': '", dirName,
                           "' holds no ref and was not cloned whole, as a clone stopped midway leaves it: "
                           "cloned again");
        log::infoIn("mirror", "cloning '", name, "' to '", dirName, "' from '", redactUrl(url), "'");
        CloneTemp temp = TRY(makeCloneTemp(mirrorDir, dirName));
        ChildSpec spec;
        // A URL is data, never an option, even one that begins with "-".
        spec.argv = gitWithLowSpeedLimit({"clone", "--mirror", "--end-of-options", std::string(url), temp.name});
        spec.cwdFd = mirrorDir;
        spec.stdoutMode = StdioMode::Inherit;
        spec.stderrMode = StdioMode::Inherit;
        spec.deadline = kCloneDeadline;
        Result<ChildResult> r = runChild(spec);
        Status placed = ranWell(r) ? writeWholeMark(temp.lock.get()) : Status{};
        if (ranWell(r) && placed) placed = putCloneInPlace(mirrorDir, temp, dirName, was);
        if (!ranWell(r) || !placed) {
            // What git leaves when it is stopped (it empties the directory
            // only when it fails by itself).
            (void)removeTree(strCat(process().mirrorDir, "/", temp.name));
            // One upstream that is down is no reason to serve nothing: the
            // mirror is left out until a later start clones it. A half-made
            // clone stays as it was, for that start to find.
            if (!ranWell(r)) log::errorIn("mirror", "clone failed (", runOutcome(r), "): '", name, "' left out");
            else log::errorIn("mirror", "clone of '", name, "' not put in place: ", errorName(placed.error()),
                              "; left out");
            return {};
        }
    }

    int opened = ::openat(mirrorDir, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return lastErrno();
    FileDesc repo(opened);
    cloning.reset();
    // Served from now on, so known to be whole: a later start must never
    // take it for a stopped clone and swap it out from under this server,
    // even once a fetch has pruned every ref it had.
    if (struct stat st {}; ::fstatat(repo.get(), kWholeCloneMark, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (Status marked = writeWholeMark(repo.get()); !marked)
            log::warningIn("mirror", "'", name, "': cannot mark '", dirName, "' as cloned whole: ",
                           errorName(marked.error()));
    }

    if (options().getOptionBool("mirrors-fetch-on-startup")) {
        log::infoIn("mirror", "fetch: '", name, "' from ", redactUrl(url), " in ", dirName);
        ChildSpec spec;
        spec.argv = gitWithLowSpeedLimit({"fetch", "--all", "--prune"});
        spec.cwdFd = repo.get();
        spec.stdoutMode = StdioMode::Inherit;
        spec.stderrMode = StdioMode::Inherit;
        spec.deadline = kFetchDeadline;
        Result<ChildResult> r = runChild(spec);
        if (ranWell(r)) stale = true;
        else log::errorIn("mirror", "fetch failed (", runOutcome(r), "): '", name, "' served as it was");
    }
    // The graph is this server's own speed-up, not part of setting a
    // mirror up: on a long history it takes minutes, and the site would be
    // down for all of them. It is written once the server listens.
    if (stale || !hasCommitGraph(repo.get()))
        pendingGraphs().push_back({std::string(name), strCat(process().mirrorDir, "/", dirName)});
    mirrorNames().emplace_back(name);
    mirrorUrls().emplace_back(url);
    return writeDescription(repo.get(), description);
}

// The poller: one thread, woken each minute or at shutdown.
struct Poller {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};
Poller gPoller;

void pollerLoop() {
    // As cron would: the first round is at the next minute's start, not at
    // start-up.
    int lastMinute = -1;
    {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        lastMinute = tm.tm_min;
    }
    std::unique_lock<std::mutex> lock(gPoller.m);
    while (!gPoller.stop) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        if (tm.tm_min != lastMinute) {
            lastMinute = tm.tm_min;
            lock.unlock();
            (void)pollMirrorsAt(static_cast<unsigned>(tm.tm_min), pollPort());
            lock.lock();
            continue;
        }
        // Wake a little after the next minute starts.
        auto wait = std::chrono::seconds(61 - tm.tm_sec);
        gPoller.cv.wait_for(lock, wait, [] { return gPoller.stop; });
    }
}

void stopPollerAtExit() {
    if (gPoller.thread.joinable() && gPoller.thread.get_id() == std::this_thread::get_id()) {
        gPoller.thread.detach();
        return;
    }
    stopMirrorPolling();
}

// One GET of the pull endpoint on 127.0.0.1; true when the pull was served.
bool requestPull(uint16_t port, const std::string& name, const std::string& key) {
    FileDesc fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    // A fetch may take a while; a server that never answers must not hold
    // the poller for ever.
    timeval tv{300, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log::warningIn("mirror", "poll of '", name, "': connect: ", errorName(lastErrno()));
        return false;
    }
    std::string request = strCat("GET /", name, "/pull HTTP/1.1\r\nhost: 127.0.0.1:", port,
                                 "\r\nauthorization: Basic ", base64Encode(strCat(key, ":")),
                                 "\r\nuser-agent: mirror-poll\r\n\r\n");
    std::string_view out = request;
    while (!out.empty()) {
        ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out.remove_prefix(static_cast<size_t>(n));
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (answer.size() < 65536) answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.empty()) return false;
    const std::string status = answer.substr(0, answer.find('\r'));
    if (status.starts_with("HTTP/1.1 200 ")) {
        log::debugIn("mirror", "poll of '", name, "': ", status);
        return true;
    }
    // A refusal's body is its status line's text, then its reason. The
    // server's own poll is no outsider's: each refusal is a line.
    std::string reason;
    if (size_t body = answer.find("\r\n\r\n"); body != std::string::npos) {
        std::string_view rest = std::string_view(answer).substr(body + 4);
        if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
        rest = rest.substr(0, std::min(rest.find('\n'), size_t{200}));
        reason = std::string(rest);
        for (char& c : reason)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    log::warningIn("mirror", "poll of '", name, "' refused: ", status, reason.empty() ? "" : ": ", reason);
    return false;
}

}  // namespace

std::string redactUrl(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos) authEnd = url.size();
    std::string_view authority = url.substr(authStart, authEnd - authStart);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return strCat(url.substr(0, authStart + colon + 1), "***", url.substr(authStart + at));
}

std::optional<MirrorValue> splitMirrorValue(std::string_view value) {
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    MirrorValue v;
    v.name = value.substr(0, comma);
    std::string_view afterName = value.substr(comma + 1);
    size_t comma2 = afterName.find(',');
    v.url = afterName.substr(0, comma2);
    if (comma2 != std::string_view::npos) v.description = afterName.substr(comma2 + 1);
    return v;
}

std::string mirrorNameFault(std::string_view name) {
    for (char c : name)
        if (!nameByteAllowed(c)) return strCat("mirror name '", name, "' may hold only A-Z a-z 0-9 - . / _");
    if (name == "-") return "assertion failure: '-' is a reserved path and may not be a project name";
    if (name.empty()) return "a mirror name may not be empty";
    // Every byte here is printable, so the name is shown as it is.
    std::string_view rest = name;
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment.empty()) return strCat("mirror name '", name, "' has an empty segment, which no path reaches");
        if (segment == "." || segment == "..")
            return strCat("mirror name '", name, "' has a '", segment, "' segment, which no path reaches");
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    // The same paths an owned repository may not take: the router answers
    // "-" and the files served at the root ahead of any repository, and
    // ".well-known" is kept for the site.
    const std::string_view first = name.substr(0, name.find('/'));
    if (siteAnswersFirstSegment(first))
        return strCat("mirror name '", name, "' begins with '", first, "', a path the site answers itself");
    if (name.starts_with(".well-known"))
        return strCat("mirror name '", name, "' begins with '.well-known', a path kept for the site");
    return {};
}

bool checkMirrorOptions() {
    std::vector<std::string_view> seen;
    for (const std::string& value : options().list("mirror")) {
        std::optional<MirrorValue> v = splitMirrorValue(value);
        if (!v) {
            log::error("--mirror: a mirror is name,url[,description]: no ',' in '", redactUrl(value), "'");
            return false;
        }
        if (std::string fault = mirrorNameFault(v->name); !fault.empty()) {
            log::error("--mirror: ", fault);
            return false;
        }
        // Two mirrors under one name: the map would serve one and hide the
        // other without a word.
        if (std::find(seen.begin(), seen.end(), v->name) != seen.end()) {
            log::error("--mirror: mirror name '", v->name, "' is given twice");
            return false;
        }
        seen.push_back(v->name);
        if (!parseUri(v->url)) {
            log::error("--mirror: invalid clone url '", redactUrl(v->url), "' for '", v->name, "'");
            return false;
        }
    }
    return true;
}

Status setUpMirrors() {
    log::debug("checking for mirrors...");
    const std::string& dir = process().mirrorDir;
    TRY(makePath(dir));
    FileDesc mirrorDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mirrorDir.valid()) return lastErrno();
    // A temporary that no server holds is what a stopped clone left.
    if (Status swept = sweepCloneTemps(mirrorDir.get()); !swept)
        log::warningIn("mirror", "could not look for stopped clones in '", dir, "': ", errorName(swept.error()));
    for (const std::string& value : options().list("mirror")) {
        std::string_view v = value;
        // The whole value, its URL's password hidden.
        size_t comma = v.find(',');
        if (comma == std::string_view::npos) {
            log::infoIn("mirror", "trying: ", v);
        } else {
            std::string_view rest = v.substr(comma + 1);
            size_t comma2 = rest.find(',');
            log::infoIn("mirror", "trying: ", v.substr(0, comma + 1), redactUrl(rest.substr(0, comma2)),
                        comma2 == std::string_view::npos ? std::string_view() : rest.substr(comma2));
        }
        TRY(setUpOne(mirrorDir.get(), v));
    }
    return {};
}

void startCommitGraphWrites() {
    std::vector<PendingGraph> list = std::move(pendingGraphs());
    pendingGraphs().clear();
    if (list.empty()) return;
    // As for the poller: a thread still joinable at exit would end the
    // process in std::terminate.
    static bool stopAtExit = std::atexit(stopGraphsAtExit) == 0;
    int fds[2];
    if (!stopAtExit || ::pipe2(fds, O_CLOEXEC) != 0) {
        log::warningIn("mirror", "commit-graphs not written: cannot start their writer");
        return;
    }
    std::lock_guard<std::mutex> lock(gGraphs.m);
    gGraphs.stop = false;
    gGraphs.stopRead.reset(fds[0]);
    gGraphs.stopWrite.reset(fds[1]);
    try {
        gGraphs.thread = std::thread(graphWriterLoop, std::move(list), fds[0]);
    } catch (const std::system_error&) {
        log::warningIn("mirror", "commit-graphs not written: cannot start their writer");
    }
}

void stopCommitGraphWrites() {
    {
        std::lock_guard<std::mutex> lock(gGraphs.m);
        gGraphs.stop = true;
        gGraphs.stopWrite.reset();
    }
    if (gGraphs.thread.joinable()) gGraphs.thread.join();
    gGraphs.stopRead.reset();
}

Status startMirrorPolling() {
    // The keys first, wherever the mirrors are polled from: another
    // server's poller, or a crontab, may call this server.
    {
        RepoMapHold hold;
        TRY(drawPullKeys(rootRepoMap()));
    }
    if (!process().inContainer || mirrorNames().empty() || options().getOptionBool("mirrors-disable-pull-poll"))
        return {};
    log::debug("launching the mirror poller to poll for mirror updates...");
    {
        std::lock_guard<std::mutex> lock(gPoller.m);
        gPoller.stop = false;
    }
    // A start-up step that stops the process after this one exits at once,
    // and a thread still joinable at exit would end it in std::terminate
    // instead of its message and status: the poller is stopped first.
    static bool stopAtExit = std::atexit(stopPollerAtExit) == 0;
    if (!stopAtExit) return Error::OutOfMemory;
    try {
        gPoller.thread = std::thread(pollerLoop);
    } catch (const std::system_error&) {
        return Error::E_EAGAIN;
    }
    return {};
}

void stopMirrorPolling() {
    {
        std::lock_guard<std::mutex> lock(gPoller.m);
        gPoller.stop = true;
    }
    gPoller.cv.notify_all();
    if (gPoller.thread.joinable()) gPoller.thread.join();
}

PullKeys mirrorPollTargets() {
    RepoMapHold hold;
    return currentPullKeys(rootRepoMap());
}

size_t pollMirrorsAt(unsigned minute, uint16_t port) {
    // The map is not held while requesting: each pull swaps in a new one,
    // and the poller has no use for the old. The keys are read once, before
    // the first pull: each stays good until its own mirror's pull.
    const PullKeys targets = mirrorPollTargets();
    size_t served = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (i % 60 != minute) continue;
        if (requestPull(port, targets[i].first, targets[i].second)) ++served;
    }
    return served;
}

Result<ChildResult> fetchMirror(const RepoEntry& entry, std::chrono::milliseconds deadline, int client) {
    const int dir = TRY(repoDir(entry));
    ChildSpec spec;
    spec.argv = gitWithLowSpeedLimit({"fetch", "--all", "--prune"});
    spec.cwdFd = dir;
    spec.cap = kPullOutputCap;
    spec.deadline = deadline;
    spec.client = client;
    Result<ChildResult> ran = runChild(spec);
    if (!ran) {
        // Killed and reaped at its deadline, or for its client's going: the
        // worker is free again and the mirror served as it was.
        log::errorIn("mirror", "pull: fetch of '", entry.name, "' stopped: ", errorName(ran.error()));
        return ran.error();
    }
    if (ran->term.success()) writeCommitGraph(dir, entry.name, deadline, client);
    return ran;
}

}  // namespace mk
