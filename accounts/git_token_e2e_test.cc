// What a Git sign-in with a personal access token costs, seen from outside:
// the built server exports each request's trace to a collector, and every
// Argon2id verification is a span of its own, so counting the spans named
// for it counts the verifications a request made. Users, sessions,
// repositories and the rows of an older database are made before the
// server starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "accounts/tokens.h"
#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/parse.h"
#include "support/process.h"
#include "testlib/collector.h"
#include "testlib/testlib.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Only reached when the server never exports.
constexpr auto kSignalWait = 30s;

// Users: 1 the administrator, 2 carol (tokens made through the form), 3 dave
// (tokens from before the lookup tag). Each owns one private repository.
constexpr uint64_t kCarol = 2, kDave = 3;
const char* const kLegacyTokens[] = {"1111111111111111111111111111111111111111",
                                     "2222222222222222222222222222222222222222",
                                     "3333333333333333333333333333333333333333"};

std::string expectedTag(const std::string& token) {
    Sha256Digest d = *sha256(token);
    return hexLower(std::span<const uint8_t>(d.data(), 8));
}

class GitTokens : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp = new test::TempDir();
        data = temp->sub("data");
        const std::string owned = temp->sub("owned");
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(temp->sub("mirrors").c_str(), 0755);
        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        for (const char* name : {"admin", "carol", "dave"}) ASSERT_TRUE(createUser("test", name, name));
        test::FixtureRepo work = test::FixtureRepo::init(temp->sub("work"));
        work.write("README", "hello\n");
        work.commit("first");
        for (const auto& [name, owner] : {std::pair<std::string, uint64_t>{"carol-vault", kCarol},
                                          std::pair<std::string, uint64_t>{"dave-vault", kDave}}) {
            Repository fields;
            fields.owner = owner;
            fields.name = name;
            fields.access_git_webui = fields.access_git_proto = fields.access_readme = AccessLevel::Private;
            fields.access_git_proto_push = AccessLevel::Private;
            auto made = createRepository(fields);
            ASSERT_TRUE(made);
            std::array<char, 26> uuid = formatUlid(made->uuid);
            const std::string dir = owned + "/" + std::string(uuid.data(), uuid.size());
            test::FixtureRepo::init(dir, true);
            work.git({"push", "-q", dir, "main"});
        }
        auto s = createSession(kCarol, "x");
        ASSERT_TRUE(s);
        carolCookie = "SessionID=" + std::to_string(s->id) + "." + hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s));
        // Dave's tokens come from a database older than the lookup tag: the
        // rows are made, then the column is taken away again, for the
        // server to add at start-up as it would to such a database.
        for (const char* token : kLegacyTokens) ASSERT_TRUE(createPersonalToken(kDave, "old", *hashToken(token)));
        ASSERT_TRUE(exec("alter table \"personal_tokens\" drop column \"lookup\"", {}));
        ASSERT_FALSE(*hasColumnWithName("personal_tokens", "lookup"));
        closeDatabase();

        collector = new test::Collector();
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", data, "--mirrordir", temp->sub("mirrors"), "--owneddir", owned,
                    "--session-secret", kSecretHex, "--otel-exporter-otlp-traces-endpoint", collector->url("/")};
        server = new test::Server(cfg);
    }
    static void TearDownTestSuite() {
        delete server;
        delete collector;
        delete temp;
        server = nullptr;
        collector = nullptr;
        temp = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server->running()) << server->log(); }
    void TearDown() override {
        closeThreadConnection();
        if (HasFailure()) std::cerr << server->log();
    }

    // One request on its own connection, and the trace it exported: the
    // server closes a connection only after its export, so the export is
    // the next the collector records.
    struct Traced {
        HttpReply reply;
        size_t verifications = 0;
    };
    static Traced exchange(const std::string& head, const std::string& body = "") {
        const size_t before = collector->requests().size();
        Traced t;
        t.reply = test::parseHttpReply(test::rawExchange(server->port(), head + "\r\n" + body));
        EXPECT_TRUE(collector->waitForRequests(before + 1, kSignalWait));
        auto all = collector->requests();
        if (all.size() <= before) return t;
        auto e = test::decodeExport(all[before].body);
        EXPECT_TRUE(e);
        if (!e) return t;
        for (const auto& s : e->spans) t.verifications += s.name.ends_with("(verifyToken)") ? 1 : 0;
        return t;
    }
    static Traced gitGet(const std::string& repo, const std::string& user, const std::string& token) {
        return exchange("GET /" + repo + ".git/info/refs?service=git-upload-pack HTTP/1.1\r\nhost: x\r\n"
                        "authorization: Basic " + base64Encode(user + ":" + token) + "\r\n");
    }
    static HttpReply settingsPost(const std::string& form) {
        return exchange("POST /-/settings HTTP/1.1\r\nhost: x\r\ncookie: " + carolCookie +
                            "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                            std::to_string(form.size()) + "\r\n",
                        form)
            .reply;
    }
    // The token row `id` (an empty one, and a failure, when there is none).
    static PersonalToken row(uint64_t id) {
        EXPECT_TRUE(openDatabase(data));
        auto r = byKeyPersonalTokens(id);
        closeThreadConnection();
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? **r : PersonalToken();
    }

    static test::TempDir* temp;
    static std::string data, carolCookie;
    static test::Collector* collector;
    static test::Server* server;
};
test::TempDir* GitTokens::temp = nullptr;
std::string GitTokens::data, GitTokens::carolCookie;
test::Collector* GitTokens::collector = nullptr;
test::Server* GitTokens::server = nullptr;

// Carol fills her tokens up to the cap through the form. Then a wrong
// password costs nothing, her newest token (the last the old loop would
// reach) one verification, its further uses none, and revoking it refuses
// it at once, even once a new token has taken over its row id.
TEST_F(GitTokens, ManyTokensCostOneVerificationAndTheCapHolds) {
    std::vector<std::string> tokens;
    for (uint64_t i = 0; i < kMaxTokensPerUser; ++i) {
        HttpReply r = settingsPost("t=token_new&label=t" + std::to_string(i));
        ASSERT_EQ(r.status, 303) << i << r.head << r.body;
        std::smatch m;
        const std::string set = r.header("set-cookie").value_or("");
        ASSERT_TRUE(std::regex_search(set, m, std::regex("^secret=([0-9a-f]{40});"))) << set;
        tokens.push_back(m[1]);
    }
    // Past the cap: the form's 400, and no row.
    HttpReply over = settingsPost("t=token_new&label=one+more");
    EXPECT_EQ(over.status, 400);
    EXPECT_NE(over.body.find("too many personal access tokens"), std::string::npos) << over.body;
    EXPECT_EQ(over.header("set-cookie"), std::nullopt);
    ASSERT_TRUE(openDatabase(data));
    auto rows = byKeyAllPersonalTokens(kCarol);
    closeThreadConnection();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), kMaxTokensPerUser);
    for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ(std::string((*rows)[i].lookup), expectedTag(tokens[i])) << i;
    const uint64_t newestId = rows->back().id;

    struct Case {
        std::string what, token;
        int status;
        size_t verifications;
    } cases[] = {
        {"wrong password", std::string(40, 'f'), 401, 0},
        {"empty password", "", 401, 0},
        {"a token of another user", kLegacyTokens[0], 401, 0},
        {"the newest token", tokens.back(), 200, 1},
        {"the newest token again", tokens.back(), 200, 0},
        {"and again", tokens.back(), 200, 0},
        {"the oldest token", tokens.front(), 200, 1},
        {"wrong password after all that", std::string(40, '0'), 401, 0},
    };
    for (const Case& c : cases) {
        Traced t = gitGet("carol-vault", "carol", c.token);
        EXPECT_EQ(t.reply.status, c.status) << c.what << "\n" << t.reply.head;
        EXPECT_EQ(t.verifications, c.verifications) << c.what;
    }
    // The remembered sign-in is still refused where carol may not go.
    EXPECT_EQ(gitGet("dave-vault", "carol", tokens.back()).reply.status, 403);

    // Revoked: refused at the next request, with no verification.
    HttpReply revoked = settingsPost("t=token_revoke&id=" + std::to_string(newestId));
    ASSERT_EQ(revoked.status, 303) << revoked.body;
    Traced gone = gitGet("carol-vault", "carol", tokens.back());
    EXPECT_EQ(gone.reply.status, 401);
    EXPECT_EQ(gone.verifications, 0u);
    // A new token takes the freed id (the largest plus one); the revoked
    // one stays refused.
    HttpReply again = settingsPost("t=token_new&label=replacement");
    ASSERT_EQ(again.status, 303);
    EXPECT_EQ(row(newestId).label, "replacement");
    EXPECT_EQ(gitGet("carol-vault", "carol", tokens.back()).reply.status, 401);
    EXPECT_EQ(gitGet("carol-vault", "carol", tokens.front()).reply.status, 200);
}

// Rows from before the tag: the server adds the column at start-up; such a
// row is verified as it always was, and its first good use gives it its tag,
// after which it costs a wrong password nothing.
TEST_F(GitTokens, ATaglessRowStillWorksAndGainsItsTag) {
    EXPECT_NE(server->log().find("adding column to 'personal_tokens': 'lookup'"), std::string::npos);
    // Every row of dave's is verified, as before the tag.
    Traced wrong = gitGet("dave-vault", "dave", std::string(40, 'e'));
    EXPECT_EQ(wrong.reply.status, 401);
    EXPECT_EQ(wrong.verifications, std::size(kLegacyTokens));
    for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(row(id).lookup, "") << id;

    // The newest old token: found after the two before it failed.
    Traced good = gitGet("dave-vault", "dave", kLegacyTokens[2]);
    EXPECT_EQ(good.reply.status, 200) << good.reply.head;
    EXPECT_EQ(good.verifications, 3u);
    EXPECT_EQ(std::string(row(3).lookup), expectedTag(kLegacyTokens[2]));
    EXPECT_EQ(row(1).lookup, "");

    // Now only the two rows still without a tag are tried.
    Traced after = gitGet("dave-vault", "dave", std::string(40, 'e'));
    EXPECT_EQ(after.reply.status, 401);
    EXPECT_EQ(after.verifications, 2u);
    // The first: it also gains its tag, leaving one.
    EXPECT_EQ(gitGet("dave-vault", "dave", kLegacyTokens[0]).reply.status, 200);
    EXPECT_EQ(std::string(row(1).lookup), expectedTag(kLegacyTokens[0]));
    EXPECT_EQ(gitGet("dave-vault", "dave", std::string(40, 'e')).verifications, 1u);
}

}  // namespace
}  // namespace mk
