// The stored count of changes to the repositories: which writes move it,
// made through a connection of their own as another server (or an older
// build, or an operator's sqlite3) would make them, and what a second
// set-up keeps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/repo_changes.h"
#include "storage/schema.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

class RepoChanges : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(openDatabase(dir_.path()));
        ASSERT_TRUE(createAllTables());
        ASSERT_TRUE(createUser("test", "1", "alice"));
        ASSERT_TRUE(createUser("test", "2", "bob"));
        Repository fields;
        fields.owner = 1;
        fields.name = "demo";
        fields.description = "words";
        fields.access_git_webui = AccessLevel::Public;
        ASSERT_TRUE(createRepository(fields));
        ASSERT_EQ(sqlite3_open(databasePath(dir_.path()).c_str(), &other_), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_close(other_);
        closeThreadConnection();
    }

    uint64_t count() {
        Result<uint64_t> n = repositoriesChangeCount();
        EXPECT_TRUE(n);
        return n ? *n : 0;
    }
    // A statement on the other connection.
    void elsewhere(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(other_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    }
    std::vector<std::string> triggers() {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(other_, "select sql from sqlite_master where type = 'trigger' order by name", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    }

    test::TempDir dir_;
    sqlite3* other_ = nullptr;
};

TEST_F(RepoChanges, EveryWriteAMapCouldShowMovesTheCountAndNothingElseDoes) {
    struct Case {
        const char* what;
        std::string sql;
        uint64_t moves;
    } cases[] = {
        {"renamed", "update repositories set name = 'other' where id = 1", 1},
        {"described", "update repositories set description = 'new words' where id = 1", 1},
        {"web level", "update repositories set access_git_webui = 'private' where id = 1", 1},
        {"clone level", "update repositories set access_git_proto = 'public' where id = 1", 1},
        {"push level", "update repositories set access_git_proto_push = 'public' where id = 1", 1},
        {"readme level", "update repositories set access_readme = 'private' where id = 1", 1},
        {"issues level", "update repositories set access_issues = 'public' where id = 1", 1},
        {"new owner", "update repositories set owner = 2 where id = 1", 1},
        {"new directory", "update repositories set uuid = '01J00000000000000000000000' where id = 1", 1},
        {"two columns in one statement", "update repositories set name = 'x', description = 'y' where id = 1", 1},
        {"last_updated alone", "update repositories set last_updated = '2030-01-01T00:00:00+00:00' where id = 1", 0},
        {"a row of another table", "update users set name = 'carol' where id = 2", 0},
        {"a new repository",
         "insert into repositories (id, uuid, owner, name) values (2, '01J00000000000000000000001', 1, 'made')", 1},
        {"a repository removed", "delete from repositories where id = 2", 1},
        {"a change rolled back",
         "begin; update repositories set name = 'gone' where id = 1; rollback", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = count();
        elsewhere(c.sql);
        EXPECT_EQ(count() - before, c.moves);
    }

    // Through the model, as the settings form stores a level: the level
    // moves the count once, the last_updated written after it not again.
    const uint64_t before = count();
    ASSERT_TRUE(updateRepositoriesAccessGitProto(1, AccessLevel::Private));
    EXPECT_EQ(count(), before + 1);
    // A change no row records.
    ASSERT_TRUE(noteRepositoryChanged(1));
    EXPECT_EQ(count(), before + 2);
}

// A second start keeps the count and leaves the triggers as they are; a
// column a later build adds to the table is watched once a server starts
// with it, whichever build that server is.
TEST_F(RepoChanges, SetUpAgainKeepsTheCountAndWatchesColumnsAddedSince) {
    elsewhere("update repositories set name = 'other' where id = 1");
    const uint64_t moved = count();
    ASSERT_GT(moved, 0u);
    const std::vector<std::string> made = triggers();
    ASSERT_EQ(made.size(), 3u);
    ASSERT_TRUE(createRepositoriesChanges());
    EXPECT_EQ(count(), moved);
    EXPECT_EQ(triggers(), made);

    elsewhere("alter table repositories add \"access_wiki\" text not null default ('')");
    ASSERT_TRUE(createRepositoriesChanges());
    EXPECT_EQ(count(), moved);
    elsewhere("update repositories set access_wiki = 'public' where id = 1");
    EXPECT_EQ(count(), moved + 1);
    elsewhere("update repositories set last_updated = '2031-01-01T00:00:00+00:00' where id = 1");
    EXPECT_EQ(count(), moved + 1);
}

// The log names what each count stood for, as long as every count of the
// range has its line; a count raised without one (an older build), or a
// count row an operator removed, says only that something changed.
TEST_F(RepoChanges, TheLogNamesWhatChangedUntilACountHasNoLine) {
    const uint64_t start = count();
    elsewhere("update repositories set description = 'x' where id = 1");
    ASSERT_TRUE(noteMirrorChanged("0123.git"));
    elsewhere("insert into repositories (id, uuid, owner, name) values (5, '01J00000000000000000000005', 1, 'five')");
    elsewhere("update repositories set description = 'y' where id = 1");
    Result<StoredChanges> changes = changesBetween(start, count());
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->complete);
    EXPECT_EQ(changes->rows, (std::vector<uint64_t>{1, 5}));
    EXPECT_EQ(changes->mirrors, std::vector<std::string>{"0123.git"});
    // Part of the range.
    changes = changesBetween(start + 1, start + 2);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->complete);
    EXPECT_TRUE(changes->rows.empty());
    EXPECT_EQ(changes->mirrors, std::vector<std::string>{"0123.git"});

    // An older build's note: counted, not logged.
    const uint64_t logged = count();
    elsewhere("update repositories_changes set count = count + 1 where id = 1");
    ASSERT_TRUE(changesBetween(start, logged)->complete);
    EXPECT_FALSE(changesBetween(start, count())->complete);
    EXPECT_FALSE(changesBetween(count(), start)->complete);  // a count that went back

    // The row removed: read as 0 until the next change makes it again, at a
    // count no server built from, with nothing of the log left to misread.
    const uint64_t removedAt = count();
    elsewhere("delete from repositories_changes");
    EXPECT_EQ(count(), 0u);
    elsewhere("update repositories set description = 'z' where id = 1");
    const uint64_t remade = count();
    EXPECT_NE(remade, 0u);
    EXPECT_NE(remade, removedAt);
    EXPECT_FALSE(changesBetween(removedAt, remade)->complete);
    changes = changesBetween(remade - 1, remade);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->complete);
    EXPECT_EQ(changes->rows, std::vector<uint64_t>{1});
    ASSERT_TRUE(noteRepositoryChanged(5));
    EXPECT_EQ(count(), remade + 1);
}

}  // namespace
}  // namespace mk
