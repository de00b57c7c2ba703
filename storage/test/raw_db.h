// raw_db.h: plain SQL on a server's database file from outside the server,
// through a connection of the test's own: what an operator's sqlite3, or
// another server sharing the file, would do.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "storage/db.h"

namespace mk::test {

class RawDb {
  public:
    // No busy time-out: a statement that meets another connection's lock
    // fails at once, and tryExec tells so.
    explicit RawDb(const std::string& dataDir) {
        EXPECT_EQ(sqlite3_open(databasePath(dataDir).c_str(), &db_), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // SQLite's result code of `sql`.
    int tryExec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        sqlite3_free(err);
        return rc;
    }
    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // Every row, columns joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += "|";
                const unsigned char* t = sqlite3_column_text(st, i);
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// The repositories' change count and every stored head, as rows: what a
// fault must leave as it was, for this server and every other.
inline std::vector<std::string> storedRepositoryChanges(const std::string& dataDir) {
    RawDb db(dataDir);
    std::vector<std::string> rows = db.rows("select \"count\" from \"repositories_changes\"");
    for (const std::string& row :
         db.rows("select \"repository\" || ' ' || \"mirror\" || ' ' || \"head\" from \"repositories_heads\""))
        rows.push_back(row);
    return rows;
}

}  // namespace mk::test
