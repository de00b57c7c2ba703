#include "repo/push_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/strings.h"

namespace mk {

size_t removeQuarantines(int repoDir) {
    FileDesc objects(::openat(repoDir, "objects", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!objects.valid()) return 0;
    DIR* d = ::fdopendir(::dup(objects.get()));
    if (d == nullptr) return 0;
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with("tmp_objdir-incoming-")) found.emplace_back(e->d_name);
    }
    ::closedir(d);
    size_t removed = 0;
    for (const std::string& name : found) {
        // nftw walks by path: /proc/self/fd names the directory we hold.
        std::string path = strCat("/proc/self/fd/", objects.get(), "/", name);
        if (removeTree(path)) ++removed;
    }
    return removed;
}

namespace {

// The lock files under the directory `dirFd` (refs/ and its folders, at
// most `depth` levels down), unlinked; how many. Folders are opened without
// following links: a link in refs/ leads nowhere the server removes.
size_t removeLocksBelow(int dirFd, int depth) {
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
    for (const std::string& name : locks)
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    if (depth > 0) {
        for (const std::string& name : folders) {
            FileDesc sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) removed += removeLocksBelow(sub.get(), depth - 1);
        }
    }
    return removed;
}

}  // namespace

size_t removeRefLocks(int repoDir) {
    size_t removed = 0;
    for (const char* name : {"HEAD.lock", "packed-refs.lock", "shallow.lock"}) {
        struct stat st {};
        if (::fstatat(repoDir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(repoDir, name, 0) == 0)
            ++removed;
    }
    FileDesc refs(::openat(repoDir, "refs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Ref names nest as deep as their slashes; 64 levels is past any a
    // push makes, and keeps a hostile tree of folders from running the
    // start-up long.
    if (refs.valid()) removed += removeLocksBelow(refs.get(), 64);
    return removed;
}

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

}  // namespace

size_t removeOrphanedPackKeeps(int repoDir) {
    FileDesc packs(::openat(repoDir, "objects/pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!packs.valid()) return 0;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return 0;
    DIR* d = ::fdopendir(::dup(packs.get()));
    if (d == nullptr) return 0;
    std::vector<std::string> keeps;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.starts_with("pack-") && name.ends_with(".keep")) keeps.emplace_back(name);
    }
    ::closedir(d);
    const uint64_t pids = pidLimit();
    size_t removed = 0;
    for (const std::string& name : keeps) {
        FileDesc keep(::openat(packs.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!keep.valid() || ::fstat(keep.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // git's text is far shorter than this (a host name is at most 64
        // bytes), so one that fills it was never git's.
        char text[512];
        ssize_t n = ::read(keep.get(), text, sizeof text);
        if (n <= 0 || !orphanedKeep(std::string_view(text, static_cast<size_t>(n)), host, pids)) continue;
        if (::unlinkat(packs.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

size_t removeAllQuarantines(RepoMap& map) {
    size_t removed = 0;
    for (auto& slot : map.slots) {
        if (slot->node.isFolder()) {
            removed += removeAllQuarantines(slot->node.folder());
            continue;
        }
        RepoEntry& entry = slot->node.entry();
        if (size_t n = removeQuarantines(entry.dir.get()); n > 0) {
            log::infoIn("git", "removed ", n, " quarantine(s) of a push stopped midway in '", entry.name, "'");
            removed += n;
        }
        if (size_t n = removeRefLocks(entry.dir.get()); n > 0) {
            log::infoIn("git", "removed ", n, " ref lock(s) of a push stopped midway in '", entry.name, "'");
            removed += n;
        }
        if (size_t n = removeOrphanedPackKeeps(entry.dir.get()); n > 0) {
            log::infoIn("git", "removed ", n, " pack keep(s) of a push stopped midway in '", entry.name, "'");
            removed += n;
        }
    }
    return removed;
}

}  // namespace mk
