// Servers on one data directory and its repository directories, seen from
// outside: a mirror's poll is served by whichever server it reaches, the
// keys a poll read together each open their own mirror's pull, a
// start sweeps what a killed fetch left before its own fetch runs and
// never sweeps the locks of another server's fetch under way, and a start
// says what it waits for and what it leaves.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/mirrors.h"
#include "repo/pull_keys.h"
#include "repo/push_leftovers.h"
#include "repo/repo_map.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/fd.h"
#include "support/process.h"
#include "testlib/testlib.h"

extern char** environ;

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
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

// Every key the data directory's keys file holds, by mirror name.
std::map<std::string, std::string> keysInFile(const SharedSite& site) {
    std::map<std::string, std::string> keys;
    const std::string text = test::readFile(site.data + "/" + kPullKeysFile);
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl - pos);
        EXPECT_GE(line.size(), 34u) << text;
        if (line.size() >= 34) keys[line.substr(33)] = line.substr(0, 32);
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return keys;
}

test::HttpReply pullOf(uint16_t port, const std::string& mirror, const std::string& key) {
    return test::httpGet(port, "/" + mirror + "/pull", "authorization: Basic " + base64Encode(key + ":") + "\r\n");
}

test::HttpReply pull(uint16_t port, const std::string& key) { return pullOf(port, "m", key); }

// A reference-transaction hook in the repository `repo` that, at the
// "prepared" state of a ref update (its ref locks taken), creates `held`
// and waits for `go` to appear; the bound only keeps a test that never
// creates it from leaving the hook behind for long.
void holdRefUpdates(const std::string& repo, const std::string& held, const std::string& go) {
    std::filesystem::create_directories(repo + "/hooks");
    const std::string hook = repo + "/hooks/reference-transaction";
    test::writeFile(hook, "#!/bin/sh\n"
                          "[ \"$1\" = prepared ] || exit 0\n"
                          ": > '" + held + "'\n"
                          "i=0\n"
                          "while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
}

// Starts `args` as the leader of a process group of its own, its output
// discarded.
pid_t spawnGroup(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t files;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// A poll carries the keys the data directory's file holds, as the crontab
// does, and whichever server it reaches serves it: B's key (drawn by B's
// start) on A, then A's (drawn by A when B's key was spent) on B. A spent
// key is refused everywhere, with a warning in the log.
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

    // B's first key was spent on A.
    for (Server* s : {&a, &b}) {
        test::HttpReply old = pull(s->port(), keyOfB);
        EXPECT_EQ(old.status, 403);
        EXPECT_EQ(old.body, "403 Forbidden\nkey mismach\n");
    }
    EXPECT_NE(a.log().find("warning(mirror): pull of 'm' refused (403): key mismach"), std::string::npos) << a.log();
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

// The keys of two mirrors read together, before either is pulled (two
// crontab lines of one minute), each open their own mirror's pull, on
// either server, whatever pull came between; each opens one pull only, and
// the file then holds the keys that open the next.
TEST(MirrorServersE2E, KeysReadTogetherEachOpenTheirOwnMirrorsPull) {
    SharedSite site;
    Server a(site.config({"--mirror", "n," + site.url}));
    ASSERT_TRUE(a.running()) << a.log();
    Server b(site.config({"--mirror", "n," + site.url}));
    ASSERT_TRUE(b.running()) << b.log();
    const std::map<std::string, std::string> read = keysInFile(site);
    ASSERT_EQ(read.size(), 2u);
    struct Pull {
        Server* server;
        const char* mirror;
        int status;
    } pulls[] = {
        {&a, "m", 200},
        {&b, "n", 200},
        {&b, "m", 403},  // spent on A
        {&a, "n", 403},  // spent on B
    };
    for (const Pull& p : pulls) {
        SCOPED_TRACE(std::string(p.mirror) + " on " + (p.server == &a ? "A" : "B"));
        test::HttpReply r = pullOf(p.server->port(), p.mirror, read.at(p.mirror));
        EXPECT_EQ(r.status, p.status) << r.body << p.server->log();
        if (p.status == 200) {
            EXPECT_TRUE(r.body.starts_with("OK\n\n===stdout===\n")) << r.body;
        } else {
            EXPECT_EQ(r.body, "403 Forbidden\nkey mismach\n");
        }
    }
    const std::map<std::string, std::string> next = keysInFile(site);
    ASSERT_EQ(next.size(), 2u);
    for (const char* mirror : {"m", "n"}) {
        SCOPED_TRACE(mirror);
        EXPECT_NE(next.at(mirror), read.at(mirror));
        test::HttpReply r = pullOf((mirror[0] == 'm' ? b : a).port(), mirror, next.at(mirror));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

// The poller's round reads the keys once, then pulls each mirror of its
// minute: with 61 mirrors, minute 0 is the first's and the 61st's, and
// both pulls are served. This process polls the server as its own poller
// does (pollMirrorsAt), from a map of the same mirrors and the keys the
// data directory holds.
TEST(MirrorServersE2E, APollersRoundOfTwoMirrorsIsServedWhole) {
    SharedSite site;
    std::vector<std::string> names = {"m"}, extra;
    for (int i = 1; i <= 60; ++i) {
        names.push_back("p" + std::to_string(i));
        extra.insert(extra.end(), {"--mirror", names.back() + "," + site.url});
    }
    Server server(site.config(extra));
    ASSERT_TRUE(server.running()) << server.log();
    const std::map<std::string, std::string> before = keysInFile(site);
    ASSERT_EQ(before.size(), 61u);

    ProcessValues& pv = process();
    const std::string savedData = pv.dataDir, savedMirrors = pv.mirrorDir, savedOwned = pv.ownedDir;
    const bool savedInContainer = pv.inContainer;
    TempDir probe;
    ScopeExit restore([&] {
        clear();
        mirrorNames().clear();
        mirrorUrls().clear();
        closeDatabase();
        pv.dataDir = savedData;
        pv.mirrorDir = savedMirrors;
        pv.ownedDir = savedOwned;
        pv.inContainer = savedInContainer;
    });
    pv.dataDir = site.data;
    pv.mirrorDir = site.mirrors;
    pv.ownedDir = site.owned;
    pv.inContainer = false;
    mirrorNames() = names;
    mirrorUrls() = std::vector<std::string>(names.size(), site.url);
    ASSERT_TRUE(openDatabase(probe.path()));
    ASSERT_TRUE(createAllTables());
    clear();
    ASSERT_TRUE(hydrateMap());

    EXPECT_EQ(pollMirrorsAt(0, server.port()), 2u);
    const std::string log = server.log();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    const std::map<std::string, std::string> after = keysInFile(site);
    for (const std::string& name : names)
        EXPECT_EQ(after.at(name) != before.at(name), name == "m" || name == "p60") << name;
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// A fetch killed at its ref update leaves refs/heads/main.lock in the
// mirror. A start alone with mirrors-fetch-on-startup removes it before its
// fetch runs, so the fetch brings the upstream's new commit, which the
// server serves once it listens.
TEST(MirrorServersE2E, AStartAfterAFetchKilledAtItsRefUpdateServesTheUpstreamsRefs) {
    SharedSite site;
    {
        Server first(site.config());
        ASSERT_TRUE(first.running()) << first.log();
        EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    }
    const std::string old = site.source.head();
    site.source.write("b.txt", "b\n");
    site.source.commit("b");

    const std::string held = site.dir.sub("held"), go = site.dir.sub("go");
    holdRefUpdates(site.clone, held, go);
    const pid_t fetch = spawnGroup({"git", "-C", site.clone, "fetch", "--all", "--prune"});
    ASSERT_GT(fetch, 0);
    const bool reached = eventually([&] { return std::filesystem::exists(held); });
    ::kill(-fetch, SIGKILL);
    int status = 0;
    ::waitpid(fetch, &status, 0);
    ASSERT_TRUE(reached) << "the fetch never reached its ref update";
    std::filesystem::remove(site.clone + "/hooks/reference-transaction");
    ASSERT_TRUE(std::filesystem::exists(site.clone + "/refs/heads/main.lock"));
    ASSERT_EQ(test::trimmed(test::runCommand({"git", "-C", site.clone, "rev-parse", "main"}).out), old);

    Server server(site.config({"--mirrors-fetch-on-startup", "true"}));
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(lsRemote(server.port()), refsOf(site.source)) << server.log();
    EXPECT_EQ(server.log().find("fetch failed"), std::string::npos) << server.log();
    EXPECT_FALSE(std::filesystem::exists(site.clone + "/refs/heads/main.lock"));
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// A start beside a server whose start-up fetch is at its ref update leaves
// that fetch's ref lock alone and names it in its line about leftovers; the
// first server's fetch then lands, and it serves the upstream's new commit.
TEST(MirrorServersE2E, ASecondStartLeavesTheFirstsStartUpFetchAlone) {
    SharedSite site;
    {
        Server first(site.config());
        ASSERT_TRUE(first.running()) << first.log();
        EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    }
    site.source.write("b.txt", "b\n");
    site.source.commit("b");
    const std::string held = site.dir.sub("held"), go = site.dir.sub("go");
    holdRefUpdates(site.clone, held, go);

    Server a(site.config({"--mirrors-fetch-on-startup", "true"}, false));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held); })) << a.log();
    Server b(site.config());
    ASSERT_TRUE(b.running()) << b.log();
    EXPECT_TRUE(std::filesystem::exists(site.clone + "/refs/heads/main.lock"));
    const std::string line = "warning(git): another server uses '" + site.mirrors + "', '" + site.owned +
                             "': the leftovers of pushes stopped midway there are left for a later start: 'm': ";
    const std::string log = b.log();
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("refs/heads/main.lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("removed "), std::string::npos) << log;

    test::writeFile(go, "");
    ASSERT_TRUE(a.waitForLog("started pool with", 30s)) << a.log();
    EXPECT_EQ(a.log().find("fetch failed"), std::string::npos) << a.log();
    EXPECT_EQ(lsRemote(a.port()), refsOf(site.source)) << a.log();
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

// A start that finds another server sweeping (holding a repository
// directory's lock alone) says that it waits and for which lock, goes on
// once the lock is free, and says that too.
TEST(MirrorServersE2E, AStartThatWaitsForAnotherServersSweepSaysSo) {
    SharedSite site;
    ASSERT_TRUE(std::filesystem::create_directories(site.owned));
    const std::string lock = site.owned + "/" + kServersLock;
    FileDesc sweeping(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(sweeping.valid());
    ASSERT_EQ(::flock(sweeping.get(), LOCK_EX | LOCK_NB), 0);

    Server server(site.config({}, false));
    EXPECT_TRUE(server.waitForLog("info: waiting for another server's sweep of the leftovers of stopped pushes to "
                                  "end: it holds '" + lock + "' alone",
                                  30s))
        << server.log();
    // It cannot have gone past the lock while the lock is held.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.log().find("listening on"), std::string::npos) << server.log();

    sweeping.reset();
    EXPECT_TRUE(server.waitForLog("started pool with", 30s)) << server.log();
    EXPECT_NE(server.log().find("info: '" + lock + "' held beside the other servers; start-up goes on"),
              std::string::npos)
        << server.log();
    EXPECT_EQ(lsRemote(server.port()), refsOf(site.source));
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

}  // namespace
}  // namespace mk
