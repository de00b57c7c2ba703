#include "repo/push_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "repo/mirrors.h"
#include "repo/repo_map.h"
#include "storage/model.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/parallel.h"
#include "support/parse.h"
#include "support/strings.h"
#include "support/ulid.h"

namespace mk {

namespace {

// The names of the quarantines in `objects`, an open objects/ folder.
std::vector<std::string> quarantinesIn(int objects) {
    std::vector<std::string> found;
    DIR* d = ::fdopendir(::dup(objects));
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with("tmp_objdir-incoming-")) found.emplace_back(e->d_name);
    }
    ::closedir(d);
    return found;
}

}  // namespace

size_t removeQuarantines(int repoDir) {
    FileDesc objects(::openat(repoDir, "objects", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!objects.valid()) return 0;
    size_t removed = 0;
    for (const std::string& name : quarantinesIn(objects.get())) {
        // nftw walks by path: /proc/self/fd names the directory we hold.
        std::string path = strCat("/proc/self/fd/", objects.get(), "/", name);
        if (removeTree(path)) ++removed;
    }
    return removed;
}

namespace {

// The lock files under the directory `dirFd` (refs/ and its folders, at
// most `depth` levels down), unlinked when `remove` is set; how many were
// unlinked. Each one found is added to `found`, when given, as `prefix`
// and its path below `dirFd`. Folders are opened without following links:
// a link in refs/ leads nowhere the server removes.
size_t locksBelow(int dirFd, int depth, bool remove, const std::string& prefix, std::vector<std::string>* found) {
    DIR* d = ::fdopendir(::dup(dirFd));
    if (d == nullptr) return 0;
    std::vector<std::string> locks, folders;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && name.size() > 5 && name.ends_with(".lock")) locks.emplace_back(name);
        else if (S_ISDIR(st.st_mode)) folders.emplace_back(name);
    }
    ::closedir(d);
    size_t removed = 0;
    for (const std::string& name : locks) {
        if (found != nullptr) found->push_back(prefix + name);
        if (remove && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    }
    if (depth > 0) {
        for (const std::string& name : folders) {
            FileDesc sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) removed += locksBelow(sub.get(), depth - 1, remove, strCat(prefix, name, "/"), found);
        }
    }
    return removed;
}

// Ref names nest as deep as their slashes; 64 levels is past any a push
// makes, and keeps a hostile tree of folders from running the start-up
// long.
constexpr int kRefDepth = 64;

size_t refLocks(int repoDir, bool remove, std::vector<std::string>* found) {
    size_t removed = 0;
    for (const char* name : {"HEAD.lock", "packed-refs.lock", "shallow.lock"}) {
        struct stat st {};
        if (::fstatat(repoDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (found != nullptr) found->emplace_back(name);
        if (remove && ::unlinkat(repoDir, name, 0) == 0) ++removed;
    }
    FileDesc refs(::openat(repoDir, "refs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (refs.valid()) removed += locksBelow(refs.get(), kRefDepth, remove, "refs/", found);
    return removed;
}

}  // namespace

size_t removeRefLocks(int repoDir) { return refLocks(repoDir, true, nullptr); }

namespace {

// Whether process `pid` of this machine is a receive-pack still at work (a
// zombie has no command line, and counts as gone).
bool receivePackRuns(uint64_t pid) {
    FileDesc fd(::open(strCat("/proc/", pid, "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return false;
    // "git\0receive-pack\0..." or "git-receive-pack\0...".
    return std::string_view(buf, static_cast<size_t>(n)).find("receive-pack") != std::string_view::npos;
}

// Linux's own ceiling on pid_max (PID_MAX_LIMIT on 64-bit machines): no
// process id of any Linux system reaches it.
constexpr uint64_t kPidCeiling = uint64_t(1) << 22;

// One more than the largest process id this kernel hands out, as
// /proc/sys/kernel/pid_max says. When that cannot be read, the ceiling: a
// lower guess (the old default of 32768, say) would keep the keeps of gone
// pushes for good on machines that count higher, as most 64-bit ones do,
// while the ceiling lets through only ids some Linux machine could have
// given git.
uint64_t pidLimit() {
    FileDesc fd(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return kPidCeiling;
    char buf[32];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return kPidCeiling;
    std::string_view text(buf, static_cast<size_t>(n));
    if (text.ends_with('\n')) text.remove_suffix(1);
    Result<uint64_t> limit = parseDigitsU64(text);
    return limit && *limit > 1 ? *limit : kPidCeiling;
}

// Whether the text of a ".keep" names a receive-pack of this machine that
// no longer runs. Only the text git itself writes counts, byte for byte:
// "receive-pack PID on HOST\n", PID in decimal as printf prints a process
// id (no sign, no leading zero, 1 to `pidLimit` - 1). Anything else, down
// to a missing line feed or a space after the name, someone wrote by hand,
// and it stays.
bool orphanedKeep(std::string_view text, std::string_view host, uint64_t pidLimit) {
    constexpr std::string_view kWho = "receive-pack ";
    if (!text.starts_with(kWho)) return false;
    text.remove_prefix(kWho.size());
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || text.front() == '0') return false;
    Result<uint64_t> pid = parseDigitsU64(text.substr(0, digits));
    if (!pid || *pid >= pidLimit) return false;
    text.remove_prefix(digits);
    constexpr std::string_view kOn = " on ";
    if (!text.starts_with(kOn) || !text.ends_with('\n')) return false;
    text.remove_prefix(kOn.size());
    text.remove_suffix(1);
    return text == host && !receivePackRuns(*pid);
}

// The names of the keeps in `packs` (an open objects/pack folder) whose
// receive-pack has gone.
std::vector<std::string> orphanedKeepsIn(int packs) {
    std::vector<std::string> orphans;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return orphans;
    DIR* d = ::fdopendir(::dup(packs));
    if (d == nullptr) return orphans;
    std::vector<std::string> keeps;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.starts_with("pack-") && name.ends_with(".keep")) keeps.emplace_back(name);
    }
    ::closedir(d);
    const uint64_t pids = pidLimit();
    for (const std::string& name : keeps) {
        FileDesc keep(::openat(packs, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!keep.valid() || ::fstat(keep.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // git's text is far shorter than this (a host name is at most 64
        // bytes), so one that fills it was never git's.
        char text[512];
        ssize_t n = ::read(keep.get(), text, sizeof text);
        if (n > 0 && orphanedKeep(std::string_view(text, static_cast<size_t>(n)), host, pids))
            orphans.push_back(name);
    }
    return orphans;
}

}  // namespace

size_t removeOrphanedPackKeeps(int repoDir) {
    FileDesc packs(::openat(repoDir, "objects/pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!packs.valid()) return 0;
    size_t removed = 0;
    for (const std::string& name : orphanedKeepsIn(packs.get()))
        if (::unlinkat(packs.get(), name.c_str(), 0) == 0) ++removed;
    return removed;
}

std::vector<std::string> findLeftovers(int repoDir) {
    std::vector<std::string> found;
    if (FileDesc objects(::openat(repoDir, "objects", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); objects.valid())
        for (const std::string& name : quarantinesIn(objects.get())) found.push_back("objects/" + name);
    (void)refLocks(repoDir, false, &found);
    FileDesc packs(::openat(repoDir, "objects/pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (packs.valid())
        for (const std::string& name : orphanedKeepsIn(packs.get())) found.push_back("objects/pack/" + name);
    return found;
}

Result<std::vector<SweptRepo>> reposToSweep(const std::string& mirrorDir, const std::string& ownedDir) {
    std::vector<SweptRepo> repos;
    // A set, not a list: a site of many repositories would pay a look
    // through all the others for each one.
    std::unordered_set<std::string> paths;
    auto add = [&](std::string_view name, const std::string& path, bool mirror) {
        if (paths.contains(path)) return;
        // Not there (a mirror not cloned yet, a row whose directory has
        // gone): nothing to sweep, and the steps that need it say so.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        paths.insert(path);
        repos.push_back(SweptRepo{std::string(name), path, mirror});
    };
    for (const std::string& value : options().list("mirror")) {
        std::optional<MirrorValue> v = splitMirrorValue(value);
        if (!v) continue;  // refused before anything was opened
        add(v->name, joinPath(mirrorDir, TRY(mirrorDirName(v->url))), true);
    }
    std::pmr::vector<Repository> rows = TRY(allRepositories());
    for (const Repository& row : rows) {
        const std::array<char, 26> uuid = formatUlid(row.uuid);
        add(row.name, joinPath(ownedDir, std::string_view(uuid.data(), uuid.size())), false);
    }
    return repos;
}

size_t removeAllQuarantines(const std::vector<SweptRepo>& repos, SweepScope scope) {
    // Every repository is looked through while no push runs and nothing is
    // served yet; most of that is waiting on the file system, so a few
    // threads look at once, each with one repository open at a time. The
    // log lines come after, in the repositories' order.
    struct Removed {
        size_t quarantines = 0, locks = 0, keeps = 0;
    };
    std::vector<Removed> removed(repos.size());
    forEachIndex(repos.size(), kStartThreads, kStartRowsPerThread, [&](size_t i) {
        const SweptRepo& repo = repos[i];
        if (!(repo.mirror ? scope.mirrors : scope.owned)) return;
        const FileDesc dir(::open(repo.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return;
        removed[i] = Removed{removeQuarantines(dir.get()), removeRefLocks(dir.get()), removeOrphanedPackKeeps(dir.get())};
    });
    size_t total = 0;
    for (size_t i = 0; i < repos.size(); ++i) {
        const Removed& r = removed[i];
        const std::string& name = repos[i].name;
        if (r.quarantines > 0)
            log::infoIn("git", "removed ", r.quarantines, " quarantine(s) of a push stopped midway in '", name, "'");
        if (r.locks > 0)
            log::infoIn("git", "removed ", r.locks, " ref lock(s) of a push stopped midway in '", name, "'");
        if (r.keeps > 0)
            log::infoIn("git", "removed ", r.keeps, " pack keep(s) of a push stopped midway in '", name, "'");
        total += r.quarantines + r.locks + r.keeps;
    }
    return total;
}

namespace {

// flock, again when a signal interrupts it: 0, or the errno.
int flockRetrying(int fd, int op) {
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Takes the shared lock on `fd`, the lock file `path`. Only a sweep holds
// the lock exclusively, and a sweep ends, so this waits for one, saying so;
// polled, so that a server stuck in its sweep stops this start-up rather
// than hanging it.
Status holdShared(int fd, const std::string& path) {
    constexpr int kTries = 6000;  // 10 ms apart: a minute
    for (int i = 0; i < kTries; ++i) {
        int err = flockRetrying(fd, LOCK_SH | LOCK_NB);
        if (err == 0) {
            if (i > 0) log::info("'", path, "' held beside the other servers; start-up goes on");
            return {};
        }
        if (err != EWOULDBLOCK) return errorFromErrno(err);
        if (i == 0)
            log::info("waiting for another server's sweep of the leftovers of stopped pushes to end: it holds '",
                      path, "' alone (a minute at most)");
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    log::error("gave up waiting for '", path,
               "': another server held it alone for a minute, sweeping or stuck in its sweep");
    return Error::E_ETIMEDOUT;
}

struct DirHold {
    std::string dir;
    FileDesc lock;
    dev_t dev = 0;
    ino_t ino = 0;
    SweepScope scope{false, false};
};

// The files of `repos` in `scope` that a sweep would remove, for the line
// that says what is left for a later start: "'name': a, b; 'other': c".
// Cut after a bound, so that one line stays one line whatever a directory
// holds.
std::string leftoversText(const std::vector<SweptRepo>& repos, SweepScope scope) {
    constexpr size_t kNamedMax = 64;
    std::string text;
    size_t named = 0, more = 0;
    for (const SweptRepo& repo : repos) {
        if (!(repo.mirror ? scope.mirrors : scope.owned)) continue;
        const FileDesc dir(::open(repo.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) continue;
        std::vector<std::string> files = findLeftovers(dir.get());
        if (files.empty()) continue;
        if (named >= kNamedMax) {
            more += files.size();
            continue;
        }
        text += strCat(text.empty() ? "'" : "; '", repo.name, "': ");
        for (size_t i = 0; i < files.size(); ++i) {
            if (named >= kNamedMax) {
                more += files.size() - i;
                break;
            }
            text += strCat(i == 0 ? "" : ", ", files[i]);
            ++named;
        }
    }
    if (more > 0) text += strCat("; and ", more, " more");
    return text;
}

}  // namespace

Result<std::vector<FileDesc>> holdAndSweepRepoDirs(const std::vector<SweptRepo>& repos, const std::string& mirrorDir,
                                                   const std::string& ownedDir) {
    std::vector<DirHold> holds;
    for (const bool mirrors : {true, false}) {
        const std::string& dir = mirrors ? mirrorDir : ownedDir;
        const std::string path = joinPath(dir, kServersLock);
        // Read-only is enough for flock, and lets servers of other users
        // share a lock file one of them made.
        FileDesc lock(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat st {};
        if (!lock.valid() || ::fstat(lock.get(), &st) != 0) {
            log::warningIn("git", "cannot open '", path, "' (", errorName(lastErrno()),
                           "): the leftovers of pushes stopped midway in '", dir, "' stay");
            continue;
        }
        // One directory named twice (or through a link) is one lock: a
        // second open of it would conflict with this server's own.
        auto same = std::find_if(holds.begin(), holds.end(),
                                 [&](const DirHold& h) { return h.dev == st.st_dev && h.ino == st.st_ino; });
        DirHold& hold =
            same != holds.end() ? *same : holds.emplace_back(DirHold{dir, std::move(lock), st.st_dev, st.st_ino});
        (mirrors ? hold.scope.mirrors : hold.scope.owned) = true;
    }
    // One directory at a time, so that no server waits while it holds a
    // lock alone: two starts can never wait for each other.
    std::vector<std::string> busy;
    SweepScope busyScope{false, false};
    std::vector<FileDesc> held;
    for (DirHold& hold : holds) {
        const int err = flockRetrying(hold.lock.get(), LOCK_EX | LOCK_NB);
        if (err == 0) {
            removeAllQuarantines(repos, hold.scope);
        } else if (err == EWOULDBLOCK) {
            busy.push_back(hold.dir);
            busyScope.mirrors |= hold.scope.mirrors;
            busyScope.owned |= hold.scope.owned;
        } else {
            log::warningIn("git", "cannot lock '", joinPath(hold.dir, kServersLock), "' (",
                           errorName(errorFromErrno(err)), "): the leftovers of pushes stopped midway there stay");
            continue;
        }
        // From alone to shared is no atomic step: another start may take
        // the lock alone in between, and sweep, while this server has no
        // push, clone or fetch under way yet.
        if (Status shared = holdShared(hold.lock.get(), joinPath(hold.dir, kServersLock)); !shared) {
            log::error("cannot hold '", joinPath(hold.dir, kServersLock), "': ", errorName(shared.error()));
            return shared.error();
        }
        held.push_back(std::move(hold.lock));
    }
    if (!busy.empty()) {
        std::string dirs;
        for (const std::string& d : busy) dirs += strCat(dirs.empty() ? "'" : ", '", d, "'");
        // A ref lock a killed server left refuses every push to its ref
        // until a start alone removes it: the operator needs its name. Some
        // of these may be the other server's pushes under way.
        const std::string left = leftoversText(repos, busyScope);
        if (left.empty())
            log::infoIn("git", "another server uses ", dirs,
                        ": the leftovers of pushes stopped midway there are left for a later start; none are there now");
        else
            log::warningIn("git", "another server uses ", dirs,
                           ": the leftovers of pushes stopped midway there are left for a later start: ", left);
    }
    return held;
}

}  // namespace mk
