#include "repo/pull_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/digest.h"
#include "support/files.h"
#include "support/log.h"
#include "support/process.h"
#include "support/strings.h"

namespace mk {

namespace {

// Far above the few hundred mirrors a server has (a line is the key, a
// space and a name); a file past it was not written here.
constexpr size_t kKeysFileMax = 4 << 20;

// The file's one temporary name: writers take turns under the lock.
constexpr const char* kPullKeysTemp = "mirror-pull-keys.tmp";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void appendKeyLines(const RepoMap& map, std::string& out) {
    for (const auto& slot : map.slots) {
        const RepoNode& node = slot->node;
        if (node.isFolder()) {
            appendKeyLines(*std::get<0>(node.payload), out);
            continue;
        }
        const RepoEntry& e = node.entry();
        if (e.isMirror()) out += strCat(e.pullKey(), " ", e.name, "\n");
    }
}

Status writeKeysFile(const std::string& dir, std::string_view text) {
    const std::string temp = joinPath(dir, kPullKeysTemp);
    FileDesc fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return lastErrno();
    // A temporary left by an older umask or by hand keeps its mode.
    if (::fchmod(fd.get(), 0600) != 0) return lastErrno();
    TRY(writeAll(fd.get(), text));
    if (::close(fd.release()) != 0) return lastErrno();
    if (::rename(temp.c_str(), joinPath(dir, kPullKeysFile).c_str()) != 0) return lastErrno();
    return {};
}

}  // namespace

PullKeysLock::PullKeysLock() {
    const std::string& dir = process().dataDir;
    if (dir.empty()) return;
    const std::string path = joinPath(dir, kPullKeysLockFile);
    FileDesc fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        log::warningIn("mirror", "cannot open '", path, "' (", errorName(lastErrno()),
                       "): the mirrors' pull keys are not shared with other servers");
        return;
    }
    // Another server holds it only while it writes two small files.
    constexpr int kTries = 2000;  // 5 ms apart: ten seconds
    for (int i = 0; i < kTries; ++i) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = std::move(fd);
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log::warningIn("mirror", "cannot lock '", path, "' (", errorName(lastErrno()),
                           "): the mirrors' pull keys are not shared with other servers");
            return;
        }
        timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
    log::warningIn("mirror", "'", path, "' was held by another server for ten seconds: the pull keys of this ",
                   "rebuild are not shared with other servers");
}

void publishPullKeys(const PullKeysLock& lock, const RepoMap& map) {
    if (!lock.held()) return;
    std::string text;
    appendKeyLines(map, text);
    // A server without mirrors leaves the keys of those that have some.
    if (text.empty()) return;
    if (Status s = writeKeysFile(process().dataDir, text); !s)
        log::warningIn("mirror", "cannot write '", joinPath(process().dataDir, kPullKeysFile), "' (",
                       errorName(s.error()), "): the mirrors' pull keys are not shared with other servers");
}

std::unordered_map<std::string, std::string> sharedPullKeys() {
    std::unordered_map<std::string, std::string> keys;
    const std::string& dir = process().dataDir;
    if (dir.empty()) return keys;
    const std::string path = joinPath(dir, kPullKeysFile);
    FileDesc fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT) log::warningIn("mirror", "cannot read '", path, "': ", errorName(lastErrno()));
        return keys;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return keys;
    // Keys that another user could have written, or read, are no one's.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        log::warningIn("mirror", "'", path, "' is not a file of this server's user that only it may read: ",
                       "its keys are not taken");
        return keys;
    }
    std::string text;
    if (Status s = readToEnd(fd.get(), text, kKeysFileMax); !s) {
        log::warningIn("mirror", "cannot read '", path, "': ", errorName(s.error()));
        return keys;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // A line cut short (no line feed) is taken all the same: the file is
        // replaced whole, never written in place.
        if (line.size() < 34 || line[32] != ' ') continue;
        std::string_view key = line.substr(0, 32);
        bool hex = true;
        for (char c : key) hex = hex && isLowerHex(c);
        if (hex) keys.insert_or_assign(std::string(line.substr(33)), std::string(key));
    }
    return keys;
}

bool pullKeyAccepted(const RepoEntry& entry, std::string_view key) {
    if (key.size() != 32 || !entry.isMirror()) return false;
    if (constantTimeEqual(key, entry.pullKey())) return true;
    const auto keys = sharedPullKeys();
    auto it = keys.find(entry.name);
    return it != keys.end() && constantTimeEqual(key, it->second);
}

}  // namespace mk
