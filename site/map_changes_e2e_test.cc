// Two servers on one data directory: a change made through one costs the
// other what it touches. Each server says at debug level how many
// repositories an update of its map read, and the counts are what the tests
// decide by. Then what the change check meets: the count's row removed by
// an operator, and a repository whose row is stored before its folder is
// made.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/process.h"
#include "support/ulid.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::HttpReply;

constexpr char kSecretHex[] = "2f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f2";
constexpr uint64_t kOwner = 2;
constexpr int kRepos = 40;

// What the "map updated" lines of `log` say, in order: how many
// repositories each read.
std::vector<int> updateReads(const std::string& log) {
    static const std::regex line("map updated: ([0-9]+) of [0-9]+ repositories read");
    std::vector<int> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1].str()));
    return out;
}

size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

class MapChanges : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = new test::TempDir();
        data_ = temp_->sub("data");
        owned_ = temp_->sub("owned");
        const std::string mirrors = temp_->sub("mirrors");
        for (const std::string& d : {data_, owned_, mirrors}) ::mkdir(d.c_str(), 0755);
        FixtureRepo work = FixtureRepo::init(temp_->sub("work"));
        work.write("README.md", "# two\n");
        work.commit("first");
        const std::string bare = temp_->sub("template.git");
        test::runCommand({"git", "clone", "-q", "--bare", work.path(), bare});
        test::runCommand({"git", "config", "http.receivepack", "true"}, bare);

        ASSERT_TRUE(openDatabase(data_));
        ASSERT_TRUE(createAllTables());
        for (const char* name : {"admin", "owner"}) ASSERT_TRUE(createUser("test", name, name));
        for (int i = 0; i < kRepos; ++i) {
            Repository fields;
            fields.owner = kOwner;
            fields.name = "p" + std::to_string(i);
            fields.access_git_webui = fields.access_readme = fields.access_git_proto = AccessLevel::Public;
            fields.access_git_proto_push = AccessLevel::Public;
            auto row = createRepository(fields);
            ASSERT_TRUE(row);
            const auto uuid = formatUlid(row->uuid);
            folders_.push_back(owned_ + "/" + std::string(uuid.data(), uuid.size()));
            std::filesystem::copy(bare, folders_.back(), std::filesystem::copy_options::recursive);
        }
        auto session = createSession(kOwner, "x");
        ASSERT_TRUE(session);
        cookie_ = "SessionID=" + std::to_string(session->id) + "." +
                  hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *session));
        closeDatabase();
        source_ = new FixtureRepo(FixtureRepo::init(temp_->sub("upstream")));
        source_->write("README.md", "# upstream\n");
        source_->commit("only");

        test::ServerConfig config;
        config.addDirs = false;
        config.args = {"--datadir", data_,        "--mirrordir",       mirrors,
                       "--owneddir", owned_,      "--session-secret", kSecretHex,
                       "--mirror",  "up,file://" + source_->path()};
        for (auto& server : servers_) server = new test::Server(config);
    }
    static void TearDownTestSuite() {
        for (auto& server : servers_) {
            delete server;
            server = nullptr;
        }
        delete source_;
        source_ = nullptr;
        delete temp_;
        temp_ = nullptr;
    }
    void SetUp() override {
        for (test::Server* s : servers_) ASSERT_TRUE(s && s->running()) << (s ? s->log() : "");
        // Both maps caught up with whatever the last test did.
        for (int s = 0; s < 2; ++s) ASSERT_EQ(get(s, "/").status, 200);
    }
    void TearDown() override {
        if (HasFailure())
            for (test::Server* s : servers_) std::cerr << s->log();
    }

    static HttpReply get(int server, const std::string& target) {
        return test::httpGet(servers_[server]->port(), target, "cookie: " + cookie_ + "\r\n");
    }
    static HttpReply post(int server, const std::string& target, const std::string& body) {
        const std::string request = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncookie: " +
                                    cookie_ +
                                    "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        return test::parseHttpReply(test::rawExchange(servers_[server]->port(), request));
    }
    static std::string settingsForm(const std::string& name, const std::string& description) {
        return "name=" + name + "&description=" + description +
               "&access_readme=public&access_git_webui=public&access_git_proto=public&access_git_proto_push=public";
    }
    static std::string url(int server, const std::string& name) {
        return "http://127.0.0.1:" + std::to_string(servers_[server]->port()) + "/" + name + ".git";
    }
    // A statement on a connection of the test's own, as an operator's
    // sqlite3 or another server would run it.
    static void elsewhere(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(databasePath(data_).c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }

    static test::TempDir* temp_;
    static FixtureRepo* source_;
    static test::Server* servers_[2];
    static std::string data_, owned_, cookie_;
    static std::vector<std::string> folders_;  // of p0, p1, ...
};
test::TempDir* MapChanges::temp_ = nullptr;
FixtureRepo* MapChanges::source_ = nullptr;
test::Server* MapChanges::servers_[2] = {nullptr, nullptr};
std::string MapChanges::data_, MapChanges::owned_, MapChanges::cookie_;
std::vector<std::string> MapChanges::folders_;

// Each change through A, then one request to B: the repositories each map
// read for it. A save that changes nothing and a push beside HEAD's branch
// are in no map, and cost neither server a read.
TEST_F(MapChanges, AChangeThroughOneServerReadsOnlyItsRepositoryOnBoth) {
    const std::string clone = temp_->sub("clone");
    ASSERT_EQ(test::runCommand({"git", "clone", "-q", url(0, "p3"), clone}).status, 0);
    FixtureRepo work(clone);
    struct Step {
        const char* what;
        std::function<void()> change;
        int reads;  // by each server's update; 0: no update at all
    } steps[] = {
        {"settings saved", [&] { EXPECT_EQ(post(0, "/p1/settings", settingsForm("p1", "saved")).status, 303); }, 1},
        {"settings saved unchanged",
         [&] { EXPECT_EQ(post(0, "/p1/settings", settingsForm("p1", "saved")).status, 303); }, 0},
        {"renamed", [&] { EXPECT_EQ(post(0, "/p2/settings", settingsForm("p2moved", "")).status, 303); }, 1},
        {"HEAD's branch pushed",
         [&] {
             work.write("a.txt", "a\n");
             work.commit("a");
             test::CommandResult r = test::runCommand({"git", "push", "-q", "origin", "HEAD:main"}, clone);
             EXPECT_EQ(r.status, 0) << r.err;
         },
         1},
        {"another branch pushed",
         [&] {
             work.write("b.txt", "b\n");
             work.commit("b");
             test::CommandResult r = test::runCommand({"git", "push", "-q", "origin", "HEAD:topic"}, clone);
             EXPECT_EQ(r.status, 0) << r.err;
         },
         0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t a = updateReads(servers_[0]->log()).size(), b = updateReads(servers_[1]->log()).size();
        step.change();
        ASSERT_EQ(get(1, "/").status, 200);
        ASSERT_EQ(get(0, "/").status, 200);
        for (auto [server, before] : {std::pair{0, a}, std::pair{1, b}}) {
            const std::vector<int> reads = updateReads(servers_[server]->log());
            if (step.reads == 0) {
                EXPECT_EQ(reads.size(), before) << "server " << server;
                continue;
            }
            ASSERT_EQ(reads.size(), before + 1) << "server " << server;
            EXPECT_EQ(reads.back(), step.reads) << "server " << server;
        }
    }
    // B serves what A stored, from the entries it read again.
    EXPECT_NE(get(1, "/").body.find(">saved<"), std::string::npos);
    EXPECT_EQ(get(1, "/p2moved/").status, 200);
    EXPECT_EQ(get(1, "/p3/tree/-/a.txt").status, 200);
    // Neither server built its map whole after its start.
    for (test::Server* s : servers_) EXPECT_EQ(occurrences(s->log(), "map built whole"), 1u);
}

// The count's row removed, as an operator tidying tables would: the next
// change makes it again, and every change after is followed as before.
// A commit pushed with git straight into a repository's folder, as an
// operator or a hook would: no server knows until one reads that
// repository's HEAD. Its first view finds HEAD moved and stores the change,
// and from their next request on the front page and the owner's page of
// both servers show the commit's time (one dated decades ahead, "in ...
// years", where every other repository's is in the past).
TEST_F(MapChanges, AHeadMovedInTheFolderIsFollowedFromTheRepositorysNextView) {
    const std::string clone = temp_->sub("behind");
    ASSERT_EQ(test::runCommand({"git", "clone", "-q", folders_[6], clone}).status, 0);
    auto env = FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "4070908800 +0000";  // 2099-01-01
    test::writeFile(clone + "/old.txt", "old\n");
    ASSERT_EQ(test::runCommand({"git", "add", "old.txt"}, clone, env).status, 0);
    ASSERT_EQ(test::runCommand({"git", "commit", "-q", "-m", "old"}, clone, env).status, 0);
    test::CommandResult pushed = test::runCommand({"git", "push", "-q", "origin", "HEAD:main"}, clone, env);
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    auto years = [](int server, const std::string& page) {
        const HttpReply reply = get(server, page);
        EXPECT_EQ(reply.status, 200) << page;
        return occurrences(reply.body, "\">in ");
    };
    for (int server = 0; server < 2; ++server) {
        SCOPED_TRACE(server);
        EXPECT_EQ(years(server, "/"), 0u);
        EXPECT_EQ(years(server, "/~owner"), 0u);
    }
    ASSERT_EQ(get(0, "/p6/").status, 200);
    for (int server = 0; server < 2; ++server) {
        SCOPED_TRACE(server);
        EXPECT_EQ(years(server, "/"), 1u);
        EXPECT_EQ(years(server, "/~owner"), 1u);
    }
}

TEST_F(MapChanges, AChangeCountRowRemovedIsMadeAgain) {
    elsewhere("delete from repositories_changes");
    ASSERT_EQ(get(1, "/").status, 200);
    for (const char* words : {"after-removal", "and-again"}) {
        SCOPED_TRACE(words);
        ASSERT_EQ(post(0, "/p5/settings", settingsForm("p5", words)).status, 303);
        EXPECT_NE(get(1, "/").body.find(std::string(">") + words + "<"), std::string::npos);
    }
}

// A row stored by another server before it made the folder: B leaves the
// repository out without an error line, and serves it from its first
// request once the folder is made, with no change stored in between.
TEST_F(MapChanges, ARepositoryWhoseFolderIsNotMadeYetIsPending) {
    const std::string uuid = "01J0000000000000000000PEND";
    elsewhere("insert into repositories (uuid, owner, name, access_git_webui, access_readme, access_git_proto) "
              "values ('" + uuid + "', 2, 'pending', 'public', 'public', 'public')");
    EXPECT_EQ(get(1, "/pending/").status, 404);
    EXPECT_EQ(get(1, "/").status, 200);
    test::runCommand({"git", "init", "-q", "--bare", owned_ + "/" + uuid});
    EXPECT_EQ(get(1, "/pending/").status, 200);
    for (test::Server* s : servers_) {
        EXPECT_EQ(s->log().find("skipping repository 'pending'"), std::string::npos);
        EXPECT_EQ(s->log().find("error"), std::string::npos) << s->log();
    }
}

}  // namespace
}  // namespace mk
