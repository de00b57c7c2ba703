#include "storage/db_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "support/fd.h"
#include "support/strings.h"

namespace mk {

namespace {

// What the kernel's lock table may hold that is read: far more than a
// machine's locks, and a bound on a read that is only a check.
constexpr size_t kLockTableBound = 16u << 20;

std::optional<FileId> idOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Anything at all: a dangling link or a folder named "-wal" is as much in
// the way of a new database as a log is.
bool somethingAt(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A file held by an O_PATH descriptor: its inode is not given to another
// file while it is held, so its (device, inode) names it alone. Closing
// such a descriptor lets go of none of the process's locks on the file,
// which closing any other would (POSIX locks belong to the process and the
// file, not to the descriptor), SQLite's among them.
struct Pinned {
    FileId id;
    FileDesc pin;
};

std::optional<Pinned> pin(const std::string& path) {
    FileDesc fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Pinned{{st.st_dev, st.st_ino}, std::move(fd)};
}

// A database file this process's connections opened, with the log and the
// index that were beside it then.
struct Pair {
    Pinned db;
    std::optional<Pinned> wal, shm;

    bool holds(const std::optional<Pinned>& part, const std::optional<FileId>& at) const {
        return part && at && part->id == *at;
    }
};

struct Pairs {
    std::mutex lock;
    std::vector<Pair> known;
};
Pairs& pairs() {
    static auto* p = new Pairs;  // workers may outlive main's statics
    return *p;
}

// The name of the log or the index beside the database at the path that
// belongs to a file this process opened other than the one there now;
// empty when neither does. A remembered file whose log and index are both
// gone from beside the path is forgotten: the path can no longer lead a
// connection to them.
std::string besideOfAnotherFile(const DatabasePathLook& look, FileId db, const std::optional<FileId>& wal,
                                const std::optional<FileId>& shm) {
    Pairs& p = pairs();
    std::lock_guard hold(p.lock);
    std::erase_if(p.known, [&](const Pair& pair) {
        return pair.db.id != db && !pair.holds(pair.wal, wal) && !pair.holds(pair.shm, shm);
    });
    for (const Pair& pair : p.known) {
        if (pair.db.id == db) continue;
        return pair.holds(pair.wal, wal) ? look.wal : look.shm;
    }
    return {};
}

bool sameFile(const HeldLock& l, FileId id) {
    return l.major == ::major(id.dev) && l.minor == ::minor(id.dev) && l.ino == static_cast<uint64_t>(id.ino);
}

// The processes, this one included, that hold a lock on the index at the
// path, none on the database file there, and one on another file of the
// same file system: they have the index open for another database file,
// the one moved away from under them. The lock on that other file tells
// them from a process that only opens or closes its connection to the file
// at the path, which holds the index alone for a moment. Empty when the
// lock table cannot be read.
std::set<int64_t> indexHoldersForAnotherFile(FileId db, FileId shm) {
    FileDesc fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string text;
    char buf[65536];
    while (text.size() < kLockTableBound) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    std::set<int64_t> onIndex, onFile, onOther;
    for (const HeldLock& l : parseHeldLocks(text)) {
        if (sameFile(l, shm)) {
            onIndex.insert(l.pid);
        } else if (sameFile(l, db)) {
            onFile.insert(l.pid);
        } else if (l.major == ::major(db.dev) && l.minor == ::minor(db.dev)) {
            onOther.insert(l.pid);
        }
    }
    std::set<int64_t> holders;
    for (int64_t pid : onIndex)
        if (!onFile.contains(pid) && onOther.contains(pid)) holders.insert(pid);
    return holders;
}

// The lowest process that holds the index for another file on every one of
// a few looks spread over a fifth of a second: a moved file's connections
// hold it so until they let go, while a process in the middle of its own
// connection's open or close does not stay so. Most opens find no holder
// at the first look and pay nothing more.
std::optional<int64_t> indexHeldForAnotherFile(FileId db, FileId shm) {
    constexpr int kLooks = 4;
    constexpr auto kBetweenLooks = std::chrono::milliseconds(60);
    std::set<int64_t> held = indexHoldersForAnotherFile(db, shm);
    for (int look = 1; look < kLooks && !held.empty(); ++look) {
        std::this_thread::sleep_for(kBetweenLooks);
        std::set<int64_t> now = indexHoldersForAnotherFile(db, shm);
        std::erase_if(held, [&](int64_t pid) { return !now.contains(pid); });
    }
    if (held.empty()) return std::nullopt;
    return *held.begin();
}

// The next field of a lock table's line, taken off its front.
std::string_view nextField(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t end = std::min(line.find(' '), line.size());
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

std::optional<uint64_t> number(std::string_view text, int base) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0 || d >= base) return std::nullopt;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace

std::vector<HeldLock> parseHeldLocks(std::string_view text) {
    // "1: POSIX  ADVISORY  READ 10246 fe:00:10977261 128 128": the number,
    // the kind, ADVISORY or MANDATORY, READ or WRITE, the holder, the
    // device in hexadecimal and the inode in decimal, the range.
    std::vector<HeldLock> held;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!nextField(line).ends_with(':')) continue;
        std::string_view kind = nextField(line);
        if (kind != "POSIX") continue;  // a waiter ("->"), flock, OFD, lease
        (void)nextField(line);           // ADVISORY
        (void)nextField(line);           // READ, WRITE
        std::string_view pid = nextField(line);
        std::string_view where = nextField(line);
        const size_t c1 = where.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : where.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        auto p = number(pid, 10);
        auto major = number(where.substr(0, c1), 16);
        auto minor = number(where.substr(c1 + 1, c2 - c1 - 1), 16);
        auto ino = number(where.substr(c2 + 1), 10);
        if (!p || !major || !minor || !ino || *major > UINT32_MAX || *minor > UINT32_MAX ||
            *p > static_cast<uint64_t>(INT64_MAX))
            continue;
        held.push_back({static_cast<int64_t>(*p), static_cast<unsigned>(*major), static_cast<unsigned>(*minor), *ino});
    }
    return held;
}

DatabasePathLook lookAtDatabasePath(const std::string& path, bool start) {
    DatabasePathLook look;
    look.wal = path + "-wal";
    look.shm = path + "-shm";
    const auto awayAdvice = [&look](std::string_view with) {
        return strCat("put that file back, or move ", look.wal, " and ", look.shm, " away ", with);
    };
    struct stat st;
    bool there = ::lstat(path.c_str(), &st) == 0;
    bool missing = !there && errno == ENOENT;
    const bool beside = missing && (somethingAt(look.wal) || somethingAt(look.shm));
    // Another server starting beside this one may have made the file and
    // its log between the two looks: the file is looked for once more.
    if (beside) {
        there = ::lstat(path.c_str(), &st) == 0;
        missing = !there && errno == ENOENT;
    }
    if (!there) {
        // Not there: a running server's connections fail to open it, and
        // say so as for any file gone.
        if (!missing || !start) return look;
        if (!beside) {
            look.at = DatabaseAtPath::Nothing;
            return look;
        }
        const bool wal = somethingAt(look.wal);
        look.refused = DatabaseRefusal{
            Error::Sqlite_CANTOPEN, ENOENT,
            strCat("there is no database file, but ", wal ? look.wal : look.shm,
                   " is there, left by a database moved away or removed, and maybe holding its last writes"),
            strCat("a database is made only where nothing is: ", awayAdvice("with it"))};
        return look;
    }
    // SQLite names the log and the index after the file a link leads to.
    if (S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        // A link to nothing, or to a place that cannot be looked into: the
        // open tells it.
        if (real == nullptr) return look;
        look.wal = strCat(real, "-wal");
        look.shm = strCat(real, "-shm");
        std::free(real);
    }
    // A folder, a FIFO, a device: the open's failure names it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return look;
    const FileId db{st.st_dev, st.st_ino};
    const bool walThere = somethingAt(look.wal);
    if (st.st_size == 0) {
        // SQLite deletes the log it finds beside a file of length 0.
        if (walThere || somethingAt(look.shm)) {
            look.refused = DatabaseRefusal{
                Error::Sqlite_CANTOPEN, EEXIST,
                strCat("it is an empty file (length 0), and ", walThere ? look.wal : look.shm,
                       " beside it is another file's, which SQLite would throw away with the writes it holds"),
                awayAdvice("with the file they belong to")};
            return look;
        }
        // A file emptied under a running server is not its database.
        if (!start) {
            look.refused = DatabaseRefusal{Error::Sqlite_CANTOPEN, 0, "it is an empty file (length 0)",
                                           "only a start makes a database in one"};
            return look;
        }
        look.at = DatabaseAtPath::EmptyFile;
        return look;
    }
    const std::optional<FileId> wal = idOf(look.wal), shm = idOf(look.shm);
    if (std::string other = besideOfAnotherFile(look, db, wal, shm); !other.empty()) {
        look.refused = DatabaseRefusal{
            Error::Sqlite_CANTOPEN, EEXIST,
            strCat(other, " beside it belongs to another database file, the one this server had open at this path "
                          "before it was moved away or replaced, whose writes SQLite would read into this one"),
            awayAdvice("with it (as its own -wal and -shm)")};
        return look;
    }
    if (shm) {
        if (std::optional<int64_t> pid = indexHeldForAnotherFile(db, *shm)) {
            look.refused = DatabaseRefusal{
                Error::Sqlite_CANTOPEN, EEXIST,
                strCat(look.shm, " beside it is held by process ", *pid,
                       " for another database file, one that was at this path and was moved away or replaced "
                       "while it had it open: SQLite would read that file's writes into this one"),
                awayAdvice("with it (as its own -wal and -shm)")};
            return look;
        }
    }
    return look;
}

void rememberDatabasePair(const std::string& path, const DatabasePathLook& look) {
    std::optional<Pinned> db = pin(path);
    if (!db) return;
    std::optional<Pinned> wal = pin(look.wal), shm = pin(look.shm);
    Pairs& p = pairs();
    std::lock_guard hold(p.lock);
    auto known = std::find_if(p.known.begin(), p.known.end(), [&](const Pair& pair) { return pair.db.id == db->id; });
    if (known == p.known.end()) {
        p.known.push_back(Pair{std::move(*db), std::move(wal), std::move(shm)});
        return;
    }
    // Every connection of every server let go of the file meanwhile, and
    // the last took its log and index away with it: these are its own now.
    if (wal) known->wal = std::move(wal);
    if (shm) known->shm = std::move(shm);
}

}  // namespace mk
