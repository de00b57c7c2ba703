// In-process tests of the statement layer, the decoders and the model
// operations, each on a fresh database file in a temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// Opens this thread's connection on a fresh file with the full schema.
class DbTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so tests can assume an open connection
    // and the tables.
    void SetUp() override {
        ASSERT_TRUE(openDatabase(dir_.path()));
        ASSERT_TRUE(createAllTables());
    }
    // Runs before the fixture is destroyed, so the layer's connection is closed while dir_ still
    // exists.
    void TearDown() override { closeThreadConnection(); }

    // A second connection of our own, for looking behind the layer's back.
    sqlite3* raw() {
        // Opened on first use, and with no busy time-out set, so a lock held by the layer would
        // make it fail at once. The check is EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        if (raw_ == nullptr) {
            EXPECT_EQ(sqlite3_open(databasePath(dir_.path()).c_str(), &raw_), SQLITE_OK);
        }
        return raw_;
    }
    // The ASSERT ends only this helper. The calling test goes on after a failed statement, with
    // the failure recorded.
    void rawExec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    // The destructor body runs before the members are destroyed, so raw_ too is closed before dir_
    // goes.
    ~DbTest() override {
        if (raw_) sqlite3_close(raw_);
    }

    test::TempDir dir_;
    sqlite3* raw_ = nullptr;
};

TEST_F(DbTest, ColumnsAreInDeclaredOrder) {
    struct {
        const char* table;
        std::vector<std::string> columns;
    } want[] = {
        {"sessions", {"id", "uuid", "user", "ip_hash", "last_updated"}},
        {"users", {"id", "uuid", "provider", "snowflake", "name", "joined_on", "last_updated"}},
        {"repositories",
         {"id", "uuid", "owner", "created_on", "name", "description", "access_git_webui", "access_git_proto",
          "last_updated", "access_git_proto_push", "access_issues", "access_issues_submit", "access_issues_comment",
          "access_readme"}},
        {"personal_tokens", {"id", "uuid", "agent", "label", "secret", "created_on", "last_updated", "lookup"}},
        {"settings", {"id", "uuid", "key", "value", "last_updated"}},
    };
    for (auto& t : want) {
        auto rows = table_info(t.table, std::pmr::get_default_resource());
        ASSERT_TRUE(rows);
        std::vector<std::string> names;
        // The names are copied into plain strings so that the whole list compares in one step,
        // order included. The raw inserts further down give values by position and depend on that
        // order.
        for (auto& r : *rows) names.emplace_back(r.name);
        EXPECT_EQ(names, t.columns) << t.table;
        EXPECT_TRUE((*rows)[0].pk);
    }
    auto exists = doesTableExist("repositories");
    ASSERT_TRUE(exists);
    EXPECT_TRUE(*exists);
    // The table name is matched with its case.
    EXPECT_FALSE(*doesTableExist("Repositories"));
    // Pasted between quotes in a statement, this text would make the condition true for every row.
    // False shows that it is compared as a name.
    EXPECT_FALSE(*doesTableExist("repositories' or '1'='1"));
}

TEST_F(DbTest, CreateFillsIdsUuidsAndTimes) {
    EXPECT_EQ(*sizeTable("users"), 0u);
    auto u = createUser("gitlab", "42", "alice");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, 1u);
    auto back = byKeyUsersName("alice");
    // Lookups answer in two layers: the outer result says whether the statement ran, the inner one
    // whether a row matched. Both must hold before the row is read.
    ASSERT_TRUE(back);
    ASSERT_TRUE(*back);
    EXPECT_EQ((*back)->id, 1u);
    EXPECT_EQ((*back)->uuid, u->uuid);
    EXPECT_EQ((*back)->snowflake, "42");
    // Milliseconds are not stored.
    DateTime joined = u->joined_on;
    joined.millis = 0;
    EXPECT_EQ((*back)->joined_on, joined);
    auto bySnowflake = byProviderSnowflakeUsers("gitlab", "42");
    ASSERT_TRUE(bySnowflake && *bySnowflake);
    // No matching row is a success with an empty inner value, not an error.
    EXPECT_FALSE(*byKeyUsersName("bob"));

    Repository fields;
    fields.owner = u->id;
    fields.name = "tools/hammer";
    // Quotes, a semicolon and a comment mark must come back byte for byte, which fails if the text
    // is ever spliced into the SQL.
    fields.description = "it's \"quoted\"; drop table users; --";
    fields.access_git_webui = AccessLevel::Unlisted;
    fields.access_readme = AccessLevel::Public;
    auto r = createRepository(fields);
    ASSERT_TRUE(r);
    auto got = byKeyRepositories("tools/hammer");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->description, fields.description);
    EXPECT_EQ((*got)->access_git_webui, AccessLevel::Unlisted);
    EXPECT_EQ((*got)->access_readme, AccessLevel::Public);
    EXPECT_EQ((*got)->access_git_proto, AccessLevel::Off);
    auto owned = byKeyAllRepositoriesOwner(u->id);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->size(), 1u);

    // The stored texts: uuid 26 characters, date-times 25 with the "T".
    sqlite3_stmt* st;
    // Read through the second connection, so that the texts are seen as stored and not as the
    // layer's decoders present them.
    ASSERT_EQ(sqlite3_prepare_v2(raw(), "select uuid, created_on, access_git_webui from repositories", -1, &st,
                                 nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The pointer belongs to the statement and is valid only until it is stepped again or
    // finalized, hence the copy.
    std::string uuid(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    std::string created(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    EXPECT_EQ(uuid.size(), 26u);
    EXPECT_EQ(created.size(), 25u);
    // The date takes ten characters, 0 to 9, so the separator is at index 10. Eight for the time
    // and six for a zone such as +00:00 make up the 25.
    EXPECT_EQ(created[10], 'T');
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "unlisted");
    // sqlite3_close refuses a connection that still has an unfinalized statement, so this must
    // come before the fixture's destructor.
    sqlite3_finalize(st);
}

TEST_F(DbTest, UpdatesAndTokenLifecycle) {
    auto u = createUser("p", "s", "alice");
    ASSERT_TRUE(u);
    // Backdated because stored times have whole seconds: a creation and an update within the same
    // second would leave equal texts, and the change could not be seen.
    rawExec("update users set last_updated = '2020-01-01T00:00:00+00:00'");
    ASSERT_TRUE(updateUsersName(u->id, "alicia"));
    auto back = *byKeyUsers(u->id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "alicia");
    EXPECT_GT(back->last_updated.year, 2020);

    auto t1 = createPersonalToken(u->id, "laptop", "$argon2id$x");
    auto t2 = createPersonalToken(u->id, "ci", "$argon2id$y");
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t2->id, 2u);
    ASSERT_TRUE(deletePersonalTokensById(t2->id));
    // Ids are the largest id + 1, so the revoked id comes back.
    auto t3 = createPersonalToken(u->id, "phone", "$argon2id$z");
    ASSERT_TRUE(t3);
    EXPECT_EQ(t3->id, 2u);
    auto list = byKeyAllPersonalTokens(u->id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].label, "laptop");
    EXPECT_EQ((*list)[1].label, "phone");
    // The zone is in minutes. At -45 the hour part is zero, so the sign must survive on the
    // minutes alone. millis is 0 because it is not stored and the whole value is compared below.
    DateTime when{.millis = 0, .year = 2031, .second = 1, .minute = 2, .hour = 3, .day = 4, .month = 5, .zone = -45};
    ASSERT_TRUE(updatePersonalTokensLastUpdated(t1->id, when));
    EXPECT_EQ((*byKeyPersonalTokens(t1->id))->last_updated, when);

    // The lookup tag: empty unless given, set later by its own update.
    EXPECT_EQ(t1->lookup, "");
    EXPECT_EQ((*byKeyPersonalTokens(t1->id))->lookup, "");
    ASSERT_TRUE(updatePersonalTokensLookup(t1->id, "0123456789abcdef"));
    EXPECT_EQ((*byKeyPersonalTokens(t1->id))->lookup, "0123456789abcdef");
    // The other token's tag is still empty, so the update reached only the row with the given id.
    EXPECT_EQ((*byKeyPersonalTokens(t3->id))->lookup, "");
}

// The cap counts the user's rows only, and a refused creation adds none.
TEST_F(DbTest, TokenCapCountsOnlyTheUsersOwnRows) {
    auto a = createUser("p", "1", "a");
    auto b = createUser("p", "2", "b");
    ASSERT_TRUE(a && b);
    // With a cap of 3 these creations find 0, 1 and 2 rows and pass. The next one finds 3 and is
    // refused.
    for (int i = 0; i < 3; ++i) {
        auto made = createPersonalTokenUnderCap(a->id, "t", "$argon2id$a", "aaaaaaaaaaaaaaaa", 3);
        ASSERT_TRUE(made && *made) << i;
        EXPECT_EQ((*made)->lookup, "aaaaaaaaaaaaaaaa");
    }
    auto refused = createPersonalTokenUnderCap(a->id, "t", "$argon2id$a", "aaaaaaaaaaaaaaaa", 3);
    // A refusal is a successful result with nothing in it, so callers can tell it from a database
    // error.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_EQ(*countPersonalTokens(a->id), 3u);
    // Another user is not held back by a's tokens.
    auto other = createPersonalTokenUnderCap(b->id, "t", "$argon2id$b", "", 3);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(*countPersonalTokens(b->id), 1u);
    EXPECT_EQ(*sizeTable("personal_tokens"), 4u);
    // Room again after a revoke.
    ASSERT_TRUE(deletePersonalTokensById(1));
    auto again = createPersonalTokenUnderCap(a->id, "t", "$argon2id$a", "", 3);
    ASSERT_TRUE(again && *again);
}

TEST_F(DbTest, SettingsGetOrPut) {
    EXPECT_FALSE(*getSetting("migration_verison"));
    auto v = getOrPutSetting("migration_verison", "2");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "2");
    // Overwrites the value of an existing key. The next get-or-put therefore returns the stored
    // "1" and ignores its own "2", and the table still has one row.
    ASSERT_TRUE(putSettingValue("migration_verison", "1"));
    EXPECT_EQ(**getSetting("migration_verison"), "1");
    EXPECT_EQ(*getOrPutSetting("migration_verison", "2"), "1");
    EXPECT_EQ(*sizeTable("settings"), 1u);
    // An unknown key is an error here and is not inserted, unlike in getOrPutSetting.
    EXPECT_EQ(putSettingValue("no such key", "1").error(), Error::Unexpected);
}

TEST_F(DbTest, DecodersRejectBadRowsWithoutOverrunning) {
    // The uuid text is shorter than the required 26 characters.
    rawExec("insert into users values (1, '0000000000000000000000000', 'p', 's', 'short', '', '')");
    EXPECT_EQ(byKeyUsers(1).error(), Error::Ulid);
    // The length is right but the value is too large: 26 characters of 5 bits carry 130 bits and a
    // ULID has 128, so the first character can be at most 7.
    rawExec("update users set uuid = '8000000000000000000000000A'");
    EXPECT_EQ(byKeyUsers(1).error(), Error::Ulid);
    // A valid uuid, so that the errors below can only come from the date-time column.
    rawExec("update users set uuid = '00000000000000000000000001'");
    // An empty date-time reads as 1970-01-01 00:00:00 zone 0.
    auto ok = byKeyUsers(1);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->joined_on, DateTime{});
    // Short date-time texts stop at their end.
    for (const char* text : {"2", "2024-03-15", "2024-03-15 10:20:3"}) {
        rawExec(std::string("update users set joined_on = '") + text + "'");
        EXPECT_EQ(byKeyUsers(1).error(), Error::InvalidCharacter) << text;
    }
    // A space is accepted in place of the "T". The zone reads as -(5 * 60 + 30) = -330 minutes.
    rawExec("update users set joined_on = '2024-03-15 10:20:30-05:30'");
    auto zoned = byKeyUsers(1);
    ASSERT_TRUE(zoned && *zoned);
    EXPECT_EQ((*zoned)->joined_on.zone, -330);

    // A negative integer in a reference column is Overflow.
    rawExec("insert into sessions values (3, '00000000000000000000000001', -1, 'h', '')");
    EXPECT_EQ(byKeySessions(3).error(), Error::Overflow);
}

TEST_F(DbTest, NullAndUnknownTextsReadAsEmptyAndOff) {
    // NULL cannot be stored through the schema (not null), so the decoders are
    // driven directly with a statement that yields NULL and odd texts.
    auto row = first("select 1, NULL, 'Public', '', 'public', NULL", {}, [](Statement& st) -> Result<int> {
        auto text = TRY(columnText(st, 1, std::pmr::get_default_resource()));
        EXPECT_EQ(text, "");
        // Level names match with their case, so 'Public' is unknown and falls to Off, the closed
        // level.
        EXPECT_EQ(columnAccessLevel(st, 2), AccessLevel::Off);
        EXPECT_EQ(columnAccessLevel(st, 3), AccessLevel::Off);
        EXPECT_EQ(columnAccessLevel(st, 4), AccessLevel::Public);
        EXPECT_EQ(columnAccessLevel(st, 5), AccessLevel::Off);
        auto when = TRY(columnDateTime(st, 5));
        EXPECT_EQ(when, DateTime{});
        return 1;
    });
    ASSERT_TRUE(row);
    // The 1 is the callback's own return value. It proves that a row was found and the checks
    // inside really ran.
    EXPECT_EQ(**row, 1);
}

TEST_F(DbTest, StatementErrorsAreNamed) {
    EXPECT_EQ(exec("select * from no_such_table", {}).error(), Error::Sqlite_ERROR);
    // SQLite integers are signed 64-bit, so 2^63 is one more than the largest that can be bound.
    EXPECT_EQ(exec("update \"users\" set \"name\" = ? where id = ?", {"x", uint64_t{1} << 63}).error(),
              Error::Overflow);
    EXPECT_EQ(exec("update \"users\" set \"name\" = ? where id = ?", {"x", -1}).error(), Error::Overflow);
    // The table is still empty: an update that matches no row is a success.
    EXPECT_TRUE(exec("update \"users\" set \"name\" = ? where id = ?", {"x", uint32_t{1}}));
    // A second matching row is never looked at.
    ASSERT_TRUE(createUser("p", "1", "same"));
    ASSERT_TRUE(createUser("p", "2", "same"));
    auto firstRow = byKeyUsersName("same");
    ASSERT_TRUE(firstRow && *firstRow);
    EXPECT_EQ((*firstRow)->snowflake, "1");
    // 0x105 is an extended code whose low byte is 5, the busy code. It is not reduced to that
    // byte, so it has no name here.
    EXPECT_EQ(sqliteError(0x105), Error::Unexpected);
    EXPECT_EQ(sqliteError(5), Error::Sqlite_BUSY);
    EXPECT_EQ(sqliteError(7), Error::OutOfMemory);
    EXPECT_EQ(sqliteError(29), Error::Unexpected);
}

TEST_F(DbTest, BusyAfterTheTimeOutSurfaces) {
    // The second connection holds the lock from this same thread, so nothing can release it while
    // createUser waits.
    rawExec("begin exclusive");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(createUser("p", "s", "n").error(), Error::Sqlite_BUSY);
    // Only a lower bound on the 5-second busy time-out, with half a second
    // spared: a loaded machine can only make the wait longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    rawExec("rollback");
    // The write mutex was released on the failing path.
    EXPECT_TRUE(createUser("p", "s", "n"));
}

TEST_F(DbTest, ConcurrentCreatesGetDistinctIds) {
    constexpr int kThreads = 8, kEach = 25;
    ASSERT_TRUE(createUser("p", "s", "owner of the sessions"));  // the foreign key's target
    std::string dir = dir_.path();
    // One slot per thread, sized beforehand, so the threads can append without a lock.
    std::vector<std::vector<std::pair<uint64_t, std::string>>> made(kThreads);
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Connections belong to a thread, so each worker opens its own and closes it before it
            // ends.
            if (!openDatabase(dir)) {
                ++failures;
                return;
            }
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                auto s = createSession(1, "ab");
                if (!s) {
                    // Recorded without leaving the loop, so the thread still reaches the close of
                    // its connection.
                    ADD_FAILURE() << errorName(s.error());
                    ++failures;
                    continue;
                }
                auto id = formatUlid(s->uuid);
                // The formatted id is a character array of fixed size, so the length is passed
                // along with the pointer.
                made[t].emplace_back(s->id, std::string(id.data(), id.size()));
            }
            closeThreadConnection();
        });
    }
    // The joins must come first: only then are the workers' lists complete and free to be read
    // here.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<uint64_t> ids;
    std::set<std::string> uuids;
    for (auto& v : made)
        for (auto& [id, uuid] : v) {
            ids.insert(id);
            uuids.insert(uuid);
        }
    EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
    EXPECT_EQ(uuids.size(), size_t{kThreads * kEach});
    EXPECT_EQ(*ids.begin(), 1u);
    // With 200 distinct ids, a smallest of 1 and a largest of 200 leave no gaps.
    EXPECT_EQ(*ids.rbegin(), uint64_t{kThreads * kEach});
}

// Uses no fixture, because the checks need a thread that has not opened a database.
TEST(DbConnectionTest, PathAndOpenedFlag) {
    // The file name is appended after a slash without tidying the directory, so a trailing slash
    // is doubled.
    EXPECT_EQ(databasePath("/srv/d/"), "/srv/d//morvane.kevra.db");
    EXPECT_FALSE(databaseOpened());
    test::TempDir dir;
    // A full page of 'x' lacks the SQLite file header, so the open fails with NOTADB.
    test::writeFile(databasePath(dir.path()), std::string(4096, 'x'));
    auto opened = openDatabase(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::Sqlite_NOTADB);
    EXPECT_FALSE(databaseOpened());
    // The death check runs the call in a child process and matches the text against its error
    // output.
    EXPECT_DEATH(currentConnection(), "before this thread opened");
}

}  // namespace
}  // namespace mk
