#include "storage/schema.h"

#include "support/fd.h"
#include "tracing/trace.h"

#include "storage/db.h"
#include "storage/repo_changes.h"
#include "support/log.h"
#include "support/strings.h"

namespace mk {

namespace {

constexpr ColumnDef kSessionsColumns[] = {
    {"uuid", ColumnKind::Text},
    {"user", ColumnKind::Foreign},
    {"ip_hash", ColumnKind::Text},
    {"last_updated", ColumnKind::Text},
};

constexpr ColumnDef kUsersColumns[] = {
    {"uuid", ColumnKind::Text},
    {"provider", ColumnKind::Text},
    {"snowflake", ColumnKind::Text},
    {"name", ColumnKind::Text},
    {"joined_on", ColumnKind::Text},
    {"last_updated", ColumnKind::Text},
};

// last_updated sits in the middle: the columns after it were added later and
// had to be appended.
constexpr ColumnDef kRepositoriesColumns[] = {
    {"uuid", ColumnKind::Text},
    {"owner", ColumnKind::Foreign},
    {"created_on", ColumnKind::Text},
    {"name", ColumnKind::Text},
    {"description", ColumnKind::Text},
    {"access_git_webui", ColumnKind::Text},
    {"access_git_proto", ColumnKind::Text},
    {"last_updated", ColumnKind::Text},
    {"access_git_proto_push", ColumnKind::Text},
    {"access_issues", ColumnKind::Text},
    {"access_issues_submit", ColumnKind::Text},
    {"access_issues_comment", ColumnKind::Text},
    {"access_readme", ColumnKind::Text},
};

constexpr ColumnDef kPersonalTokensColumns[] = {
    {"uuid", ColumnKind::Text},
    {"agent", ColumnKind::Foreign},
    {"label", ColumnKind::Text},
    {"secret", ColumnKind::Text},
    {"created_on", ColumnKind::Text},
    {"last_updated", ColumnKind::Text},
    // Added later, so appended: the short tag that names the one row a
    // presented token can match (accounts/tokens.h). Rows made before it
    // have it empty until their token's next good use.
    {"lookup", ColumnKind::Text},
};

constexpr ColumnDef kSettingsColumns[] = {
    {"uuid", ColumnKind::Text},
    {"key", ColumnKind::Text},
    {"value", ColumnKind::Text},
    {"last_updated", ColumnKind::Text},
};

// Schema statements are built from the definitions above, never from input;
// this keeps a future definition from slipping anything but a plain name in.
void checkIdentifier(std::string_view name) {
    MK_ASSERT(!name.empty());
    for (char c : name) MK_ASSERT((c >= 'a' && c <= 'z') || c == '_');
}

Result<bool> smallFlag(Statement& st, int col) {
    uint64_t v = TRY(columnInt(st, col));
    if (v > 1) return Error::Overflow;
    return v == 1;
}

}  // namespace

const TableDef kSessionsTable{"sessions", kSessionsColumns};
const TableDef kUsersTable{"users", kUsersColumns};
const TableDef kRepositoriesTable{"repositories", kRepositoriesColumns};
const TableDef kPersonalTokensTable{"personal_tokens", kPersonalTokensColumns};
const TableDef kSettingsTable{"settings", kSettingsColumns};

Result<bool> doesTableExist(std::string_view table) {
    Span span;
    beginSpanText(span, MK_HERE, table);
    ScopeExit end([&] { endSpan(span); });
    std::pmr::monotonic_buffer_resource scratch;
    auto names = TRY(collect("select name from sqlite_master where type = ? AND name = ?", {"table", table},
                             [&](Statement& st) { return columnText(st, 0, &scratch); }, &scratch));
    for (const auto& n : names)
        if (n == table) return true;
    return false;
}

Result<std::pmr::vector<TableInfoRow>> table_info(std::string_view table, std::pmr::memory_resource* mr) {
    checkIdentifier(table);
    Span span;
    beginSpanText(span, MK_HERE, table);
    ScopeExit end([&] { endSpan(span); });
    std::string sql = strCat("pragma table_info(", table, ")");
    return collect(sql, {}, [&](Statement& st) -> Result<TableInfoRow> {
        TableInfoRow row{.name = std::pmr::string(mr), .type = std::pmr::string(mr),
                         .dflt_value = std::pmr::string(mr)};
        uint64_t cid = TRY(columnInt(st, 0));
        if (cid > 0xffff) return Error::Overflow;
        row.cid = static_cast<uint16_t>(cid);
        row.name.assign(TRY(columnTextView(st, 1)));
        row.type.assign(TRY(columnTextView(st, 2)));
        row.notnull = TRY(smallFlag(st, 3));
        row.dflt_value.assign(TRY(columnTextView(st, 4)));
        row.pk = TRY(smallFlag(st, 5));
        return row;
    }, mr);
}

Result<bool> hasColumnWithName(std::string_view table, std::string_view column) {
    Span span;
    beginSpanColumn(span, MK_HERE, table, column);
    ScopeExit end([&] { endSpan(span); });
    std::pmr::monotonic_buffer_resource scratch;
    auto rows = TRY(table_info(table, &scratch));
    for (const auto& r : rows)
        if (r.name == column) return true;
    return false;
}

namespace {

Status createTableSqlite(std::string_view table) {
    SpanScope span(MK_HERE, {" ", table, " (id)"});
    log::infoIn("db", "creating table '", table, "' with primary column '", "id", "'");
    return exec(strCat("create table ", table, "(id integer primary key not null) strict"), {});
}

Status addColumn(std::string_view table, std::string_view column) {
    log::infoIn("db", "adding column to '", table, "': '", column, "'");
    Span span;
    beginSpanColumn(span, MK_HERE, table, column);
    ScopeExit end([&] { endSpan(span); });
    return exec(strCat("alter table ", table, " add \"", column, "\" text not null default ('')"), {});
}

Status addColumnForeign(std::string_view table, std::string_view column) {
    log::infoIn("db", "adding column to '", table, "': '", column, "'");
    Span span;
    beginSpanColumn(span, MK_HERE, table, column);
    ScopeExit end([&] { endSpan(span); });
    return exec(strCat("alter table ", table, " add \"", column,
                       "\" integer not null default (0) references \"users\" (\"id\")"),
                {});
}

}  // namespace

Status createTable(const TableDef& table) {
    SpanScope span(MK_HERE);
    checkIdentifier(table.name);
    // What exists is read under the file's write lock and the missing parts
    // are added before it is let go: a second server starting beside this
    // one then finds the table whole, instead of adding the same column
    // again and stopping on SQLite's refusal. A table is made whole or not
    // at all; the tables set up before a failure stay.
    const std::string what = strCat("setting up the table ", table.name);
    return inWriteTransaction(
        [&]() -> Status {
            if (!TRY(doesTableExist(table.name))) TRY(createTableSqlite(table.name));
            for (const ColumnDef& col : table.columns) {
                checkIdentifier(col.name);
                if (TRY(hasColumnWithName(table.name, col.name))) continue;
                if (col.kind == ColumnKind::Text) TRY(addColumn(table.name, col.name));
                else TRY(addColumnForeign(table.name, col.name));
            }
            return {};
        },
        WriteWait::SetUp, what);
}

Status createTableSessions() { return createTable(kSessionsTable); }
Status createTableUsers() { return createTable(kUsersTable); }
Status createTableRepositories() {
    TRY(createTable(kRepositoriesTable));
    // Not unique: rows an earlier build stored under one name stay, and the
    // map leaves the later one out with a line.
    return inWriteTransaction(
        [] {
            return exec("create index if not exists \"repositories_name\" on \"repositories\" (\"name\")", {});
        },
        WriteWait::SetUp, "setting up the index of the repositories' names");
}
Status createTablePersonalTokens() { return createTable(kPersonalTokensTable); }
Status createTableSettings() { return createTable(kSettingsTable); }

Status createAllTables() {
    TRY(createTableSessions());
    TRY(createTableUsers());
    TRY(createTableRepositories());
    TRY(createTablePersonalTokens());
    TRY(createTableSettings());
    TRY(createRepositoriesChanges());
    return {};
}

}  // namespace mk
