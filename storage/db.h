// db.h: the calling thread's database connection, the statement layer over
// SQLite, the column decoders and write transactions.
//
// Every thread owns one connection, kept in thread-local storage and never
// handed to another thread. Statements are prepared, bound, stepped and
// finalized inside one call of a statement shape (`first`, `collect`,
// `exec`); nothing is cached. Every value reaches SQLite as a bound
// parameter: the SQL texts are constants of the code. A statement that
// fails is logged in the scope "db" with its text and SQLite's message, so
// that the error's bare name at the end of a start-up is not all there is.
//
// Several servers may share one database file. What must hold across them
// (a name stays unique, two rows never get one id, tables are set up once)
// is decided inside inWriteTransaction, never by one process's mutex.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <concepts>
#include <type_traits>
#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "storage/postgres.h"
#include "storage/records.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/ulid.h"
#include "tracing/trace.h"

namespace mk {

enum class DbEngine : uint8_t { Sqlite3 = 0, Postgresql = 1 };

struct DbConnection {
    DbEngine engine = DbEngine::Sqlite3;
    sqlite3* sqlite = nullptr;
    PgConnection pg;
};

// The database file inside a data directory: dir + "/" + "morvane.kevra.db"
// (the "/" is always added).
std::string databasePath(std::string_view dataDir);

// How a connection may find the SQLite file. A new database is made only
// where nothing is (no file, no -wal, no -shm), and only by a start
// (MayCreate): a symbolic link to nothing (a volume not mounted yet) is
// refused with ENOENT rather than followed to an empty database, and so is
// a lone -wal or -shm; a file of length 0 is made the database, with a
// warning; a file holding tables but none of this server's, a file or
// folder it may not write, is refused. A running server's connections open
// the file that is there (Existing), or fail: a file gone from under it, or
// emptied, is never made anew, with no tables. Neither opens a file beside
// a -wal or -shm that belongs to another file (storage/db_files.h).
enum class DatabaseOpen : uint8_t { MayCreate, Existing };

// Opens the calling thread's connection as the option `database-type` says
// ("sqlite3" when absent; any other value than the two stops the process
// with "DATABASE_TYPE must be one of: sqlite3, postgresql"), and sets the
// thread's opened flag. On failure nothing is kept and the flag stays clear;
// the operator is told why, naming the path and the SQLite result with its
// errno ("cannot open the database PATH: it is a folder, not a file
// (SQLITE_CANTOPEN, EISDIR)"). An Existing open's failure is told once for
// the whole process until the reason changes, and its end once ("the
// database PATH opens again").
Status openDatabase(std::string_view dataDir, DatabaseOpen how = DatabaseOpen::MayCreate);

// Whether this thread's connection is open.
bool databaseOpened();

// The request frame's entry: this thread's connection, opened on first use
// with the process's data directory. A failed open is returned (the frame
// then answers 503) and the next call tries again, never making the file
// anew (DatabaseOpen::Existing).
Result<DbConnection*> threadConnection();

// This thread's open connection; a bug to call before it was opened.
DbConnection& currentConnection();

// How long a write waits in all, for this server's other writes and then for
// another connection's lock on the file, before it fails with SQLITE_BUSY.
// A statement outside a write transaction waits as long for its lock, and a
// request as long in all its waits, however many writes it makes
// (RequestWaitScope).
inline constexpr std::chrono::milliseconds kWriteWaitBound{5000};

// Opens and configures one SQLite connection (WAL, the busy handler of
// installBusyHandler, foreign keys on, ...). A failing PRAGMA closes it and
// returns the error.
Result<sqlite3*> connectSqlite(const std::string& path, DatabaseOpen how = DatabaseOpen::MayCreate);

// Makes `db` wait for another connection's lock until the calling thread's
// write deadline (see inWriteTransaction), or, when no write transaction is
// being begun, for what the request has left of its bound
// (RequestWaitScope), or for one kWriteWaitBound from a statement's first
// wait outside a request.
// connectSqlite installs it; a test that put its own handler in its place
// puts this one back.
void installBusyHandler(sqlite3* db);

// Closes this thread's connection and clears its flag (tests, and the first
// half of closeDatabase). A connection whose file was moved from under it
// first copies the writes still in its log into that file.
void closeThreadConnection();
// The main thread at exit: closes its connection.
void closeDatabase();

// Fatal checks: a non-zero code stops the process with SQLite's message.
void checkSqliteResult(sqlite3* db, int code);
void checkSqliteResultCode(int code);

// SQLite primary result codes 1-28 by their names (7 is OutOfMemory);
// anything else is Unexpected.
Error sqliteError(int code);

// One bound value. Texts given as views are bound without a copy and must
// outlive the statement (they do: the statement shapes finish before they
// return). Ulid and DateTime are formatted here and copied by SQLite.
class Param {
  public:
    // Any integer; a negative one binds as a value of 2^63 or more, which
    // bindInt refuses with Overflow.
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Param(I v) : v_(static_cast<uint64_t>(static_cast<std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>>(v))) {}
    Param(std::string_view v) : v_(v) {}
    Param(const char* v) : v_(std::string_view(v)) {}
    Param(const std::string& v) : v_(std::string_view(v)) {}
    Param(const std::pmr::string& v) : v_(std::string_view(v)) {}
    Param(AccessLevel v) : v_(accessLevelName(v)) {}
    Param(const Ulid& v) : v_(formatUlid(v)) {}
    Param(const DateTime& v) : v_(formatDateTime(v)) {}

    const auto& value() const { return v_; }

  private:
    std::variant<uint64_t, std::string_view, std::array<char, 26>, DateTimeText> v_;
};

class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
    // Finalizes; a failure here is fatal (checkSqliteResult).
    ~Statement();

    sqlite3_stmt* get() const { return stmt_; }
    // After a failed step: reset first, so that finalize reports success.
    void reset() { (void)sqlite3_reset(stmt_); }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

enum class Step { Row, Done };

Result<Statement> prepareStatement(sqlite3* db, std::string_view sql);
Status bindInt(Statement& st, int index, uint64_t value);
enum class Lifetime { Static, Transient };
Status bindText(Statement& st, int index, std::string_view text, Lifetime lifetime);
Result<Step> stepStatement(Statement& st);

// Column decoders for the current row (0-based column).
Result<uint64_t> columnInt(Statement& st, int col);
// The column's bytes, valid until the next step; NULL reads as empty.
Result<std::string_view> columnTextView(Statement& st, int col);
Result<std::pmr::string> columnText(Statement& st, int col, std::pmr::memory_resource* mr);
// Column 1, the uuid column of every table.
Result<Ulid> decodeUlid(Statement& st);
Result<DateTime> columnDateTime(Statement& st, int col);
AccessLevel columnAccessLevel(Statement& st, int col);

namespace detail {
// Checks the engine, prepares and binds: the common start of every shape.
// A failure is logged (see noteFailedStatement) unless `quiet`.
Result<Statement> beginStatement(std::string_view sql, std::initializer_list<Param> params, bool quiet = false);
// Logs that `sql` failed with `error`, with SQLite's message for this
// thread's connection. Call before the statement is reset.
void noteFailedStatement(std::string_view sql, Error error);
}  // namespace detail

// At most one row: the decoded first row, or absent. A second row is never
// looked at.
template <class Decode>
auto first(std::string_view sql, std::initializer_list<Param> params, Decode decode)
    -> Result<std::optional<std::decay_t<decltype(*decode(std::declval<Statement&>()))>>> {
    using T = std::decay_t<decltype(*decode(std::declval<Statement&>()))>;
    // Declared first, so it ends after the statement is finalized.
    SpanScope span(MK_HERE, {" ", sql});
    Statement st = TRY(detail::beginStatement(sql, params));
    auto step = stepStatement(st);
    if (!step) {
        detail::noteFailedStatement(sql, step.error());
        st.reset();
        return step.error();
    }
    if (*step == Step::Done) return std::optional<T>();
    auto row = decode(st);
    if (!row) {
        st.reset();
        return row.error();
    }
    return std::optional<T>(std::move(*row));
}

// Every row, in SQLite's order, as a list in `mr`.
template <class Decode>
auto collect(std::string_view sql, std::initializer_list<Param> params, Decode decode,
             std::pmr::memory_resource* mr)
    -> Result<std::pmr::vector<std::decay_t<decltype(*decode(std::declval<Statement&>()))>>> {
    using T = std::decay_t<decltype(*decode(std::declval<Statement&>()))>;
    SpanScope span(MK_HERE, {" ", sql});
    Statement st = TRY(detail::beginStatement(sql, params));
    std::pmr::vector<T> rows(mr);
    for (;;) {
        auto step = stepStatement(st);
        if (!step) {
            detail::noteFailedStatement(sql, step.error());
            st.reset();
            return step.error();
        }
        if (*step == Step::Done) return rows;
        auto row = decode(st);
        if (!row) {
            st.reset();
            return row.error();
        }
        rows.push_back(std::move(*row));
    }
}

// While one lives on its thread, the statements that fail are not logged
// here: their caller tells the failure, once, in its own words. For a write
// that every request tries again while its cause lasts (a change note the
// disk has no room for), where a line a statement would be lines a request.
class StatementFailuresToldByCaller {
  public:
    StatementFailuresToldByCaller();
    ~StatementFailuresToldByCaller();
    StatementFailuresToldByCaller(const StatementFailuresToldByCaller&) = delete;
    StatementFailuresToldByCaller& operator=(const StatementFailuresToldByCaller&) = delete;
};

// A statement whose rows are not of interest: one step.
Status exec(std::string_view sql, std::initializer_list<Param> params);

// --- write transactions

// How long inWriteTransaction waits, from its first wait, before it fails
// with SQLITE_BUSY: one deadline, shared by the wait for this server's other
// write transactions (the write mutex) and the wait for the file's write
// lock (the busy handler), so that writers queued behind one another each
// wait one bound, not one more per writer ahead of them. Inside a request
// the bound is what the request's earlier waits left of it
// (RequestWaitScope). A refusal is logged with who held the lock, as far as
// this server can tell: its own other writes (the write mutex was the
// wait), or another connection (SQLite's wait for the file's lock, this
// write's or that of the writes ahead of it).
enum class WriteWait {
    // One kWriteWaitBound, or what is left of the request's: a request's
    // writes are short, so a lock held longer than that is a fault to
    // report, not to sit out.
    Once,
    // Start-up's table set-up and data migrations: another server starting
    // beside this one may be doing the same, migrations and all. Waits
    // kSetUpWaitBounds bounds, and says in the log, once, after the first
    // one, what for.
    SetUp,
};
inline constexpr int kSetUpWaitBounds = 12;

// The clock write deadlines are set and checked on: the steady clock,
// unless a test has put a clock of its own in its place (nullptr puts the
// steady clock back). Waiting threads look at it at least every few tens of
// milliseconds, so a test's clock moved forward is seen without a signal.
using WriteClock = std::chrono::steady_clock;
using WriteClockNow = WriteClock::time_point (*)();
void setWriteClock(WriteClockNow now);

// The one bound every wait of one request shares: each write transaction it
// begins, and each statement of it that meets another connection's lock,
// waits for what the request's earlier waits left of one kWriteWaitBound,
// so that a request that writes twice (a user and then a session, a
// repository and then its side rows) is refused within one bound of
// waiting in all, not one per write. Only the waits are counted, never the
// time between them: a request that read a large upload or ran git between
// two writes (a push's token use and its change note) has not waited for
// the database meanwhile, and its later write gets what is left. The
// request frame holds one while it serves a request on its thread; waits
// outside one (start-up, the poller, background work) each have a bound of
// their own, and a SetUp write keeps its longer deadline wherever it runs.
class RequestWaitScope {
  public:
    RequestWaitScope();
    ~RequestWaitScope();
    RequestWaitScope(const RequestWaitScope&) = delete;
    RequestWaitScope& operator=(const RequestWaitScope&) = delete;
};

// The request's client has its whole answer: what the request does after it
// (a push's change note tried again) no longer keeps the client waiting, and
// each of its waits has a bound of its own, as outside a request.
void releaseRequestWaits();

// What this process's writes have waited for since it started.
struct WriteWaitCounts {
    // Write transactions that found another of this process's holding the
    // write mutex and waited for it.
    uint64_t queued = 0;
    // Calls of the busy handler that went on waiting for another
    // connection's lock.
    uint64_t busyWaits = 0;
    // Writes, and statements outside a write transaction, given up at
    // their deadline (SQLITE_BUSY).
    uint64_t refused = 0;
};
WriteWaitCounts writeWaitCounts();

namespace detail {

// One open write transaction of this thread's connection. Holds the write
// mutex first, so that the threads of one process queue on it rather than
// poll the file's lock, and then the file's write lock ("BEGIN IMMEDIATE"),
// both waited for until one deadline.
// Ends in commit() or, when dropped without one, in a rollback.
class WriteTransaction {
  public:
    static Result<WriteTransaction> begin(WriteWait wait, std::string_view what);
    WriteTransaction(WriteTransaction&& o) noexcept : open_(std::exchange(o.open_, false)) {}
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();
    Status commit();

  private:
    WriteTransaction() : open_(true) {}
    bool open_;
};

// Whether this thread is inside inWriteTransaction.
bool writeTransactionOpen();

}  // namespace detail

// Runs `body` (returning a Result) as one transaction of this thread's
// connection that holds the database file's write lock from its first read
// to its commit: no other connection, of this server or another, writes
// between what `body` reads and what it writes. The transaction commits
// when `body` succeeds and rolls back when it fails; a failed commit is
// returned. Inside another inWriteTransaction on this thread, `body` joins
// the outer one (its writes commit or roll back with it). Every write
// transaction of the process, whatever it writes, holds the write mutex
// while it is open. A write that cannot begin by its deadline (see
// WriteWait) fails with SQLITE_BUSY, `body` unrun. `what` says in the log
// what a SetUp wait is for.
//
//   bool stored = TRY(inWriteTransaction([&]() -> Result<bool> {
//       if (TRY(byKeyRepositories(name))) return false;  // taken
//       TRY(exec(...insert...));
//       return true;
//   }));
template <class F>
auto inWriteTransaction(F&& body, WriteWait wait = WriteWait::Once, std::string_view what = {})
    -> decltype(body()) {
    if (detail::writeTransactionOpen()) return body();
    detail::WriteTransaction tx = TRY(detail::WriteTransaction::begin(wait, what));
    auto result = body();
    if (!result) return result;  // rolled back as tx ends
    TRY(tx.commit());
    return result;
}

}  // namespace mk
