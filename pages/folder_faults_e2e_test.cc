// A repository's folder at fault by the operator's doing, seen from two
// servers on one data directory: moved away, or made unreadable to the
// server. Each request for it leaves one line in the log, naming the
// repository, its folder and the errno, and every page gives one answer,
// whatever the servers did since (a settings save, a map built whole, a
// restart); the lists keep the repository, without an idle time, on both
// servers; put back, it is served and listed as before at once.
//
// Both servers are held to the files' modes (ServerConfig::heldToModes):
// run as root, as CI is, they start without the capabilities by which root
// reads any file, so that `chmod 000` holds for them as for any user.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pages/test/every_page.h"
#include "pages/test/front_list.h"
#include "pages/test/owned_server.h"
#include "site/session.h"
#include "storage/db.h"
#include "support/encode.h"
#include "support/parse.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;

constexpr char kSecretHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kMissing[] = "500 Internal Server Error\nthis repository is missing: its folder is not there\n";
constexpr char kUnreadable[] =
    "500 Internal Server Error\nthis repository cannot be read: its folder is not readable by the server\n";

class FolderFaultsE2E : public test::OwnedServerSuite<FolderFaultsE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        head_ = test::writeEveryPageHistory(w);
        auto spec = [&](const std::string& name) { return test::publicBareClone(name, w.path()); };
        test::OwnedServerOptions options;
        options.args = {"--nproc", "1", "--session-secret", kSecretHex};
        options.heldToModes = true;
        options.withDatabase = [] {
            uint8_t key[32];
            for (size_t i = 0; i < sizeof key; ++i) key[i] = *parseHexByte(std::string_view(kSecretHex + 2 * i, 2));
            auto s = createSession(1, "x");
            ASSERT_TRUE(s);
            cookie_ = "SessionID=" + std::to_string(s->id) + "." + hexLower(*sessionHmacWithKey(key, *s));
        };
        serve({spec("moved"), spec("locked"), spec("other")}, options);
        startB();
    }
    static void TearDownTestSuite() {
        delete b_;
        b_ = nullptr;
        OwnedServerSuite::TearDownTestSuite();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "A:\n" << server_->server().log() << "\nB:\n" << b_->log();
    }

    // B, beside the suite's A, on the same folders and database.
    static void startB() {
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.heldToModes = true;
        cfg.args = {"--datadir",  dir_->sub("data"), "--mirrordir", dir_->sub("mirrors"), "--owneddir",
                    dir_->sub("owned"), "--nproc", "1", "--session-secret", kSecretHex};
        b_ = new test::Server(cfg);
    }
    static uint16_t portOf(int server) { return server == 0 ? port() : b_->port(); }
    static std::string logA() { return server_->server().log(); }
    static const std::string& folder(const std::string& name) { return server_->gitDir(name); }

    // The settings of `repo` saved through A by its owner, its description
    // changed to `description`.
    static HttpReply saveSettings(const std::string& repo, const std::string& description) {
        const std::string body = "name=" + repo + "&description=" + description +
                                 "&access_readme=public&access_git_webui=public&access_git_proto=public"
                                 "&access_git_proto_push=off";
        return test::parseHttpReply(test::rawExchange(
            port(), "POST /" + repo + "/settings HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncookie: " +
                        cookie_ + "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    // A statement on a connection of the test's own, as an operator's
    // sqlite3 would run it.
    static void elsewhere(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(databasePath(dir_->sub("data")).c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }

    static inline std::string head_, cookie_;
    static inline test::Server* b_ = nullptr;
};

using test::listed;
using test::toldLines;

// The folder taken from the server by the operator, by a move or by its
// modes: each request leaves one log line, naming the repository, its
// folder and the fault, and no other, and every page the same answer,
// which names no path. From the first request that meets it, both
// servers list the repository without an idle time; put back, both list
// it with one at once, and every page is as it was, byte for byte.
TEST_F(FolderFaultsE2E, EachRequestForAFolderAtFaultLeavesOneLine) {
    ASSERT_TRUE(b_->running()) << b_->log();
    struct Case {
        std::string repo;
        std::function<void(const std::string&)> take, back;
        std::string answer, logged;
    } cases[] = {
        {"moved", [](const std::string& f) { ASSERT_EQ(std::rename(f.c_str(), (f + ".aside").c_str()), 0); },
         [](const std::string& f) { ASSERT_EQ(std::rename((f + ".aside").c_str(), f.c_str()), 0); }, kMissing,
         "' is not there (ENOENT): its pages answer 500 until it is back\n"},
        {"locked", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0), 0); },
         [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0755), 0); }, kUnreadable,
         "' is not readable by the server (EACCES): its pages answer 500 until the server may read it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo);
        const std::string served = folder(c.repo);
        const std::vector<std::string> pages = test::everyPageAndRefsOf(c.repo, head_);
        // Read whole first, so that the worker keeps the folder open.
        std::vector<std::string> before;
        for (const std::string& page : pages) before.push_back(test::get200(port(), page));
        for (int s : {0, 1}) EXPECT_EQ(listed(portOf(s), c.repo), "idle") << s;

        c.take(served);
        const size_t logBefore = logA().size();
        for (const std::string& page : pages) {
            const HttpReply r = test::httpGet(port(), page);
            EXPECT_EQ(r.status, 500) << page << "\n" << r.head << r.body.substr(0, 300);
            EXPECT_EQ(r.body, c.answer) << page;
            EXPECT_FALSE(r.header("etag")) << page;
        }
        const std::string lines = logA().substr(logBefore);
        EXPECT_EQ(test::count(lines, "error: repository " + c.repo + ": its folder '" + served + c.logged),
                  pages.size())
            << lines;
        // Those lines and no other: no "caught error", no "answered 500".
        EXPECT_EQ(toldLines(lines), pages.size()) << lines;
        for (int s : {0, 1}) EXPECT_EQ(listed(portOf(s), c.repo), "no time") << s;
        // The other server's pages say the same, and so does its log.
        const size_t logBeforeB = b_->log().size();
        EXPECT_EQ(test::httpGet(b_->port(), pages[0]).body, c.answer);
        EXPECT_EQ(toldLines(b_->log().substr(logBeforeB)), 1u) << b_->log().substr(logBeforeB);
        // Another repository is not touched.
        for (const std::string& page : test::everyPageAndRefsOf("other", head_)) test::get200(port(), page);

        c.back(served);
        // Listed again before any page of it is asked for.
        for (int s : {0, 1}) EXPECT_EQ(listed(portOf(s), c.repo), "idle") << s;
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(test::comparablePage(test::get200(port(), pages[i])), test::comparablePage(before[i])) << pages[i];
        }
        EXPECT_EQ(test::comparablePage(test::get200(b_->port(), pages[0])), test::comparablePage(before[0]));
    }
}

// What the servers do while the folder is away changes nothing of that:
// a settings save, a map built whole, a restart, each leaves the
// repository answering the missing page on both servers, listed without a
// time, never a 404; put back, it is served again at once.
TEST_F(FolderFaultsE2E, AFolderAwayAnswersTheSameWhateverIsBuiltSince) {
    ASSERT_TRUE(b_->running()) << b_->log();
    const std::string served = folder("moved"), aside = served + ".aside";
    ASSERT_EQ(std::rename(served.c_str(), aside.c_str()), 0);
    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"nothing yet", [] {}},
        {"its settings saved", [] { EXPECT_EQ(saveSettings("moved", "saved-while-away").status, 303); }},
        {"both maps built whole",
         [] {
             const size_t wholeA = test::count(logA(), "map built whole"),
                          wholeB = test::count(b_->log(), "map built whole");
             // A count row removed is made again with its log emptied, so
             // the next change makes every server build its map whole (A
             // twice: once for the row gone, once for the row made again).
             elsewhere("delete from repositories_changes");
             EXPECT_EQ(saveSettings("other", "whole-again").status, 303);
             EXPECT_EQ(test::httpGet(b_->port(), "/").status, 200);
             EXPECT_GT(test::count(logA(), "map built whole"), wholeA);
             EXPECT_GT(test::count(b_->log(), "map built whole"), wholeB);
         }},
        {"B restarted",
         [] {
             EXPECT_EQ(b_->stop(SIGTERM), 0);
             delete b_;
             startB();
             ASSERT_TRUE(b_->running()) << b_->log();
             // Its start names the folder once.
             EXPECT_EQ(test::count(b_->log(), "error: repository moved: its folder '" + folder("moved") +
                                                  "' is not there (ENOENT)"),
                       1u)
                 << b_->log();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        for (int s : {0, 1}) {
            for (const char* page : {"/moved/", "/moved/log/", "/moved.git/info/refs?service=git-upload-pack"}) {
                const HttpReply r = test::httpGet(portOf(s), page);
                EXPECT_EQ(r.status, 500) << s << page << "\n" << r.head;
                EXPECT_EQ(r.body, kMissing) << s << page;
            }
            EXPECT_EQ(listed(portOf(s), "moved"), "no time") << s;
        }
    }
    ASSERT_EQ(std::rename(aside.c_str(), served.c_str()), 0);
    for (int s : {0, 1}) {
        EXPECT_EQ(listed(portOf(s), "moved"), "idle") << s;
        const std::string home = test::get200(portOf(s), "/moved/");
        EXPECT_NE(home.find("saved-while-away"), std::string::npos) << s;
    }
}

}  // namespace
}  // namespace mk
