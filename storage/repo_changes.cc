#include "storage/repo_changes.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>

#include "storage/db.h"
#include "storage/schema.h"
#include "support/fd.h"
#include "support/log.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

namespace {

constexpr std::string_view kRaise = "update \"repositories_changes\" set \"count\" = \"count\" + 1 where \"id\" = 1";

// The trigger texts as sqlite_master keeps them: exactly as created.
std::string rowTrigger(std::string_view name, std::string_view event) {
    return strCat("CREATE TRIGGER \"", name, "\" after ", event, " on \"repositories\" begin ", kRaise, "; end");
}

// Fires for an update that sets any column but last_updated. The columns
// are named in the event, not compared in a condition: SQLite lets a column
// named there be dropped (as a downgrade would), where a condition naming
// it would refuse the drop.
Result<std::string> updateTrigger() {
    std::pmr::monotonic_buffer_resource scratch;
    auto columns = TRY(table_info("repositories", &scratch));
    std::string watched;
    for (const TableInfoRow& c : columns) {
        if (c.name == "last_updated") continue;
        // Names come from the table itself; a quote in one would end the
        // identifier early, so it is doubled as SQL wants.
        std::string quoted;
        for (char ch : c.name) {
            quoted += ch;
            if (ch == '"') quoted += '"';
        }
        if (!watched.empty()) watched += ", ";
        watched += strCat("\"", quoted, "\"");
    }
    if (watched.empty()) return Error::MissingValue;
    return strCat("CREATE TRIGGER \"repositories_changes_update\" after update of ", watched,
                  " on \"repositories\" begin ", kRaise, "; end");
}

// Makes the trigger `name` hold `sql`: created when missing, made again when
// its text differs (the table gained a column), left alone otherwise.
Status ensureTrigger(std::string_view name, const std::string& sql) {
    std::pmr::monotonic_buffer_resource scratch;
    auto stored = TRY(first("select sql from sqlite_master where type = 'trigger' and name = ?", {name},
                            [&](Statement& st) { return columnText(st, 0, &scratch); }));
    if (stored && std::string_view(*stored) == sql) return {};
    if (stored) {
        log::debugIn("db", "replacing trigger '", name, "'");
        TRY(exec(strCat("drop trigger \"", name, "\""), {}));
    } else {
        log::debugIn("db", "creating trigger '", name, "'");
    }
    return exec(sql, {});
}

Status createInTransaction() {
    TRY(exec("create table if not exists \"repositories_changes\" "
             "(\"id\" integer primary key not null, \"count\" integer not null) strict",
             {}));
    TRY(exec("insert or ignore into \"repositories_changes\" (\"id\", \"count\") values (1, 0)", {}));
    TRY(ensureTrigger("repositories_changes_insert", rowTrigger("repositories_changes_insert", "insert")));
    TRY(ensureTrigger("repositories_changes_delete", rowTrigger("repositories_changes_delete", "delete")));
    TRY(ensureTrigger("repositories_changes_update", TRY(updateTrigger())));
    return {};
}

}  // namespace

Status createRepositoriesChanges() {
    SpanScope span(MK_HERE);
    // One writer at a time across processes: a second server starting
    // beside waits here as for the tables, and then finds it all made.
    return inWriteTransaction(createInTransaction, WriteWait::SetUp, "setting up the repositories' change count");
}

namespace {

constexpr size_t kWalHeaderSize = 48;
using WalHeader = std::array<unsigned char, kWalHeaderSize>;

// The first region of the connection's wal-index (the "-shm" file every
// connection to the database maps and shares), or null. SQLite maps it at
// the connection's first read in WAL mode, and it stays where it is until
// the connection closes. 32768 bytes is the size of every wal-index region.
const volatile unsigned char* mapWalIndex(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr)
        return nullptr;
    const sqlite3_io_methods* methods = file->pMethods;
    if (methods == nullptr || methods->iVersion < 2 || methods->xShmMap == nullptr) return nullptr;
    void volatile* region = nullptr;
    if (methods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK) return nullptr;
    return static_cast<const volatile unsigned char*>(region);
}

// The wal-index header as it stands: its first 48 bytes (iVersion,
// iChange, the number of frames, the salts, a checksum), which every
// commit of every connection rewrites, iChange counting one more each time
// (walformat.html, "The WAL-Index Header"). None unless its two copies
// agree (a commit is writing it) and it has the one layout SQLite gives it
// (version 3007000, initialised): then the database is read instead. The
// copies are read in SQLite's own order, the first, then the second.
std::optional<WalHeader> walHeader(const volatile unsigned char* shm) {
    WalHeader first, second;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (size_t i = 0; i < kWalHeaderSize; ++i) first[i] = shm[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (size_t i = 0; i < kWalHeaderSize; ++i) second[i] = shm[kWalHeaderSize + i];
    if (first != second) return std::nullopt;
    uint32_t version = 0;
    std::memcpy(&version, first.data(), sizeof version);
    if (version != 3007000 || first[12] != 1) return std::nullopt;
    return first;
}

// Every request asks for the count before anything else, so the answer is
// kept per connection with the wal-index header it was read under: while
// the header is unchanged no connection of any process has committed
// anything since, and the kept count is the stored one, found without a
// statement, a lock or a system call. Otherwise the count is read with a
// statement prepared once per connection and kept (a step and a reset,
// not a parse), which holds no lock between reads.
struct CountReader {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    const volatile unsigned char* shm = nullptr;
    std::optional<WalHeader> readUnder;  // the header `count` was read under
    uint64_t count = 0;
    void drop() {
        // For a connection closed since, this completes its close
        // (sqlite3_close_v2 waits for its statements), and unmaps its
        // wal-index: nothing of it is looked at again.
        if (st != nullptr) sqlite3_finalize(st);
        db = nullptr;
        st = nullptr;
        shm = nullptr;
        readUnder.reset();
        count = 0;
    }
    ~CountReader() { drop(); }
};
thread_local CountReader tCount;

}  // namespace

Result<uint64_t> repositoriesChangeCount() {
    DbConnection& conn = currentConnection();
    if (conn.engine == DbEngine::Postgresql) panic("TODO");
    if (tCount.db != conn.sqlite) {
        // The old connection stays allocated while its statement lives, so
        // a new one never has its address: a match is this connection.
        tCount.drop();
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v3(conn.sqlite, "select \"count\" from \"repositories_changes\" where \"id\" = 1",
                                    -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            return sqliteError(rc & 0xff);
        }
        tCount.db = conn.sqlite;
        tCount.st = st;
    }
    // Taken before the read: a commit landing between the two leaves the
    // header kept older than the count, which costs one more read, never a
    // change missed.
    std::optional<WalHeader> now = tCount.shm != nullptr ? walHeader(tCount.shm) : std::nullopt;
    if (now && tCount.readUnder == now) return tCount.count;
    tCount.readUnder.reset();

    int rc = sqlite3_step(tCount.st);
    uint64_t count = 0;
    if (rc == SQLITE_ROW) {
        sqlite3_int64 v = sqlite3_column_int64(tCount.st, 0);
        count = v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    // The read transaction ends here, whatever the step said.
    sqlite3_reset(tCount.st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(rc & 0xff);
    tCount.count = count;
    tCount.readUnder = now;
    // Mapped by SQLite at this connection's first read: from the next call
    // on, an unchanged header answers.
    if (tCount.shm == nullptr) tCount.shm = mapWalIndex(conn.sqlite);
    return count;
}

Status noteRepositoriesChanged() {
    SpanScope span(MK_HERE);
    return exec(kRaise, {});
}

}  // namespace mk
