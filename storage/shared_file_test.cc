// One database file shared with another writer, as servers that share a
// data directory share it: a connection of the test's own stands for the
// other server, and writes, alters or holds the file's lock at the moments
// the model operations decide something.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// The other writer's connection, with no busy time-out: it finds out at
// once whether the file's write lock is free. Global, because the name
// checks the model calls back are plain functions.
test::RawDb* gOther = nullptr;

int otherExec(const std::string& sql) { return gOther->tryExec(sql); }
std::vector<std::string> otherRows(const std::string& sql) { return gOther->rows(sql); }

class SharedFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(openDatabase(dir_.path()));
        ASSERT_TRUE(createAllTables());
        gOther = new test::RawDb(dir_.path());
        owner_ = createUser("p", "1", "owner")->id;
    }
    void TearDown() override {
        delete gOther;
        gOther = nullptr;
        closeThreadConnection();
    }

    static Repository fields(const std::string& name, uint64_t owner) {
        Repository r;
        r.owner = owner;
        r.name = name;
        r.description = "about " + name;
        r.access_git_webui = AccessLevel::Unlisted;
        r.access_readme = AccessLevel::Public;
        return r;
    }

    test::TempDir dir_;
    uint64_t owner_ = 0;
};

// Each row creation of the five tables, with what a newer server's row of
// that table holds, written by that server in its own statement.
struct TableCase {
    const char* table;
    // The other writer's row, `id` given; its own columns by name.
    std::function<std::string(uint64_t id)> otherRow;
    // The creation through the model; the new row's id.
    std::function<Result<uint64_t>()> create;
    // The row of that id read back through the model, a field of it shown.
    std::function<Result<std::string>(uint64_t id)> readBack;
};

std::vector<TableCase> tableCases(uint64_t owner) {
    const std::string uuid = "'0000000000000000000000000Z'";
    return {
        {"sessions",
         [=](uint64_t id) {
             return "insert into sessions (id, uuid, user, ip_hash) values (" + std::to_string(id) + ", " + uuid +
                    ", " + std::to_string(owner) + ", 'other')";
         },
         [=]() -> Result<uint64_t> { return TRY(createSession(owner, "mine")).id; },
         [](uint64_t id) -> Result<std::string> {
             auto s = TRY(byKeySessions(id));
             if (!s) return Error::Unexpected;
             return std::string(s->ip_hash);
         }},
        {"users",
         [=](uint64_t id) {
             return "insert into users (id, uuid, provider, snowflake, name) values (" + std::to_string(id) + ", " +
                    uuid + ", 'p', 'other', 'other')";
         },
         []() -> Result<uint64_t> { return TRY(createUser("p", "mine", "mine")).id; },
         [](uint64_t id) -> Result<std::string> {
             auto u = TRY(byKeyUsers(id));
             if (!u) return Error::Unexpected;
             auto byName = TRY(byKeyUsersName(u->name));
             auto bySnowflake = TRY(byProviderSnowflakeUsers("p", u->snowflake));
             if (!byName || !bySnowflake || byName->id != id || bySnowflake->id != id) return Error::Unexpected;
             return std::string(u->name);
         }},
        {"repositories",
         [=](uint64_t id) {
             return "insert into repositories (id, uuid, owner, name) values (" + std::to_string(id) + ", " + uuid +
                    ", " + std::to_string(owner) + ", 'other')";
         },
         [=]() -> Result<uint64_t> {
             Repository r;
             r.owner = owner;
             r.name = "mine";
             r.access_readme = AccessLevel::Public;
             return TRY(createRepository(r)).id;
         },
         [](uint64_t id) -> Result<std::string> {
             auto r = TRY(byKeyRepositories("mine"));
             if (!r || r->id != id) return Error::Unexpected;
             return std::string(r->name) + " " + std::string(accessLevelName(r->access_readme));
         }},
        {"personal_tokens",
         [=](uint64_t id) {
             return "insert into personal_tokens (id, uuid, agent, label) values (" + std::to_string(id) + ", " +
                    uuid + ", " + std::to_string(owner) + ", 'other')";
         },
         [=]() -> Result<uint64_t> { return TRY(createPersonalToken(owner, "mine", "$argon2id$x", "tag")).id; },
         [](uint64_t id) -> Result<std::string> {
             auto t = TRY(byKeyPersonalTokens(id));
             if (!t) return Error::Unexpected;
             return std::string(t->label) + " " + std::string(t->lookup);
         }},
        {"settings",
         [=](uint64_t id) {
             return "insert into settings (id, uuid, key, value) values (" + std::to_string(id) + ", " + uuid +
                    ", 'other', 'x')";
         },
         []() -> Result<uint64_t> { return TRY(createSetting("mine", "v")).id; },
         [](uint64_t) -> Result<std::string> {
             auto s = TRY(byKeySettings("mine"));
             if (!s) return Error::Unexpected;
             return std::string(s->value);
         }},
    };
}

const char* const kReadBack[] = {"mine", "mine", "mine public", "mine tag", "v"};

// A newer server appends a column to every table while this one runs (a
// rolling upgrade): this one's creations leave it to its default and its
// reads pass over it, and the newer server's rows read as they should.
TEST_F(SharedFile, AnOlderServerWorksBesideColumnsANewerOneAppended) {
    std::vector<TableCase> cases = tableCases(owner_);
    for (size_t i = 0; i < cases.size(); ++i) {
        const TableCase& c = cases[i];
        SCOPED_TRACE(c.table);
        const std::string table = c.table;
        ASSERT_EQ(otherExec("alter table " + table + " add \"added_later\" text not null default ('newer')"),
                  SQLITE_OK);
        const uint64_t theirs = *sizeTable(table) + 1;
        ASSERT_EQ(otherExec(c.otherRow(theirs)), SQLITE_OK);
        Result<uint64_t> mine = c.create();
        ASSERT_TRUE(mine) << errorName(mine.error());
        EXPECT_EQ(*mine, theirs + 1);
        Result<std::string> back = c.readBack(*mine);
        ASSERT_TRUE(back) << errorName(back.error());
        EXPECT_EQ(*back, kReadBack[i]);
        EXPECT_EQ(otherRows("select added_later from " + table + " where id = " + std::to_string(*mine)),
                  std::vector<std::string>{"newer"});
    }
    // The lists too, the newer server's rows among them.
    auto repos = allRepositories();
    ASSERT_TRUE(repos);
    ASSERT_EQ(repos->size(), 2u);
    EXPECT_EQ((*repos)[0].name, "other");
    EXPECT_EQ((*repos)[1].name, "mine");
    auto owned = byKeyAllRepositoriesOwner(owner_);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->size(), 2u);
    auto tokens = byKeyAllPersonalTokens(owner_);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->size(), 2u);
}

// The other server inserts a row of the next id and holds the file's write
// lock with it uncommitted. The model's creation meets that lock; the busy
// handler (SQLite's wait, made an event here) lets the other server commit.
// The creation then draws its id after that row, never the same one.
TEST_F(SharedFile, IdsAreDrawnUnderTheFilesWriteLock) {
    sqlite3* mine = currentConnection().sqlite;
    struct Waits {
        int calls = 0;
        int committed = SQLITE_ERROR;
    } waits;
    for (const TableCase& c : tableCases(owner_)) {
        SCOPED_TRACE(c.table);
        waits = Waits{};
        const uint64_t theirs = *sizeTable(c.table) + 1;
        ASSERT_EQ(otherExec("BEGIN IMMEDIATE"), SQLITE_OK);
        ASSERT_EQ(otherExec(c.otherRow(theirs)), SQLITE_OK);
        sqlite3_busy_handler(
            mine,
            [](void* arg, int count) -> int {
                auto* w = static_cast<Waits*>(arg);
                ++w->calls;
                if (count == 0) w->committed = otherExec("COMMIT");
                return count < 100;  // a bound, should the commit not free the lock
            },
            &waits);
        Result<uint64_t> made = c.create();
        installBusyHandler(mine);
        (void)otherExec("ROLLBACK");  // when the creation never waited
        EXPECT_GE(waits.calls, 1);
        EXPECT_EQ(waits.committed, SQLITE_OK);
        ASSERT_TRUE(made) << errorName(made.error());
        EXPECT_EQ(*made, theirs + 1);
        EXPECT_EQ(otherRows("select count(*), count(distinct uuid) from " + std::string(c.table) +
                            " where id >= " + std::to_string(theirs)),
                  std::vector<std::string>{"2|2"});
    }
}

// What the other server tries while the name check runs, and its outcome.
int gOtherWhileChecking = SQLITE_OK;
std::string gOtherWrite;

Result<bool> otherWritesWhileChecking(std::string_view) {
    gOtherWhileChecking = otherExec(gOtherWrite);
    return true;
}

// A name is checked and stored in one write transaction: while the check
// runs no other connection can store a name, so no pair "x" and "x.git"
// and no second "x" comes of a creation or rename through another server.
TEST_F(SharedFile, NoOtherConnectionStoresANameWhileOneIsChecked) {
    ASSERT_TRUE(createRepository(fields("theirs", owner_)));
    ASSERT_TRUE(createRepository(fields("renamed", owner_)));
    struct Case {
        const char* what;
        std::string otherWrite;
        std::function<Result<bool>()> mine;
        std::vector<std::string> stored;
    } cases[] = {
        {"create beside a creation of its .git form",
         "insert into repositories (id, uuid, owner, name) values (100, '0000000000000000000000000Z', 1, 'x.git')",
         []() -> Result<bool> {
             return TRY(createRepositoryIfFree(fields("x", 1), otherWritesWhileChecking)).has_value();
         },
         {"theirs", "renamed", "x"}},
        {"rename beside a rename to the same name",
         "update repositories set name = 'y' where name = 'theirs'",
         [] {
             return storeRepositorySettings(2, std::string_view("y"), RepositorySettings{},
                                            otherWritesWhileChecking);
         },
         {"theirs", "y", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gOtherWrite = c.otherWrite;
        gOtherWhileChecking = SQLITE_OK;
        Result<bool> done = c.mine();
        ASSERT_TRUE(done);
        EXPECT_TRUE(*done);
        EXPECT_EQ(gOtherWhileChecking, SQLITE_BUSY);
        EXPECT_EQ(otherRows("select name from repositories order by id"), c.stored);
    }
}

}  // namespace
}  // namespace mk
