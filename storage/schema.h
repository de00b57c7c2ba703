// schema.h: the one definition of the database schema and the routine that
// brings a database file up to it at start-up.
//
// Every table is STRICT with `id integer primary key not null` first. Each
// further column is a text column ("text not null default ('')") or a
// foreign column ("integer not null default (0) references "users" ("id")").
// Missing tables are created with `id` alone and missing columns appended in
// declared order; nothing is dropped, renamed or retyped. A column added
// later goes at the END of its table's list, where ALTER TABLE puts it.
// Statements name their columns (storage/model.cc), so a column that a newer
// server appended is left alone by an older one.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

enum class ColumnKind { Text, Foreign };

struct ColumnDef {
    std::string_view name;
    ColumnKind kind;
};

struct TableDef {
    std::string_view name;
    std::span<const ColumnDef> columns;  // after id, in table order
};

extern const TableDef kSessionsTable;
extern const TableDef kUsersTable;
extern const TableDef kRepositoriesTable;
extern const TableDef kPersonalTokensTable;
extern const TableDef kSettingsTable;

struct TableInfoRow {
    uint16_t cid = 0;
    std::pmr::string name;
    std::pmr::string type;
    bool notnull = false;
    std::pmr::string dflt_value;
    bool pk = false;
};

// Makes the table and each declared column exist, logging every creation,
// in one write transaction (another server's set-up of the same file is
// waited for, kSetUpWaitBounds write bounds at most).
Status createTable(const TableDef& table);
Status createTableSessions();
Status createTableUsers();
// The repositories table, and the index of its names that the checks of a
// new name seek in (repositoryNameTaken), made when missing.
Status createTableRepositories();
Status createTablePersonalTokens();
Status createTableSettings();
// The five, in start-up order: sessions, users, repositories,
// personal_tokens, settings; then the count of changes to the repositories
// (storage/repo_changes.h).
Status createAllTables();

Result<bool> doesTableExist(std::string_view table);
Result<std::pmr::vector<TableInfoRow>> table_info(std::string_view table, std::pmr::memory_resource* mr);
Result<bool> hasColumnWithName(std::string_view table, std::string_view column);

}  // namespace mk
