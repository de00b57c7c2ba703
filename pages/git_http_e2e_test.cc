// End-to-end: clone, fetch and push with the real git client against the
// built server, owned repositories made as rows before the server starts,
// mirrors of local file:// sources, and the pull endpoint from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "repo/commit_graph.h"
#include "repo/push_leftovers.h"
#include "repo/repo_map.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "support/departure.h"
#include "support/encode.h"
#include "support/fd.h"
#include "support/process.h"
#include "support/ulid.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::bodyOf;
using test::CommandResult;
using test::FixtureRepo;
using test::Server;
using test::ServerConfig;
using test::TempDir;
using test::trimmed;

struct Levels {
    AccessLevel proto = AccessLevel::Public;
    AccessLevel push = AccessLevel::Public;
};

// One data, owned and mirror directory that outlives server restarts.
struct Site {
    TempDir temp;
    std::string data = temp.sub("data"), owned = temp.sub("owned"), mirrors = temp.sub("mirrors");
    std::unique_ptr<Server> server;

    Site() {
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(mirrors.c_str(), 0755);
    }

    // A repositories row made through the model, and its bare repository
    // at owned/<uuid> with pushes over HTTP allowed (unless told not to).
    // With `plainInit`, the repository is made as the new-repository form
    // makes it: a plain `git init --bare`, whose HEAD names git's own
    // default branch.
    std::string addRepo(const std::string& name, Levels levels = {}, bool receivePack = true,
                        bool plainInit = false) {
        EXPECT_TRUE(openDatabase(data));
        EXPECT_TRUE(createAllTables());
        // The owner is a users row (a foreign key): the administrator.
        auto admin = byKeyUsers(1);
        EXPECT_TRUE(admin);
        if (admin && !*admin) {
            EXPECT_TRUE(createUser("test", "1", "admin"));
        }
        Repository fields;
        fields.owner = 1;
        fields.name = name;
        fields.description = "test repository";
        fields.access_git_webui = AccessLevel::Public;
        fields.access_git_proto = levels.proto;
        fields.access_git_proto_push = levels.push;
        fields.access_readme = AccessLevel::Public;
        auto made = createRepository(fields);
        EXPECT_TRUE(made) << errorName(made.error());
        closeDatabase();
        std::array<char, 26> uuid = formatUlid(made->uuid);
        std::string dir = owned + "/" + std::string(uuid.data(), uuid.size());
        if (plainInit) test::runCommand({"git", "init", "-q", "--bare", dir}, "", FixtureRepo::gitEnv());
        FixtureRepo bare = plainInit ? FixtureRepo(dir) : FixtureRepo::init(dir, true);
        if (receivePack) bare.git({"config", "http.receivepack", "true"});
        return dir;
    }

    void start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
        server.reset();
        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
        cfg.args.insert(cfg.args.end(), extra.begin(), extra.end());
        cfg.env = std::move(env);
        server = std::make_unique<Server>(cfg);
    }
    void stop() {
        if (!server) return;
        // The shutdown must end (the poller thread included), cleanly.
        int status = server->stop(SIGTERM);
        EXPECT_EQ(status, 0) << server->log();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + "/" + path;
    }
};

std::map<std::string, std::string> clientEnv() {
    auto env = FixtureRepo::gitEnv();
    env["GIT_TERMINAL_PROMPT"] = "0";
    return env;
}

CommandResult git(const std::vector<std::string>& args, const std::string& cwd = "", bool check = true) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runCommand(argv, cwd, clientEnv(), check);
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string get(uint16_t port, const std::string& target, const std::string& extraHeaders = "") {
    return test::rawExchange(port, "GET " + target + " HTTP/1.1\r\nhost: x\r\n" + extraHeaders + "\r\n");
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// The repository proj with one commit, big.bin: `size` random bytes drawn
// from `seed`, pushed to its bare repository before the server starts.
struct BigFile {
    std::string bareDir;
    FixtureRepo work;
    std::string commit;
};
BigFile addBigFileRepo(Site& site, size_t size, unsigned seed) {
    std::string bareDir = site.addRepo("proj");
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("big.bin", randomBytes(size, seed));
    std::string commit = work.commit("big");
    git({"push", bareDir, "main"}, work.path());
    return {bareDir, work, commit};
}

TEST(GitHttp, PushThenCloneFetchTagsDeletionAndProtocolV2) {
    Site site;
    std::string bareDir = site.addRepo("proj");
    site.start();

    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("README.md", "# proj\n");
    work.commit("first");
    // Large enough that git sends the pack chunked.
    work.write("blob.bin", randomBytes(3 * 1024 * 1024 + 17, 7));
    std::string head = work.commit("big");
    git({"push", site.url("proj.git"), "main"}, work.path());

    git({"clone", site.url("proj.git"), site.temp.sub("clone1")});
    EXPECT_EQ(trimmed(git({"rev-parse", "HEAD"}, site.temp.sub("clone1")).out), head);
    EXPECT_EQ(test::readFile(site.temp.sub("clone1/blob.bin")).size(), 3u * 1024 * 1024 + 17);

    // Shallow clone, then an incremental fetch of a new commit.
    git({"clone", "--depth", "1", site.url("proj.git"), site.temp.sub("shallow")});
    EXPECT_EQ(trimmed(git({"rev-list", "--count", "HEAD"}, site.temp.sub("shallow")).out), "1");
    work.write("more.txt", "more\n");
    std::string second = work.commit("second");
    git({"push", site.url("proj.git"), "main"}, work.path());
    git({"fetch", "origin"}, site.temp.sub("clone1"));
    EXPECT_EQ(trimmed(git({"rev-parse", "origin/main"}, site.temp.sub("clone1")).out), second);

    // A tag and a branch pushed, then the branch deleted.
    work.git({"tag", "-a", "v1", "-m", "one"});
    work.git({"branch", "side"});
    git({"push", site.url("proj.git"), "v1", "side"}, work.path());
    std::string refs = git({"ls-remote", site.url("proj.git")}).out;
    EXPECT_NE(refs.find("refs/tags/v1"), std::string::npos) << refs;
    EXPECT_NE(refs.find("refs/heads/side"), std::string::npos) << refs;
    git({"push", site.url("proj.git"), ":side"}, work.path());
    refs = git({"ls-remote", site.url("proj.git")}).out;
    EXPECT_EQ(refs.find("refs/heads/side"), std::string::npos) << refs;

    // Protocol v2, and a clone by the name without ".git" (the user agent
    // takes it to Git over HTTP).
    git({"-c", "protocol.version=2", "clone", site.url("proj.git"), site.temp.sub("v2")});
    EXPECT_EQ(trimmed(git({"rev-parse", "HEAD"}, site.temp.sub("v2")).out), second);
    git({"clone", site.url("proj"), site.temp.sub("plain")});
    EXPECT_EQ(trimmed(git({"rev-parse", "HEAD"}, site.temp.sub("plain")).out), second);

    EXPECT_EQ(git({"fsck", "--strict"}, bareDir, false).status, 0);
}

// Pushes main of `work` to "proj" while another connection holds the
// database's write lock, from the moment git has taken the push until the
// server's log says `until`. Once git has taken the push, its hook says so
// and waits for the test to take the lock, so that the change note is the
// write that meets it. The server's environment reaches no hook: the paths
// are written in. Whether the line came, and the push's result.
struct PushAgainstALock {
    bool seen = false;
    CommandResult pushed{-1, "", ""};
};
PushAgainstALock pushAgainstALock(Site& site, const std::string& bareDir, const FixtureRepo& work,
                                  const std::string& until) {
    const std::string taken = site.temp.sub("taken"), go = site.temp.sub("go");
    const std::string hook = bareDir + "/hooks/post-receive";
    test::writeFile(hook, "#!/bin/sh\ntouch '" + taken + "'\ni=0\nwhile [ ! -e '" + go +
                              "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    EXPECT_EQ(::chmod(hook.c_str(), 0755), 0);
    PushAgainstALock out;
    std::thread push([&] { out.pushed = git({"push", site.url("proj.git"), "main"}, work.path(), false); });
    test::RawDb other(site.data);
    EXPECT_TRUE(test::eventually([&] { return ::access(taken.c_str(), F_OK) == 0; }));
    other.exec("BEGIN IMMEDIATE");
    test::writeFile(go, "");
    out.seen = site.server->waitForLog(until, std::chrono::seconds(60));
    other.exec("ROLLBACK");
    push.join();
    return out;
}

std::vector<std::string> changeCount(const Site& site) {
    return test::RawDb(site.data).rows("select \"count\" from \"repositories_changes\" where \"id\" = 1");
}

// A work tree whose first commit is pushed to "proj" through the server.
FixtureRepo firstPush(Site& site) {
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("README.md", "# proj\n");
    work.commit("first");
    git({"push", site.url("proj.git"), "main"}, work.path());
    return work;
}

// A push git has taken whose change note meets another connection's lock
// for the request's whole bound: the client has its push all the same, the
// log says the note was refused, and once the client has its answer the
// note is stored, so that every server's map follows the push.
TEST(GitHttp, APushWhoseChangeNoteIsRefusedIsStillFollowed) {
    Site site;
    const std::string bareDir = site.addRepo("proj");
    site.start();
    FixtureRepo work = firstPush(site);
    work.write("more.txt", "more\n");
    const std::string second = work.commit("second");

    const std::vector<std::string> before = changeCount(site);
    const PushAgainstALock run =
        pushAgainstALock(site, bareDir, work, "push to 'proj' taken, but its change note was refused (SQLITE_BUSY)");
    ASSERT_TRUE(run.seen) << site.server->log();
    EXPECT_EQ(run.pushed.status, 0) << run.pushed.err;
    EXPECT_TRUE(site.server->waitForLog("change note of the push to 'proj' stored at the second try",
                                        std::chrono::seconds(60)))
        << site.server->log();
    EXPECT_NE(changeCount(site), before);
    EXPECT_EQ(trimmed(FixtureRepo(bareDir).git({"rev-parse", "main"})), second);
    site.stop();
}

// A push whose change note the lock refuses at both tries, the second once
// the client has its answer: the push is in the repository and no map
// follows it, as the log says. Once the lock is let go, the first view of
// the repository's log page finds HEAD where the map does not have it and
// stores the note, and the front page shows the pushed commit's time (dated
// decades ahead, "in ... years", where the first commit's is in the past).
TEST(GitHttp, APushWhoseChangeNoteIsRefusedTwiceIsFollowedFromItsLogPage) {
    Site site;
    const std::string bareDir = site.addRepo("proj");
    site.start();
    FixtureRepo work = firstPush(site);
    auto env = FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "4070908800 +0000";  // 2099-01-01
    work.write("later.txt", "later\n");
    ASSERT_EQ(test::runCommand({"git", "commit", "-q", "-m", "later"}, work.path(), env).status, 0);
    const std::string later = work.head();

    auto years = [&] {
        const std::string reply = get(site.server->port(), "/");
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
        return countOf(bodyOf(reply), "\">in ");
    };
    ASSERT_EQ(years(), 0u);
    const std::vector<std::string> before = changeCount(site);
    const PushAgainstALock run = pushAgainstALock(site, bareDir, work, "push to 'proj' taken, but no server's map follows it");
    ASSERT_TRUE(run.seen) << site.server->log();
    EXPECT_EQ(run.pushed.status, 0) << run.pushed.err;
    EXPECT_EQ(trimmed(FixtureRepo(bareDir).git({"rev-parse", "main"})), later);
    EXPECT_EQ(countOf(site.server->log(), "stored at the second try"), 0u) << site.server->log();
    EXPECT_EQ(changeCount(site), before);
    EXPECT_EQ(years(), 0u);

    const std::string log = get(site.server->port(), "/proj/log/");
    EXPECT_EQ(statusLine(log), "HTTP/1.1 200 OK");
    EXPECT_NE(log.find(later), std::string::npos);
    EXPECT_NE(changeCount(site), before);
    EXPECT_EQ(years(), 1u) << site.server->log();
    site.stop();
}

// The same refusal at both tries, followed by git alone: nobody views a
// page of the repository, it is only cloned or fetched, and the ref listing
// that begins the transfer finds HEAD where the map does not have it and
// stores the note, through whichever server it reaches: the front page of
// every server shows the pushed commit's time from its next request on.
TEST(GitHttp, APushWhoseChangeNoteIsRefusedTwiceIsFollowedByACloneOrAFetchAlone) {
    struct Case {
        const char* what;
        bool throughSecond;  // through a server started before the push, not the one that took it
        bool fetch;          // a fetch into a clone made before the push, not a new clone
    };
    const Case cases[] = {
        {"a clone through the server that took the push", false, false},
        {"a fetch through another server, started before the push", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        const std::string bareDir = site.addRepo("proj");
        site.start();
        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", site.data, "--mirrordir", site.mirrors, "--owneddir", site.owned};
        Server second(cfg);
        ASSERT_TRUE(second.running()) << second.log();
        const uint16_t ports[] = {site.server->port(), second.port()};
        const uint16_t through = ports[c.throughSecond ? 1 : 0];
        const std::string repoUrl = "http://127.0.0.1:" + std::to_string(through) + "/proj.git";

        FixtureRepo work = firstPush(site);
        const std::string clone = site.temp.sub("clone");
        if (c.fetch) git({"clone", "-q", repoUrl, clone});
        auto env = FixtureRepo::gitEnv();
        env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "4070908800 +0000";  // 2099-01-01
        work.write("later.txt", "later\n");
        ASSERT_EQ(test::runCommand({"git", "commit", "-q", "-m", "later"}, work.path(), env).status, 0);
        const std::string later = work.head();
        auto years = [&](uint16_t port) {
            const std::string reply = get(port, "/");
            EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
            return countOf(bodyOf(reply), "\">in ");
        };

        // Both servers' maps have the first push, read before the second.
        for (const uint16_t port : ports) ASSERT_EQ(years(port), 0u) << port;
        const std::vector<std::string> before = changeCount(site);
        const PushAgainstALock run =
            pushAgainstALock(site, bareDir, work, "push to 'proj' taken, but no server's map follows it");
        ASSERT_TRUE(run.seen) << site.server->log();
        EXPECT_EQ(run.pushed.status, 0) << run.pushed.err;
        EXPECT_EQ(changeCount(site), before);
        for (const uint16_t port : ports) EXPECT_EQ(years(port), 0u) << port;

        if (c.fetch) {
            git({"fetch", "-q", "origin"}, clone);
            EXPECT_EQ(trimmed(git({"rev-parse", "origin/main"}, clone).out), later);
        } else {
            git({"clone", "-q", repoUrl, clone});
            EXPECT_EQ(trimmed(git({"rev-parse", "HEAD"}, clone).out), later);
        }
        EXPECT_NE(changeCount(site), before);
        for (const uint16_t port : ports) EXPECT_EQ(years(port), 1u) << port << "\n" << site.server->log();
        const std::string followed = "repository 'proj': HEAD moved to " + later + " without the lists; they follow now";
        EXPECT_NE((c.throughSecond ? second.log() : site.server->log()).find(followed), std::string::npos)
            << second.log();
        EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
        site.stop();
    }
}

// The README's steps: a repository made by the new-repository form (HEAD
// names "master"), then `git push` of "main". HEAD follows the branch the
// push brought, so the pages show it; a HEAD that names a branch that
// exists, or a push of several other branches, leaves HEAD as it is.
TEST(GitHttp, APushIntoARepositoryWhoseHeadNamesNoBranchPointsHeadAtIt) {
    Site site;
    const std::string freshDir = site.addRepo("fresh", {}, true, true);
    const std::string twoDir = site.addRepo("two", {}, true, true);
    const std::string singleDir = site.addRepo("single", {}, true, true);
    const std::string masterDir = site.addRepo("mastered", {}, true, true);
    site.start();
    const uint16_t port = site.server->port();
    auto headOf = [](const std::string& dir) { return trimmed(FixtureRepo(dir).git({"symbolic-ref", "HEAD"})); };
    auto status = [&](const std::string& path) { return statusLine(get(port, path)); };
    const std::string ok = "HTTP/1.1 200 OK", notFound = "HTTP/1.1 404 Not Found";
    for (const std::string& dir : {freshDir, twoDir, singleDir, masterDir}) ASSERT_EQ(headOf(dir), "refs/heads/master");

    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("README.md", "# fresh\n");
    const std::string id = work.commit("first");
    for (const char* page : {"/fresh/tree/-/", "/fresh/log/", "/fresh/heads/"}) EXPECT_EQ(status(page), notFound) << page;
    EXPECT_NE(bodyOf(get(port, "/fresh/")).find("Looks like this repository is empty"), std::string::npos);

    git({"push", "-u", site.url("fresh.git"), "main"}, work.path());
    EXPECT_EQ(headOf(freshDir), "refs/heads/main");
    for (const char* page : {"/fresh/tree/-/", "/fresh/tree/main/", "/fresh/log/", "/fresh/heads/"})
        EXPECT_EQ(status(page), ok) << page;
    EXPECT_EQ(status("/fresh/commit/" + id), ok);
    EXPECT_EQ(bodyOf(get(port, "/fresh/plain/-/README.md")), "# fresh\n");
    EXPECT_EQ(bodyOf(get(port, "/fresh/")).find("Looks like this repository is empty"), std::string::npos);
    EXPECT_EQ(trimmed(git({"ls-remote", "--symref", site.url("fresh.git"), "HEAD"}).out),
              "ref: refs/heads/main\tHEAD\n" + id + "\tHEAD");

    // Two other branches at once: no way to tell which one is meant.
    work.git({"branch", "dev"});
    work.git({"branch", "feat/x"});
    git({"push", site.url("two.git"), "dev", "feat/x"}, work.path());
    EXPECT_EQ(headOf(twoDir), "refs/heads/master");
    EXPECT_EQ(status("/two/tree/-/"), notFound);
    // ... until "main" comes.
    git({"push", site.url("two.git"), "main"}, work.path());
    EXPECT_EQ(headOf(twoDir), "refs/heads/main");
    EXPECT_EQ(status("/two/tree/-/"), ok);

    // The one branch pushed, whatever its name.
    git({"push", site.url("single.git"), "feat/x"}, work.path());
    EXPECT_EQ(headOf(singleDir), "refs/heads/feat/x");
    EXPECT_EQ(status("/single/tree/-/"), ok);

    // A HEAD that names a branch that exists stays.
    git({"push", site.url("mastered.git"), "main:master"}, work.path());
    EXPECT_EQ(headOf(masterDir), "refs/heads/master");
    git({"push", site.url("mastered.git"), "main"}, work.path());
    EXPECT_EQ(headOf(masterDir), "refs/heads/master");
    EXPECT_EQ(status("/mastered/tree/master/"), ok);
    EXPECT_EQ(git({"fsck", "--strict"}, freshDir, false).status, 0);
}

TEST(GitHttp, AccessLevelsRedirectAndBackendStatus) {
    Site site;
    site.addRepo("nopush", {AccessLevel::Public, AccessLevel::Off});
    site.addRepo("secret", {AccessLevel::Private, AccessLevel::Private});
    site.addRepo("hidden", {AccessLevel::Off, AccessLevel::Off});
    // Push level public, but the repository itself does not allow pushes
    // over HTTP: the backend answers 403 and exits 0.
    site.addRepo("nocfg", {}, false);
    site.start();
    uint16_t port = site.server->port();

    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    work.commit("a");
    CommandResult refused = git({"push", site.url("nopush.git"), "main"}, work.path(), false);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(git({"ls-remote", site.url("nopush.git")}).out, "");

    struct Case {
        std::string target, status;
    } cases[] = {
        {"/nopush.git/info/refs?service=git-receive-pack", "HTTP/1.1 404 Not Found"},
        {"/nopush.git/info/refs?service=git-upload-pack", "HTTP/1.1 200 OK"},
        {"/hidden.git/info/refs?service=git-upload-pack", "HTTP/1.1 404 Not Found"},
        {"/secret.git/info/refs?service=git-upload-pack", "HTTP/1.1 401 Unauthorized"},
        {"/nocfg.git/info/refs?service=git-receive-pack", "HTTP/1.1 403 Forbidden"},
        // The push decision is taken on the text the backend gets.
        {"/nopush.git/info/refs?service=git-receive-pac%6B", "HTTP/1.1 400 Bad Request"},
        {"/nopush.git/info/refs?x=1&service=git-receive-pack", "HTTP/1.1 404 Not Found"},
        {"/nopush.git/git-receive-pac%6B", "HTTP/1.1 400 Bad Request"},
        {"/nopush.git", "HTTP/1.1 303 See Other"},
    };
    for (const Case& c : cases) {
        std::string r = get(port, c.target);
        EXPECT_EQ(statusLine(r), c.status) << c.target << "\n" << r;
    }
    std::string secret = get(port, "/secret.git/info/refs?service=git-upload-pack");
    EXPECT_NE(secret.find("\r\nwww-authenticate: Basic\r\n"), std::string::npos) << secret;
    std::string redirect = get(port, "/nopush.git");
    EXPECT_NE(redirect.find("\r\nlocation: /nopush/\r\n"), std::string::npos) << redirect;
    std::string ok = get(port, "/nopush.git/info/refs?service=git-upload-pack");
    EXPECT_NE(ok.find("\r\ncontent-type: application/x-git-upload-pack-advertisement\r\n"), std::string::npos) << ok;
    EXPECT_EQ(ok.find("\r\nstatus:"), std::string::npos) << ok;

    CommandResult privateClone = git({"clone", site.url("secret.git"), site.temp.sub("s")}, "", false);
    EXPECT_NE(privateClone.status, 0);
}

TEST(GitHttp, ChunkedBodiesAndFailingBackend) {
    Site site;
    site.addRepo("proj");
    site.start();
    uint16_t port = site.server->port();
    std::string post = "POST /proj.git/git-upload-pack HTTP/1.1\r\nhost: x\r\n"
                       "content-type: application/x-git-upload-pack-request\r\n";

    // Malformed chunked bodies are refused, never waited on.
    // The client closes its side after the bytes, so a cut-off body ends
    // in its end of stream rather than in the idle time-out.
    for (std::string bad : {"zz\r\nabc\r\n0\r\n\r\n", "3\nabc\r\n0\r\n\r\n", "3\r\nabcX\r\n0\r\n\r\n",
                            "fffffffffffffffff\r\n", "10000000001\r\n", "3\r\nab", "3\r\nabc\r\n0\r\n\r\nextra"}) {
        std::string r = test::rawExchangeHalfClosed(port, post + "transfer-encoding: chunked\r\n\r\n" + bad);
        EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request") << bad << "\n" << r;
    }

    // A body that is plainly no pkt-line stream is the client's error, seen
    // before the backend reads it: 400, with nothing of git in the log.
    const std::string post2 = "POST /proj.git/git-upload-pack HTTP/1.1\r\nhost: x\r\ngit-protocol: version=2\r\n"
                              "content-type: application/x-git-upload-pack-request\r\n";
    const std::string push = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                             "content-type: application/x-git-receive-pack-request\r\n";
    for (const auto& [head, junk] : std::vector<std::pair<std::string, std::string>>{
             {post, "this is not a pkt-line stream"},
             {post2, "0003"},
             {post2, "0014command=ls-refs\n0001zzzz"},
             {post2, "0014command=ls-refs\n0009pe"},  // ends inside a line
             {post2, "fff1" + std::string(100, 'x')},  // longer than any line may be
             {push, "PACK"},
         }) {
        std::string r = test::rawExchange(port, head + "content-length: " + std::to_string(junk.size()) + "\r\n\r\n" + junk);
        EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request") << junk.substr(0, 40) << "\n" << r;
        // The same bytes as chunks.
        char size[16];
        std::snprintf(size, sizeof size, "%zx", junk.size());
        r = test::rawExchange(port, head + "transfer-encoding: chunked\r\n\r\n" + size + "\r\n" + junk + "\r\n0\r\n\r\n");
        EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request") << junk.substr(0, 40) << "\n" << r;
    }
    EXPECT_EQ(site.server->log().find("git backend fail"), std::string::npos) << site.server->log();

    // A well-formed request the backend fails on (a want of an object it
    // does not have) is its failure: a bare 500, its stderr in the log.
    std::string want = "0032want " + std::string(40, '1') + "\n00000009done\n";
    std::string r = test::rawExchange(port, post + "content-length: " + std::to_string(want.size()) + "\r\n\r\n" + want);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 500 Internal Server Error") << r;
    EXPECT_EQ(bodyOf(r), "");
    EXPECT_TRUE(site.server->waitForLog("git backend fail for 'proj': exited with status ", std::chrono::seconds(30))) << site.server->log();
    // And, as every 500, a line with the trace id it can be found by.
    EXPECT_TRUE(std::regex_search(site.server->log(),
                                  std::regex("error: answered 500 on the route [^\n]+, trace id [0-9a-f]{32}\n")))
        << site.server->log();

    // The same kind of request, well-formed and chunked, is served.
    std::string pkt = "0014command=ls-refs\n00010009peel\n0000";
    std::string chunked;
    for (size_t i = 0; i < pkt.size(); i += 7) {
        std::string piece = pkt.substr(i, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
    }
    chunked += "0\r\ntrailer: x\r\n\r\n";
    r = test::rawExchange(port, post + "git-protocol: version=2\r\ntransfer-encoding: chunked\r\n\r\n" + chunked);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK") << r;
    EXPECT_EQ(bodyOf(r), "0000") << r;  // no refs yet: an empty listing
}

// Paths git's backend calls aliased it answers 500 itself, exiting 0: its
// status goes out, and its reason, only on its error output, goes to the log.
TEST(GitHttp, AFailureTheBackendAnswersItselfIsLoggedWithItsReason) {
    Site site;
    site.addRepo("proj");
    site.start();
    for (const std::string pathInfo : {"//info/refs", "/info//refs", "//HEAD"}) {
        std::string r = get(site.server->port(), "/proj.git" + pathInfo);
        EXPECT_EQ(statusLine(r), "HTTP/1.1 500 Internal Server Error") << pathInfo << "\n" << r;
        EXPECT_TRUE(site.server->waitForLog("backend answered 500 for 'proj':\nfatal: '" + pathInfo + "': aliased\n",
                                            std::chrono::seconds(30)))
            << pathInfo << "\n"
            << site.server->log();
    }
}

TEST(GitHttp, ConcurrentClonesDuringPush) {
    Site site;
    std::string bareDir = site.addRepo("busy");
    // Room for every transfer at once (a place each, one repository's and
    // one client's share of all of them): what is asked here is that clones
    // beside a push each get a whole repository. The bound on transfers has
    // tests of its own.
    site.start({"--nproc", "12"}, {{"MK_COSTLY_PLACES", "9"}, {"MK_COSTLY_SHARE", "9"}});
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    std::string first = work.commit("a");
    git({"push", site.url("busy.git"), "main"}, work.path());
    work.write("b.bin", randomBytes(2 * 1024 * 1024, 3));
    std::string second = work.commit("b");

    std::vector<int> statuses(8, -1);
    std::vector<std::thread> clones;
    std::thread pusher([&] { git({"push", site.url("busy.git"), "main"}, work.path()); });
    for (int i = 0; i < 8; ++i) {
        clones.emplace_back([&, i] {
            statuses[i] = git({"clone", "-q", site.url("busy.git"), site.temp.sub("c" + std::to_string(i))}, "",
                              false).status;
        });
    }
    pusher.join();
    for (auto& t : clones) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(statuses[i], 0) << "clone " << i;
    EXPECT_EQ(trimmed(git({"rev-parse", "main"}, bareDir).out), second);
    EXPECT_EQ(git({"fsck", "--strict"}, bareDir, false).status, 0);
    (void)first;
}

// Whether the repository at `dir` has a commit-graph with changed-path
// filters that holds `commit`: what a mirror's upkeep writes.
bool graphHolds(const std::string& dir, const std::string& commit) {
    FileDesc fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto graph = git::CommitGraph::open(fd.get());
    return graph && graph->hasBloom() && graph->find(*git::ObjId::fromHex(commit)) != git::CommitGraph::kNone;
}

TEST(GitHttp, MapFromRowsAndMirrorsAcrossRestarts) {
    Site site;
    FixtureRepo source = FixtureRepo::init(site.temp.sub("source"));
    source.write("a.txt", "a\n");
    std::string first = source.commit("a");
    std::string url = "file://" + source.path();
    std::string dirName = trimmed(test::runCommand({"sh", "-c", "printf %s \"$0\" | sha1sum | cut -c1-40", url}).out) + ".git";

    FixtureRepo other = FixtureRepo::init(site.temp.sub("other"));
    other.write("o.txt", "o\n");
    other.commit("o");
    site.addRepo("owned");
    site.addRepo("dup");
    std::string mirrorArg = "mir/ror," + url + ",A mirror, with a comma";
    site.start({"--mirror", mirrorArg, "--mirror", "dup,file://" + other.path()});

    // Cloned into mirrordir/<sha1(url)>.git, its description written; its
    // commit-graph follows in the background once the server listens.
    const std::string graphWritten = "commit-graph of 'mir/ror' written in ";
    EXPECT_EQ(test::readFile(site.mirrors + "/" + dirName + "/description"), "A mirror, with a comma");
    ASSERT_TRUE(site.server->waitForLog(graphWritten, std::chrono::seconds(60))) << site.server->log();
    EXPECT_TRUE(graphHolds(site.mirrors + "/" + dirName, first));
    EXPECT_NE(site.server->log().find("skipping repository 'dup'"), std::string::npos) << site.server->log();
    git({"clone", site.url("mir/ror.git"), site.temp.sub("m1")});
    EXPECT_EQ(trimmed(git({"rev-parse", "HEAD"}, site.temp.sub("m1")).out), first);
    source.write("b.txt", "b\n");
    std::string second = source.commit("b");
    // Pushes to a mirror are refused.
    FixtureRepo m1(site.temp.sub("m1"));
    EXPECT_NE(git({"push", site.url("mir/ror.git"), "HEAD:refs/heads/x"}, m1.path(), false).status, 0);
    EXPECT_EQ(statusLine(get(site.server->port(), "/mir/ror.git/info/refs?service=git-receive-pack")),
              "HTTP/1.1 404 Not Found");
    site.stop();

    // A row added while stopped appears; clones of mirrors can be turned
    // off; the start-up fetch brings the source's new commit.
    site.addRepo("later");
    site.start({"--mirror", mirrorArg, "--mirrors-disable-clone", "true", "--mirrors-fetch-on-startup", "true"});
    EXPECT_EQ(statusLine(get(site.server->port(), "/mir/ror.git/info/refs?service=git-upload-pack")),
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(git({"ls-remote", site.url("later.git")}).status, 0);
    EXPECT_EQ(trimmed(git({"rev-parse", "HEAD"}, site.mirrors + "/" + dirName).out), second);
    EXPECT_NE(site.server->log().find("fetch: 'mir/ror' from " + url), std::string::npos);
    ASSERT_TRUE(site.server->waitForLog(graphWritten, std::chrono::seconds(60))) << site.server->log();
    EXPECT_TRUE(graphHolds(site.mirrors + "/" + dirName, second));
    site.stop();

    // A mirror found without a graph (cloned before graphs were written)
    // gets one at start-up, fetched or not.
    ASSERT_EQ(::unlink((site.mirrors + "/" + dirName + "/objects/info/commit-graph").c_str()), 0);
    site.start({"--mirror", mirrorArg});
    ASSERT_TRUE(site.server->waitForLog(graphWritten, std::chrono::seconds(60))) << site.server->log();
    EXPECT_TRUE(graphHolds(site.mirrors + "/" + dirName, second));
    site.stop();
}

// Rebuilds come only from pushes that went through, and a repository whose
// directory went away is left out of them without taking the others along.
TEST(GitHttp, RebuildsFollowPushesAndSkipMissingDirectories) {
    Site site;
    FixtureRepo source = FixtureRepo::init(site.temp.sub("source"));
    source.write("a.txt", "a\n");
    source.commit("a");
    std::string url = "file://" + source.path();
    std::string dirName = trimmed(test::runCommand({"sh", "-c", "printf %s \"$0\" | sha1sum | cut -c1-40", url}).out) + ".git";
    // An empty mirror directory at start-up is cloned like a missing one.
    ::mkdir((site.mirrors + "/" + dirName).c_str(), 0755);
    site.addRepo("own");
    std::string goneDir = site.addRepo("gone");
    test::runCommand({"rm", "-rf", goneDir});
    site.start({"--mirror", "mir," + url});
    ASSERT_TRUE(site.server->running()) << site.server->log();
    EXPECT_EQ(::access((site.mirrors + "/" + dirName + "/HEAD").c_str(), F_OK), 0) << site.server->log();
    // Told once, at the start: the folder is at fault, not the map.
    const std::string skipped = "error: repository gone: its folder '" + goneDir + "' is not there (ENOENT)";
    EXPECT_EQ(countOf(site.server->log(), skipped), 1u);

    // Fetches and ref listings do not rebuild the map.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(statusLine(get(site.server->port(), "/own.git/info/refs?service=git-upload-pack")), "HTTP/1.1 200 OK");
    git({"clone", site.url("own.git"), site.temp.sub("c")});
    EXPECT_EQ(countOf(site.server->log(), skipped), 1u) << site.server->log();

    // A push does, once it went through, and reads again its repository
    // alone.
    FixtureRepo work(site.temp.sub("c"));
    work.write("w.txt", "w\n");
    work.commit("w");
    git({"push", site.url("own.git"), "HEAD:refs/heads/main"}, work.path());
    EXPECT_EQ(countOf(site.server->log(), "map updated: 1 of 3 repositories read"), 1u) << site.server->log();
    EXPECT_EQ(countOf(site.server->log(), skipped), 1u) << site.server->log();
    // The push shows on the pages without a restart.
    EXPECT_EQ(bodyOf(get(site.server->port(), "/own/plain/-/w.txt")), "w\n");

    // The mirror's directory goes away: a push elsewhere creates nothing,
    // and the other repositories stay served.
    test::runCommand({"rm", "-rf", site.mirrors + "/" + dirName});
    work.write("x.txt", "x\n");
    work.commit("x");
    git({"push", site.url("own.git"), "HEAD:refs/heads/main"}, work.path());
    EXPECT_NE(::access((site.mirrors + "/" + dirName).c_str(), F_OK), 0);
    EXPECT_EQ(statusLine(get(site.server->port(), "/own.git/info/refs?service=git-upload-pack")), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(get(site.server->port(), "/own/plain/-/x.txt")), "x\n");
    site.stop();
}

TEST(GitHttp, PullEndpointRefusals) {
    Site site;
    FixtureRepo source = FixtureRepo::init(site.temp.sub("source"));
    source.write("a.txt", "a\n");
    source.commit("a");
    site.addRepo("owned");
    site.start({"--mirror", "mir,file://" + source.path()});
    uint16_t port = site.server->port();
    std::string hex32(32, 'a');
    auto basic = [](const std::string& s) { return "authorization: Basic " + base64Encode(s) + "\r\n"; };
    struct Case {
        std::string target, headers, status, body;
    } cases[] = {
        {"/mir/pull/x", basic(hex32 + ":"), "404 Not Found", "404 Not Found\n\n"},
        {"/owned/pull", basic(hex32 + ":"), "404 Not Found", "404 Not Found\n\n"},
        {"/mir/pull", "", "401 Unauthorized", "401 Unauthorized\nno authorization\n"},
        {"/mir/pull", "authorization: basic " + base64Encode(hex32 + ":") + "\r\n", "401 Unauthorized",
         "401 Unauthorized\nnot basic\n"},
        {"/mir/pull", "authorization: Basic abc\r\n", "401 Unauthorized", "401 Unauthorized\nbad base64\n"},
        {"/mir/pull", "authorization: Basic " + std::string(44, '*') + "\r\n", "401 Unauthorized",
         "401 Unauthorized\nbad base64\n"},
        {"/mir/pull", basic(hex32 + ":pw"), "403 Forbidden", "403 Forbidden\nbad length\n"},
        {"/mir/pull", basic(std::string(31, 'a') + "g:"), "403 Forbidden", "403 Forbidden\nnot all hex\n"},
        {"/mir/pull", basic(hex32 + "x"), "403 Forbidden", "403 Forbidden\nnon empty password\n"},
        {"/mir/pull", basic(hex32 + ":"), "403 Forbidden", "403 Forbidden\nkey mismach\n"},
    };
    for (const Case& c : cases) {
        std::string r = get(port, c.target, c.headers);
        EXPECT_EQ(statusLine(r), "HTTP/1.1 " + c.status) << c.target << " " << c.headers;
        EXPECT_EQ(bodyOf(r), c.body) << c.target << " " << c.headers;
    }
}

TEST(GitHttp, BackendAndHooksSeeNoServerEnvironment) {
    Site site;
    std::string bareDir = site.addRepo("hooked");
    std::string dump = site.temp.sub("hook-env");
    test::writeFile(bareDir + "/hooks/post-receive", "#!/bin/sh\nenv > '" + dump + "'\n");
    ::chmod((bareDir + "/hooks/post-receive").c_str(), 0755);
    site.server.reset();
    ServerConfig cfg;
    cfg.addDirs = false;
    cfg.args = {"--datadir", site.data, "--mirrordir", site.mirrors, "--owneddir", site.owned};
    cfg.env = {{"SESSION_SECRET", std::string(64, 'c')}, {"MK_CANARY", "do-not-leak"}};
    site.server = std::make_unique<Server>(cfg);

    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    work.commit("a");
    git({"push", site.url("hooked.git"), "main"}, work.path());
    std::string env = test::readFile(dump);
    EXPECT_NE(env.find("GIT_PROJECT_ROOT=.\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("SESSION_SECRET"), std::string::npos) << env;
    EXPECT_EQ(env.find("do-not-leak"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST(GitHttp, MirrorOptionsThatStopStartUp) {
    TempDir t;
    struct Case {
        std::string value, logText;
    } cases[] = {
        {"nocomma", "no ','"},
        {"a b,file:///x", "may hold only"},
        {"-,file:///x", "assertion failure: '-' is a reserved path and may not be a project name"},
        {"scp,git@example.org:path.git", "invalid clone url"},
    };
    for (const Case& c : cases) {
        auto r = test::runServerToExit({"--port", "0", "--datadir", t.sub("d"), "--mirrordir", t.sub("m"), "--owneddir",
                                        t.sub("o"), "--mirror", c.value},
                                       {});
        EXPECT_EQ(r.status, 1) << c.value << "\n" << r.log;
        EXPECT_NE(r.log.find(c.logText), std::string::npos) << c.value << "\n" << r.log;
        EXPECT_EQ(r.log.find("s3cret"), std::string::npos) << r.log;
    }
}


// Upstreams that cannot be cloned (gone, refusing, silent) never stop the
// server: each is logged and left out, nothing of its clone stays behind,
// and the mirror that can be cloned is served. The silent one holds a
// connection open and never answers; git gives it up when 30 seconds pass
// without a byte, so start-up is waited for on its log line with a
// generous bound.
TEST(GitHttp, MirrorsThatCannotBeClonedAreLeftOut) {
    Site site;
    FixtureRepo source = FixtureRepo::init(site.temp.sub("source"));
    source.write("a.txt", "a\n");
    source.commit("a");
    uint16_t silentPort = 0;
    FileDesc silent = test::listenLoopback(silentPort);
    ASSERT_TRUE(silent.valid());
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silentPort) + "/r.git";
    const std::string refusedHost = "127.0.0.1:" + std::to_string(test::freePort());
    const std::string refusedUrl = "http://user:s3cret@" + refusedHost + "/r.git";

    ServerConfig cfg;
    cfg.addDirs = false;
    cfg.waitReady = false;
    cfg.args = {"--datadir",        site.data, "--mirrordir", site.mirrors, "--owneddir", site.owned,
                "--mirror",         "gone,file://" + site.temp.sub("nowhere"),
                "--mirror",         "refused," + refusedUrl,
                "--mirror",         "silent," + silentUrl,
                "--mirror",         "good,file://" + source.path()};
    Server server(cfg);
    ASSERT_TRUE(server.waitForLog("started pool with", std::chrono::seconds(300))) << server.log();
    silent.reset();
    std::string log = server.log();
    for (const char* name : {"gone", "refused", "silent"}) {
        EXPECT_NE(log.find(std::string("'") + name + "' left out"), std::string::npos) << name << "\n" << log;
        EXPECT_EQ(test::httpGet(server.port(), std::string("/") + name + ".git/info/refs?service=git-upload-pack").status,
                  404)
            << name;
    }
    EXPECT_EQ(log.find("assertion failure"), std::string::npos) << log;
    // The password never reaches the log.
    EXPECT_NE(log.find("from 'http://user:***@" + refusedHost + "/r.git'"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(test::httpGet(server.port(), "/good.git/info/refs?service=git-upload-pack").status, 200);
    EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
    // Only the good mirror's clone is in the mirror directory, beside the
    // servers' lock.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(site.mirrors))
        entries += e.path().filename() != kServersLock;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// A start-up fetch that fails leaves the mirror served as it was, whether
// its upstream has gone or takes the connection and never answers. git
// gives the silent one up when 30 seconds pass without a byte, so start-up
// is waited for on its log line with a generous bound.
TEST(GitHttp, AFailedStartUpFetchServesTheMirrorAsItWas) {
    for (bool silentUpstream : {false, true}) {
        SCOPED_TRACE(silentUpstream ? "silent" : "gone");
        Site site;
        FixtureRepo source = FixtureRepo::init(site.temp.sub("source"));
        source.write("a.txt", "a\n");
        source.commit("a");
        site.start({"--mirror", "m,file://" + source.path()});
        site.stop();
        FileDesc silent;
        if (silentUpstream) {
            // The clone's remote now names a socket that listens and never
            // accepts.
            uint16_t silentPort = 0;
            silent = test::listenLoopback(silentPort);
            ASSERT_TRUE(silent.valid());
            std::vector<std::string> clones;
            for (const auto& e : std::filesystem::directory_iterator(site.mirrors))
                if (e.path().filename() != kServersLock) clones.push_back(e.path());
            ASSERT_EQ(clones.size(), 1u);
            git({"config", "remote.origin.url", "http://127.0.0.1:" + std::to_string(silentPort) + "/r.git"},
                clones[0]);
        } else {
            // The upstream goes away.
            std::filesystem::rename(source.path(), site.temp.sub("moved"));
        }
        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.waitReady = false;
        cfg.args = {"--datadir", site.data, "--mirrordir", site.mirrors, "--owneddir", site.owned,
                    "--mirror", "m,file://" + source.path(), "--mirrors-fetch-on-startup", "true"};
        site.server = std::make_unique<Server>(cfg);
        ASSERT_TRUE(site.server->waitForLog("started pool with", std::chrono::seconds(300))) << site.server->log();
        ASSERT_TRUE(site.server->running());
        EXPECT_NE(site.server->log().find("'m' served as it was"), std::string::npos) << site.server->log();
        EXPECT_EQ(git({"ls-remote", site.url("m.git")}).status, 0);
        EXPECT_EQ(test::httpGet(site.server->port(), "/robots.txt").status, 200);
        site.stop();
    }
}

// ---------------------------------------------------------------------------
// Hostile clients of Git over HTTP

// The processes the server has started and not yet reaped.
std::vector<std::string> childrenOf(pid_t pid) {
    std::vector<std::string> kids;
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(taskDir)) {
        std::ifstream in(task.path() / "children");
        std::string id;
        while (in >> id) kids.push_back(id);
    }
    return kids;
}

bool robotsAnswers(uint16_t port) { return test::httpGet(port, "/robots.txt").status == 200; }

// A connection to the server with `bytes` sent on it, or -1.
int connectAndSend(uint16_t port, const std::string& bytes) {
    int fd = test::connectLoopback(port);
    if (fd < 0) return -1;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A push body that ends before its "content-length", then the client's
// close: never a body for the backend (which would wait for the rest for
// ever, holding its worker), but a 400, with the backend killed and reaped
// before the answer leaves. More such clients than workers, one after the
// other: each is answered, and so is everybody else.
TEST(GitHttp, ShortPushBodiesAre400AndTheirBackendsReaped) {
    Site site;
    site.addRepo("proj");
    site.start({"--nproc", "2"});
    uint16_t port = site.server->port();
    const std::string head = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                             "content-type: application/x-git-receive-pack-request\r\ncontent-length: 1000\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
        std::string r = test::rawExchangeHalfClosed(port, head + std::string(100, '0'));
        EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request") << i << "\n" << r;
        EXPECT_EQ(childrenOf(site.server->pid()), std::vector<std::string>()) << i;
        EXPECT_TRUE(robotsAnswers(port)) << i;
    }
}

// A push body trickled a byte at a time keeps no worker beyond the
// minimum pace: it is answered 408 and its backend reaped, and the other
// worker answers throughout.
TEST(GitHttp, ATricklingPushBodyIsCutOffAtTheMinimumPace) {
    Site site;
    site.addRepo("proj");
    site.start({"--nproc", "2"});
    uint16_t port = site.server->port();
    std::string head = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                       "content-type: application/x-git-receive-pack-request\r\ncontent-length: 100000\r\n\r\n";
    int fd = connectAndSend(port, head);
    ASSERT_GE(fd, 0);
    // One byte each 200 ms, far below the pace and each long before the
    // idle time-out, until the server answers. The bound (2 minutes of
    // trickling, some 100 seconds past the grace and the pace) is only how
    // long a server without them takes to fail.
    bool answered = false;
    for (int i = 0; i < 600 && !answered; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            answered = true;
            break;
        }
        // A pkt-line that announces 65520 bytes, which the backend waits for.
        char byte = i < 4 ? "fff0"[i] : 'a';
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
        if (i % 25 == 0) {
            EXPECT_TRUE(robotsAnswers(port)) << i;
        }
    }
    EXPECT_TRUE(answered);
    std::string r = test::readUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 408 Request Timeout") << r;
    EXPECT_EQ(childrenOf(site.server->pid()), std::vector<std::string>());
    EXPECT_TRUE(robotsAnswers(port));
}

// A socket to the server whose receive buffer is small, so that a client
// that stops reading stops the server's sending soon.
int connectSmallBuffer(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A pkt-line: its four-hex-digit length, then the text.
std::string pkt(const std::string& text) {
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", text.size() + 4);
    return len + text;
}

// A protocol-2 fetch of `want` from proj.git with no progress lines, as a
// raw request.
std::string fetchRequest(const std::string& want) {
    std::string body = pkt("command=fetch\n") + "0001" + pkt("no-progress\n") + pkt("want " + want + "\n") +
                       pkt("done\n") + "0000";
    return "POST /proj.git/git-upload-pack HTTP/1.1\r\nhost: x\r\ngit-protocol: version=2\r\n"
           "content-type: application/x-git-upload-pack-request\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that asks to be told before it sends its body ("expect:
// 100-continue", as curl sends for bodies over a mebibyte) is told to go
// ahead on both services once access is granted, then sends its body, by
// length or in chunks, and gets git's own answer. Without the interim
// answer it would wait a second of its own and find the body's grace gone
// (408). A refused request
// is answered at once without it, and so is one without a body.
TEST(GitHttp, ExpectContinueIsGrantedOnTheServicesOnceAccessIs) {
    Site site;
    std::string bareDir = site.addRepo("proj");
    site.addRepo("secret", {AccessLevel::Private, AccessLevel::Private});
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    const std::string head = work.commit("a");
    git({"push", bareDir, "main", "main:refs/heads/gone1", "main:refs/heads/gone2"}, work.path());
    site.start();
    uint16_t port = site.server->port();

    const std::string fetch = pkt("command=fetch\n") + "0001" + pkt("no-progress\n") + pkt("want " + head + "\n") +
                              pkt("done\n") + "0000";
    // A push that deletes a branch: commands alone, no pack.
    auto deletion = [&](const std::string& branch) {
        return pkt(head + " " + std::string(40, '0') + " refs/heads/" + branch + std::string("\0report-status\n", 15)) +
               "0000";
    };
    auto chunked = [](const std::string& body) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    struct Case {
        std::string service, extra, body;
        bool chunked;
        std::string contentType, answerHolds;
    } cases[] = {
        {"git-upload-pack", "git-protocol: version=2\r\n", fetch, false, "application/x-git-upload-pack-result",
         "packfile\n"},
        {"git-upload-pack", "git-protocol: version=2\r\n", fetch, true, "application/x-git-upload-pack-result",
         "packfile\n"},
        {"git-receive-pack", "", deletion("gone1"), false, "application/x-git-receive-pack-result",
         "ok refs/heads/gone1\n"},
        {"git-receive-pack", "", deletion("gone2"), true, "application/x-git-receive-pack-result",
         "ok refs/heads/gone2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service + (c.chunked ? " chunked" : " by length"));
        std::string framing = c.chunked ? std::string("transfer-encoding: chunked\r\n")
                                        : "content-length: " + std::to_string(c.body.size()) + "\r\n";
        int fd = connectAndSend(port, "POST /proj.git/" + c.service + " HTTP/1.1\r\nhost: x\r\n" + c.extra +
                                          "content-type: application/x-" + c.service + "-request\r\n" + framing +
                                          "Expect: 100-continue\r\n\r\n");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(test::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        std::string body = c.chunked ? chunked(c.body) : c.body;
        EXPECT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
        test::HttpReply r = test::parseHttpReply(test::readUntilClosed(fd, std::chrono::seconds(30)));
        ::close(fd);
        EXPECT_EQ(r.status, 200) << r.head << r.body;
        EXPECT_EQ(r.header("content-type"), c.contentType) << r.head;
        EXPECT_NE(r.body.find(c.answerHolds), std::string::npos) << r.body;
    }
    // The pushes went through: only main is left.
    EXPECT_EQ(trimmed(git({"for-each-ref", "--format=%(refname)"}, bareDir).out), "refs/heads/main");

    // Refused, or with no body to read: the final answer straight away.
    struct Quick {
        std::string request, status;
    } quick[] = {
        {"POST /secret.git/git-upload-pack HTTP/1.1\r\nhost: x\r\ncontent-length: " +
             std::to_string(fetch.size()) + "\r\nexpect: 100-continue\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"POST /secret.git/git-receive-pack HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n"
         "expect: 100-continue\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"GET /proj.git/info/refs?service=git-upload-pack HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n\r\n",
         "HTTP/1.1 200 OK"},
    };
    for (const Quick& q : quick) {
        std::string r = test::rawExchange(port, q.request, std::chrono::seconds(30));
        EXPECT_EQ(statusLine(r), q.status) << q.request << "\n" << r;
        EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
    }
}

// A client that takes a large answer a kilobyte at a time, far below the
// minimum pace, is cut off before it has it all, whether the answer is a
// plain file or a fetch's pack streamed from the backend; the other worker
// answers throughout.
TEST(GitHttp, ASlowReaderIsCutOffAtTheMinimumPace) {
    Site site;
    // Larger than every buffer on the way (the kernel's, both sides).
    const size_t size = 24 * 1024 * 1024;
    const std::string head = addBigFileRepo(site, size, 3).commit;
    site.start({"--nproc", "2"});
    uint16_t port = site.server->port();

    for (const std::string& req : {std::string("GET /proj/plain/main/big.bin HTTP/1.1\r\nhost: x\r\n\r\n"),
                                   fetchRequest(head)}) {
        SCOPED_TRACE(req.substr(0, req.find('\r')));
        int fd = connectSmallBuffer(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        // A kilobyte each 500 ms is the attacker's own pace, not an
        // ordering of events. The bound (2 minutes, some 100 seconds past
        // the grace and the pace) is only how long a server without them
        // takes to fail.
        size_t got = 0;
        bool closed = false;
        for (int i = 0; i < 240 && !closed; ++i) {
            char buf[1024];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got += static_cast<size_t>(n);
            if (i % 40 == 0) {
                EXPECT_TRUE(robotsAnswers(port)) << i;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the slow reader's pace, see above
        }
        ::close(fd);
        EXPECT_TRUE(closed);
        EXPECT_LT(got, size);
        EXPECT_TRUE(robotsAnswers(port));
        // The backend of the fetch was killed and reaped with the answer.
        EXPECT_TRUE(test::eventually([&] { return childrenOf(site.server->pid()).empty(); }));
    }
}

// Kilobytes of anonymous memory `pid` holds now (RssAnon): what a copy of a
// file in the server's memory would add to, unlike the mapped packs.
uint64_t anonKilobytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8));
    ADD_FAILURE() << "no RssAnon for " << pid;
    return 0;
}

// A large file served plain goes from the object store to the answer a
// piece at a time: while a client that has taken only the head holds the
// answer, the server holds no copy of the file in memory, whether the file
// is a loose object or packed; the other worker answers meanwhile.
TEST(GitHttp, ASlowReaderOfALargeFileHoldsNoCopyOfIt) {
    const size_t size = 48 * 1024 * 1024;
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "loose");
        Site site;
        const std::string bareDir = addBigFileRepo(site, size, 11).bareDir;
        const std::string objects = test::runCommand({"git", "-C", bareDir, "count-objects", "-v"}).out;
        if (packed) {
            test::runCommand({"git", "-C", bareDir, "repack", "-adq"});
        } else {
            ASSERT_TRUE(objects.starts_with("count: 3\n")) << objects;  // the push left them loose
        }
        site.start({"--nproc", "2"});
        uint16_t port = site.server->port();
        ASSERT_TRUE(robotsAnswers(port));
        const uint64_t before = anonKilobytes(site.server->pid());

        int fd = connectSmallBuffer(port);
        ASSERT_GE(fd, 0);
        std::string req = "GET /proj/plain/main/big.bin HTTP/1.1\r\nhost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        // The head leaves once the whole body is made, so its first bytes
        // mark the moment the server's memory would hold the file. The 60 s
        // bound only keeps a server that never answers from hanging the
        // suite.
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK\r\n"));
        // The client now takes nothing more while the worker waits on it. A
        // copy would add the whole 48 MiB; the bound of a third of it leaves
        // room for the inflater, the page and the allocator's reserve.
        const uint64_t during = anonKilobytes(site.server->pid());
        EXPECT_LT(during, before + size / 1024 / 3) << "before " << before << " KiB, during " << during << " KiB";
        EXPECT_TRUE(robotsAnswers(port));
        ::close(fd);
        EXPECT_TRUE(robotsAnswers(port));
    }
}

// 64 hostile clients at once on 8 workers, and a well-behaved client among
// them: silent connections, heads that stop halfway, push bodies that stop
// short of their length, and readers of a large file that take nothing
// after the head. Every request of the well-behaved client is answered, and
// every hostile connection is let go by the server, none held for ever.
// (How long the well-behaved client waits under such a crowd is measured
// in bench/hostile_load.sh, never asserted here.)
TEST(GitHttp, SixtyFourHostileClientsLeaveAWellBehavedOneAnswered) {
    Site site;
    addBigFileRepo(site, 8 * 1024 * 1024, 13);
    site.start({"--nproc", "8"});
    uint16_t port = site.server->port();

    const std::string kinds[] = {
        "",                                        // silent
        "GET /proj/tree/main/ HTTP/1.1\r\nhost: ",  // a head that stops
        "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
        "content-type: application/x-git-receive-pack-request\r\ncontent-length: 100000\r\n\r\n0032",
        "GET /proj/plain/main/big.bin HTTP/1.1\r\nhost: x\r\n\r\n",  // then reads nothing
    };
    std::vector<int> hostile;
    for (int i = 0; i < 64; ++i) {
        int fd = connectSmallBuffer(port);
        ASSERT_GE(fd, 0) << i;
        const std::string& bytes = kinds[i % 4];
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << i;
        hostile.push_back(fd);
    }
    // Each hostile client holds a worker for one wait of the server's (about
    // 10 s), so the crowd takes some 80 s of 8 workers; the bound on each
    // answer is only a hang guard, several times that.
    const std::string robots = "GET /robots.txt HTTP/1.1\r\nhost: x\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
        test::HttpReply r = test::parseHttpReply(test::rawExchange(port, robots, std::chrono::seconds(400)));
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_NE(r.body.find("User-agent"), std::string::npos) << i << r.body;
    }
    // Every hostile connection ends from the server's side: its close or its
    // reset, whatever it was sent first. The same hang guard.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    size_t ended = 0;
    for (int fd : hostile) {
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            done = n <= 0;  // what a reader took before is drained here
        }
        if (done) ++ended;
        ::close(fd);
    }
    EXPECT_EQ(ended, hostile.size());
    EXPECT_EQ(childrenOf(site.server->pid()), std::vector<std::string>());
    EXPECT_TRUE(robotsAnswers(port));
}

// The files the process holds open under /tmp (the server's body files and
// any copy of an answer), with their sizes.
std::vector<std::pair<std::string, off_t>> tmpFilesOf(pid_t pid) {
    std::vector<std::pair<std::string, off_t>> files;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fdDir)) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (ec || !target.starts_with("/tmp/")) continue;
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) == 0) files.emplace_back(target, st.st_size);
    }
    return files;
}

// A large fetch is streamed: its head comes while the pack is still being
// made, with no "content-length" (the close ends it), and no copy of the
// answer grows in a file while the client reads; the client gets the whole
// pack, and the other worker answers meanwhile.
TEST(GitHttp, LargeFetchesAreStreamedWithoutAWholeCopy) {
    Site site;
    const size_t size = 24 * 1024 * 1024;
    const std::string head = addBigFileRepo(site, size, 5).commit;
    site.start({"--nproc", "2"});
    uint16_t port = site.server->port();

    std::string req = fetchRequest(head);
    int fd = connectAndSend(port, req);
    ASSERT_GE(fd, 0);

    // Bounded reads: 30 s per wait is only how long a server that never
    // answers takes to fail.
    std::string got;
    size_t headEnd = std::string::npos;
    bool checkedMidway = false;
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos) headEnd = got.find("\r\n\r\n");
        if (!checkedMidway && got.size() > size / 3) {
            // Midway, with the pack still coming: nothing near its size
            // sits in a file of the server's.
            checkedMidway = true;
            for (const auto& [name, bytes] : tmpFilesOf(site.server->pid()))
                EXPECT_LT(bytes, 1024 * 1024) << name;
            EXPECT_TRUE(robotsAnswers(port));
        }
    }
    ::close(fd);
    ASSERT_NE(headEnd, std::string::npos) << got.substr(0, 200);
    std::string headText = got.substr(0, headEnd + 2);
    EXPECT_EQ(statusLine(headText), "HTTP/1.1 200 OK");
    EXPECT_EQ(headText.find("content-length"), std::string::npos) << headText;
    EXPECT_NE(headText.find("\r\nconnection: close\r\n"), std::string::npos) << headText;
    EXPECT_NE(headText.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << headText;
    EXPECT_TRUE(checkedMidway);
    // The pack is all there, in chunks ended by the last: the blob alone is
    // `size` bytes and does not compress.
    const test::Dechunked body = test::dechunk(std::string_view(got).substr(headEnd + 4));
    EXPECT_TRUE(body.whole);
    EXPECT_GT(body.chunks, 1u);
    EXPECT_GT(body.bytes.size(), size);
    EXPECT_NE(body.bytes.find("PACK"), std::string::npos);
    // And real clients clone it whole: git's own, and libgit2's (Debian's
    // python3-pygit2), which reads chunks with a parser of its own.
    git({"clone", site.url("proj.git"), site.temp.sub("clone")});
    EXPECT_EQ(test::readFile(site.temp.sub("clone/big.bin")).size(), size);
    const CommandResult lib = test::runCommand(
        {test::kPython, "-c",
         "import sys, pygit2\nr = pygit2.clone_repository(sys.argv[1], sys.argv[2])\nprint(r.head.target)\n",
         site.url("proj.git"), site.temp.sub("libclone")},
        "", clientEnv(), false);
    EXPECT_EQ(lib.status, 0) << lib.err;
    EXPECT_EQ(trimmed(lib.out), head) << lib.err;
    EXPECT_EQ(test::readFile(site.temp.sub("libclone/big.bin")).size(), size);
}

// A push is answered while a long request is under way: its map rebuild
// swaps a new map in beside the one the long request holds instead of
// waiting for it. The long request is a fetch whose client takes the pack
// at a pace the server accepts, so that it would hold its map for most of
// an hour; the push must end while the fetch is still being read.
TEST(GitHttp, APushIsAnsweredWhileALongRequestHoldsTheMap) {
    Site site;
    const size_t size = 24 * 1024 * 1024;
    BigFile big = addBigFileRepo(site, size, 17);
    const FixtureRepo& work = big.work;
    const std::string& first = big.commit;
    site.start({"--nproc", "4"});
    uint16_t port = site.server->port();

    std::string req = fetchRequest(first);
    int fd = connectSmallBuffer(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::atomic<bool> stop{false};
    std::atomic<size_t> got{0};
    std::atomic<bool> ended{false};
    // 8 KiB each 250 ms, twice the minimum pace: the reader's own pace,
    // not an ordering of events. At that rate the file takes most of an
    // hour.
    std::thread reader([&] {
        char buf[8192];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 250) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = true;
                return;
            }
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the slow reader's pace, see above
        }
    });
    ASSERT_TRUE(test::eventually([&] { return got > 0 || ended; }));

    work.write("new.txt", "pushed while the file was read\n");
    work.commit("new");
    // The hang guard: a push whose rebuild waited for the reader would not
    // end before the reader does, long after this.
    CommandResult push = test::runCommand({"timeout", "120", "git", "push", site.url("proj.git"), "main"},
                                          work.path(), clientEnv(), false);
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_FALSE(ended) << "the fetch's answer ended before the push did";
    EXPECT_LT(got.load(), size);
    EXPECT_EQ(test::httpGet(port, "/proj/plain/main/new.txt").body, "pushed while the file was read\n");
    stop = true;
    reader.join();
    ::close(fd);
    EXPECT_TRUE(robotsAnswers(port));
}

// Processes (of any parent) whose working directory is `dir`.
std::vector<pid_t> processesIn(const std::string& dir) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkEc;
        auto cwd = std::filesystem::read_symlink(e.path() / "cwd", linkEc);
        if (!linkEc && cwd == std::filesystem::path(dir)) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Waits (bounded: 30 s is only how long a server that leaves them takes to
// fail) until no process runs in `dir`.
bool noneRunIn(const std::string& dir) {
    return test::eventually([&] { return processesIn(dir).empty(); });
}

// A push whose hook hangs without a word: while its client waits the
// backend is left to it, but once the client goes, by a reset or by a close
// once the body is sent, the backend is killed with everything it started
// (the hook among them), and the worker is free again. A client that only
// shuts its side still waits: it is asked, with the interim answer, and the
// push runs on until it closes (with the ask unread: a reset). The push
// deletes a branch, so its body is the command alone.
TEST(GitHttp, ABackendWhoseClientIsGoneIsKilledWithItsChildren) {
    Site site;
    std::string bareDir = site.addRepo("proj");
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    std::string head = work.commit("a");
    git({"push", bareDir, "main", "main:doomed"}, work.path());
    const std::string started = site.temp.sub("hook-started");
    test::writeFile(bareDir + "/hooks/pre-receive", "#!/bin/sh\necho $$ > '" + started + ".tmp'\nmv '" + started +
                                                        ".tmp' '" + started + "'\nexec sleep 100000\n");
    ::chmod((bareDir + "/hooks/pre-receive").c_str(), 0755);
    site.start({"--nproc", "1"});
    uint16_t port = site.server->port();

    std::string body = pkt(head + " " + std::string(40, '0') + " refs/heads/doomed" + std::string(1, '\0') +
                           " report-status delete-refs\n") +
                       "0000";
    std::string req = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                      "content-type: application/x-git-receive-pack-request\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "its side shut");
        ::unlink(started.c_str());
        int fd = connectAndSend(port, req);
        ASSERT_GE(fd, 0);
        // The signal that the hook runs: its file (bounded, 30 s).
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }));
        EXPECT_FALSE(processesIn(bareDir).empty());
        if (reset) {
            linger lingerReset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof lingerReset);
            ::close(fd);
        } else {
            ::shutdown(fd, SHUT_WR);
            EXPECT_TRUE(test::arrivedUnread(fd, kClientAsk));
            EXPECT_FALSE(processesIn(bareDir).empty());
            ::close(fd);
        }
        EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
        // The only worker is free: it answers.
        EXPECT_TRUE(robotsAnswers(port));
        EXPECT_EQ(childrenOf(site.server->pid()), std::vector<std::string>());
    }
    // Nothing was deleted.
    EXPECT_NE(git({"ls-remote", site.url("proj.git")}).out.find("refs/heads/doomed"), std::string::npos);
}

// A server killed outright takes its Git children with it: a push body
// left half sent has its backend running, and after the SIGKILL nothing
// runs in the repository.
TEST(GitHttp, ChildrenDieWithAKilledServer) {
    Site site;
    std::string bareDir = site.addRepo("proj");
    site.start({"--nproc", "2"});
    uint16_t port = site.server->port();
    std::string req = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                      "content-type: application/x-git-receive-pack-request\r\ncontent-length: 100000\r\n\r\n0";
    int fd = connectAndSend(port, req);
    ASSERT_GE(fd, 0);
    // The signal that the backend runs: a process in the repository.
    ASSERT_TRUE(test::eventually([&] { return !processesIn(bareDir).empty(); }));
    ASSERT_TRUE(site.server->signal(SIGKILL));
    EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
    ::close(fd);
}

// Quarantines of received objects in `bareDir`: "objects/tmp_objdir-incoming-*".
std::vector<std::string> quarantinesIn(const std::string& bareDir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bareDir + "/objects", ec))
        if (e.path().filename().string().starts_with("tmp_objdir-incoming-")) found.push_back(e.path().string());
    return found;
}

// proj with one commit (a.txt) and the work tree that made it: put in its
// bare repository before the server starts, or, `throughTheServer`, pushed
// through a server started with two workers, which answered it.
struct OneCommit {
    Site site;
    std::string bareDir = site.addRepo("proj");
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    std::string first;

    explicit OneCommit(bool throughTheServer = false) {
        if (throughTheServer) site.start({"--nproc", "2"});
        work.write("a.txt", "a\n");
        first = work.commit("a");
        if (throughTheServer) EXPECT_EQ(git({"push", site.url("proj.git"), "main"}, work.path()).status, 0);
        else git({"push", bareDir, "main"}, work.path());
    }
};

// A client that resets while its clone's pack is going out has left: the
// log says so at info level, naming the repository, and holds no error
// line, as the backend did not fail. The pack is large and the client's
// window small, so the answer is surely under way at the reset.
TEST(GitHttp, AClientResettingMidCloneIsToldAsGoneNotAsAnError) {
    OneCommit fixture;
    auto& [site, bareDir, work, first] = fixture;
    work.write("big.bin", randomBytes(8 << 20, 7));
    const std::string head = work.commit("big");
    git({"push", bareDir, "main"}, work.path());
    site.start({"--nproc", "2"});
    const uint16_t port = site.server->port();

    const int fd = test::connectLoopback(port, 4096);
    ASSERT_GE(fd, 0);
    const std::string request = fetchRequest(head);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const std::string got = test::readUntil(fd, "packfile\n");
    ASSERT_NE(got.find("packfile\n"), std::string::npos) << got.substr(0, 300);
    linger lingerReset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof lingerReset);
    ::close(fd);

    ASSERT_TRUE(site.server->waitForLog("info(git): client of 'proj' went away during its answer (",
                                        std::chrono::seconds(30)))
        << site.server->log();
    EXPECT_TRUE(robotsAnswers(port));
    std::string errors, line;
    std::istringstream log(site.server->log());
    while (std::getline(log, line))
        if (line.starts_with("error")) errors += line + "\n";
    EXPECT_EQ(errors, "");
    EXPECT_EQ(site.server->log().find("git backend cut off"), std::string::npos);
}

// The children's children too: a real push whose pre-receive hook hangs,
// and a server killed outright while it runs. The backend's receive-pack
// and the hook (no children of the server, which no death signal of their
// parent reaches) do not outlive it; the quarantine of the objects the push
// sent is removed at the next start, and the repository is as it was.
TEST(GitHttp, AKilledServerTakesAPushsHooksWithIt) {
    OneCommit fixture;
    auto& [site, bareDir, work, first] = fixture;
    const std::string started = site.temp.sub("hook-started");
    test::writeFile(bareDir + "/hooks/pre-receive", "#!/bin/sh\ntouch '" + started + "'\nexec sleep 100000\n");
    ::chmod((bareDir + "/hooks/pre-receive").c_str(), 0755);
    site.start();
    work.write("b.txt", randomBytes(100000, 5));
    work.commit("b");
    // The client, in a thread: it ends when the server is killed. The time
    // limit only keeps a broken server from hanging the test.
    CommandResult push;
    std::thread client([&] {
        push = test::runCommand({"timeout", "120", "git", "push", site.url("proj.git"), "main"}, work.path(),
                                clientEnv(), false);
    });
    // The signal that the hook runs: its file (bounded, 30 s).
    const bool hookRan = test::eventually([&] { return std::filesystem::exists(started); });
    EXPECT_TRUE(hookRan) << site.server->log();
    EXPECT_EQ(quarantinesIn(bareDir).size(), 1u);
    // The backend, its receive-pack and the hook's sleep run in the
    // repository.
    EXPECT_GE(processesIn(bareDir).size(), 2u);
    site.server->stop(SIGKILL);
    EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
    client.join();
    EXPECT_NE(push.status, 0);
    // The next start removes what the push left; nothing was acknowledged,
    // so nothing was lost.
    site.start();
    EXPECT_EQ(quarantinesIn(bareDir), std::vector<std::string>());
    EXPECT_EQ(git({"fsck", "--strict"}, bareDir, false).status, 0);
    EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), first);
    EXPECT_TRUE(robotsAnswers(site.server->port()));
    site.stop();
}

// Whatever a push stopped midway may leave anywhere in `bareDir`: lock files
// and quarantines of received objects.
std::vector<std::string> leftoversIn(const std::string& bareDir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(bareDir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".lock") || name.starts_with("tmp_objdir") || name.starts_with("incoming-"))
            found.push_back(it->path().string());
    }
    return found;
}

// A repository with one commit pushed through the server, which answered
// it: what the killed push below must not lose.
struct AcknowledgedPush : OneCommit {
    AcknowledgedPush() : OneCommit(true) {}

    // After the server was killed: nothing of the push's runs on, and the
    // next start leaves no lock or quarantine, main where the acknowledged
    // push put it, the store whole, and the repository takes the push
    // again.
    void expectNothingLostAfterRestart(const std::string& second) {
        EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
        site.start({"--nproc", "2"});
        EXPECT_EQ(leftoversIn(bareDir), std::vector<std::string>());
        EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), first);
        EXPECT_EQ(git({"fsck", "--strict", "--no-dangling"}, bareDir, false).status, 0);
        EXPECT_EQ(git({"push", site.url("proj.git"), "main"}, work.path(), false).status, 0);
        EXPECT_EQ(trimmed(git({"ls-remote", site.url("proj.git"), "refs/heads/main"}).out).substr(0, 40), second);
        site.stop();
    }
};

// The server killed outright while a push's pack is still coming in: the
// pack declares a blob of 1 GiB, so that it is never whole whatever the
// client has sent when the kill lands. The kill comes once index-pack has
// its file in the quarantine.
TEST(GitHttp, AServerKilledWhileAPackComesInLosesNothing) {
    AcknowledgedPush repo;
    repo.work.write("b.txt", "b\n");
    const std::string second = repo.work.commit("b");

    // More objects than receive.unpackLimit: index-pack, not unpack-objects,
    // takes the pack, and streams a blob past core.bigFileThreshold.
    std::string body = pkt(repo.first + " " + second + " refs/heads/main" + std::string(1, '\0') + " report-status\n") +
                       "0000" + std::string("PACK\0\0\0\x02\0\0\x03\xe8", 12);
    uint64_t size = uint64_t(1) << 30;
    body += static_cast<char>(0x80 | (3 << 4) | (size & 15));
    for (size >>= 4; size != 0; size >>= 7) body += static_cast<char>((size > 127 ? 0x80 : 0) | (size & 127));
    body += std::string("\x78\x01", 2);
    // zlib's stored blocks of 65535 zero bytes each, none the last.
    std::string block = std::string("\0\xff\xff\0\0", 5) + std::string(65535, '\0');
    const std::string head = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                             "content-type: application/x-git-receive-pack-request\r\ncontent-length: " +
                             std::to_string(body.size() + (uint64_t(2) << 30)) + "\r\n\r\n";
    int fd = connectAndSend(repo.site.server->port(), head + body);
    ASSERT_GE(fd, 0);
    // The client keeps the pack coming as fast as the server takes it, so
    // that no minimum pace ends the push before the kill; 64 MiB at most.
    std::thread feeder([&] {
        for (int i = 0; i < 1024; ++i)
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) break;
    });
    auto receiving = [&] {
        for (const std::string& q : quarantinesIn(repo.bareDir)) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(q + "/pack", ec))
                if (e.path().filename().string().starts_with("tmp_pack_")) return true;
        }
        return false;
    };
    // The signal that the pack comes in: index-pack's file (bounded, 30 s).
    const bool started = test::eventually(receiving);
    EXPECT_TRUE(started) << repo.site.server->log();
    EXPECT_FALSE(processesIn(repo.bareDir).empty());
    repo.site.server->stop(SIGKILL);
    // What the kill left: at most the quarantine, which only the next start
    // removes. The kill closes the pack's pipe too, and index-pack, seeing
    // the end of its input, may fail and have receive-pack remove its own
    // quarantine before the sentinel's kill reaches their group; a planted
    // quarantine shows the start's removal apart
    // (StartUpRemovesTheQuarantinesOfKilledPushes).
    EXPECT_TRUE(noneRunIn(repo.bareDir)) << processesIn(repo.bareDir).size();
    EXPECT_LE(quarantinesIn(repo.bareDir).size(), 1u);
    ::shutdown(fd, SHUT_RDWR);
    feeder.join();
    ::close(fd);
    repo.expectNothingLostAfterRestart(second);
}

// The server killed outright while a push updates its ref: the repository's
// reference-transaction hook, once the ref's lock is taken ("prepared"),
// marks a file and waits on a FIFO nobody writes. The kill lands with the
// lock held.
TEST(GitHttp, AServerKilledWhileRefsAreUpdatedLosesNothing) {
    AcknowledgedPush repo;
    const std::string started = repo.site.temp.sub("prepared"), fifo = repo.site.temp.sub("wait");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string hook = repo.bareDir + "/hooks/reference-transaction";
    test::writeFile(hook, "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n: >'" + started + ".tmp'\nmv '" + started +
                              ".tmp' '" + started + "'\nexec cat '" + fifo + "'\n");
    ::chmod(hook.c_str(), 0755);
    repo.work.write("b.txt", "b\n");
    const std::string second = repo.work.commit("b");
    // The client, in a thread: it ends when the server is killed. The time
    // limit only keeps a broken server from hanging the test.
    CommandResult push;
    std::thread client([&] {
        push = test::runCommand({"timeout", "120", "git", "push", repo.site.url("proj.git"), "main"},
                                repo.work.path(), clientEnv(), false);
    });
    // The signal that the ref is locked: the hook's file (bounded, 30 s).
    const bool prepared = test::eventually([&] { return std::filesystem::exists(started); });
    EXPECT_TRUE(prepared) << repo.site.server->log();
    EXPECT_TRUE(std::filesystem::exists(repo.bareDir + "/refs/heads/main.lock"));
    repo.site.server->stop(SIGKILL);
    EXPECT_TRUE(noneRunIn(repo.bareDir)) << processesIn(repo.bareDir).size();
    client.join();
    EXPECT_NE(push.status, 0);
    // What the kill left: the ref's lock (and HEAD's, which names it),
    // which git removes only when it ends by itself.
    const std::vector<std::string> locks = leftoversIn(repo.bareDir);
    EXPECT_NE(std::find(locks.begin(), locks.end(), repo.bareDir + "/refs/heads/main.lock"), locks.end());
    std::filesystem::remove(hook);
    repo.expectNothingLostAfterRestart(second);
    EXPECT_NE(repo.site.server->log().find("removed " + std::to_string(locks.size()) +
                                           " ref lock(s) of a push stopped midway in 'proj'"),
              std::string::npos)
        << repo.site.server->log();
}

// What a push killed midway leaves (its quarantine of received objects, a
// directory git names "objects/tmp_objdir-incoming-*") is removed at the
// next start, in folders too; the repository's own objects stay.
TEST(GitHttp, StartUpRemovesTheQuarantinesOfKilledPushes) {
    Site site;
    std::string bareDir = site.addRepo("proj");
    std::string nestedDir = site.addRepo("folder/inner");
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    std::string head = work.commit("a");
    git({"push", bareDir, "main"}, work.path());
    for (const std::string& dir : {bareDir, nestedDir}) {
        std::filesystem::create_directories(dir + "/objects/tmp_objdir-incoming-Ab12Cd/pack");
        test::writeFile(dir + "/objects/tmp_objdir-incoming-Ab12Cd/pack/tmp_pack_x", "partial");
    }
    site.start();
    for (const std::string& dir : {bareDir, nestedDir})
        EXPECT_FALSE(std::filesystem::exists(dir + "/objects/tmp_objdir-incoming-Ab12Cd")) << dir;
    EXPECT_NE(site.server->log().find("quarantine(s) of a push stopped midway in 'proj'"), std::string::npos)
        << site.server->log();
    EXPECT_EQ(trimmed(git({"ls-remote", site.url("proj.git"), "refs/heads/main"}).out).substr(0, 40), head);
    EXPECT_EQ(git({"fsck", "--strict"}, bareDir, false).status, 0);
    site.stop();
}

// The pack a push of `to` sends to a repository that has `from`, as git
// makes it.
std::string packBetween(FixtureRepo& work, const std::string& from, const std::string& to) {
    return test::runCommand({"sh", "-c", "printf '%s\\n^%s\\n' \"$0\" \"$1\" | git pack-objects --revs --stdout -q", to,
                             from},
                            work.path(), FixtureRepo::gitEnv())
        .out;
}

// The whole request of a push that moves main of proj from `from` to `to`
// with `pack`, asking for the capabilities `caps`.
std::string mainPushRequest(const std::string& from, const std::string& to, const std::string& pack,
                            const std::string& caps = "report-status") {
    const std::string body =
        pkt(from + " " + to + " refs/heads/main" + std::string(1, '\0') + " " + caps + "\n") + "0000" + pack;
    return "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
           "content-type: application/x-git-receive-pack-request\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The ways a client goes before its answer has come.
enum class Going { Closes, Resets, ShutsItsSide };

const char* goingName(Going going) {
    return going == Going::Closes ? "closed" : going == Going::Resets ? "reset" : "its side shut";
}

// The client on `fd` goes: it closes, resets (a close that drops what it
// has not sent), or shuts its side and keeps `fd` to read what comes. Once
// its request is whole, a client that only shut its side has not gone: see
// askedThenCloses.
void go(int fd, Going going) {
    if (going == Going::Resets) {
        linger lingerReset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof lingerReset);
    }
    if (going == Going::ShutsItsSide) ::shutdown(fd, SHUT_WR);
    else ::close(fd);
}

// A client that shut its side once its request was whole still waits for
// its answer: it is asked, with the interim answer, while the push in
// `bareDir` runs on. It then closes with the ask unread (a reset), and has
// gone.
void askedThenCloses(const std::vector<int>& fds, const std::string& bareDir) {
    for (int fd : fds) EXPECT_TRUE(test::arrivedUnread(fd, kClientAsk));
    EXPECT_FALSE(processesIn(bareDir).empty());
    for (int fd : fds) ::close(fd);
}

// A push whose client goes once its whole pack is sent, by each way a
// client can go (one that only shut its side, asked, closes): while the pre-receive hook holds the push, its received
// objects sit in a quarantine. Stopped because nobody waits for it, the push
// leaves nothing: no quarantine, no lock, the ref where it was, the store
// whole, and the same push taken once a client stays for it.
TEST(GitHttp, APushWhoseClientHasGoneLeavesNoQuarantine) {
    OneCommit fixture;
    auto& [site, bareDir, work, first] = fixture;
    work.write("b.bin", randomBytes(1 << 20, 11));
    const std::string second = work.commit("b");
    const std::string pack = packBetween(work, first, second);
    ASSERT_TRUE(pack.starts_with("PACK")) << pack.size();
    const std::string started = site.temp.sub("hook-started");
    const std::string hook = bareDir + "/hooks/pre-receive";
    test::writeFile(hook, "#!/bin/sh\n: >'" + started + ".tmp'\nmv '" + started + ".tmp' '" + started +
                              "'\nexec sleep 100000\n");
    ::chmod(hook.c_str(), 0755);
    site.start({"--nproc", "1"});
    const uint16_t port = site.server->port();

    const std::string request = mainPushRequest(first, second, pack);
    for (Going going : {Going::Resets, Going::ShutsItsSide, Going::Closes}) {
        SCOPED_TRACE(goingName(going));
        ::unlink(started.c_str());
        int fd = connectAndSend(port, request);
        ASSERT_GE(fd, 0);
        // The signal that the whole pack is in: the hook runs, and the
        // objects wait in their quarantine (bounded, 30 s).
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); })) << site.server->log();
        EXPECT_EQ(quarantinesIn(bareDir).size(), 1u);
        go(fd, going);
        if (going == Going::ShutsItsSide) askedThenCloses({fd}, bareDir);
        EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
        // The only worker is free again: the push has ended.
        EXPECT_TRUE(robotsAnswers(port));
        EXPECT_EQ(leftoversIn(bareDir), std::vector<std::string>());
        EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), first);
    }
    // Gone halfway through the pack, once git has made the quarantine it
    // unpacks into.
    {
        SCOPED_TRACE("reset halfway through the pack");
        int fd = connectAndSend(port, request.substr(0, request.size() - pack.size() / 2));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::eventually([&] { return quarantinesIn(bareDir).size() == 1; })) << site.server->log();
        go(fd, Going::Resets);
        EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
        EXPECT_TRUE(robotsAnswers(port));
        EXPECT_EQ(leftoversIn(bareDir), std::vector<std::string>());
    }
    EXPECT_EQ(git({"fsck", "--strict", "--no-dangling"}, bareDir, false).status, 0);
    std::filesystem::remove(hook);
    EXPECT_EQ(git({"push", site.url("proj.git"), "main"}, work.path(), false).status, 0);
    EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), second);
    site.stop();
}

// A push whose pack is corrupt in its middle: receive-pack tells the client
// why it refused it and ends while the client still sends, and git's
// backend, copying the rest to it, dies on the closed pipe. The client
// gets receive-pack's report whole, as from git's own backend behind a web
// server: a 200, the rest of its body read and dropped, the report to its
// last flush, with or without side-band packets, and whether the answer
// waited for the body's end or had gone out before it. Nothing of the push
// is left, nothing counts as the server's failure, and a sound push lands.
TEST(GitHttp, APushOfACorruptPackIsToldWhy) {
    OneCommit fixture;
    auto& [site, bareDir, work, first] = fixture;
    std::string text;
    for (uint64_t i = 0; text.size() < (1 << 20) * 4; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
    work.write("b.txt", text);
    const std::string second = work.commit("b");
    std::string pack = packBetween(work, first, second);
    ASSERT_GT(pack.size(), 200000u);
    const size_t middle = pack.size() / 2;
    const std::string noise = randomBytes(4096, 29);
    for (size_t i = 0; i < noise.size(); ++i) pack[middle + i] = static_cast<char>(pack[middle + i] ^ noise[i] ^ 0x5a);
    site.start({"--nproc", "2"});
    const uint16_t port = site.server->port();

    auto expectReport = [&](const std::string& answer, bool sideBand) {
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
        EXPECT_NE(answer.find("content-type: application/x-git-receive-pack-result\r\n"), std::string::npos) << answer;
        // Held whole, or streamed once it waited past the hold: whole either way.
        const test::HttpReply reply = test::parseHttpReply(answer);
        EXPECT_TRUE(reply.whole) << answer;
        const std::string& report = reply.body;
        EXPECT_NE(report.find("unpack "), std::string::npos) << report;
        EXPECT_EQ(report.find("unpack ok"), std::string::npos) << report;
        EXPECT_NE(report.find("ng refs/heads/main "), std::string::npos) << report;
        EXPECT_TRUE(report.ends_with("0000")) << report;
        // Side-band packets carry the report in band 1.
        const size_t unpack = report.find("unpack ");
        EXPECT_TRUE(sideBand ? unpack >= 5 && report[unpack - 5] == '\x01' : unpack == 4) << report;
        EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
        EXPECT_EQ(leftoversIn(bareDir), std::vector<std::string>());
        EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), first);
    };
    for (const bool sideBand : {false, true}) {
        SCOPED_TRACE(sideBand ? "side-band" : "plain report");
        const std::string request =
            mainPushRequest(first, second, pack, sideBand ? "report-status side-band-64k" : "report-status");
        expectReport(test::rawExchange(port, request), sideBand);

        // A client slow to send the rest: the report has waited long enough
        // to go out before the body's end, and the answer still ends whole
        // once the client has sent all.
        SCOPED_TRACE("answered before the body's end");
        const size_t firstPart = request.size() - middle / 2;
        int fd = connectAndSend(port, request.substr(0, firstPart));
        ASSERT_GE(fd, 0);
        std::string answer = test::readUntil(fd, "\r\n\r\n");
        ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << answer;
        ASSERT_EQ(::send(fd, request.data() + firstPart, request.size() - firstPart, MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size() - firstPart));
        answer += test::readUntilClosed(fd, std::chrono::seconds(30));
        ::close(fd);
        expectReport(answer, sideBand);
    }
    // git's own words are in the log, and nothing of the server's failing.
    EXPECT_EQ(site.server->log().find("answered 500"), std::string::npos) << site.server->log();
    EXPECT_EQ(site.server->log().find("git backend"), std::string::npos) << site.server->log();
    EXPECT_NE(site.server->log().find("info(git): repository proj: a push was refused: unpack "), std::string::npos)
        << site.server->log();
    EXPECT_NE(site.server->log().find(" (git could not read its pack)"), std::string::npos) << site.server->log();
    EXPECT_EQ(git({"fsck", "--strict", "--no-dangling"}, bareDir, false).status, 0);
    EXPECT_EQ(git({"push", site.url("proj.git"), "main"}, work.path(), false).status, 0);
    EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), second);
    site.stop();
}

// The ".keep" files in `bareDir`'s packs whose text begins `prefix`.
std::vector<std::string> keepsIn(const std::string& bareDir, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bareDir + "/objects/pack", ec)) {
        if (e.path().extension() != ".keep") continue;
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.starts_with(prefix)) found.push_back(e.path().filename().string());
    }
    return found;
}

// Pushes cut off at every moment of their body, by each way a client goes:
// before it (the head alone), inside the ref commands, inside the pack's
// header, halfway through the pack, and by a reset right after the last
// byte (one sent while the server still had bytes to read). git's backend,
// its input ended short, would go on reading nothing at full speed, and its
// receive-pack, waiting on the backend for the rest, would never end. Once
// the push's own processes have cleaned up and gone, so has everything: as
// many cut pushes as places leave every worker free, no git process
// behind, nothing of theirs in the repository, and cost next to nothing.
// Each push holds a costly place: the server has a worker more than the
// pushes, and as many places as pushes.
TEST(GitHttp, PushesCutAtAnyMomentFreeTheirWorkersOnceCleanedUp) {
    OneCommit fixture;
    auto& [site, bareDir, work, first] = fixture;
    work.write("b.bin", randomBytes(8 << 20, 17));
    const std::string second = work.commit("b");
    const std::string pack = packBetween(work, first, second);
    ASSERT_TRUE(pack.starts_with("PACK")) << pack.size();
    // A push whose body does come whole is held by its hook, so that none
    // goes through. Its pack goes to index-pack, as a large push's does.
    const std::string hook = bareDir + "/hooks/pre-receive";
    test::writeFile(hook, "#!/bin/sh\nexec sleep 100000\n");
    ::chmod(hook.c_str(), 0755);
    git({"config", "receive.unpackLimit", "1"}, bareDir);
    constexpr int kPushes = 2;
    site.start({"--nproc", std::to_string(kPushes + 1)}, {{"MK_COSTLY_PLACES", std::to_string(kPushes)}});
    const uint16_t port = site.server->port();
    const std::string request = mainPushRequest(first, second, pack);
    const size_t bodyStart = request.find("\r\n\r\n") + 4, packStart = request.size() - pack.size();

    enum class Signal { BackendRuns, Quarantine };
    struct Moment {
        const char* name;
        size_t sent;  // bytes of the request sent before the client goes
        Signal ready;
    };
    const Moment moments[] = {
        {"the head alone", bodyStart, Signal::BackendRuns},
        {"40 bytes into the commands", bodyStart + 40, Signal::BackendRuns},
        {"6 bytes into the pack's header", packStart + 6, Signal::BackendRuns},
        {"halfway through the pack", request.size() - pack.size() / 2, Signal::Quarantine},
        {"after the last byte", request.size(), Signal::Quarantine},
    };
    for (const Moment& moment : moments) {
        for (Going going : {Going::Closes, Going::Resets, Going::ShutsItsSide}) {
            const bool whole = moment.sent == request.size();
            // A client that sends all and then closes is no cut: it has
            // gone only once the server reads its FIN, and its push may run.
            if (whole && going == Going::Closes) continue;
            SCOPED_TRACE(std::string(moment.name) + ", " + goingName(going));
            const uint64_t ticksBefore = test::processTicks(site.server->pid()).reaped;
            std::vector<int> clients;
            for (int i = 0; i < kPushes; ++i) {
                int fd = test::connectLoopback(port);
                ASSERT_GE(fd, 0);
                // The whole request may not fit the socket's buffers before
                // the server reads: sent beside the wait.
                std::thread sender([&] { ::send(fd, request.data(), moment.sent, MSG_NOSIGNAL); });
                // The signal that the push runs and has what was sent: its
                // backend and receive-pack in the repository, or the
                // quarantine its pack goes into (bounded, 30 s).
                const bool ready = test::eventually([&] {
                    return moment.ready == Signal::Quarantine
                               ? quarantinesIn(bareDir).size() == clients.size() + 1
                               : processesIn(bareDir).size() == 2 * (clients.size() + 1);
                });
                sender.join();
                clients.push_back(fd);
                ASSERT_TRUE(ready) << site.server->log();
            }
            for (int fd : clients) go(fd, going);
            if (whole && going == Going::ShutsItsSide) {
                askedThenCloses(clients, bareDir);
                clients.clear();
            }
            // Nothing of the pushes runs on, nothing of theirs is left, and
            // every worker answers.
            EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
            EXPECT_TRUE(test::eventually([&] { return childrenOf(site.server->pid()).empty(); }));
            if (going == Going::ShutsItsSide) {
                for (int fd : clients) {
                    // Told its body was cut short. A body of a few bytes is
                    // also held to the request body's pace from its first
                    // moment, and a loaded machine can keep this test from
                    // going within that pace's grace: then the pace ends
                    // the wait first, and the client is told it was too
                    // slow. Either answer is the server's right one; which
                    // comes first is the scheduler's.
                    const std::string answer = test::readUntilClosed(fd, std::chrono::seconds(30));
                    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ") || answer.starts_with("HTTP/1.1 408 "))
                        << answer;
                    ::close(fd);
                }
            }
            EXPECT_EQ(leftoversIn(bareDir), std::vector<std::string>());
            EXPECT_EQ(keepsIn(bareDir, ""), std::vector<std::string>());
            for (int i = 0; i < kPushes + 1; ++i) EXPECT_TRUE(robotsAnswers(port));
            EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), first);
            // A backend left to spin costs seconds of processor time, even
            // on a machine too busy to give it a whole core; one ended with
            // its push costs what receiving part of a pack took, a few
            // hundredths. (Cut after its last byte, the push may have taken
            // the whole pack before the cut came, and checking it costs
            // what it costs.)
            const uint64_t spent = test::processTicks(site.server->pid()).reaped - ticksBefore;
            if (!whole) {
                EXPECT_LT(spent, static_cast<uint64_t>(::sysconf(_SC_CLK_TCK))) << spent << " ticks";
            }
        }
    }
    EXPECT_EQ(git({"fsck", "--strict", "--no-dangling"}, bareDir, false).status, 0);
    std::filesystem::remove(hook);
    EXPECT_EQ(git({"push", site.url("proj.git"), "main"}, work.path(), false).status, 0);
    EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), second);
    site.stop();
}

// A process id that names no process: one that has ended and been reaped.
pid_t endedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// receive-pack moves a push's pack out of its quarantine, with a ".keep"
// that keeps gc off it, before it updates the refs, and removes the keep
// only as it ends. A push stopped between the two, because its client went
// or because the server was killed, must not leave a pack that no gc will
// ever prune: the keep of a receive-pack that has gone is removed, after
// the stopped push and at start-up. A keep anybody else made stays.
TEST(GitHttp, APushCutAtItsRefUpdateLeavesNoKeptPack) {
    AcknowledgedPush repo;
    const std::string& bareDir = repo.bareDir;
    // Every push's objects arrive as a pack, however few.
    git({"config", "receive.unpackLimit", "1"}, bareDir);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string packs = bareDir + "/objects/pack/";
    const std::string byHand = packs + "pack-" + std::string(40, '1') + ".keep",
                      elsewhere = packs + "pack-" + std::string(40, '2') + ".keep";
    test::writeFile(byHand, "kept for the audit\n");
    test::writeFile(elsewhere, "receive-pack " + std::to_string(endedPid()) + " on another-machine\n");

    const std::string started = repo.site.temp.sub("prepared"), fifo = repo.site.temp.sub("wait");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string hook = bareDir + "/hooks/reference-transaction";
    test::writeFile(hook, "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n: >'" + started + ".tmp'\nmv '" + started +
                              ".tmp' '" + started + "'\nexec cat '" + fifo + "'\n");
    ::chmod(hook.c_str(), 0755);
    repo.work.write("b.bin", randomBytes(1 << 20, 23));
    const std::string second = repo.work.commit("b");
    int fd = connectAndSend(repo.site.server->port(),
                            mainPushRequest(repo.first, second, packBetween(repo.work, repo.first, second)));
    ASSERT_GE(fd, 0);
    // The signal that the ref is locked, the pack out of its quarantine and
    // kept (bounded, 30 s).
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); })) << repo.site.server->log();
    ASSERT_EQ(keepsIn(bareDir, "receive-pack ").size(), 2u);
    go(fd, Going::Resets);
    EXPECT_TRUE(noneRunIn(bareDir)) << processesIn(bareDir).size();
    EXPECT_TRUE(robotsAnswers(repo.site.server->port()));
    // The other worker answers while the stopped push's worker may still be
    // sweeping; its log line says the sweep is done (bounded, 30 s).
    const std::string sweptLine = "removed 1 pack keep(s) of a push stopped midway in 'proj'";
    EXPECT_TRUE(test::eventually([&] { return repo.site.server->log().find(sweptLine) != std::string::npos; }))
        << repo.site.server->log();
    EXPECT_EQ(keepsIn(bareDir, "receive-pack "), std::vector<std::string>{"pack-" + std::string(40, '2') + ".keep"});
    EXPECT_TRUE(std::filesystem::exists(byHand));
    EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), repo.first);

    // A server killed while a push updates its refs leaves the keep for the
    // next start.
    repo.site.stop();
    const std::string orphan = packs + "pack-" + std::string(40, '3') + ".keep";
    test::writeFile(orphan, "receive-pack " + std::to_string(endedPid()) + " on " + host + "\n");
    repo.site.start({"--nproc", "2"});
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_NE(repo.site.server->log().find(sweptLine), std::string::npos) << repo.site.server->log();
    EXPECT_TRUE(std::filesystem::exists(byHand));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    std::filesystem::remove(hook);
    EXPECT_EQ(git({"fsck", "--strict", "--no-dangling"}, bareDir, false).status, 0);
    EXPECT_EQ(git({"push", repo.site.url("proj.git"), "main"}, repo.work.path(), false).status, 0);
    EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, bareDir).out), second);
    repo.site.stop();
}

// The processes that hold `path` open, by /proc.
std::vector<pid_t> holdersOf(const std::string& path) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = p.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdEc;
        for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", fdEc)) {
            std::error_code linkEc;
            if (std::filesystem::read_symlink(fd.path(), linkEc) == std::filesystem::path(path)) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

// A hook of `bareDir` that, when its first argument is `when` (any, when
// empty), marks `started` and waits for somebody to open and close `fifo`:
// a push held at that step until the test lets it go. The time limit only
// keeps a broken test from leaving it behind.
void holdingHook(const std::string& bareDir, const std::string& hook, const std::string& when,
                 const std::string& started, const std::string& fifo) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string path = bareDir + "/hooks/" + hook;
    test::writeFile(path, "#!/bin/sh\n" + (when.empty() ? std::string() : "[ \"$1\" = " + when + " ] || exit 0\n") +
                              ": >'" + started + ".tmp'\nmv '" + started + ".tmp' '" + started +
                              "'\nexec timeout 120 cat '" + fifo + "' >/dev/null\n");
    ::chmod(path.c_str(), 0755);
}

// Lets a push held by holdingHook go on.
void release(const std::string& fifo) {
    FileDesc w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(w.valid()) << fifo;
}

// A second server started on the same repositories beside the first, as a
// rolling restart does (the same port), while two pushes to the first are
// under way: one whose objects wait in their quarantine while pre-receive
// holds it, one held at its ref update with the ref locked and its pack
// kept. The second server leaves them alone and says so; both pushes land.
// Neither server lends its hold on the repositories to a git child. Once
// both are killed outright, a start alone clears what a dead push left.
TEST(GitHttp, ASecondServerLeavesTheFirstsPushesAlone) {
    OneCommit fixture;
    auto& [site, bareDir, work, first] = fixture;
    const std::string heldDir = site.addRepo("held");
    git({"push", heldDir, "main"}, work.path());
    // The pushes' objects arrive as packs, which receive-pack keeps while
    // it updates the refs.
    for (const std::string& dir : {bareDir, heldDir}) git({"config", "receive.unpackLimit", "1"}, dir);
    const std::string received = site.temp.sub("received"), prepared = site.temp.sub("prepared");
    const std::string receivedGo = site.temp.sub("received-go"), preparedGo = site.temp.sub("prepared-go");
    holdingHook(bareDir, "pre-receive", "", received, receivedGo);
    holdingHook(heldDir, "reference-transaction", "prepared", prepared, preparedGo);
    work.write("b.bin", randomBytes(2 << 20, 31));
    const std::string second = work.commit("b");
    site.start({"--nproc", "4"});
    const uint16_t port = site.server->port();

    // The clients, in threads; the time limit only keeps a broken server
    // from hanging the test.
    CommandResult pushes[2];
    std::thread clients[2];
    const std::string names[2] = {"proj", "held"};
    for (int i = 0; i < 2; ++i) {
        clients[i] = std::thread([&, i] {
            pushes[i] = test::runCommand({"timeout", "120", "git", "push", site.url(names[i] + ".git"), "main"},
                                         work.path(), clientEnv(), false);
        });
    }
    // The signals that both are held: the hooks' files (bounded, 30 s).
    const bool held = test::eventually([&] {
        return std::filesystem::exists(received) && std::filesystem::exists(prepared);
    });
    EXPECT_TRUE(held) << site.server->log();
    const std::vector<std::string> quarantines = quarantinesIn(bareDir);
    EXPECT_EQ(quarantines.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(heldDir + "/refs/heads/main.lock"));
    const std::vector<std::string> keeps = keepsIn(heldDir, "receive-pack ");
    EXPECT_EQ(keeps.size(), 1u);

    ServerConfig cfg;
    cfg.addDirs = false;
    cfg.addPort = false;
    cfg.args = {"--datadir", site.data, "--mirrordir", site.mirrors, "--owneddir", site.owned,
                "--port", std::to_string(port), "--nproc", "2"};
    Server beside(cfg);
    EXPECT_TRUE(beside.waitForLog("listening on :" + std::to_string(port), std::chrono::seconds(30)))
        << beside.log();
    EXPECT_TRUE(beside.waitForLog("another server uses '" + site.mirrors + "', '" + site.owned + "'",
                                  std::chrono::seconds(30)))
        << beside.log();
    EXPECT_EQ(beside.log().find("removed "), std::string::npos) << beside.log();
    EXPECT_EQ(quarantinesIn(bareDir), quarantines);
    EXPECT_TRUE(std::filesystem::exists(heldDir + "/refs/heads/main.lock"));
    EXPECT_EQ(keepsIn(heldDir, "receive-pack "), keeps);

    // Each server holds the owned directory; the backends, receive-packs
    // and hooks of the pushes do not.
    std::vector<pid_t> holders = holdersOf(site.owned + "/" + kServersLock);
    std::sort(holders.begin(), holders.end());
    std::vector<pid_t> servers = {site.server->pid(), beside.pid()};
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ(holders, servers);
    for (const std::string& dir : {bareDir, heldDir}) EXPECT_FALSE(processesIn(dir).empty()) << dir;

    release(receivedGo);
    release(preparedGo);
    for (int i = 0; i < 2; ++i) {
        clients[i].join();
        EXPECT_EQ(pushes[i].status, 0) << names[i] << ": " << pushes[i].err << site.server->log();
    }
    for (const std::string& dir : {bareDir, heldDir}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(trimmed(git({"rev-parse", "refs/heads/main"}, dir).out), second);
        EXPECT_EQ(git({"fsck", "--strict", "--no-dangling"}, dir, false).status, 0);
        EXPECT_EQ(leftoversIn(dir), std::vector<std::string>());
    }

    // Both killed outright: what a push they served left is the garbage of
    // a dead push, and a start alone removes it.
    beside.stop(SIGKILL);
    site.server->stop(SIGKILL);
    std::filesystem::create_directories(bareDir + "/objects/tmp_objdir-incoming-Ab12Cd");
    test::writeFile(heldDir + "/refs/heads/main.lock", second + "\n");
    site.start();
    EXPECT_EQ(leftoversIn(bareDir), std::vector<std::string>());
    EXPECT_EQ(leftoversIn(heldDir), std::vector<std::string>());
    EXPECT_EQ(site.server->log().find("another server uses"), std::string::npos) << site.server->log();
    EXPECT_NE(site.server->log().find("removed 1 quarantine(s) of a push stopped midway in 'proj'"), std::string::npos)
        << site.server->log();
    EXPECT_NE(site.server->log().find("removed 1 ref lock(s) of a push stopped midway in 'held'"), std::string::npos)
        << site.server->log();
    site.stop();
}

// A symbolic ref under refs/heads (what `git symbolic-ref refs/heads/alias
// refs/heads/main` writes) is passed over with a log line: the pages
// addressed by a branch or tag name still answer, and so does Git.
TEST(GitHttp, ASymbolicRefUnderHeadsIsPassedOver) {
    Site site;
    std::string bareDir = site.addRepo("proj");
    FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("a.txt", "a\n");
    work.commit("a");
    work.git({"tag", "v1"});
    git({"push", bareDir, "main", "v1"}, work.path());
    FixtureRepo(bareDir).git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    site.start();
    uint16_t port = site.server->port();
    for (const char* target : {"/proj/tree/main/", "/proj/tree/v1/", "/proj/log/", "/proj/plain/main/a.txt"})
        EXPECT_EQ(test::httpGet(port, target).status, 200) << target;
    EXPECT_TRUE(site.server->waitForLog("refs: skipping 'alias': a symbolic ref", std::chrono::seconds(30)))
        << site.server->log();
    EXPECT_EQ(git({"ls-remote", site.url("proj.git")}).status, 0);
    EXPECT_TRUE(robotsAnswers(port));
    site.stop();
}

// Ten pushes to one branch at once, each from its own clone with its own
// commit: git takes one and refuses the others, and losing that race is no
// fault. The served repository's pre-receive hook holds each push until
// two are inside it, so that at least two have read main as it was before
// either moves it, and one of them loses to git's ref lock whatever the
// timing. The winner's commit is main; a push that lost at the lock hears
// git's "failed to update ref" and the log says so at the info level,
// naming the repository and the ref, one line a loss; one that saw main
// moved before it sent anything is refused by its own git. No error line.
TEST(GitHttp, PushesThatLoseARaceToOneBranchAreNoFault) {
    constexpr int kPushes = 10;
    Site site;
    const std::string bareDir = site.addRepo("proj");
    // Places for at least two pushes at once.
    site.start({"--nproc", "8"});
    FixtureRepo work = firstPush(site);
    const std::string base = trimmed(work.git({"rev-parse", "HEAD"}));

    const std::string inside = site.temp.sub("inside");
    ASSERT_EQ(::mkdir(inside.c_str(), 0755), 0);
    const std::string hook = bareDir + "/hooks/pre-receive";
    test::writeFile(hook, "#!/bin/sh\ncat >/dev/null\ntouch '" + inside + "/'$$\ni=0\nwhile [ $(ls '" + inside +
                              "' | wc -l) -lt 2 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);

    std::vector<std::string> commits;
    std::vector<std::string> clones;
    for (int i = 0; i < kPushes; ++i) {
        clones.push_back(site.temp.sub("clone" + std::to_string(i)));
        git({"clone", "-q", bareDir, clones.back()});
        FixtureRepo clone(clones.back());
        clone.write("pusher.txt", "pushed by clone " + std::to_string(i) + "\n");
        commits.push_back(clone.commit("push " + std::to_string(i)));
    }
    const size_t logBefore = site.server->log().size();
    std::vector<CommandResult> pushed(kPushes, CommandResult{-1, "", ""});
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kPushes; ++i)
            threads.emplace_back([&, i] { pushed[i] = git({"push", site.url("proj.git"), "main"}, clones[i], false); });
        for (std::thread& t : threads) t.join();
    }

    const std::string main = trimmed(git({"rev-parse", "main"}, bareDir).out);
    ASSERT_NE(main, base);
    int won = 0, lostAtTheLock = 0;
    for (int i = 0; i < kPushes; ++i) {
        SCOPED_TRACE("clone " + std::to_string(i));
        if (pushed[i].status == 0) {
            ++won;
            EXPECT_EQ(commits[i], main);
            continue;
        }
        EXPECT_NE(commits[i], main);
        const std::string& err = pushed[i].err;
        const bool atTheLock = err.find("failed to update ref") != std::string::npos;
        // Refused by its own git: main had moved when it listed the refs.
        const bool seenMoved = err.find("(fetch first)") != std::string::npos;
        EXPECT_TRUE(atTheLock != seenMoved) << err;
        if (atTheLock) {
            ++lostAtTheLock;
            EXPECT_NE(err.find("cannot lock ref 'refs/heads/main'"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(won, 1);
    EXPECT_GE(lostAtTheLock, 1);
    EXPECT_GE(std::distance(std::filesystem::directory_iterator(inside), std::filesystem::directory_iterator()), 2);

    const std::string lines = site.server->log().substr(logBefore);
    const std::string lost = "info(git): repository proj: a push lost refs/heads/main to another push that moved it first";
    EXPECT_EQ(countOf(lines, lost), static_cast<size_t>(lostAtTheLock)) << lines;
    std::istringstream told(lines);
    for (std::string line; std::getline(told, line);) {
        EXPECT_FALSE(line.starts_with("error")) << line;
    }
    EXPECT_EQ(countOf(lines, "a push was refused"), 0u) << lines;
    EXPECT_EQ(git({"fsck", "--strict"}, bareDir, false).status, 0);
    site.stop();
}

}  // namespace
}  // namespace mk
