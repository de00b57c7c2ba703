// End-to-end: the server's start-up against prepared data directories.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::RawDb;
using test::TempDir;

// A data directory with its own owned directory, outside any Server.
struct Dirs {
    // Members are initialised in declaration order, so temp has to stay first: the three paths
    // below are built by calling sub on it.
    TempDir temp;
    std::string data = temp.sub("data"), owned = temp.sub("owned"), mirrors = temp.sub("mirrors");
    // Makes the three directories on disk. The tests that use Dirs set addDirs to false and pass
    // args() themselves, so the server finds its directories by these paths alone.
    Dirs() {
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(mirrors.c_str(), 0755);
    }
    std::vector<std::string> args() const {
        return {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
    }
    // The full schema and the level row, made by the library itself.
    void prepare(const char* level) {
        // Goes through the library's own set-up, so a test that starts from here sees schema lines
        // in the server's log only for what it has taken away again afterwards.
        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        // The settings table is still empty here, so this stores the given text as the level. The
        // key's spelling is the one the tests below look for in the table and in the log, and has
        // to change in all of them together.
        ASSERT_TRUE(getOrPutSetting("migration_verison", level));
        // Lets go of the file before the server process starts on it, and lets a test that loops
        // over several Dirs open the next file from the same thread.
        closeThreadConnection();
    }
};

// The lines that say a table or column was made (not those that say the
// database was waited for).
std::vector<std::string> schemaLines(const std::string& log) {
    // The prefix "info(db): " is 10 characters long, so substr(10) leaves the message itself:
    // "info(db): creating table 'users' ..." becomes "creating table 'users' ...". A change of the
    // log's tag has to change both the prefixes and this number.
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("info(db): creating table ") || line.starts_with("info(db): adding column "))
            out.push_back(line.substr(10));
    return out;
}

// Builds the lines from the table definitions, so a column added to storage/schema.cc is expected
// here without an edit. The order is that of createAllTables: a table's creation line, then its
// columns as declared. The count of changes to the repositories has no line in this list.
std::vector<std::string> expectedFreshLines() {
    std::vector<std::string> want;
    for (const TableDef* t : {&kSessionsTable, &kUsersTable, &kRepositoriesTable, &kPersonalTokensTable, &kSettingsTable}) {
        want.push_back("creating table '" + std::string(t->name) + "' with primary column 'id'");
        for (auto& c : t->columns)
            want.push_back("adding column to '" + std::string(t->name) + "': '" + std::string(c.name) + "'");
    }
    return want;
}

// Starts the server on `dirs`, waits until it serves, stops it; the log.
std::string serveOnce(const Dirs& dirs) {
    test::ServerConfig config;
    config.addDirs = false;
    config.args = dirs.args();
    test::Server server(config);
    // A failed check here does not end the function: the server is still stopped and its log
    // returned, so the caller's own checks run too.
    EXPECT_TRUE(server.running()) << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    return server.log();
}

TEST(StorageStartup, FreshDataDirectoryAndRestart) {
    test::Server server;
    ASSERT_TRUE(server.running()) << server.log();
    std::string log = server.log();
    EXPECT_NE(log.find("info(trell): connecting to sqlite3 @ " + server.dataDir() + "/morvane.kevra.db\n"),
              std::string::npos) << log;
    std::vector<std::string> lines = schemaLines(log);
    // Five creation lines plus 4 + 6 + 13 + 7 + 4 columns make 39. The number is written out,
    // unlike the list compared next, so a column added to or lost from the definitions shows up
    // here and has to be confirmed by hand.
    EXPECT_EQ(lines.size(), 39u);
    EXPECT_EQ(lines, expectedFreshLines());
    // A new directory starts at level 2 at once, so before and after are the same and no migration
    // step has anything to do.
    size_t before = log.find("info: migration_verison before: 2\n");
    size_t after = log.find("info: migration_verison after: 2\n");
    EXPECT_NE(before, std::string::npos) << log;
    EXPECT_NE(after, std::string::npos) << log;
    EXPECT_LT(before, after);
    // rfind gives the last line the db tag wrote, so this holds the whole schema set-up to come
    // before the level is reported.
    EXPECT_LT(log.rfind("info(db)"), before);

    {
        RawDb db(server.dataDir());
        // The WAL mode is recorded in the database file itself, which is why this separate
        // connection can read what the server set.
        EXPECT_EQ(db.rows("pragma journal_mode"), std::vector<std::string>{"wal"});
        for (const TableDef* t : {&kSessionsTable, &kUsersTable, &kRepositoriesTable, &kPersonalTokensTable, &kSettingsTable}) {
            std::vector<std::string> names;
            // A row comes back as its values joined by bars, and the name is the second value. For
            // "1|uuid|..." the bars are at 1 and 6, so the substring starts at 2 and has 6 - 1 - 1
            // = 4 characters: "uuid".
            for (auto& row : db.rows("pragma table_info(" + std::string(t->name) + ")"))
                names.push_back(row.substr(row.find('|') + 1, row.find('|', row.find('|') + 1) - row.find('|') - 1));
            std::vector<std::string> want = {"id"};
            for (auto& c : t->columns) want.emplace_back(c.name);
            EXPECT_EQ(names, want) << t->name;
        }
        // The uuid has 26 characters. A time such as 2020-01-01T00:00:00+00:00 has 25, and its
        // 11th character is the T, since SQLite's substr counts from 1. Checking the shape keeps
        // the test free of the actual values.
        auto level = db.rows("select id, key, value, length(uuid), length(last_updated), substr(last_updated, 11, 1) from settings");
        EXPECT_EQ(level, std::vector<std::string>{"1|migration_verison|2|26|25|T"});
    }
    // The first server is stopped before the second starts, so what follows is a plain restart and
    // not two servers sharing the file.
    EXPECT_EQ(server.stop(SIGTERM), 0);

    // A second start on the same file: no schema lines, the same level.
    test::ServerConfig again;
    again.addDirs = false;
    again.args = {"--datadir", server.dataDir(), "--mirrordir", server.mirrorDir(), "--owneddir", server.ownedDir()};
    test::Server second(again);
    ASSERT_TRUE(second.running()) << second.log();
    EXPECT_TRUE(schemaLines(second.log()).empty()) << second.log();
    EXPECT_NE(second.log().find("migration_verison before: 2"), std::string::npos);
    // One row still: the restart read the level already stored and did not add another.
    EXPECT_EQ(RawDb(server.dataDir()).rows("select count(*) from settings"), std::vector<std::string>{"1"});
}

TEST(StorageStartup, MissingLastColumnIsAppended) {
    Dirs dirs;
    dirs.prepare("2");
    {
        RawDb db(dirs.data);
        db.exec("insert into users (id, uuid, name) values (1, '00000000000000000000000001', 'u')");
        // The readme level is given a value first, so that the test can tell a column made anew
        // from one that was somehow kept.
        db.exec("insert into repositories (id, uuid, owner, name, access_readme) values "
                "(1, '00000000000000000000000002', 1, 'r', 'public')");
        // It has to be the last declared column: ALTER TABLE appends, so dropping one from the
        // middle would bring it back in another place than the definition's.
        db.exec("alter table repositories drop column access_readme");
    }
    std::string log = serveOnce(dirs);
    EXPECT_EQ(schemaLines(log), std::vector<std::string>{"adding column to 'repositories': 'access_readme'"}) << log;
    RawDb db(dirs.data);
    // The bar with nothing after it is the new column's default. The stored 'public' went with the
    // dropped column, and at level 2 no migration step derives a readme level again.
    EXPECT_EQ(db.rows("select name, access_readme from repositories"), std::vector<std::string>{"r|"});
    auto cols = db.rows("select name from pragma_table_info('repositories') order by cid desc limit 1");
    EXPECT_EQ(cols, std::vector<std::string>{"access_readme"});
}

// Two servers started together on one new data directory, round after
// round: both listen, and between them every table and column is made once
// and one level row is stored. A round's server that stops on the other's
// half-made schema (or on the other's lock while the file turns to WAL)
// fails it.
TEST(StorageStartup, TwoServersStartedTogetherOnANewDataDirectoryBothListen) {
    // How the two starts interleave is left to chance, so one round proves little; more rounds
    // give the race more openings, at the cost of a longer test.
    constexpr int kRounds = 6;
    std::vector<std::string> want = expectedFreshLines();
    std::sort(want.begin(), want.end());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Dirs dirs;
        test::ServerConfig config;
        config.addDirs = false;
        // Leaves the waiting to the loop below, so that the second server can be started while the
        // first is still setting up.
        config.waitReady = false;
        config.args = dirs.args();
        test::Server a(config), b(config);
        for (test::Server* s : {&a, &b}) {
            EXPECT_TRUE(s->waitForLog("listening on :" + std::to_string(s->port()) + "\n", std::chrono::seconds(90)))
                << s->log();
            EXPECT_TRUE(s->waitForLog("started pool with", std::chrono::seconds(30))) << s->log();
            EXPECT_NE(s->log().find("info: migration_verison after: 2\n"), std::string::npos) << s->log();
        }
        // Each table is set up in a transaction of its own, so either server may make any of them
        // and the lines can be split between the logs in any way. Joined and sorted they must
        // equal the sorted list: something made twice would add a line, something left out would
        // lack one.
        std::vector<std::string> made = schemaLines(a.log());
        for (const std::string& line : schemaLines(b.log())) made.push_back(line);
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, want) << a.log() << b.log();
        EXPECT_EQ(RawDb(dirs.data).rows("select key, value from settings"),
                  std::vector<std::string>{"migration_verison|2"});
        EXPECT_EQ(a.stop(SIGTERM), 0);
        EXPECT_EQ(b.stop(SIGTERM), 0);
        // The checks above do not end the test by themselves; this stops at the first bad round,
        // whose logs are then the last ones printed.
        if (HasFailure()) break;
    }
}

// Another server holds the file's write lock when this one sets up its
// tables: it says so, waits, and starts once the lock is let go.
TEST(StorageStartup, AStartWaitsForAnotherServersWriteAndSaysSo) {
    Dirs dirs;
    RawDb other(dirs.data);
    // Done before the lock is taken, because the journal mode can't be changed to WAL inside a
    // transaction. With the file already in WAL, the server can open and read it, and first meets
    // the lock when it sets up a table.
    other.exec("PRAGMA journal_mode = WAL");
    // IMMEDIATE takes the write lock at once, without a write; a plain BEGIN would hold nothing
    // yet and the server would start unhindered.
    other.exec("BEGIN IMMEDIATE");
    test::ServerConfig config;
    config.addDirs = false;
    config.waitReady = false;
    config.args = dirs.args();
    test::Server server(config);
    // Said after one write bound.
    ASSERT_TRUE(server.waitForLog("info(db): another connection holds the database's write lock; waiting for it "
                                  "before setting up the table sessions\n",
                                  std::chrono::seconds(60)))
        << server.log();
    EXPECT_EQ(server.log().find("listening on"), std::string::npos) << server.log();
    // Nothing was written under the lock, so the commit just frees it and the server still has
    // every table to make, as the last check of this test expects.
    other.exec("COMMIT");
    EXPECT_TRUE(server.waitForLog("started pool with", std::chrono::seconds(60))) << server.log();
    EXPECT_EQ(server.log().find("error"), std::string::npos) << server.log();
    EXPECT_EQ(schemaLines(server.log()), expectedFreshLines());
}

// A schema statement that SQLite refuses stops start-up, and the log names
// the statement and SQLite's reason before the error's name.
TEST(StorageStartup, ARefusedSchemaStatementIsNamedInTheLog) {
    // SQLite compares table and column names without regard to case, while doesTableExist and
    // hasColumnWithName compare them exactly. So "UUID" and "Users" count as missing, and the
    // statement that would add them is refused. The third case has its uuid column already, which
    // makes owner the first one added; SQLite refuses a REFERENCES column with a non-null default
    // once the table has rows and foreign keys are enforced.
    struct Case {
        const char* what;
        std::vector<std::string> prepare;  // run on the new file first
        std::string named;                 // the line the log must hold
    } cases[] = {
        {"a column under another case",
         {"create table sessions(id integer primary key not null, \"UUID\" text) strict"},
         "error(db): SQLITE_ERROR (duplicate column name: uuid) in: "
         "alter table sessions add \"uuid\" text not null default ('')\n"},
        {"a table under another case",
         {"create table \"Users\"(id integer primary key not null) strict"},
         "error(db): SQLITE_ERROR (table users already exists) in: "
         "create table users(id integer primary key not null) strict\n"},
        {"a foreign column missing from a table with rows",
         {"create table repositories(id integer primary key not null, uuid text not null default ('')) strict",
          "insert into repositories (id) values (1)"},
         "error(db): SQLITE_ERROR (Cannot add a REFERENCES column with non-NULL default value) in: "
         "alter table repositories add \"owner\" integer not null default (0) references \"users\" (\"id\")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dirs dirs;
        {
            RawDb db(dirs.data);
            for (const std::string& sql : c.prepare) db.exec(sql);
        }
        auto r = test::runServerToExit(dirs.args(), {});
        EXPECT_EQ(r.status, 1) << r.log;
        const size_t named = r.log.find(c.named);
        EXPECT_NE(named, std::string::npos) << r.log;
        EXPECT_LT(named, r.log.find("error: SQLITE_ERROR\n")) << r.log;
    }
}

// Inserts a repository row with a fixed uuid; returns that uuid.
std::string addRepo(RawDb& db, int id, const std::string& name, const char* webui) {
    // Ten fixed characters and the id padded to 16 digits make 26, the length of a real uuid, and
    // one more byte holds the terminator. Id 1 gives 01HZZZZZZZ0000000000000001.
    char uuid[27];
    std::snprintf(uuid, sizeof uuid, "01HZZZZZZZ%016d", id);
    // The name and level are pasted between quotes, so they must hold no single quote. The owner
    // is user 1, which the callers insert first. The old last_updated lets a test see whether the
    // server has written the row since.
    db.exec("insert into repositories (id, uuid, owner, name, access_git_webui, last_updated) values (" +
            std::to_string(id) + ", '" + uuid + "', 1, '" + name + "', '" + webui + "', '2020-01-01T00:00:00+00:00')");
    return uuid;
}

bool exists(const std::string& path) {
    // lstat looks at the entry itself and does not follow it, so a symbolic link counts as
    // existing whatever it points to. LevelZeroRefusesSymbolicLinks relies on that for "leaf".
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(StorageStartup, LevelZeroRenamesDirectoriesAndDerivesReadme) {
    Dirs dirs;
    dirs.prepare("0");
    std::string a, b, c, d;
    {
        RawDb db(dirs.data);
        db.exec("insert into users (id, uuid, name) values (1, '00000000000000000000000001', 'u')");
        // The four rows differ in web level, as the readme level is derived from it, and gamma
        // also has a name with a slash, whose directory lies one level down.
        a = addRepo(db, 1, "alpha", "public");
        b = addRepo(db, 2, "beta", "off");
        c = addRepo(db, 3, "tools/gamma", "private");
        d = addRepo(db, 4, "delta", "bogus");
    }
    for (const char* n : {"alpha", "beta", "tools", "tools/gamma"}) ::mkdir((dirs.owned + "/" + n).c_str(), 0755);
    // A file inside shows that the directory was moved with its contents, not made anew under the
    // uuid.
    test::writeFile(dirs.owned + "/alpha/HEAD", "ref: refs/heads/main\n");
    // delta was renamed by an earlier start that stopped before the level
    // was written: the step picks up where it left off.
    ::mkdir((dirs.owned + "/" + d).c_str(), 0755);

    std::string log = serveOnce(dirs);
    EXPECT_NE(log.find("info: migration_verison before: 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("info: migration_verison after: 2\n"), std::string::npos) << log;
    for (auto& id : {a, b, c, d}) EXPECT_TRUE(exists(dirs.owned + "/" + id)) << id;
    EXPECT_EQ(test::readFile(dirs.owned + "/" + a + "/HEAD"), "ref: refs/heads/main\n");
    EXPECT_FALSE(exists(dirs.owned + "/alpha"));
    EXPECT_FALSE(exists(dirs.owned + "/tools/gamma"));
    RawDb db(dirs.data);
    // Expected readme levels by web level: public gives public, off gives private, private gives
    // unlisted, and the unknown "bogus" gives private. ISO times sort as text, so the comparison
    // with '2021' is 0 for the seeded 2020 time and 1 once the migration has written the row.
    EXPECT_EQ(db.rows("select name, access_readme, last_updated > '2021' from repositories order by id"),
              (std::vector<std::string>{"alpha|public|1", "beta|private|1", "tools/gamma|unlisted|1",
                                        "delta|private|1"}));
    EXPECT_EQ(db.rows("select value from settings where key = 'migration_verison'"), std::vector<std::string>{"2"});
}

TEST(StorageStartup, LevelOneAndOtherLevels) {
    struct Case {
        const char* level;
        const char* before;
        const char* after;
        const char* readme;  // access_readme of a repository with webui "unlisted"
    } cases[] = {
        {"1", "before: 1", "after: 2", "public"},
        {"7", "before: 7", "after: 7", ""},
        {"02", "before: 2", "after: 2", ""},
    };
    for (auto& c : cases) {
        Dirs dirs;
        dirs.prepare(c.level);
        {
            RawDb db(dirs.data);
            db.exec("insert into users (id, uuid, name) values (1, '00000000000000000000000001', 'u')");
            addRepo(db, 1, "kept-name", "unlisted");
        }
        std::string log = serveOnce(dirs);
        EXPECT_NE(log.find(std::string("migration_verison ") + c.before), std::string::npos) << c.level << log;
        EXPECT_NE(log.find(std::string("migration_verison ") + c.after), std::string::npos) << c.level << log;
        EXPECT_EQ(RawDb(dirs.data).rows("select access_readme from repositories"), std::vector<std::string>{c.readme});
    }
}

struct Failing {
    const char* what;
    std::vector<std::string> names;       // rows in id order
    // The entry "@0" stands for the uuid of the first row, which is known only once addRepo has
    // made it.
    std::vector<std::string> mkdirs;      // entries made below owned
    std::string error;                    // "error: <name>"
};

TEST(StorageStartup, LevelZeroFailuresStopInOrder) {
    // Alpha comes first with a directory that could be moved, so that a bad second name shows
    // whether anything moved before the check. Some bad names would lead to a real directory if
    // handed to the file system: "a/../alpha" to alpha and "a//b" to a/b. They must be refused for
    // their form, not because nothing is found.
    Failing cases[] = {
        {"missing directory", {"alpha", "beta"}, {"alpha"}, "error: ENOENT"},
        {"both names exist", {"alpha"}, {"alpha", "@0"}, "error: EEXIST"},
        {"absolute name", {"alpha", "/etc"}, {"alpha"}, "error: InvalidRepositoryName"},
        {"dot-dot segment", {"alpha", "../escape"}, {"alpha"}, "error: InvalidRepositoryName"},
        {"inner dot-dot", {"alpha", "a/../alpha"}, {"alpha"}, "error: InvalidRepositoryName"},
        {"empty segment", {"alpha", "a//b"}, {"alpha", "a", "a/b"}, "error: InvalidRepositoryName"},
        {"dot", {"alpha", "."}, {"alpha"}, "error: InvalidRepositoryName"},
        {"empty name", {"alpha", ""}, {"alpha"}, "error: InvalidRepositoryName"},
        {"long name", {"alpha", std::string(256, 'n')}, {"alpha"}, "error: NameTooLong"},
    };
    for (auto& c : cases) {
        Dirs dirs;
        dirs.prepare("0");
        std::vector<std::string> uuids;
        {
            RawDb db(dirs.data);
            db.exec("insert into users (id, uuid, name) values (1, '00000000000000000000000001', 'u')");
            for (size_t i = 0; i < c.names.size(); ++i) uuids.push_back(addRepo(db, int(i) + 1, c.names[i], "public"));
        }
        for (auto& m : c.mkdirs) {
            std::string name = m == "@0" ? uuids[0] : m;
            ::mkdir((dirs.owned + "/" + name).c_str(), 0755);
        }
        auto r = test::runServerToExit(dirs.args(), {});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find(c.error + "\n"), std::string::npos) << c.what << "\n" << r.log;
        // The level is reported and kept at 0 when a step fails, so the next start runs the step
        // again.
        EXPECT_NE(r.log.find("migration_verison after: 0"), std::string::npos) << c.what;
        EXPECT_EQ(r.log.find("listening on"), std::string::npos) << c.what;
        EXPECT_EQ(RawDb(dirs.data).rows("select value from settings"), std::vector<std::string>{"0"}) << c.what;
        // The other two errors, ENOENT and EEXIST, come from the state of the directories and not
        // from a name, so for them nothing is claimed about where alpha ended up.
        if (c.error == "error: InvalidRepositoryName" || c.error == "error: NameTooLong") {
            // Every name is checked before anything moves.
            EXPECT_TRUE(exists(dirs.owned + "/alpha")) << c.what;
            EXPECT_FALSE(exists(dirs.owned + "/" + uuids[0])) << c.what;
        }
    }
}

TEST(StorageStartup, LevelZeroRefusesSymbolicLinks) {
    // In the first case the link is a directory on the path and victim really exists behind it; in
    // the second the entry to be renamed is itself a link, which a bare rename would move without
    // complaint.
    struct {
        const char* what;
        const char* name;
    } cases[] = {{"link on the way", "link/victim"}, {"link as the entry", "leaf"}};
    for (auto& c : cases) {
        Dirs dirs;
        std::string outside = dirs.temp.sub("outside");
        ::mkdir(outside.c_str(), 0755);
        ::mkdir((outside + "/victim").c_str(), 0755);
        // Both links are made in both cases; the row's name decides which one the server meets.
        ASSERT_EQ(::symlink(outside.c_str(), (dirs.owned + "/link").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (dirs.owned + "/leaf").c_str()), 0);
        dirs.prepare("0");
        std::string uuid;
        {
            RawDb db(dirs.data);
            db.exec("insert into users (id, uuid, name) values (1, '00000000000000000000000001', 'u')");
            uuid = addRepo(db, 1, c.name, "public");
        }
        auto r = test::runServerToExit(dirs.args(), {});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find("error: ELOOP\n"), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_TRUE(exists(outside + "/victim")) << c.what;
        EXPECT_TRUE(exists(dirs.owned + "/leaf")) << c.what;
        EXPECT_FALSE(exists(dirs.owned + "/" + uuid)) << c.what;
    }
}

TEST(StorageStartup, BadLevelTextStopsWithoutMigrationLines) {
    // Text that is no number and a number that is too large are both refused, where the 7 of the
    // test above is accepted. The check on the error takes either name, so it does not pin which
    // text gives which.
    for (const char* level : {"abc", " 2", "", "70000"}) {
        Dirs dirs;
        dirs.prepare(level);
        auto r = test::runServerToExit(dirs.args(), {});
        EXPECT_EQ(r.status, 1) << level << r.log;
        EXPECT_TRUE(r.log.find("error: InvalidCharacter\n") != std::string::npos ||
                    r.log.find("error: Overflow\n") != std::string::npos) << level << r.log;
        // Not even the "before" line may appear: the text has to be read as a number before the
        // level is reported.
        EXPECT_EQ(r.log.find("migration_verison"), std::string::npos) << level;
    }
}

TEST(StorageStartup, DatabaseOptionErrors) {
    {
        Dirs dirs;
        // SQLite looks for its own header at the start of the file, so 8192 bytes of other data
        // are refused as not a database. No info(db) line may follow, since the start must end
        // before the schema set-up.
        test::writeFile(databasePath(dirs.data), std::string(8192, 'j'));
        auto r = test::runServerToExit(dirs.args(), {});
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_NE(r.log.find("error: SQLITE_NOTADB\n"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("info(db)"), std::string::npos);
    }
    for (std::vector<std::string> extra : {std::vector<std::string>{"--database-type", "SQLite3"},
                                           std::vector<std::string>{"--database-type", "sqlite"},
                                           std::vector<std::string>{"--database-type", "postgres"}}) {
        Dirs dirs;
        auto args = dirs.args();
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = test::runServerToExit(args, {});
        EXPECT_EQ(r.status, 1) << extra[1];
        EXPECT_NE(r.log.find("DATABASE_TYPE must be one of: sqlite3, postgresql"), std::string::npos) << r.log;
        // A refused type must leave no trace: the option is checked before a database file is
        // created.
        EXPECT_FALSE(exists(databasePath(dirs.data)));
    }
    {
        Dirs dirs;
        // Here the type comes from the environment and not from an argument. The name is an
        // accepted one, so the start gets past the check above and stops at the missing
        // database-url.
        auto r = test::runServerToExit(dirs.args(), {{"DATABASE_TYPE", "postgresql"}});
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_NE(r.log.find("database-type postgresql needs the option database-url"), std::string::npos) << r.log;
        // Told before anything is opened.
        EXPECT_FALSE(exists(databasePath(dirs.data)));
    }
}

}  // namespace
}  // namespace mk
