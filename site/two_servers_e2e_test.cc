// Two servers on one data directory, each on its own port of 127.0.0.1, as
// a rolling restart runs them: forms that take a repository name, sent
// through both at the same moment, still leave every name to one
// repository. The rows are read back from the shared database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/parse.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;

constexpr char kSecretHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr uint64_t kAdmin = 1, kOwner = 2;
// Repositories of the owner that the renames move about; each is always
// renamed through the same server (its parity), so that the test needs no
// server to know of another's renames before its next request.
constexpr int kPool = 8;
const std::string kTaken = "400 Bad Request\nrepository by that name is already taken\n";

class TwoServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = new test::TempDir();
        const std::string data = temp_->sub("data"), owned = temp_->sub("owned"), mirrors = temp_->sub("mirrors");
        for (const std::string& d : {data, owned, mirrors}) ::mkdir(d.c_str(), 0755);
        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        for (const char* name : {"admin", "owner"}) ASSERT_TRUE(createUser("test", name, name));
        for (int j = 0; j < kPool; ++j) {
            Repository fields;
            fields.owner = kOwner;
            fields.name = "pool" + std::to_string(j);
            fields.access_git_webui = fields.access_readme = AccessLevel::Public;
            auto made = createRepository(fields);
            ASSERT_TRUE(made);
            const auto uuid = formatUlid(made->uuid);
            test::FixtureRepo::init(owned + "/" + std::string(uuid.data(), uuid.size()), true);
            names_.emplace_back(fields.name);
        }
        for (uint64_t user : {kAdmin, kOwner}) {
            auto s = createSession(user, "x");
            ASSERT_TRUE(s);
            cookies_[user] =
                "SessionID=" + std::to_string(s->id) + "." + hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s));
        }
        closeDatabase();
        data_ = data;
        owned_ = owned;
        test::ServerConfig config;
        config.addDirs = false;
        config.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned, "--session-secret", kSecretHex};
        for (auto& server : servers_) server = new test::Server(config);
    }
    static void TearDownTestSuite() {
        for (auto& server : servers_) {
            delete server;
            server = nullptr;
        }
        delete temp_;
        temp_ = nullptr;
    }
    void SetUp() override {
        for (test::Server* s : servers_) ASSERT_TRUE(s && s->running()) << (s ? s->log() : "");
    }
    void TearDown() override {
        closeThreadConnection();
        if (HasFailure())
            for (test::Server* s : servers_) std::cerr << s->log();
    }

    static HttpReply post(int server, const std::string& target, uint64_t user, const std::string& body) {
        const std::string request = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncookie: " +
                                    cookies_[user] +
                                    "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        return test::parseHttpReply(test::rawExchange(servers_[server]->port(), request));
    }
    static std::string settingsForm(const std::string& name) {
        return "name=" + name +
               "&description=&access_readme=public&access_git_webui=public&access_git_proto=public"
               "&access_git_proto_push=off";
    }

    // Each request of one round from its own thread, all let go at once;
    // their answers in the order given.
    static std::vector<HttpReply> atOnce(const std::vector<std::function<HttpReply()>>& requests) {
        std::vector<HttpReply> replies(requests.size());
        std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < requests.size(); ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                replies[i] = requests[i]();
            });
        for (std::thread& t : threads) t.join();
        return replies;
    }

    // The stored names, as the shared database holds them now.
    static std::vector<std::string> storedNames() {
        EXPECT_TRUE(openDatabase(data_));
        std::vector<std::string> out;
        if (auto rows = allRepositories(); rows.ok()) {
            for (const Repository& r : *rows) out.emplace_back(r.name);
        } else {
            ADD_FAILURE() << errorName(rows.error());
        }
        closeThreadConnection();
        return out;
    }

    // No name stored twice, and none beside its own ".git" form.
    static void expectNoDuplicateAndNoPair(const std::vector<std::string>& names) {
        std::set<std::string> seen;
        for (const std::string& n : names) EXPECT_TRUE(seen.insert(n).second) << "stored twice: " << n;
        for (const std::string& n : names) EXPECT_EQ(seen.count(n + ".git"), 0u) << "stored as a pair: " << n;
    }

    static inline test::TempDir* temp_ = nullptr;
    static inline std::string data_, owned_;
    static inline test::Server* servers_[2] = {nullptr, nullptr};
    static inline std::map<uint64_t, std::string> cookies_;
    static inline std::vector<std::string> names_;  // the pool's current names
};

// Every repository of the pool renamed at once, half through each server:
// in even rounds to "rN" and "rN.git" (each server sends both), in odd
// rounds all to one name "sN". One wins each round; the others are told the
// name is taken, and no 500.
TEST_F(TwoServers, RacingRenamesStoreNoPairAndNoDuplicate) {
    constexpr int kRounds = 24;
    int wins = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string base = (round % 2 == 0 ? "r" : "s") + std::to_string(round);
        std::vector<std::string> targets(kPool);
        std::vector<std::function<HttpReply()>> requests;
        for (int j = 0; j < kPool; ++j) {
            targets[j] = round % 2 == 0 && (j % 4 == 1 || j % 4 == 2) ? base + ".git" : base;
            requests.push_back([j, from = names_[j], to = targets[j]] {
                return post(j % 2, "/" + from + "/settings", kOwner, settingsForm(to));
            });
        }
        std::vector<HttpReply> replies = atOnce(requests);
        int won = 0;
        for (int j = 0; j < kPool; ++j) {
            const HttpReply& r = replies[j];
            if (r.status == 303) {
                ++won;
                EXPECT_EQ(r.header("location"), "/" + targets[j] + "/settings");
                names_[j] = targets[j];
            } else {
                EXPECT_EQ(r.status, 400) << names_[j] << " -> " << targets[j] << "\n" << r.head << r.body;
                EXPECT_EQ(r.body, kTaken) << names_[j] << " -> " << targets[j];
            }
        }
        EXPECT_EQ(won, 1);
        wins += won;
        std::vector<std::string> stored = storedNames();
        expectNoDuplicateAndNoPair(stored);
        std::vector<std::string> want = names_;
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stored, want);
        if (HasFailure()) break;
    }
    EXPECT_EQ(wins, kRounds);
}

// New repositories of one name asked for through both servers at once: in
// even rounds one name "nN", in odd rounds "nN" and "nN.git". One is made,
// the others are told the name is taken; none gets a 500 (two servers once
// drew one id).
TEST_F(TwoServers, NewRepositoriesOfOneNameAtOnceMakeOne) {
    constexpr int kRounds = 16, kRacers = 8;
    const size_t before = storedNames().size();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string base = "n" + std::to_string(round);
        std::vector<std::function<HttpReply()>> requests;
        for (int i = 0; i < kRacers; ++i) {
            const std::string name = round % 2 == 1 && i % 4 >= 2 ? base + ".git" : base;
            requests.push_back(
                [i, name] { return post(i % 2, "/-/new", kAdmin, "name=" + name + "&access=public&description="); });
        }
        std::vector<HttpReply> replies = atOnce(requests);
        int made = 0;
        for (const HttpReply& r : replies) {
            if (r.status == 303) {
                ++made;
            } else {
                EXPECT_EQ(r.status, 400) << r.head << r.body;
                EXPECT_EQ(r.body, kTaken);
            }
        }
        EXPECT_EQ(made, 1);
        if (HasFailure()) break;
    }
    std::vector<std::string> stored = storedNames();
    expectNoDuplicateAndNoPair(stored);
    EXPECT_EQ(stored.size(), before + kRounds);
    // One directory per row: a loser leaves none behind.
    size_t dirs = 0;
    for (const auto& d : std::filesystem::directory_iterator(owned_)) dirs += d.is_directory();
    EXPECT_EQ(dirs, stored.size());
}

}  // namespace
}  // namespace mk
