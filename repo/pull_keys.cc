#include "repo/pull_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_set>

#include "support/digest.h"
#include "support/encode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/parse.h"
#include "support/process.h"
#include "support/strings.h"

namespace mk {

namespace {

// Far above the few hundred mirrors a server has (a line is the key, a
// space and a name); a file past it was not written here.
constexpr size_t kKeysFileMax = 4 << 20;

// The file's one temporary name: writers take turns under the lock.
constexpr const char* kPullKeysTemp = "mirror-pull-keys.tmp";

constexpr const char* kCrontabDir = "/etc/crontabs";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// This server's own keys by mirror name: the keys where the file holds
// none. Never destroyed: workers may outlive main's statics.
std::mutex& ownLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_map<std::string, std::string>& ownKeys() {
    static auto* keys = new std::unordered_map<std::string, std::string>;
    return *keys;
}

Result<std::string> drawKey() {
    uint8_t raw[16];
    TRY(fillRandom(raw));
    return hexLower(raw);
}

// The server's own key for `name`, drawn at its first need; ownLock() held.
Result<std::string> ownKeyLocked(const std::string& name) {
    auto it = ownKeys().find(name);
    if (it != ownKeys().end()) return it->second;
    std::string key = TRY(drawKey());
    ownKeys().emplace(name, key);
    return key;
}

// The hold taken around reading, spending and writing the keys. Waits a few
// seconds at most for another server (one that holds it longer is stuck):
// then held() is false, with a warning logged, and the keys file is left as
// it is.
class PullKeysLock {
  public:
    PullKeysLock();
    bool held() const { return fd_.valid(); }

  private:
    FileDesc fd_;
};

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
    // Another server holds it only while it reads or writes two small files.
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
    log::warningIn("mirror", "'", path, "' was held by another server for ten seconds: the mirrors' pull keys ",
                   "are not shared with other servers this time");
}

// The keys file's lines, in its order (a name given twice keeps its last
// key); none when there is no file, or it is not a regular file of this
// server's user that no one else may read or write (a warning says so), or
// it cannot be read.
PullKeys readKeysFile() {
    PullKeys keys;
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
    std::unordered_map<std::string, size_t> at;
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
        if (!hex) continue;
        std::string name(line.substr(33));
        if (auto seen = at.find(name); seen != at.end()) {
            keys[seen->second].second = std::string(key);
        } else {
            at.emplace(name, keys.size());
            keys.emplace_back(std::move(name), std::string(key));
        }
    }
    return keys;
}

const std::string* keyIn(const PullKeys& keys, std::string_view name) {
    for (const auto& [n, k] : keys)
        if (n == name) return &k;
    return nullptr;
}

void appendMirrorNames(const RepoMap& map, std::vector<std::string>& out) {
    for (const auto& slot : map.slots) {
        const RepoNode& node = slot->node;
        if (node.isFolder()) {
            appendMirrorNames(*std::get<0>(node.payload), out);
            continue;
        }
        if (node.entry().isMirror()) out.push_back(node.entry().name);
    }
}

std::vector<std::string> mirrorsOf(const RepoMap& map) {
    std::vector<std::string> names;
    appendMirrorNames(map, names);
    return names;
}

// Each of `names` with the key `file` holds for it, or this server's own;
// ownLock() held.
Result<PullKeys> keysForLocked(const std::vector<std::string>& names, const PullKeys& file) {
    PullKeys out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        const std::string* k = keyIn(file, name);
        out.emplace_back(name, k != nullptr ? *k : TRY(ownKeyLocked(name)));
    }
    return out;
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

void maybeWriteCrontab(const PullKeys& keys) {
    if (!process().inContainer || keys.empty()) return;
    static std::atomic<bool> told{false};
    struct stat st;
    if (::stat(kCrontabDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!told.exchange(true)) log::debug("no /etc/crontabs: mirrors are polled by the server itself");
        return;
    }
    // The crontab is a convenience for an outside cron; it never stops a
    // pull.
    if (Status s = writeCrontabIn(kCrontabDir, crontabText(keys, pollPort())); !s)
        log::warning("could not write /etc/crontabs/root: ", errorName(s.error()));
}

// Writes `mine` (the mirrors of this server's map, with their keys) to the
// keys file, and keeps the lines of `file` for mirrors this server does not
// serve: another server's. Then the crontab carries the keys that open the
// pulls now, the file's as read again. `lock` is held.
void publishLocked(const PullKeys& mine, const PullKeys& file) {
    if (mine.empty()) return;
    std::unordered_set<std::string_view> names;
    std::string text;
    for (const auto& [name, key] : mine) {
        names.insert(name);
        text += strCat(key, " ", name, "\n");
    }
    for (const auto& [name, key] : file)
        if (!names.contains(name)) text += strCat(key, " ", name, "\n");
    const std::string& dir = process().dataDir;
    if (Status s = writeKeysFile(dir, text); !s) {
        log::warningIn("mirror", "cannot write '", joinPath(dir, kPullKeysFile), "' (", errorName(s.error()),
                       "): the mirrors' pull keys are not shared with other servers");
    }
    std::vector<std::string> order;
    for (const auto& entry : mine) order.push_back(entry.first);
    Result<PullKeys> now = keysForLocked(order, readKeysFile());
    if (now) maybeWriteCrontab(*now);
}

}  // namespace

Status drawPullKeys(const RepoMap& map) {
    const std::vector<std::string> names = mirrorsOf(map);
    if (names.empty()) return {};
    PullKeysLock lock;
    std::lock_guard<std::mutex> own(ownLock());
    PullKeys mine;
    for (const std::string& name : names) {
        std::string key = TRY(drawKey());
        ownKeys().insert_or_assign(name, key);
        mine.emplace_back(name, std::move(key));
    }
    if (lock.held()) publishLocked(mine, readKeysFile());
    return {};
}

Result<bool> spendPullKey(const RepoMap& map, const RepoEntry& entry, std::string_view key) {
    if (key.size() != 32 || !entry.isMirror()) return false;
    PullKeysLock lock;
    const PullKeys file = readKeysFile();
    std::lock_guard<std::mutex> own(ownLock());
    const std::string* inFile = keyIn(file, entry.name);
    const std::string current = inFile != nullptr ? *inFile : TRY(ownKeyLocked(entry.name));
    if (!constantTimeEqual(key, current)) return false;
    const std::string next = TRY(drawKey());
    ownKeys().insert_or_assign(entry.name, next);
    if (lock.held()) {
        // The other mirrors keep the keys the file has for them; the spent
        // key leaves it whatever the map holds.
        PullKeys mine = TRY(keysForLocked(mirrorsOf(map), file));
        bool listed = false;
        for (auto& [name, k] : mine) {
            if (name != entry.name) continue;
            k = next;
            listed = true;
        }
        if (!listed) mine.emplace_back(entry.name, next);
        publishLocked(mine, file);
    }
    return true;
}

PullKeys currentPullKeys(const RepoMap& map) {
    const PullKeys file = readKeysFile();
    std::lock_guard<std::mutex> own(ownLock());
    Result<PullKeys> keys = keysForLocked(mirrorsOf(map), file);
    if (!keys) {
        log::warningIn("mirror", "no pull keys: ", errorName(keys.error()));
        return {};
    }
    return std::move(*keys);
}

std::string crontabText(const PullKeys& keys, uint16_t port) {
    std::string out;
    unsigned minute = 0;
    for (const auto& [name, key] : keys) {
        out += std::to_string(minute);
        out += "   *   *   *   *   curl --ipv4 -s http://";
        out += key;
        out += "@localhost:";
        out += std::to_string(port);
        out += "/";
        out += name;
        out += "/pull\n";
        minute = (minute + 1) % 60;
    }
    return out;
}

Status writeCrontabIn(const std::string& dir, std::string_view text) {
    std::string path = dir + "/root";
    FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return lastErrno();
    if (::fchmod(fd.get(), 0600) != 0) return lastErrno();
    TRY(writeAll(fd.get(), text));
    std::string update = dir + "/cron.update";
    FileDesc u(::open(update.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!u.valid()) return lastErrno();
    if (::futimens(u.get(), nullptr) != 0) return lastErrno();
    return {};
}

uint16_t pollPort() {
    if (process().listenPort) return *process().listenPort;
    auto port = parseDigitsU16(options().getOption("port").value_or("8000"));
    return port ? *port : 8000;
}

std::optional<uint64_t> PullRefusals::note(std::string_view name) {
    std::lock_guard<std::mutex> hold(m_);
    const Clock::time_point now = clock_();
    auto it = seen_.find(std::string(name));
    if (it == seen_.end()) {
        seen_.emplace(std::string(name), Seen{now, 0});
        return uint64_t{0};
    }
    Seen& s = it->second;
    if (now - s.logged < std::chrono::minutes(1)) {
        ++s.counted;
        return std::nullopt;
    }
    const uint64_t counted = s.counted;
    s = Seen{now, 0};
    return counted;
}

void PullRefusals::reset(std::function<Clock::time_point()> clock) {
    std::lock_guard<std::mutex> hold(m_);
    clock_ = std::move(clock);
    seen_.clear();
}

PullRefusals& pullRefusals() {
    static auto* refusals = new PullRefusals;
    return *refusals;
}

}  // namespace mk
