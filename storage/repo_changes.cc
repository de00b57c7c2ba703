#include "storage/repo_changes.h"

#include <memory_resource>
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
    // beside waits here (the busy time-out) and then finds it all made.
    TRY(exec("begin immediate", {}));
    Status made = createInTransaction();
    if (!made) {
        (void)exec("rollback", {});
        return made;
    }
    if (Status done = exec("commit", {}); !done) {
        (void)exec("rollback", {});
        return done;
    }
    return {};
}

namespace {

// Every request reads the count before anything else: its statement is
// prepared once per connection and kept, so that the read is a step and a
// reset rather than a parse each time. It holds no lock between reads.
struct CountStatement {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    void drop() {
        // For a connection closed since, this completes its close
        // (sqlite3_close_v2 waits for its statements).
        if (st != nullptr) sqlite3_finalize(st);
        db = nullptr;
        st = nullptr;
    }
    ~CountStatement() { drop(); }
};
thread_local CountStatement tCount;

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
    int rc = sqlite3_step(tCount.st);
    uint64_t count = 0;
    if (rc == SQLITE_ROW) {
        sqlite3_int64 v = sqlite3_column_int64(tCount.st, 0);
        count = v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    // The read transaction ends here, whatever the step said.
    sqlite3_reset(tCount.st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(rc & 0xff);
    return count;
}

Status noteRepositoriesChanged() {
    SpanScope span(MK_HERE);
    return exec(kRaise, {});
}

}  // namespace mk
