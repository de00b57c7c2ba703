// The database file as an operator handles it, with real servers on one
// data directory: moved away while they run and something else put in its
// place, then put back; and what a start finds at the path (only a log, a
// file of length 0, another program's file, files it may not write). What
// is decided by the files: every token acknowledged is in the file at the
// end, and what was put at the path is as it was put there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "support/encode.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;
using test::Server;
using test::ServerConfig;
using test::TempDir;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr auto kBound = std::chrono::seconds(30);

size_t countOf(const std::string& text, std::string_view word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// The file's bytes, or nothing when there is none.
std::optional<std::string> contentOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return test::readFile(path);
}

// `content` put at `path` in one rename, as a copy put in place would be.
void putInPlace(const std::string& path, const std::string& content) {
    test::writeFile(path + ".new", content);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Another program's SQLite file, in SQLite's default rollback mode: its
// bytes.
std::string anotherProgramsFile(const TempDir& dir) {
    const std::string path = dir.sub("other.sqlite");
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "create table notes (id integer primary key, body text);"
                               "create table people (name text);"
                               "insert into notes (body) values ('keep me');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    return test::readFile(path);
}

// A data directory with the schema, one user and a session of theirs.
struct Site {
    TempDir dir;
    std::string data = dir.sub("data");
    std::string db = data + "/morvane.kevra.db";
    std::string cookie;
    std::vector<std::unique_ptr<Server>> servers;
    int tokens = 0;

    Site() {
        ::mkdir(data.c_str(), 0755);
        ::mkdir(dir.sub("owned").c_str(), 0755);
        ::mkdir(dir.sub("mirrors").c_str(), 0755);
        EXPECT_TRUE(openDatabase(data));
        EXPECT_TRUE(createAllTables());
        EXPECT_TRUE(createUser("test", "1", "admin"));
        auto s = createSession(1, "x");
        EXPECT_TRUE(s);
        if (s)
            cookie = "cookie: SessionID=" + std::to_string(s->id) + "." +
                     hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s)) + "\r\n";
        closeThreadConnection();
    }

    std::vector<std::string> args() const {
        return {"--datadir", data, "--mirrordir", dir.sub("mirrors"), "--owneddir", dir.sub("owned"),
                "--session-secret", kSecretHex, "--nproc", "2"};
    }
    Server& start() {
        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = args();
        servers.push_back(std::make_unique<Server>(cfg));
        return *servers.back();
    }

    static std::string statusOf(const Server& server) {
        const std::string r = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        return r.substr(0, r.find("\r\n"));
    }
    // A token made through `server`'s settings form: true when it answered
    // 303, which tells the user the token is made.
    bool makeToken(const Server& server) {
        const std::string body = "tzoffset=&timezone=x&t=token_new&label=t" + std::to_string(tokens + 1);
        HttpReply r = test::parseHttpReply(test::rawExchange(
            server.port(), "POST /-/settings HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + cookie +
                               "content-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
        if (r.status != 303) return false;
        ++tokens;
        return true;
    }
    std::string logs() const {
        std::string all;
        for (const auto& s : servers) all += s->log();
        return all;
    }
    // Two servers started, three tokens made through each, then the file
    // moved into away/ and `copy` put at the path: each server answers 503.
    // Sets the moved file's path and the tokens made before the move.
    void swapUnderTwoServers(const std::string& copy, std::string& moved, int& beforeMove) {
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(start().running());
        for (auto& server : servers)
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(makeToken(*server)) << server->log();
        beforeMove = tokens;
        const std::string away = dir.sub("away");
        ASSERT_EQ(::mkdir(away.c_str(), 0755), 0);
        moved = away + "/morvane.kevra.db";
        ASSERT_EQ(std::rename(db.c_str(), moved.c_str()), 0);
        putInPlace(db, copy);
        for (auto& server : servers) EXPECT_EQ(statusOf(*server), "HTTP/1.1 503 Service Unavailable");
    }
};

// The database moved away under one server and under two, something put
// in its place, a page asked of each, then the file put back. The log and
// the index the moved file left at the path are its own: no server opens
// what was put there beside them. Each answers 503 and says so once, by
// name; a server started meanwhile is refused as well, since the others
// still hold that index for the moved file; what was put there is left as
// it was. Put back, the file is served at once, and every token
// acknowledged before the move and after it is in it.
TEST(DatabaseFilesE2E, TokensAcknowledgedThroughAMovedReplacedAndRestoredDatabaseAreAllKept) {
    TempDir scratch;
    const std::string other = anotherProgramsFile(scratch);
    struct Replacement {
        const char* what;
        std::string content;  // empty: a copy of the database taken before the tokens
    } replacements[] = {
        {"a file of zeros", std::string(16384, '\0')},
        {"another program's SQLite file", other},
        {"a copy of it taken before", ""},
    };
    for (size_t count : {1u, 2u}) {
        for (const Replacement& replacement : replacements) {
            SCOPED_TRACE(std::string(replacement.what) + ", servers: " + std::to_string(count));
            Site site;
            const std::string copy = test::readFile(site.db);
            for (size_t i = 0; i < count; ++i) ASSERT_TRUE(site.start().running());
            for (auto& server : site.servers)
                for (int i = 0; i < 3; ++i) ASSERT_TRUE(site.makeToken(*server)) << server->log();

            const std::string moved = site.db + ".moved";
            ASSERT_EQ(std::rename(site.db.c_str(), moved.c_str()), 0);
            const std::string put = replacement.content.empty() ? copy : replacement.content;
            putInPlace(site.db, put);
            const std::string told = "error(trell): cannot open the database " + site.db + ": " + site.db +
                                     "-wal beside it belongs to another database file";
            for (auto& server : site.servers) {
                for (int i = 0; i < 4; ++i) EXPECT_EQ(Site::statusOf(*server), "HTTP/1.1 503 Service Unavailable");
                EXPECT_TRUE(server->waitForLog(told, kBound)) << server->log();
                EXPECT_EQ(countOf(server->log(), told), 1u) << server->log();
            }
            // A server started during the fault finds the index held for
            // another file by those running.
            {
                ServerConfig cfg;
                cfg.addDirs = false;
                cfg.waitReady = false;
                cfg.args = site.args();
                Server late(cfg);
                EXPECT_EQ(late.waitExit(kBound), 1) << late.log();
                EXPECT_NE(late.log().find("error(trell): cannot open the database " + site.db + ": " + site.db +
                                          "-shm beside it is held by process "),
                          std::string::npos)
                    << late.log();
            }
            EXPECT_TRUE(contentOf(site.db) == put) << "what was put at the path is as it was";

            ASSERT_EQ(std::rename(moved.c_str(), site.db.c_str()), 0);
            for (auto& server : site.servers) {
                EXPECT_EQ(Site::statusOf(*server), "HTTP/1.1 200 OK") << server->log();
                for (int i = 0; i < 2; ++i) EXPECT_TRUE(site.makeToken(*server)) << server->log();
            }
            for (auto& server : site.servers) EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
            test::RawDb db(site.data);
            EXPECT_EQ(db.rows("select count(*) from personal_tokens"),
                      std::vector<std::string>{std::to_string(site.tokens)});
            EXPECT_EQ(db.rows("pragma integrity_check"), std::vector<std::string>{"ok"});
            EXPECT_EQ(countOf(site.logs(), "error(db)"), 0u) << site.logs();
        }
    }
}

// The other way out of the same fault: the moved file's log and index
// moved after it, as its own. Then the copy at the path is served, with
// nothing of the moved file's read into it, and the moved file, opened
// where it went, holds every token acknowledged before the move.
TEST(DatabaseFilesE2E, ACopyIsServedOnceTheMovedFilesLogWentWithIt) {
    Site site;
    const std::string copy = test::readFile(site.db);
    std::string moved;
    int beforeMove = 0;
    ASSERT_NO_FATAL_FAILURE(site.swapUnderTwoServers(copy, moved, beforeMove));
    for (const char* part : {"-wal", "-shm"})
        ASSERT_EQ(std::rename((site.db + part).c_str(), (moved + part).c_str()), 0) << part;
    for (auto& server : site.servers) {
        EXPECT_EQ(Site::statusOf(*server), "HTTP/1.1 200 OK") << server->log();
        EXPECT_TRUE(site.makeToken(*server)) << server->log();
    }
    for (auto& server : site.servers) EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
    test::RawDb served(site.data);
    EXPECT_EQ(served.rows("select count(*) from personal_tokens"),
              std::vector<std::string>{std::to_string(site.tokens - beforeMove)});
    test::RawDb kept(site.dir.sub("away"));
    EXPECT_EQ(kept.rows("select count(*) from personal_tokens"), std::vector<std::string>{std::to_string(beforeMove)});
    EXPECT_EQ(kept.rows("pragma integrity_check"), std::vector<std::string>{"ok"});
}

// The servers stopped during the same fault, their file's log left at the
// path: as they let go of the moved file, its writes were copied into it,
// so the log at the path holds none, and the next start serves the copy
// put there, with nothing of the moved file's read into it, while the
// moved file holds every token acknowledged before the move.
TEST(DatabaseFilesE2E, AfterAStopDuringTheFaultTheCopyIsServedAndTheMovedFileKeepsItsWrites) {
    Site site;
    const std::string copy = test::readFile(site.db);
    std::string moved;
    int beforeMove = 0;
    ASSERT_NO_FATAL_FAILURE(site.swapUnderTwoServers(copy, moved, beforeMove));
    for (auto& server : site.servers) EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
    const std::optional<std::string> left = contentOf(site.db + "-wal");
    EXPECT_TRUE(left && left->empty()) << "the moved file's log at the path holds " << (left ? left->size() : 0)
                                       << " bytes of its writes";

    Server& again = site.start();
    ASSERT_TRUE(again.running()) << again.log();
    EXPECT_EQ(Site::statusOf(again), "HTTP/1.1 200 OK") << again.log();
    EXPECT_TRUE(site.makeToken(again)) << again.log();
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.log();
    EXPECT_EQ(test::RawDb(site.data).rows("select count(*) from personal_tokens"),
              std::vector<std::string>{std::to_string(site.tokens - beforeMove)});
    EXPECT_TRUE(contentOf(site.db + "-wal") == std::nullopt);
    test::RawDb kept(site.dir.sub("away"));
    EXPECT_EQ(kept.rows("select count(*) from personal_tokens"), std::vector<std::string>{std::to_string(beforeMove)});
    EXPECT_EQ(kept.rows("pragma integrity_check"), std::vector<std::string>{"ok"});
}

// A log with frames of its own: what a connection wrote and had not yet
// copied into its file, as a crash leaves it.
std::string aLogWithWrites(const TempDir& dir) {
    const std::string path = dir.sub("crashed.db");
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "pragma journal_mode = wal; pragma wal_autocheckpoint = 0;"
                           "create table users (id integer primary key); insert into users default values;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string log = test::readFile(path + "-wal");
    sqlite3_close(db);
    EXPECT_GT(log.size(), 32u);
    return log;
}

// What a start finds at the database's path, and refuses: each case puts
// files in a data directory, starts a server held to the files' modes, and
// finds it stopped with a line that names the path, SQLite's result and
// the errno, and every file at the path as it was.
TEST(DatabaseFilesE2E, AStartRefusesWhatIsNotItsDatabaseAndLeavesItAsItWas) {
    TempDir scratch;
    const std::string log = aLogWithWrites(scratch);
    const std::string other = anotherProgramsFile(scratch);
    struct Case {
        const char* what;
        std::optional<std::string> db, wal, shm;  // the files put there; nothing when absent
        // Its own database, made first; the file put last (the database
        // when none is put) read-only, or the folder.
        bool readOnlyFile = false, readOnlyFolder = false;
        std::string told;  // after "cannot open the database DB: "; "DB" stands for the path
    } cases[] = {
        {"only its -wal (the database moved away after a crash)", std::nullopt, log, std::nullopt, false, false,
         "there is no database file, but DB-wal is there, left by a database moved away or removed, and maybe "
         "holding its last writes (SQLITE_CANTOPEN, ENOENT); a database is made only where nothing is: put that file "
         "back, or move DB-wal and DB-shm away with it\n"},
        {"only its -shm", std::nullopt, std::nullopt, std::string(32768, '\0'), false, false,
         "there is no database file, but DB-shm is there, left by a database moved away or removed, and maybe "
         "holding its last writes (SQLITE_CANTOPEN, ENOENT)"},
        {"a file of length 0 beside a -wal", std::string(), log, std::nullopt, false, false,
         "it is an empty file (length 0), and DB-wal beside it is another file's, which SQLite would throw away "
         "with the writes it holds (SQLITE_CANTOPEN, EEXIST); put that file back, or move DB-wal and DB-shm away "
         "with the file they belong to\n"},
        {"another program's SQLite file", other, std::nullopt, std::nullopt, false, false,
         "it is another program's SQLite file, holding 2 tables (notes, people) and none of this server's "
         "(SQLITE_CANTOPEN); a database is made only where nothing is: move it away, or give this server a data "
         "directory of its own\n"},
        {"a file of zeros", std::string(8192, '\0'), std::nullopt, std::nullopt, false, false,
         "it is not an SQLite database (SQLITE_NOTADB)\n"},
        {"its own database, read-only", std::nullopt, std::nullopt, std::nullopt, true, false,
         "it is read-only to this server (SQLITE_READONLY, EACCES)\n"},
        {"its own database beside a read-only -shm", std::nullopt, std::nullopt, std::string(32768, '\0'), true,
         false, "DB-shm beside it is read-only to this server (SQLITE_READONLY, EACCES)\n"},
        {"its own database in a read-only folder", std::nullopt, std::nullopt, std::nullopt, false, true,
         "its folder DATA is read-only to this server (SQLITE_READONLY, EACCES); SQLite writes the database's -wal "
         "and -shm beside it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string data = dir.sub("data");
        const std::string db = data + "/morvane.kevra.db";
        ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
        if (c.readOnlyFile || c.readOnlyFolder) {
            ASSERT_TRUE(openDatabase(data));
            ASSERT_TRUE(createAllTables());
            closeThreadConnection();
        }
        if (c.db) test::writeFile(db, *c.db);
        if (c.wal) test::writeFile(db + "-wal", *c.wal);
        if (c.shm) test::writeFile(db + "-shm", *c.shm);
        if (c.readOnlyFile) ASSERT_EQ(::chmod((c.shm ? db + "-shm" : db).c_str(), 0444), 0);
        if (c.readOnlyFolder) ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
        const std::optional<std::string> before[] = {contentOf(db), contentOf(db + "-wal"), contentOf(db + "-shm")};

        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.waitReady = false;
        cfg.heldToModes = true;
        cfg.args = {"--datadir", data, "--mirrordir", dir.sub("mirrors"), "--owneddir", dir.sub("owned")};
        Server server(cfg);
        EXPECT_EQ(server.waitExit(kBound), 1) << server.log();
        std::string told = "error(trell): cannot open the database " + db + ": " + c.told;
        for (size_t at = told.find("DATA"); at != std::string::npos; at = told.find("DATA", at)) told.replace(at, 4, data);
        for (size_t at = told.find("DB-"); at != std::string::npos; at = told.find("DB-", at)) told.replace(at, 2, db);
        EXPECT_EQ(countOf(server.log(), told), 1u) << server.log();
        EXPECT_EQ(server.log().find("panic"), std::string::npos) << server.log();
        if (c.readOnlyFolder) ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
        const std::optional<std::string> after[] = {contentOf(db), contentOf(db + "-wal"), contentOf(db + "-shm")};
        for (size_t i = 0; i < std::size(before); ++i)
            EXPECT_TRUE(after[i] == before[i]) << (i == 0 ? "the file" : i == 1 ? "its -wal" : "its -shm");
    }
}

// A file of length 0 is an empty database to SQLite, and an operator may
// make one on purpose (a file to mount into a container): a start makes
// the database in it, and says so, naming it.
TEST(DatabaseFilesE2E, AStartMakesTheDatabaseInAnEmptyFileAndSaysSo) {
    TempDir dir;
    const std::string data = dir.sub("data");
    const std::string db = data + "/morvane.kevra.db";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    test::writeFile(db, "");
    ServerConfig cfg;
    cfg.addDirs = false;
    cfg.args = {"--datadir", data, "--mirrordir", dir.sub("mirrors"), "--owneddir", dir.sub("owned")};
    Server server(cfg);
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(countOf(server.log(), "warning(trell): the database " + db +
                                         " is an empty file (length 0): a new database is made in it\n"),
              1u)
        << server.log();
    EXPECT_EQ(Site::statusOf(server), "HTTP/1.1 200 OK");
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_EQ(test::RawDb(data).rows("select count(*) from users"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace mk
