#include "storage/schema.h"

#include "storage/db.h"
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
    std::pmr::monotonic_buffer_resource scratch;
    auto names = TRY(collect("select name from sqlite_master where type = ? AND name = ?", {"table", table},
                             [&](Statement& st) { return columnText(st, 0, &scratch); }, &scratch));
    for (const auto& n : names)
        if (n == table) return true;
    return false;
}

Result<std::pmr::vector<TableInfoRow>> table_info(std::string_view table, std::pmr::memory_resource* mr) {
    checkIdentifier(table);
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
    std::pmr::monotonic_buffer_resource scratch;
    auto rows = TRY(table_info(table, &scratch));
    for (const auto& r : rows)
        if (r.name == column) return true;
    return false;
}

Status createTable(const TableDef& table) {
    checkIdentifier(table.name);
    if (!TRY(doesTableExist(table.name))) {
        log::infoIn("db", "creating table '", table.name, "' with primary column '", "id", "'");
        TRY(exec(strCat("create table ", table.name, "(id integer primary key not null) strict"), {}));
    }
    for (const ColumnDef& col : table.columns) {
        checkIdentifier(col.name);
        if (TRY(hasColumnWithName(table.name, col.name))) continue;
        log::infoIn("db", "adding column to '", table.name, "': '", col.name, "'");
        if (col.kind == ColumnKind::Text)
            TRY(exec(strCat("alter table ", table.name, " add \"", col.name, "\" text not null default ('')"), {}));
        else
            TRY(exec(strCat("alter table ", table.name, " add \"", col.name,
                            "\" integer not null default (0) references \"users\" (\"id\")"),
                     {}));
    }
    return {};
}

Status createTableSessions() { return createTable(kSessionsTable); }
Status createTableUsers() { return createTable(kUsersTable); }
Status createTableRepositories() { return createTable(kRepositoriesTable); }
Status createTablePersonalTokens() { return createTable(kPersonalTokensTable); }
Status createTableSettings() { return createTable(kSettingsTable); }

Status createAllTables() {
    TRY(createTableSessions());
    TRY(createTableUsers());
    TRY(createTableRepositories());
    TRY(createTablePersonalTokens());
    TRY(createTableSettings());
    return {};
}

}  // namespace mk
