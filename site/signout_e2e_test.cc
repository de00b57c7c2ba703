// Signing out from outside: only the user's own navigation ends a session.
// A page of this site may embed "/-/logout" (a README's image), and the
// browser fetches it with the viewer's cookie; such a fetch must leave the
// session as it was. Users, sessions and the repository are rows made
// before the server starts, signed with the secret the server is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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

using test::CommandResult;
using test::FixtureRepo;
using test::HttpReply;
using test::Server;
using test::ServerConfig;
using test::TempDir;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class SignOut : public ::testing::Test {
  protected:
    // One public repository whose README shows the sign-out address as an
    // image, owned by the one user.
    static void SetUpTestSuite() {
        temp = new TempDir();
        data = temp->sub("data");
        const std::string owned = temp->sub("owned");
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(temp->sub("mirrors").c_str(), 0755);
        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        ASSERT_TRUE(createUser("test", "ann", "ann"));
        FixtureRepo work = FixtureRepo::init(temp->sub("work"));
        work.write("README.md", "# trap\n\n![](/-/logout)\n");
        work.commit("first");
        Repository fields;
        fields.owner = 1;
        fields.name = "trap";
        fields.access_git_webui = fields.access_git_proto = fields.access_readme = AccessLevel::Public;
        fields.access_git_proto_push = AccessLevel::Private;
        auto made = createRepository(fields);
        ASSERT_TRUE(made);
        std::array<char, 26> uuid = formatUlid(made->uuid);
        const std::string dir = owned + "/" + std::string(uuid.data(), uuid.size());
        FixtureRepo::init(dir, true);
        work.git({"push", "-q", dir, "main"});
        closeDatabase();
        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", data, "--mirrordir", temp->sub("mirrors"), "--owneddir", owned,
                    "--session-secret", kSecretHex,
                    // With a provider the pages' header offers the
                    // signed-in user the sign-out link. This kind needs no
                    // discovery, and its addresses are on 127.0.0.1, where
                    // nothing answers: nothing leaves the machine.
                    "--oauth2-client", "gitea,127.0.0.1:1|the-client|the-secret"};
        server = new Server(cfg);
    }
    static void TearDownTestSuite() {
        delete server;
        delete temp;
        server = nullptr;
        temp = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->running()) << server->log();
        ASSERT_TRUE(openDatabase(data));
    }
    void TearDown() override {
        closeThreadConnection();
        if (HasFailure()) std::cerr << server->log();
    }

    // A new session of the user: its id and the cookie's value.
    static std::pair<uint64_t, std::string> newSession() {
        auto s = createSession(1, "x");
        EXPECT_TRUE(s);
        if (!s) return {0, ""};
        return {s->id, std::to_string(s->id) + "." + hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s))};
    }
    static bool sessionKept(uint64_t id) {
        auto row = byKeySessions(id);
        return row && row->has_value();
    }

    static TempDir* temp;
    static std::string data;
    static Server* server;
};
TempDir* SignOut::temp = nullptr;
std::string SignOut::data;
Server* SignOut::server = nullptr;

// What each kind of request to "/-/logout" does, by the fetch metadata the
// browser sends with it.
TEST_F(SignOut, OnlyTheUsersOwnNavigationSignsOut) {
    struct Case {
        const char* what;
        std::string headers;
        bool signsOut;
    } cases[] = {
        {"no metadata (curl, an old browser)", "", true},
        {"a link followed", "sec-fetch-dest: document\r\nsec-fetch-mode: navigate\r\nsec-fetch-user: ?1\r\n", true},
        {"a destination alone", "sec-fetch-dest: document\r\n", true},
        {"an image", "sec-fetch-dest: image\r\nsec-fetch-mode: no-cors\r\n", false},
        {"a frame", "sec-fetch-dest: iframe\r\nsec-fetch-mode: navigate\r\n", false},
        {"a script", "sec-fetch-dest: script\r\nsec-fetch-mode: no-cors\r\n", false},
        {"a style sheet", "sec-fetch-dest: style\r\nsec-fetch-mode: no-cors\r\n", false},
        {"a script's fetch", "sec-fetch-dest: empty\r\nsec-fetch-mode: cors\r\n", false},
        {"a mode alone", "sec-fetch-mode: no-cors\r\n", false},
        {"a document fetched, not navigated", "sec-fetch-dest: document\r\nsec-fetch-mode: cors\r\n", false},
        {"a prefetch", "sec-fetch-dest: document\r\nsec-fetch-mode: navigate\r\nsec-purpose: prefetch\r\n", false},
        {"the site's own link",
         "sec-fetch-site: same-origin\r\nsec-fetch-dest: document\r\nsec-fetch-mode: navigate\r\n"
         "sec-fetch-user: ?1\r\n",
         true},
        {"a typed address", "sec-fetch-site: none\r\nsec-fetch-dest: document\r\nsec-fetch-mode: navigate\r\n",
         true},
        {"a link on another site",
         "sec-fetch-site: cross-site\r\nsec-fetch-dest: document\r\nsec-fetch-mode: navigate\r\n"
         "sec-fetch-user: ?1\r\n",
         false},
        {"a link on a sibling host", "sec-fetch-site: same-site\r\nsec-fetch-dest: document\r\n"
         "sec-fetch-mode: navigate\r\n", false},
        {"another site, alone", "sec-fetch-site: cross-site\r\n", false},
    };
    for (const Case& c : cases) {
        auto [id, value] = newSession();
        const std::string cookie = "cookie: SessionID=" + value + "\r\n";
        HttpReply out = test::httpGet(server->port(), "/-/logout", cookie + c.headers);
        if (c.signsOut) {
            EXPECT_EQ(out.status, 303) << c.what;
            EXPECT_EQ(out.header("location"), "./../") << c.what;
            EXPECT_EQ(out.header("set-cookie"), std::string(kSessionCookieCleared)) << c.what;
            EXPECT_FALSE(sessionKept(id)) << c.what;
        } else {
            EXPECT_EQ(out.status, 403) << c.what;
            EXPECT_FALSE(out.header("set-cookie")) << c.what;
            EXPECT_TRUE(sessionKept(id)) << c.what;
        }
        // The cookie is still good exactly when the session was kept.
        HttpReply next = test::httpGet(server->port(), "/-/settings", cookie);
        EXPECT_EQ(next.status, c.signsOut ? 303 : 200) << c.what;
    }
}

// In a real browser: viewing the README that shows the sign-out address as
// an image leaves the viewer signed in, and so does a link to it on another
// site; the site's own link signs out, and so does the address typed.
TEST_F(SignOut, OnlyTheSitesOwnLinkOrATypedAddressSignsOutInChromium) {
    auto [id, value] = newSession();
    auto [secondId, secondValue] = newSession();
    CommandResult run = test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/site/test/signout_browser.mjs",
                                          "http://127.0.0.1:" + std::to_string(server->port()), value, secondValue},
                                         "", {}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& r = run.out;
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r << run.err;
    // The image was asked for (so the fault had its chance) and refused.
    EXPECT_NE(r.find("\"imageAsked\":403"), std::string::npos) << r;
    EXPECT_NE(r.find("\"before\":\"/-/settings\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"afterReadme\":\"/-/settings\""), std::string::npos) << r;
    // The other site's link was followed with the cookie, said so, and was
    // refused.
    EXPECT_NE(r.find("\"linkElsewhere\":{\"status\":403,\"cookie\":true}"), std::string::npos)
        << r;
    EXPECT_NE(r.find("\"afterLinkElsewhere\":\"/-/settings\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"ownLink\":{\"status\":303,\"cookie\":true}"), std::string::npos)
        << r;
    EXPECT_NE(r.find("\"afterOwnLink\":\"/-/login\""), std::string::npos) << r;
    EXPECT_FALSE(sessionKept(id));
    EXPECT_NE(r.find("\"signedInAgain\":\"/-/settings\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"typed\":{\"status\":303,\"cookie\":true}"), std::string::npos) << r;
    EXPECT_NE(r.find("\"afterTyped\":\"/-/login\""), std::string::npos) << r;
    EXPECT_FALSE(sessionKept(secondId));
}

}  // namespace
}  // namespace mk
