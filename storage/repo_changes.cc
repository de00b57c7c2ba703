#include "storage/repo_changes.h"

#include <algorithm>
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

// What every change runs, in the transaction of the change: the count's row
// is made again when an operator removed it, the count is raised, the
// repository it names is logged under the new count, and the log keeps the
// last kLogKept changes. A count made again starts at random, with the log
// emptied: no server may take it for the one its map was built from, and
// none finds in the log what another count stood for.
constexpr int kLogKept = 4096;
constexpr std::string_view kForget =
    "delete from \"repositories_changes_log\" where not exists (select 1 from \"repositories_changes\" where "
    "\"id\" = 1)";
constexpr std::string_view kRemake =
    "insert or ignore into \"repositories_changes\" (\"id\", \"count\") values (1, abs(random() % "
    "4611686018427387904))";
constexpr std::string_view kRaise = "update \"repositories_changes\" set \"count\" = \"count\" + 1 where \"id\" = 1";
constexpr std::string_view kPrune =
    "delete from \"repositories_changes_log\" where \"count\" <= (select \"count\" from \"repositories_changes\" "
    "where \"id\" = 1) - 4096";
static_assert(kLogKept == 4096, "kPrune spells the number out");

std::string logRow(std::string_view repository, std::string_view mirror, std::string_view when = {}) {
    return strCat("insert or replace into \"repositories_changes_log\" (\"count\", \"repository\", \"mirror\") select "
                  "\"count\", ",
                  repository, ", ", mirror, " from \"repositories_changes\" where \"id\" = 1", when);
}

// A trigger's statements for a change of the row `id` names ("new"."id" or
// "old"."id").
std::string triggerBody(std::string_view id) {
    return strCat(kForget, "; ", kRemake, "; ", kRaise, "; ", logRow(id, "null"), "; ", kPrune, "; ");
}

// The trigger texts as sqlite_master keeps them: exactly as created.
std::string rowTrigger(std::string_view name, std::string_view event, std::string_view id) {
    return strCat("CREATE TRIGGER \"", name, "\" after ", event, " on \"repositories\" begin ", triggerBody(id), "end");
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
    // An id changed by hand leaves one row and makes another: both logged.
    const std::string idMoved = " and \"old\".\"id\" <> \"new\".\"id\"";
    return strCat("CREATE TRIGGER \"repositories_changes_update\" after update of ", watched,
                  " on \"repositories\" begin ", triggerBody("\"new\".\"id\""), kRaise, idMoved, "; ",
                  logRow("\"old\".\"id\"", "null", idMoved), "; end");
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
    TRY(exec("create table if not exists \"repositories_changes_log\" "
             "(\"count\" integer primary key not null, \"repository\" integer, \"mirror\" text) strict",
             {}));
    TRY(exec("create table if not exists \"repositories_heads\" (\"repository\" integer not null, \"mirror\" text "
             "not null, \"head\" text not null, primary key (\"repository\", \"mirror\")) strict",
             {}));
    TRY(exec("insert or ignore into \"repositories_changes\" (\"id\", \"count\") values (1, 0)", {}));
    TRY(ensureTrigger("repositories_changes_insert",
                      rowTrigger("repositories_changes_insert", "insert", "\"new\".\"id\"")));
    TRY(ensureTrigger("repositories_changes_delete",
                      rowTrigger("repositories_changes_delete", "delete", "\"old\".\"id\"")));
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

namespace {

// `repository` and `mirror`: one of them names what changed, the other is
// null.
Status noteChange(std::optional<uint64_t> repository, std::optional<std::string_view> mirror,
                  std::optional<std::string_view> head) {
    SpanScope span(MK_HERE);
    return inWriteTransaction([&]() -> Status {
        TRY(exec(kForget, {}));
        TRY(exec(kRemake, {}));
        TRY(exec(kRaise, {}));
        if (repository) TRY(exec(logRow("?", "null"), {*repository}));
        else TRY(exec(logRow("null", "?"), {*mirror}));
        if (head) {
            TRY(exec("insert or replace into \"repositories_heads\" (\"repository\", \"mirror\", \"head\") values "
                     "(?, ?, ?)",
                     {repository.value_or(0), mirror.value_or(std::string_view("")), *head}));
        }
        return exec(kPrune, {});
    });
}

Result<std::optional<std::string>> storedHead(uint64_t rowId, std::string_view mirror) {
    SpanScope span(MK_HERE);
    std::pmr::monotonic_buffer_resource scratch;
    auto head = TRY(first(
        "select \"head\" from \"repositories_heads\" where \"repository\" = ? and \"mirror\" = ?", {rowId, mirror},
        [&](Statement& st) { return columnText(st, 0, &scratch); }));
    if (!head) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(*head));
}

}  // namespace

Status noteRepositoryChanged(uint64_t rowId, std::optional<std::string_view> head) {
    return noteChange(rowId, std::nullopt, head);
}

Status noteMirrorChanged(std::string_view dirName, std::optional<std::string_view> head) {
    return noteChange(std::nullopt, dirName, head);
}

Result<StoredHeads> allStoredHeads() {
    SpanScope span(MK_HERE);
    StoredHeads out;
    std::pmr::monotonic_buffer_resource scratch;
    struct Row {
        uint64_t repository = 0;
        std::pmr::string mirror, head;
    };
    auto rows = TRY(collect("select \"repository\", \"mirror\", \"head\" from \"repositories_heads\"", {},
                            [&](Statement& st) -> Result<Row> {
                                Row r;
                                r.repository = TRY(columnInt(st, 0));
                                r.mirror = TRY(columnText(st, 1, &scratch));
                                r.head = TRY(columnText(st, 2, &scratch));
                                return r;
                            },
                            &scratch));
    for (const Row& r : rows) {
        if (r.mirror.empty()) out.rows.emplace(r.repository, std::string(r.head));
        else out.mirrors.emplace(std::string(r.mirror), std::string(r.head));
    }
    return out;
}

Result<std::optional<std::string>> storedHeadOfRow(uint64_t rowId) { return storedHead(rowId, ""); }

Result<std::optional<std::string>> storedHeadOfMirror(std::string_view dirName) { return storedHead(0, dirName); }

Result<StoredChanges> changesBetween(uint64_t after, uint64_t upTo) {
    SpanScope span(MK_HERE);
    StoredChanges out;
    // A count that went back (its row made again) or moved further than the
    // log keeps cannot be read from the log.
    if (upTo < after || upTo - after > static_cast<uint64_t>(kLogKept)) return out;
    uint64_t seen = 0;
    std::pmr::monotonic_buffer_resource scratch;
    struct Logged {
        std::optional<uint64_t> repository;
        std::optional<std::pmr::string> mirror;
    };
    auto rows = TRY(collect(
        "select \"repository\", \"mirror\" from \"repositories_changes_log\" where \"count\" > ? and \"count\" <= ?",
        {after, upTo},
        [&](Statement& st) -> Result<Logged> {
            Logged l;
            if (sqlite3_column_type(st.get(), 0) != SQLITE_NULL) l.repository = TRY(columnInt(st, 0));
            if (sqlite3_column_type(st.get(), 1) != SQLITE_NULL) l.mirror = TRY(columnText(st, 1, &scratch));
            return l;
        },
        &scratch));
    for (const Logged& l : rows) {
        ++seen;
        if (l.repository) out.rows.push_back(*l.repository);
        if (l.mirror) out.mirrors.emplace_back(*l.mirror);
    }
    // Each count has one log row, unless a change was counted without one
    // (an older build's trigger or note): then the log cannot say what the
    // map missed.
    out.complete = seen == upTo - after;
    std::sort(out.rows.begin(), out.rows.end());
    out.rows.erase(std::unique(out.rows.begin(), out.rows.end()), out.rows.end());
    std::sort(out.mirrors.begin(), out.mirrors.end());
    out.mirrors.erase(std::unique(out.mirrors.begin(), out.mirrors.end()), out.mirrors.end());
    return out;
}

}  // namespace mk
