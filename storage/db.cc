#include "storage/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/db_files.h"
#include "storage/full_disk.h"
#include "storage/schema.h"
#include "support/costly.h"
#include "support/fd.h"
#include "support/log.h"
#include "support/options.h"
#include "support/process.h"

namespace mk {

namespace {

thread_local DbConnection tConnection;
thread_local bool tOpened = false;
// This thread's last open failed and the operator has been told: a worker
// tries again on every request, and one line per request would bury the
// first, which says why.
thread_local bool tOpenFailing = false;
// The errno under this thread's last failed open of the SQLite file (0
// when SQLite named none), for the operator's line.
thread_local int tOpenErrno = 0;
// Why this thread's last open was refused before or after SQLite's own
// open said yes: what is at the path, or beside it, is not to be opened.
thread_local std::optional<DatabaseRefusal> tOpenRefusal;
// Why the database could not be opened, as the operator was last told it,
// for the whole process: every worker meets the same file, and a line a
// thread would say it again as each one tries. Told again when the reason
// changes, and once more when the file opens.
struct OpenTold {
    std::mutex lock;
    std::string why;
};
OpenTold& openTold() {
    static auto* told = new OpenTold;  // workers may outlive main's statics
    return *told;
}
// This thread's last open failed for want of a descriptor: the request
// frame tells that shortage as the rest of the server's, and the opening
// says nothing of it, nor of the next try.
thread_local bool tOpenShort = false;
// The file (device, inode) at the database's path when this thread's
// SQLite connection opened it, for telling its move once (none when it
// could not be looked at).
thread_local std::optional<std::pair<dev_t, ino_t>> tOpenedFile;
// This thread's connection is inside inWriteTransaction.
thread_local bool tInWrite = false;


// The connection settings, run in this order on every new connection.
constexpr std::string_view kPragmas[] = {
    // No "PRAGMA busy_timeout": it would put SQLite's fixed wait in the
    // place of the busy handler, which honours the write deadline.
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA cache_size = 1000000000",
    "PRAGMA foreign_keys = true",
    "PRAGMA temp_store = memory",
    "PRAGMA mmap_size = 1073741824",
    "PRAGMA auto_vacuum = INCREMENTAL",
};

std::atomic<WriteClockNow> gWriteClock{nullptr};

WriteClock::time_point writeClockNow() {
    WriteClockNow now = gWriteClock.load(std::memory_order_relaxed);
    return now != nullptr ? now() : WriteClock::now();
}

std::atomic<uint64_t> gQueued{0}, gBusyWaits{0}, gRefused{0};

// The longest a waiting thread sleeps before it looks at the clock again: a
// test's clock moves without waking anyone.
constexpr std::chrono::milliseconds kWaitSlice{50};

// The request this thread serves (RequestWaitScope): what its waits have
// taken so far.
struct RequestWaits {
    bool open = false;
    WriteClock::duration waited{};
};
thread_local RequestWaits tRequest;

// The wait this thread is in: from its first look at a held lock (the write
// mutex's or the file's) until the statement or the write that met it goes
// on or gives up. Its deadline is one bound from its start, or what the
// request has left of its bound.
struct OpenWait {
    bool open = false;
    WriteClock::time_point start;
    WriteClock::time_point deadline;
    // The last look at the lock and the pause after it: the latest the wait
    // is known to have lasted when nothing tells its end.
    WriteClock::time_point seen;
};
thread_local OpenWait tWait;

WriteClock::time_point waitDeadline(WriteClock::time_point now) {
    if (!tWait.open) {
        const WriteClock::duration left =
            tRequest.open ? std::max<WriteClock::duration>(kWriteWaitBound - tRequest.waited, {}) : kWriteWaitBound;
        tWait = OpenWait{true, now, now + left, now};
    }
    return tWait.deadline;
}

// The open wait is over at `end`; a request counts what it took.
void closeWait(WriteClock::time_point end) {
    if (!tWait.open) return;
    tWait.open = false;
    if (tRequest.open && end > tWait.start) tRequest.waited += end - tWait.start;
}

void closeWaitNow() {
    if (tWait.open) closeWait(writeClockNow());
}

// What a write transaction being begun on this thread waits until.
struct WriteDeadline {
    // Unset until the first wait, for a write that waits one bound: a
    // request's bound is spent by its waits, not by the time between them.
    std::optional<WriteClock::time_point> at;
    // A SetUp wait says what it waits for once this has passed.
    std::optional<WriteClock::time_point> sayAt;
    std::string_view what;

    WriteClock::time_point resolve(WriteClock::time_point now) {
        const WriteClock::time_point bound = waitDeadline(now);
        if (!at) at = bound;
        return *at;
    }
};
thread_local WriteDeadline* tWriteDeadline = nullptr;

// A write transaction being begun that has waited kWaitWithoutPlace (at
// the process's write mutex, or for another connection's lock) holds one of
// the write waits' own places for the rest of its wait: writes waiting on a
// lock held for long would otherwise hold every worker. They are not the
// pages' places, so that saves waiting on a lock held from outside never
// turn a repository's visitors away; and one is taken or refused at once,
// as it is asked for under the process's write mutex, which every other
// write waits for. Writes that wait on one another for moments, as they do
// at every burst, need none. The place goes when the begin is over.
// `tNoPlace` tells the begin that its wait was refused for want of one.
constexpr WriteClock::duration kWaitWithoutPlace = std::chrono::seconds(1);
thread_local std::optional<CostlyPlace> tWaitPlace;
thread_local bool tNoPlace = false;

bool holdWaitPlace() {
    if (tWaitPlace) return true;
    CostlyPlace place = takeWriteWaitPlace();
    if (!place.taken()) {
        tNoPlace = true;
        return false;
    }
    tWaitPlace.emplace(std::move(place));
    return true;
}

// Waits of this process's write transactions on the file's lock, which
// only another connection can hold while this process's write mutex is
// held: a write refused at the mutex while the count moved was kept
// waiting by that connection, not by this server's writes.
std::atomic<uint64_t> gFileWaitsUnderMutex{0};

// The growing pauses of SQLite's own busy wait, in milliseconds.
constexpr int kBusyPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};

// SQLite calls this while another connection holds the lock a statement
// needs; `calls` counts from 0 for each lock it waits for. Waiting goes on
// (1) until the deadline.
int waitUntilDeadline(void*, int calls) {
    const WriteClock::time_point now = writeClockNow();
    WriteDeadline* write = tWriteDeadline;
    // A statement's wait that nothing closed (a statement stepped outside
    // this layer) ended by its last look at the latest.
    if (calls == 0 && write == nullptr && tWait.open) closeWait(tWait.seen);
    const WriteClock::time_point deadline = write != nullptr ? write->resolve(now) : waitDeadline(now);
    if (now >= deadline) {
        // A write transaction's refusal is counted where it is begun.
        if (write == nullptr) gRefused.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (write != nullptr && write->sayAt && now >= *write->sayAt) {
        log::infoIn("db", "another connection holds the database's write lock; waiting for it before ",
                    write->what.empty() ? std::string_view("writing") : write->what);
        write->sayAt.reset();  // once per wait
    }
    // A write that has waited long on the other connection's lock needs a
    // place to wait on; without one it gives up now.
    if (write != nullptr && !tWaitPlace && now - tWait.start >= kWaitWithoutPlace && !holdWaitPlace()) return 0;
    if (write != nullptr) gFileWaitsUnderMutex.fetch_add(1, std::memory_order_relaxed);
    gBusyWaits.fetch_add(1, std::memory_order_relaxed);
    const auto pause = std::min<WriteClock::duration>(
        std::chrono::milliseconds(kBusyPauses[std::min<size_t>(static_cast<size_t>(calls), std::size(kBusyPauses) - 1)]),
        deadline - now);
    tWait.seen = now + pause;
    std::this_thread::sleep_for(pause);
    return 1;
}

// The process's write mutex: one write transaction of this process at a
// time, whatever it writes. A timed mutex over a condition variable, so
// that its wait ends at the write's deadline on the write clock.
class WriteMutex {
  public:
    // False, without the mutex, once `write`'s deadline passes first; a
    // wait here is the write's first, which sets its deadline.
    // `fileWaited` tells then whether the writes ahead of it waited for
    // another connection's lock meanwhile. A wait that lasts takes a place
    // among the write waits' (without this mutex, which the place's ledger
    // is never asked under), and ends at once, false, without one.
    bool lockUntil(WriteDeadline& write, bool& fileWaited) {
        std::unique_lock lock(m_);
        if (!held_) {
            held_ = true;
            return true;
        }
        gQueued.fetch_add(1, std::memory_order_relaxed);
        const uint64_t fileWaits = gFileWaitsUnderMutex.load(std::memory_order_relaxed);
        const WriteClock::time_point deadline = write.resolve(writeClockNow());
        while (held_) {
            const WriteClock::time_point now = writeClockNow();
            if (now >= deadline) {
                fileWaited = gFileWaitsUnderMutex.load(std::memory_order_relaxed) != fileWaits;
                return false;
            }
            if (!tWaitPlace && now - tWait.start >= kWaitWithoutPlace) {
                lock.unlock();
                const bool placed = holdWaitPlace();
                lock.lock();
                if (!placed) return false;
                continue;
            }
            changed_.wait_for(lock, std::min<WriteClock::duration>(deadline - now, kWaitSlice));
        }
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        // All: a waiter past its deadline leaves without taking it.
        changed_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false;
};
WriteMutex gWriteMutex;

// SQLite names a file it could not open SQLITE_CANTOPEN (or an I/O error),
// whatever the reason. When the reason was a full descriptor table, it is
// that shortage, and the server answers and tells it as one.
Error sqliteFailure(sqlite3* db, int code) {
    const int primary = code & 0xff;
    if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
        const int err = sqlite3_system_errno(db);
        if (err == EMFILE) return Error::E_EMFILE;
        if (err == ENFILE) return Error::E_ENFILE;
    }
    // SQLite names only a write of the database or its WAL refused for room
    // SQLITE_FULL; its shared memory file refused, or a quota reached, is an
    // I/O error to it. Either is the disk having no room for the server, and
    // answered and told as that.
    if (db != nullptr && primary == SQLITE_IOERR &&
        (sqlite3_system_errno(db) == ENOSPC || sqlite3_system_errno(db) == EDQUOT))
        return Error::Sqlite_FULL;
    return sqliteError(code);
}

thread_local int tFailuresToldByCaller = 0;

// Logs that `sql` failed on `db` with `error`, with SQLite's message.
void logFailedStatement(sqlite3* db, std::string_view sql, Error error) {
    // A disk with no room fails every write until it is mended: told once
    // for the server, with the file and the errno, whoever tells the rest.
    if (error == Error::Sqlite_FULL) {
        tellDatabaseDiskFull(db);
        return;
    }
    if (tFailuresToldByCaller > 0) return;
    // A shortage of descriptors is told once for the whole server, never
    // a line a statement.
    if (isDescriptorShortage(error)) return;
    // Our own refusals (a value past 2^63) have no SQLite message.
    if (error == Error::Overflow || db == nullptr) {
        log::errorIn("db", errorName(error), " in: ", sql);
        return;
    }
    // A statement outside a write transaction waits only on SQLite's busy
    // wait: what held it was another connection, this server's or not.
    if (error == Error::Sqlite_BUSY) {
        log::errorIn("db", errorName(error), " (another connection held the database's lock past this statement's deadline) in: ", sql);
        return;
    }
    log::errorIn("db", errorName(error), " (", sqlite3_errmsg(db), ") in: ", sql);
}

// Prepare, step once, finalize; the rows are not read. Used while a
// connection is being opened, before it has an engine tag.
Status runPragmaOnce(sqlite3* db, std::string_view sql) {
    Statement st = TRY(prepareStatement(db, sql));
    if (auto step = stepStatement(st); !step) {
        st.reset();
        return step.error();
    }
    return {};
}

// How often a connection's PRAGMA is tried when SQLite answers SQLITE_BUSY
// at once (see runPragma).
constexpr int kPragmaBusyAttempts = 3;

// runPragmaOnce, tried again on SQLITE_BUSY. Two servers opening one new
// file together both turn it to WAL, which takes the file's exclusive lock
// from a shared one. SQLite answers the one that would otherwise deadlock
// SQLITE_BUSY at once, without its busy wait; once its statement has
// let go of its shared lock the other finishes, and a second try (which now
// waits on the lock) finds the file in WAL already.
Status runPragma(sqlite3* db, std::string_view sql) {
    for (int attempt = 1;; ++attempt) {
        Status ran = runPragmaOnce(db, sql);
        if (ran) return ran;
        if (ran.error() != Error::Sqlite_BUSY || attempt == kPragmaBusyAttempts) {
            logFailedStatement(db, sql, ran.error());
            return ran;
        }
        if (attempt == 1)
            log::infoIn("db", "another connection holds the database's lock; waiting for it before ", sql);
        // A short pause, so that the other opener's statement gets its turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
}

}  // namespace

std::string databasePath(std::string_view dataDir) { return strCat(dataDir, "/morvane.kevra.db"); }

Error sqliteError(int code) {
    if (code >= 1 && code <= 28) return errorFromSqlite(code);
    return Error::Unexpected;
}

void checkSqliteResult(sqlite3* db, int code) {
    if (code != SQLITE_OK) panic(sqlite3_errmsg(db));
}

void checkSqliteResultCode(int code) {
    if (code != SQLITE_OK) panic(sqlite3_errstr(code));
}

// Whether `path` is a symbolic link whose target is not there.
bool linkToNothing(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

namespace {

// The folder the database's path is in ("." for a bare name).
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Why `path` cannot be written by this server: the errno of a look at its
// own mode (with the effective ids, as the open had), or EACCES when the
// look finds no reason it can name.
int notWritableErrno(const std::string& path) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    return EACCES;
}

Error refuse(DatabaseRefusal refusal) {
    const Error result = refusal.result;
    tOpenErrno = refusal.err;
    tOpenRefusal = std::move(refusal);
    return result;
}

// SQLite says only SQLITE_READONLY when a file of the pair, or the folder
// that must hold them, cannot be written: the refusal names which.
Error readOnlyPart(const std::string& path, const DatabasePathLook& look) {
    const std::string folder = folderOf(path);
    for (const std::string* part : {&path, &look.wal, &look.shm, &folder}) {
        if (::faccessat(AT_FDCWD, part->c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
        const int err = errno;
        if (part == &path) return refuse({Error::Sqlite_READONLY, err, "it is read-only to this server", {}});
        return refuse({Error::Sqlite_READONLY, err,
                       strCat(part == &folder ? "its folder " : "", *part, part == &folder ? "" : " beside it",
                              " is read-only to this server"),
                       {}});
    }
    return refuse({Error::Sqlite_READONLY, 0, "SQLite cannot write it, and names no reason", {}});
}

// A text of a file this server did not make, as the log may show it:
// printable ASCII as it is, any other byte as \xNN, cut at a bound.
std::string shownName(std::string_view name) {
    constexpr size_t kShown = 64;
    std::string out;
    for (size_t i = 0; i < name.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            constexpr char kHex[] = "0123456789abcdef";
            out.append({'\\', 'x', kHex[c >> 4], kHex[c & 0xf]});
        }
    }
    if (name.size() > kShown) out.append("...");
    return out;
}

// The tables of the file `db` opened, read before any setting of this
// server's (the journal mode above all) has changed the file.
Result<std::vector<std::string>> tablesOf(sqlite3* db) {
    Statement st = TRY(prepareStatement(
        db, "select \"name\" from \"sqlite_master\" where \"type\" = 'table' and \"name\" not like 'sqlite\\_%' "
            "escape '\\' order by \"name\""));
    std::vector<std::string> names;
    for (;;) {
        auto step = stepStatement(st);
        if (!step) {
            st.reset();
            return step.error();
        }
        if (*step == Step::Done) return names;
        names.emplace_back(TRY(columnTextView(st, 0)));
    }
}

// Whether the file holds this server's tables, or may become its database:
// a start makes them in a file that holds none, and a file that holds some
// of another program's is not its to add to, nor to turn to WAL.
Status checkTables(sqlite3* db, bool start) {
    const std::vector<std::string> names = TRY(tablesOf(db));
    const TableDef* const ours[] = {&kSessionsTable, &kUsersTable, &kRepositoriesTable, &kPersonalTokensTable,
                                    &kSettingsTable};
    // SQLite's names are one whatever the case of their ASCII letters.
    const auto sameName = [](std::string_view a, std::string_view b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(x) == lower(y);
        });
    };
    for (const std::string& name : names)
        for (const TableDef* table : ours)
            if (sameName(name, table->name)) return {};
    // A new file: a start makes the tables, and a running server's workers
    // may meet it before another server's start has.
    if (names.empty()) return {};
    constexpr size_t kNamed = 5;
    std::string listed;
    for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
        if (i > 0) listed.append(", ");
        listed.append(shownName(names[i]));
    }
    if (names.size() > kNamed) listed.append(strCat(" and ", names.size() - kNamed, " more"));
    return refuse({Error::Sqlite_CANTOPEN, 0,
                   strCat("it is another program's SQLite file, holding ", names.size(),
                          names.size() == 1 ? " table" : " tables", " (", listed, ") and none of this server's"),
                   "a database is made only where nothing is: move it away, or give this server a data directory "
                   "of its own"});
}

// Whether the file under `db`'s connection is no longer the one at its
// path: moved aside, removed, or another put in its place.
bool fileMoved(sqlite3* db) {
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
    return moved != 0;
}

}  // namespace

Result<sqlite3*> connectSqlite(const std::string& path, DatabaseOpen how) {
    if (!tOpenFailing && !tOpenShort) log::infoIn("trell", "connecting to sqlite3 @ ", path);
    tOpenErrno = 0;
    tOpenRefusal.reset();
    const bool start = how == DatabaseOpen::MayCreate;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    // A new database is made only where nothing is: SQLite would follow a
    // link to nothing (a volume not mounted yet) and make an empty database
    // at its target, whose first sign-in becomes the administrator; and a
    // file gone from under a running server is the operator's to put back.
    if (start && linkToNothing(path)) {
        tOpenErrno = ENOENT;
        return Error::E_ENOENT;
    }
    // SQLite keeps the log and its index beside the file, and cannot work
    // in a folder it may not write: a start's writes would fail one by one.
    if (start) {
        const std::string folder = folderOf(path);
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return refuse({Error::Sqlite_READONLY, errno, strCat("its folder ", folder, " is read-only to this server"),
                           "SQLite writes the database's -wal and -shm beside it"});
    }
    const DatabasePathLook look = lookAtDatabasePath(path, start);
    if (look.refused) return refuse(*look.refused);
    // A -wal or -shm it may not write lets SQLite read, and fails the
    // start's first write with a bare SQLITE_READONLY.
    if (start)
        for (const std::string* part : {&look.wal, &look.shm})
            if (::faccessat(AT_FDCWD, part->c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
                return refuse({Error::Sqlite_READONLY, errno, strCat(*part, " beside it is read-only to this server"), {}});
    if (look.at == DatabaseAtPath::Nothing) flags |= SQLITE_OPEN_CREATE;
    if (look.at == DatabaseAtPath::EmptyFile)
        log::warningIn("trell", "the database ", path, " is an empty file (length 0): a new database is made in it");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // At start-up this stops the server; on a worker its clients are
        // answered 503 until a request finds the file openable again.
        const Error failed = sqliteFailure(db, rc);
        if (db != nullptr) tOpenErrno = sqlite3_system_errno(db);
        sqlite3_close_v2(db);
        return failed;
    }
    auto closeRefusing = [&](Error error) {
        checkSqliteResultCode(sqlite3_close_v2(db));
        return error;
    };
    // SQLite opens a file it may not write for reading, without a word:
    // every write would then fail on its own.
    if (sqlite3_db_readonly(db, "main") == 1)
        return closeRefusing(refuse({Error::Sqlite_READONLY, notWritableErrno(path), "it is read-only to this server", {}}));
    // Connections of several threads meet in one file and one library.
    if (sqlite3_threadsafe() <= 0) panic("the SQLite library was built without thread safety");
    // Set before the first read: turning a new file to WAL takes its lock,
    // and a second server opening the same new file meanwhile must wait,
    // not fail.
    installBusyHandler(db);
    if (Status tables = checkTables(db, start); !tables) {
        if (!tOpenRefusal && tOpenErrno == 0) tOpenErrno = sqlite3_system_errno(db);
        return closeRefusing(tables.error());
    }
    for (std::string_view pragma : kPragmas) {
        if (auto ran = runPragma(db, pragma); !ran) {
            tOpenErrno = sqlite3_system_errno(db);
            if (ran.error() == Error::Sqlite_READONLY && tOpenErrno == 0) return closeRefusing(readOnlyPart(path, look));
            return closeRefusing(ran.error());
        }
    }
    // A read, so that SQLite has opened the log and its index (a file made
    // anew or turned to WAL just now opens them at its first read), and
    // those are what is remembered as the file's own.
    if (auto read = runPragma(db, "PRAGMA schema_version"); !read) {
        tOpenErrno = sqlite3_system_errno(db);
        return closeRefusing(read.error());
    }
    rememberDatabasePair(path, look);
    // Looked at again now that the pair is remembered: a file put in its
    // place while it was opened is told as a move at the next request.
    if (fileMoved(db))
        return closeRefusing(refuse({Error::Sqlite_CANTOPEN, 0, "it was moved or replaced while it was opened", {}}));
    return db;
}

namespace {

// The file this thread's SQLite connection holds open, as it was when the
// thread found it moved from under it: told once for the process, as every
// worker holding it finds it so.
struct MovedTold {
    std::mutex lock;
    dev_t dev = 0;
    ino_t ino = 0;
};
MovedTold& movedTold() {
    static auto* told = new MovedTold;  // workers may outlive main's statics
    return *told;
}

// The file told moved is at the database's path again (moved back): a
// move of it later is another, and told.
void fileBackInPlace(std::pair<dev_t, ino_t> opened) {
    MovedTold& told = movedTold();
    std::lock_guard hold(told.lock);
    if (opened.first == told.dev && opened.second == told.ino) {
        told.dev = 0;
        told.ino = 0;
    }
}

// The operator's words for a database file that did not open with
// `error`: what is at its path when that is the cause (a folder, a link to
// nothing), SQLite's result and the errno under it.
std::string openFailureText(const std::string& path, Error error) {
    const Error under = tOpenErrno != 0 ? errorFromErrno(tOpenErrno) : error;
    std::string codes = under == error ? std::string(errorName(error)) : strCat(errorName(error), ", ", errorName(under));
    if (tOpenRefusal)
        return strCat("cannot open the database ", path, ": ", tOpenRefusal->what, " (", codes, ")",
                      tOpenRefusal->advice.empty() ? "" : "; ", tOpenRefusal->advice);
    struct stat st;
    if (linkToNothing(path))
        return strCat("cannot open the database ", path, ": it is a symbolic link to nothing (", codes,
                      "), and a database is made only where nothing is");
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return strCat("cannot open the database ", path, ": it is a folder, not a file (", codes, ")");
    if (error == Error::Sqlite_NOTADB)
        return strCat("cannot open the database ", path, ": it is not an SQLite database (", codes, ")");
    return strCat("cannot open the database ", path, ": ", codes);
}

// A worker's connection that could not be opened: told once for the
// process, again when the reason changes.
void tellDatabaseFault(const std::string& path, Error error) {
    std::string why = openFailureText(path, error);
    OpenTold& told = openTold();
    std::lock_guard hold(told.lock);
    if (why == told.why) return;
    log::errorIn("trell", why, "; the server answers 503 until it opens");
    told.why = std::move(why);
}

// A connection opened: the fault told before, if any, is over.
void tellDatabaseMended(const std::string& path) {
    OpenTold& told = openTold();
    std::lock_guard hold(told.lock);
    if (told.why.empty()) return;
    log::infoIn("trell", "the database ", path, " opens again");
    told.why.clear();
}

}  // namespace

Status openDatabase(std::string_view dataDir, DatabaseOpen how) {
    std::string_view type = options().getOption("database-type").value_or("sqlite3");
    if (type != "sqlite3" && type != "postgresql") {
        // A start-up stop, not a fault of the program: no abort, status 1.
        log::error("DATABASE_TYPE must be one of: sqlite3, postgresql");
        std::exit(1);
    }
    DbConnection conn;
    // The URL holds the password: the engine alone names a server.
    std::string where = type == "postgresql" ? std::string("postgresql") : databasePath(dataDir);
    Status opened = [&]() -> Status {
        if (type == "postgresql") {
            auto url = options().getOption("database-url");
            if (!url) {
                log::error("database-type postgresql needs the option database-url");
                return Error::MissingValue;
            }
            conn.engine = DbEngine::Postgresql;
            conn.pg = TRY(connectPostgres(*url));
        } else {
            conn.engine = DbEngine::Sqlite3;
            conn.sqlite = TRY(connectSqlite(where, how));
        }
        return {};
    }();
    if (!opened) {
        if (isDescriptorShortage(opened.error())) {
            tOpenShort = true;
            return opened;
        }
        if (conn.engine == DbEngine::Sqlite3 && how == DatabaseOpen::Existing) tellDatabaseFault(where, opened.error());
        else if (conn.engine == DbEngine::Sqlite3) log::errorIn("trell", openFailureText(where, opened.error()));
        else if (!tOpenFailing) log::errorIn("trell", "cannot open the database ", where, ": ", errorName(opened.error()));
        tOpenFailing = true;
        return opened;
    }
    if (conn.engine == DbEngine::Sqlite3) {
        tellDatabaseMended(where);
        struct stat st;
        tOpenedFile.reset();
        if (::stat(where.c_str(), &st) == 0) tOpenedFile.emplace(st.st_dev, st.st_ino);
        if (tOpenedFile) fileBackInPlace(*tOpenedFile);
    }
    else if (tOpenFailing) log::infoIn("trell", "the database ", where, " opens again");
    tOpenFailing = false;
    tOpenShort = false;
    tConnection = std::move(conn);
    tOpened = true;
    return {};
}

bool databaseOpened() { return tOpened; }

namespace {

// Whether the file under this thread's open SQLite connection is no longer
// the one at the database's path: moved aside, removed, or a folder or
// another file put in its place while the server ran. The connection would
// go on reading and writing the file it holds, which the path no longer
// names (and whose writes another server, or the next start, never sees),
// or fail its statements one by one.
bool connectionFileMoved() {
    if (tConnection.engine != DbEngine::Sqlite3 || tConnection.sqlite == nullptr) return false;
    return fileMoved(tConnection.sqlite);
}

// Closes this thread's connection to a database file moved from under it,
// after telling the operator once for that file.
void dropMovedConnection(const std::string& path) {
    {
        MovedTold& told = movedTold();
        std::lock_guard hold(told.lock);
        if (!tOpenedFile || tOpenedFile->first != told.dev || tOpenedFile->second != told.ino) {
            log::warningIn("trell", "the database ", path,
                           " is no longer the file this server opened (moved, removed or replaced while it ran): its "
                           "connections let go of it and open what is there now");
            if (tOpenedFile) {
                told.dev = tOpenedFile->first;
                told.ino = tOpenedFile->second;
            }
        }
    }
    closeThreadConnection();
}

// A connection's file was moved from under it. The writes made since its
// last checkpoint are only in its log, which still has the name beside the
// path it left, and SQLite does not copy them into a moved file as its last
// connection closes. They are copied now, through the descriptors the
// connection holds, so that they stay with the file wherever it went; a
// log that cannot be emptied keeps them. Nothing at the path is removed on
// the way: the last connection to close would otherwise delete the "-wal"
// and "-shm" by their names, which may be another database's by now.
void keepWritesInMovedFile(sqlite3* db) {
    // One copy at a time in this process: the workers that let go of the
    // file together at a stop would otherwise find one another's copy
    // under way and give up theirs, which SQLite does at once.
    // A wait for it is bounded as a write's is; past it, this one copies
    // beside the other and may find it under way.
    static std::timed_mutex copying;
    int logged = -1, copied = -1;
    const bool alone = copying.try_lock_for(kWriteWaitBound);
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied);
    if (alone) copying.unlock();
    closeWaitNow();
    int persist = 1;
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // Copied, and only the log's reset had to wait for another reader.
    if (rc == SQLITE_OK || (logged >= 0 && copied == logged)) return;
    // Another server's connection to the same moved file is copying them.
    if ((rc & 0xff) == SQLITE_BUSY && logged < 0) return;
    const char* name = sqlite3_db_filename(db, "main");
    log::warningIn("trell", "the database file this server opened at ", name != nullptr ? name : "?",
                   " was moved: writes made to it since its last checkpoint stay in its log ",
                   name != nullptr ? sqlite3_filename_wal(name) : "?", ", not yet copied into it (",
                   errorName(sqliteFailure(db, rc)), ")");
}

}  // namespace

Result<DbConnection*> threadConnection() {
    // Looked at before each request: one stat of the path.
    if (tOpened && connectionFileMoved()) dropMovedConnection(databasePath(process().dataDir));
    if (!tOpened) TRY(openDatabase(process().dataDir, DatabaseOpen::Existing));
    return &tConnection;
}

DbConnection& currentConnection() {
    if (!tOpened) panic("database used before this thread opened its connection");
    return tConnection;
}

void closeThreadConnection() {
    if (!tOpened) return;
    if (tConnection.engine == DbEngine::Postgresql) {
        tConnection.pg.socket.reset();
    } else {
        if (fileMoved(tConnection.sqlite)) keepWritesInMovedFile(tConnection.sqlite);
        checkSqliteResultCode(sqlite3_close_v2(tConnection.sqlite));
        tConnection.sqlite = nullptr;
    }
    tOpened = false;
}

void closeDatabase() { closeThreadConnection(); }

void installBusyHandler(sqlite3* db) { checkSqliteResultCode(sqlite3_busy_handler(db, waitUntilDeadline, nullptr)); }

RequestWaitScope::RequestWaitScope() {
    if (tRequest.open) panic("a request's wait scope opened inside another");
    tRequest = RequestWaits{true, {}};
    tWait = OpenWait{};
}

RequestWaitScope::~RequestWaitScope() {
    tRequest = RequestWaits{};
    tWait = OpenWait{};
}

void releaseRequestWaits() {
    closeWaitNow();
    tRequest.open = false;
}

void setWriteClock(WriteClockNow now) { gWriteClock.store(now, std::memory_order_relaxed); }

WriteWaitCounts writeWaitCounts() {
    return {gQueued.load(std::memory_order_relaxed), gBusyWaits.load(std::memory_order_relaxed),
            gRefused.load(std::memory_order_relaxed)};
}

Statement::~Statement() {
    if (stmt_ != nullptr) checkSqliteResult(db_, sqlite3_finalize(stmt_));
}

Result<Statement> prepareStatement(sqlite3* db, std::string_view sql) {
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Error::Overflow;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    // A prepare that met a lock (the schema's) is past its wait.
    if (!tWriteDeadline) closeWaitNow();
    if (rc != SQLITE_OK) {
        // A failed prepare leaves nothing to finalize.
        return sqliteFailure(db, rc);
    }
    if (stmt == nullptr) return Error::Sqlite_MISUSE;  // only white space or a comment
    return Statement(db, stmt);
}

Status bindInt(Statement& st, int index, uint64_t value) {
    if (value >= (uint64_t{1} << 63)) return Error::Overflow;
    int rc = sqlite3_bind_int64(st.get(), index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) return sqliteError(rc);
    return {};
}

Status bindText(Statement& st, int index, std::string_view text, Lifetime lifetime) {
    // A null pointer would bind NULL, not the empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    int rc = sqlite3_bind_text64(st.get(), index, data, text.size(),
                                 lifetime == Lifetime::Static ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return sqliteError(rc);
    return {};
}

Result<Step> stepStatement(Statement& st) {
    int rc = sqlite3_step(st.get());
    // The statement has the lock it waited for, or has given up: a write's
    // own wait ends where the write is begun.
    if (!tWriteDeadline) closeWaitNow();
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    return sqliteFailure(sqlite3_db_handle(st.get()), rc);
}

Result<uint64_t> columnInt(Statement& st, int col) {
    sqlite3_int64 v = sqlite3_column_int64(st.get(), col);
    if (v < 0) return Error::Overflow;
    return static_cast<uint64_t>(v);
}

Result<std::string_view> columnTextView(Statement& st, int col) {
    const unsigned char* p = sqlite3_column_text(st.get(), col);
    if (p == nullptr) {
        if (sqlite3_column_type(st.get(), col) == SQLITE_NULL) return std::string_view();
        return Error::OutOfMemory;
    }
    int n = sqlite3_column_bytes(st.get(), col);
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::pmr::string> columnText(Statement& st, int col, std::pmr::memory_resource* mr) {
    std::string_view v = TRY(columnTextView(st, col));
    return std::pmr::string(v, mr);
}

Result<Ulid> decodeUlid(Statement& st) { return ulidFromText(TRY(columnTextView(st, 1))); }

Result<DateTime> columnDateTime(Statement& st, int col) {
    return dateTimeFromText(TRY(columnTextView(st, col)));
}

AccessLevel columnAccessLevel(Statement& st, int col) {
    auto v = columnTextView(st, col);
    return v ? accessLevelFromName(*v) : AccessLevel::Off;
}

StatementFailuresToldByCaller::StatementFailuresToldByCaller() { ++tFailuresToldByCaller; }
StatementFailuresToldByCaller::~StatementFailuresToldByCaller() { --tFailuresToldByCaller; }

namespace detail {

void noteFailedStatement(std::string_view sql, Error error) {
    logFailedStatement(currentConnection().sqlite, sql, error);
}

Result<Statement> beginStatement(std::string_view sql, std::initializer_list<Param> params, bool quiet) {
    DbConnection& conn = currentConnection();
    if (conn.engine == DbEngine::Postgresql) panic("TODO");
    auto prepared = prepareStatement(conn.sqlite, sql);
    if (!prepared) {
        if (!quiet) noteFailedStatement(sql, prepared.error());
        return prepared.error();
    }
    Statement st = std::move(*prepared);
    int index = 1;
    for (const Param& p : params) {
        Status bound = std::visit(
            [&](const auto& v) -> Status {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, uint64_t>) return bindInt(st, index, v);
                else if constexpr (std::is_same_v<V, std::string_view>)
                    return bindText(st, index, v, Lifetime::Static);
                else return bindText(st, index, std::string_view(v.data(), v.size()), Lifetime::Transient);
            },
            p.value());
        if (!bound) {
            if (!quiet) noteFailedStatement(sql, bound.error());
            return bound.error();
        }
        ++index;
    }
    return st;
}

}  // namespace detail

Status exec(std::string_view sql, std::initializer_list<Param> params) {
    SpanScope span(MK_HERE, {" ", sql});
    Statement st = TRY(detail::beginStatement(sql, params));
    if (auto step = stepStatement(st); !step) {
        detail::noteFailedStatement(sql, step.error());
        st.reset();
        return step.error();
    }
    noteDatabaseWriteTaken(st.get(), sql == "COMMIT");
    return {};
}

namespace detail {

namespace {

// One statement without parameters; its failure is left to the caller to
// tell (a busy BEGIN is waited out, not reported).
Status execQuiet(std::string_view sql) {
    SpanScope span(MK_HERE, {" ", sql});
    Statement st = TRY(beginStatement(sql, {}, true));
    if (auto step = stepStatement(st); !step) {
        st.reset();
        return step.error();
    }
    return {};
}

// Ends the transaction SQLite still holds open. Some failures (a full disk,
// an I/O error) roll it back themselves, and ROLLBACK then has none to end.
void rollbackIfOpen() {
    if (sqlite3_get_autocommit(currentConnection().sqlite) != 0) return;
    (void)exec("ROLLBACK", {});
}

}  // namespace

bool writeTransactionOpen() { return tInWrite; }

Result<WriteTransaction> WriteTransaction::begin(WriteWait wait, std::string_view what) {
    DbConnection& conn = currentConnection();
    if (conn.engine == DbEngine::Postgresql) panic("TODO");
    WriteDeadline deadline{std::nullopt, std::nullopt, what};
    if (wait == WriteWait::SetUp) {
        const WriteClock::time_point start = writeClockNow();
        deadline.at = start + kSetUpWaitBounds * kWriteWaitBound;
        deadline.sayAt = start + kWriteWaitBound;
    }
    bool fileWaited = false;
    tNoPlace = false;
    ScopeExit placeBack([] { tWaitPlace.reset(); });
    if (!gWriteMutex.lockUntil(deadline, fileWaited)) {
        closeWaitNow();
        // Told in the episode of the places, not a line a write.
        if (tNoPlace) return Error::NoCostlyPlace;
        gRefused.fetch_add(1, std::memory_order_relaxed);
        // Whoever held the mutex was this server's, but when it was waiting
        // for the file meanwhile, what held everybody up was the other
        // connection's lock.
        if (fileWaited)
            log::errorIn("db", errorName(Error::Sqlite_BUSY),
                         " (another connection held the database's write lock past this write's deadline, while "
                         "this server's writes ahead of it waited for it) in: BEGIN IMMEDIATE");
        else
            log::errorIn("db", errorName(Error::Sqlite_BUSY),
                         " (this server's other writes held the database past this write's deadline) in: BEGIN "
                         "IMMEDIATE");
        return Error::Sqlite_BUSY;
    }
    tWriteDeadline = &deadline;
    Status begun = execQuiet("BEGIN IMMEDIATE");
    tWriteDeadline = nullptr;
    closeWaitNow();
    if (!begun) {
        if (begun.error() == Error::Sqlite_BUSY && tNoPlace) {
            gWriteMutex.unlock();
            return Error::NoCostlyPlace;
        }
        if (begun.error() == Error::Sqlite_BUSY) {
            // Under the write mutex only another connection holds the lock.
            log::errorIn("db", errorName(Error::Sqlite_BUSY),
                         " (another connection held the database's write lock past this write's deadline) in: BEGIN "
                         "IMMEDIATE");
            gRefused.fetch_add(1, std::memory_order_relaxed);
            if (wait == WriteWait::SetUp)
                log::errorIn("db", "gave up waiting for the database's write lock (", kSetUpWaitBounds, " waits of ",
                             kWriteWaitBound.count(), " ms)");
        }
        else {
            noteFailedStatement("BEGIN IMMEDIATE", begun.error());
        }
        gWriteMutex.unlock();
        return begun.error();
    }
    tInWrite = true;
    return WriteTransaction();
}

Status WriteTransaction::commit() {
    Status done = exec("COMMIT", {});
    if (!done) rollbackIfOpen();
    tInWrite = false;
    open_ = false;
    gWriteMutex.unlock();
    return done;
}

WriteTransaction::~WriteTransaction() {
    if (!open_) return;
    rollbackIfOpen();
    tInWrite = false;
    gWriteMutex.unlock();
}

}  // namespace detail

}  // namespace mk
