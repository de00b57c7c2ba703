// Two real servers on one data directory, each on a port of its own, so
// that every request goes to a known one: what the owner stores through the
// first holds on the second from its next request, for Git over HTTP, the
// pages and the lists alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "site/session.h"
#include "storage/model.h"
#include "support/encode.h"
#include "support/parse.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::HttpReply;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

bool lists(const std::string& page, const std::string& name) {
    std::vector<std::string> names = test::listedRepos(page);
    return std::find(names.begin(), names.end(), name) != names.end();
}

class TwoServers : public ::testing::Test {
  protected:
    void SetUp() override {
        work_.write("a.txt", "a\n");
        first_ = work_.commit("a");
        test::OwnedServerOptions options;
        options.args = {"--session-secret", kSecretHex, "--nproc", "2"};
        options.withDatabase = [this] {
            auto s = createSession(1, "x");
            ASSERT_TRUE(s.ok());
            cookie_ = "cookie: SessionID=" + std::to_string(s->id) + "." +
                      hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s)) + "\r\n";
        };
        // Open to everybody, push included, as a project taking patches.
        const AccessLevel pub = AccessLevel::Public;
        a_ = std::make_unique<test::OwnedServer>(dir_, std::vector<test::OwnedRepoSpec>{
                                                           {"demo", work_.path() + "/.git", pub, pub, "", pub, 1}},
                                                 options);
        ASSERT_TRUE(a_->server().running());
        a_->git("demo", {"config", "http.receivepack", "true"});
        // The second server: the same directories and database, a port of
        // its own.
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir",  dir_.sub("data"),   "--mirrordir", dir_.sub("mirrors"), "--owneddir",
                    dir_.sub("owned"), "--session-secret", kSecretHex, "--nproc", "2"};
        b_ = std::make_unique<test::Server>(cfg);
        ASSERT_TRUE(b_->running()) << b_->log();
        ASSERT_NE(a_->port(), b_->port());
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "A:\n" << a_->server().log() << "\nB:\n" << b_->log();
    }

    uint16_t portA() const { return a_->port(); }
    uint16_t portB() const { return b_->port(); }
    std::string url(uint16_t port, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    HttpReply get(uint16_t port, const std::string& target, bool signedIn = false) const {
        return test::httpGet(port, target, signedIn ? cookie_ : "");
    }
    // A form posted through A by the administrator, who owns "demo".
    HttpReply postA(const std::string& target, const std::string& body) const {
        return test::parseHttpReply(test::rawExchange(
            portA(), "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + cookie_ +
                         "sec-fetch-site: same-origin\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                         "content-length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    HttpReply saveSettingsA(const std::string& repo, const std::string& name, const std::string& web,
                            const std::string& proto, const std::string& push) const {
        return postA("/" + repo + "/settings", "name=" + name + "&description=&access_readme=" + web +
                                                    "&access_git_webui=" + web + "&access_git_proto=" + proto +
                                                    "&access_git_proto_push=" + push);
    }
    std::string servedMain() const { return test::trimmed(a_->git("demo", {"rev-parse", "refs/heads/main"})); }
    // An anonymous clone through `port`; true when git says it cloned.
    bool clones(uint16_t port, const std::string& repo) {
        return test::runGitClient({"clone", "-q", url(port, repo + ".git"), dir_.sub("clone" + std::to_string(++clones_))}).status ==
               0;
    }

    test::TempDir dir_;
    test::FixtureRepo work_ = test::FixtureRepo::init(dir_.sub("work"));
    std::string first_;
    std::string cookie_;
    std::unique_ptr<test::OwnedServer> a_;
    std::unique_ptr<test::Server> b_;
    int clones_ = 0;
};

TEST_F(TwoServers, WhatOneStoresHoldsOnTheOtherFromItsNextRequest) {
    // Both serve "demo" as it was stored when they started: B clones it,
    // lists it and takes an anonymous push.
    ASSERT_TRUE(clones(portB(), "demo"));
    ASSERT_TRUE(lists(get(portB(), "/").body, "demo"));
    work_.write("b.txt", "b\n");
    const std::string second = work_.commit("b");
    ASSERT_EQ(test::runGitClient({"push", url(portB(), "demo.git"), "main"}, work_.path()).status, 0);
    ASSERT_EQ(servedMain(), second);

    // Push closed through A: B refuses the next anonymous push, and the
    // branch stays where it was.
    ASSERT_EQ(saveSettingsA("demo", "demo", "public", "public", "off").status, 303);
    work_.write("c.txt", "c\n");
    work_.commit("c");
    EXPECT_NE(test::runGitClient({"push", url(portB(), "demo.git"), "main"}, work_.path()).status, 0);
    EXPECT_EQ(servedMain(), second);
    EXPECT_TRUE(clones(portB(), "demo"));

    // Made private through A: B refuses an anonymous clone, asks for
    // credentials at the Git address, and its index and the owner's page
    // leave the repository out for a visitor, while the owner still finds
    // it there.
    ASSERT_EQ(saveSettingsA("demo", "demo", "private", "private", "off").status, 303);
    EXPECT_FALSE(clones(portB(), "demo"));
    EXPECT_EQ(get(portB(), "/demo.git/info/refs?service=git-upload-pack").status, 401);
    for (const std::string page : {"/", "/~alice"}) {
        SCOPED_TRACE(page);
        HttpReply visitor = get(portB(), page);
        EXPECT_EQ(visitor.status, 200);
        EXPECT_FALSE(lists(visitor.body, "demo"));
        EXPECT_TRUE(lists(get(portB(), page, true).body, "demo"));
    }

    // Renamed through A, and open again: B serves it at its new address
    // alone.
    HttpReply renamed = saveSettingsA("demo", "renamed", "public", "public", "off");
    ASSERT_EQ(renamed.status, 303);
    EXPECT_EQ(renamed.header("location"), "/renamed/settings");
    EXPECT_EQ(get(portB(), "/renamed/").status, 200);
    CommandResult atNew = test::runGitClient({"ls-remote", url(portB(), "renamed.git"), "refs/heads/main"});
    EXPECT_EQ(atNew.status, 0) << atNew.err;
    EXPECT_EQ(atNew.out, second + "\trefs/heads/main\n");
    EXPECT_EQ(get(portB(), "/demo/").status, 404);
    EXPECT_EQ(get(portB(), "/demo.git/info/refs?service=git-upload-pack").status, 404);
    EXPECT_TRUE(lists(get(portB(), "/").body, "renamed"));
    EXPECT_FALSE(lists(get(portB(), "/").body, "demo"));

    // A new repository under the old name through A: B serves each at its
    // own address, the new one empty.
    HttpReply made = postA("/-/new", "name=demo&description=&access=public");
    ASSERT_EQ(made.status, 303) << made.body;
    CommandResult atOld = test::runGitClient({"ls-remote", url(portB(), "demo.git")});
    EXPECT_EQ(atOld.status, 0) << atOld.err;
    EXPECT_EQ(atOld.out, "");
    atNew = test::runGitClient({"ls-remote", url(portB(), "renamed.git"), "refs/heads/main"});
    EXPECT_EQ(atNew.out, second + "\trefs/heads/main\n");
    EXPECT_EQ(get(portB(), "/demo/").status, 200);
    EXPECT_TRUE(lists(get(portB(), "/").body, "demo"));
    EXPECT_TRUE(lists(get(portB(), "/").body, "renamed"));
}

}  // namespace
}  // namespace mk
