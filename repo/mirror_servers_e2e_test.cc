// Servers on one data directory and its repository directories, seen from
// outside: a mirror's poll is served by whichever server it reaches.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/mirrors.h"
#include "repo/pull_keys.h"
#include "repo/repo_map.h"
#include "support/encode.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::FixtureRepo;
using test::Server;
using test::ServerConfig;
using test::TempDir;

// One data directory and one pair of repository directories, for every
// server of a test, and a source for the mirror "m".
struct SharedSite {
    TempDir dir;
    std::string data = dir.sub("data"), mirrors = dir.sub("mirrors"), owned = dir.sub("owned");
    FixtureRepo source = [this] {
        FixtureRepo src = FixtureRepo::init(dir.sub("source"));
        src.write("a.txt", "a\n");
        src.commit("a");
        return src;
    }();
    std::string url = "file://" + source.path();
    std::string clone = mirrors + "/" + *mirrorDirName(url);

    // A server on these directories serving "m". Mirrors are never polled
    // by the servers themselves here: the test's requests are the polls.
    ServerConfig config(std::vector<std::string> extra = {}, bool waitReady = true) const {
        ServerConfig c;
        c.addDirs = false;
        c.waitReady = waitReady;
        c.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned, "--mirror", "m," + url,
                  "--mirrors-disable-pull-poll", "true"};
        c.args.insert(c.args.end(), extra.begin(), extra.end());
        return c;
    }
};

std::string lsRemote(uint16_t port) {
    return test::runCommand({"git", "ls-remote", "http://127.0.0.1:" + std::to_string(port) + "/m.git"}, "",
                            FixtureRepo::gitEnv())
        .out;
}

std::string refsOf(const FixtureRepo& src) { return src.head() + "\tHEAD\n" + src.head() + "\trefs/heads/main\n"; }

// The key the data directory's keys file holds for "m", its only mirror.
std::string sharedKey(const SharedSite& site) {
    const std::string text = test::readFile(site.data + "/" + kPullKeysFile);
    EXPECT_EQ(text.size(), 35u) << text;
    EXPECT_TRUE(text.ends_with(" m\n")) << text;
    return text.substr(0, 32);
}

test::HttpReply pull(uint16_t port, const std::string& key) {
    return test::httpGet(port, "/m/pull", "authorization: Basic " + base64Encode(key + ":") + "\r\n");
}

// A poll carries the keys of the last rebuild of any server on the data
// directory, as the crontab does, and whichever server it reaches serves
// it: B's key on A, then A's (drawn by the rebuild that A's pull made) on B.
// A key that no server's last rebuild holds any more is refused, with a
// warning in the log.
TEST(MirrorServersE2E, APollIsServedByWhicheverServerItReaches) {
    SharedSite site;
    Server a(site.config());
    ASSERT_TRUE(a.running()) << a.log();
    Server b(site.config());
    ASSERT_TRUE(b.running()) << b.log();
    struct stat st {};
    ASSERT_EQ(::stat((site.data + "/" + kPullKeysFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    site.source.write("b.txt", "b\n");
    site.source.commit("b");
    const std::string keyOfB = sharedKey(site);
    test::HttpReply onA = pull(a.port(), keyOfB);
    EXPECT_EQ(onA.status, 200) << onA.body << a.log();
    EXPECT_TRUE(onA.body.starts_with("OK\n\n===stdout===\n")) << onA.body;
    EXPECT_EQ(lsRemote(a.port()), refsOf(site.source));

    const std::string keyOfA = sharedKey(site);
    EXPECT_NE(keyOfA, keyOfB);
    test::HttpReply onB = pull(b.port(), keyOfA);
    EXPECT_EQ(onB.status, 200) << onB.body << b.log();
    EXPECT_TRUE(onB.body.starts_with("OK\n\n===stdout===\n")) << onB.body;

    // B's first key has been drawn anew by both servers since.
    for (Server* s : {&a, &b}) {
        test::HttpReply old = pull(s->port(), keyOfB);
        EXPECT_EQ(old.status, 403);
        EXPECT_EQ(old.body, "403 Forbidden\nkey mismach\n");
    }
    EXPECT_NE(a.log().find("warning(mirror): pull of 'm' refused (403): key mismach"), std::string::npos) << a.log();
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

}  // namespace
}  // namespace mk
