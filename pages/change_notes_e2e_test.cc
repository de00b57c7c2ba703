// End-to-end: a push whose change note the database could not store (its
// disk full, or its write lock held elsewhere) is answered as git answered
// it, and the note is stored later by whichever server reads the
// repository's HEAD first, so that every server's lists show the push.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pages/test/small_disk.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "support/ulid.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::FixtureRepo;
using test::Server;
using test::ServerConfig;
using test::TempDir;
using test::trimmed;

using test::SmallDisk;

// The set-up every test here shares: one data, owned and mirror directory,
// a repository "proj" whose pushes over HTTP anyone may make, and servers
// started on them.
struct Site {
    TempDir temp;
    std::string data = temp.sub("data"), owned = temp.sub("owned"), mirrors = temp.sub("mirrors");
    std::string bareDir;

    Site() {
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(mirrors.c_str(), 0755);
    }

    void addProj() {
        EXPECT_TRUE(openDatabase(data));
        EXPECT_TRUE(createAllTables());
        EXPECT_TRUE(createUser("test", "1", "admin"));
        Repository fields;
        fields.owner = 1;
        fields.name = "proj";
        fields.description = "test repository";
        fields.access_git_webui = AccessLevel::Public;
        fields.access_git_proto = AccessLevel::Public;
        fields.access_git_proto_push = AccessLevel::Public;
        fields.access_readme = AccessLevel::Public;
        auto made = createRepository(fields);
        EXPECT_TRUE(made) << errorName(made.error());
        closeDatabase();
        const std::array<char, 26> uuid = formatUlid(made->uuid);
        bareDir = owned + "/" + std::string(uuid.data(), uuid.size());
        FixtureRepo::init(bareDir, true).git({"config", "http.receivepack", "true"});
    }

    std::unique_ptr<Server> start() const {
        ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
        auto server = std::make_unique<Server>(cfg);
        EXPECT_TRUE(server->running()) << server->log();
        return server;
    }

    std::vector<std::string> changeCount() const {
        return test::RawDb(data).rows("select \"count\" from \"repositories_changes\" where \"id\" = 1");
    }
    std::vector<std::string> storedHeads() const {
        return test::RawDb(data).rows("select \"head\" from \"repositories_heads\"");
    }
};

std::string repoUrl(const Server& server) { return "http://127.0.0.1:" + std::to_string(server.port()) + "/proj.git"; }

CommandResult git(const std::vector<std::string>& args, const std::string& cwd = "") {
    return test::runGitClient(args, cwd);
}

// How many times the front page of `server` dates a repository's head
// commit in the future ("in ... years"): the commit dated 2099 below.
size_t futureOnFront(const Server& server) {
    const test::HttpReply reply = test::httpGet(server.port(), "/");
    EXPECT_EQ(reply.status, 200) << reply.head;
    size_t n = 0;
    for (size_t at = reply.body.find("\">in "); at != std::string::npos; at = reply.body.find("\">in ", at + 1)) ++n;
    return n;
}

// The lines of `log` from its `from`th on that hold `text`.
size_t linesWith(const std::string& log, size_t from, const std::string& text) {
    size_t n = 0, line = 0, start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        if (line >= from && std::string_view(log).substr(start, end - start).find(text) != std::string_view::npos) ++n;
        ++line;
        start = end + 1;
    }
    return n;
}
size_t lineCount(const std::string& log) { return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')); }

// The lines of `log` from its `from`th on but those a worker writes once,
// when it first opens its connection to the database: what requests told.
std::vector<std::string> toldSince(const std::string& log, size_t from) {
    std::vector<std::string> out;
    size_t line = 0, start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string text = log.substr(start, end - start);
        if (line >= from && !text.starts_with("info(trell): connecting to sqlite3 @ ")) out.push_back(text);
        ++line;
        start = end + 1;
    }
    return out;
}

// A work tree with a first commit pushed to "proj" through `server`, and a
// second commit dated 2099, not pushed yet: its id.
struct Work {
    FixtureRepo repo;
    std::string later;
};
Work firstPushAndALaterCommit(Site& site, const Server& server) {
    Work w{FixtureRepo::init(site.temp.sub("work")), ""};
    w.repo.write("README.md", "# proj\n");
    w.repo.commit("first");
    const CommandResult pushed = git({"push", "-q", repoUrl(server), "main"}, w.repo.path());
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    auto env = FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "4070908800 +0000";  // 2099-01-01
    w.repo.write("later.txt", "later\n");
    EXPECT_EQ(test::runCommand({"git", "commit", "-q", "-m", "later"}, w.repo.path(), env).status, 0);
    w.later = w.repo.head();
    return w;
}

// The data directory on a small disk of its own, filled up, while the
// repositories live on the ordinary one: git lands the push, and the
// client is told so (git prints the ref updated and exits 0), not a 500
// after the fact. The note that could not be stored is told once, naming
// the repository and SQLITE_FULL, and the disk once, naming the database's
// file and ENOSPC; the repository's pages, its lists and its clones answer
// meanwhile without a line each. Once there is room, the next reader of
// HEAD stores the note, and the lists show the push.
TEST(ChangeNotes, APushOntoAFullDatabaseDiskIsAnsweredAsGitAnsweredIt) {
    Site site;
    SmallDisk disk(site.data, 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs for the data directory was refused: " << disk.why();
    site.addProj();
    const std::unique_ptr<Server> server = site.start();
    Work work = firstPushAndALaterCommit(site, *server);
    ASSERT_EQ(futureOnFront(*server), 0u);
    const std::vector<std::string> before = site.changeCount();
    ASSERT_EQ(site.storedHeads().size(), 1u);

    ASSERT_TRUE(disk.fill());
    const size_t fromLine = lineCount(server->log());
    const CommandResult pushed = git({"push", repoUrl(*server), "main"}, work.repo.path());
    EXPECT_EQ(pushed.status, 0) << pushed.out << pushed.err << server->log();
    EXPECT_NE(pushed.err.find("main -> main"), std::string::npos) << pushed.err;
    EXPECT_EQ(pushed.err.find("Everything up-to-date"), std::string::npos) << pushed.err;
    EXPECT_EQ(trimmed(FixtureRepo(site.bareDir).git({"rev-parse", "main"})), work.later);
    std::string log = server->log();
    // The disk told once, with the database's file and the errno, and the
    // note once, with the repository.
    EXPECT_EQ(linesWith(log, fromLine, "SQLITE_FULL"), 2u) << log;
    EXPECT_EQ(linesWith(log, fromLine,
                        "the disk under the database " + databasePath(site.data) + " has no room (SQLITE_FULL, ENOSPC)"),
              1u)
        << log;
    EXPECT_EQ(linesWith(log, fromLine, "push to 'proj' taken, but its change note could not be stored (SQLITE_FULL)"),
              1u)
        << log;

    // Readers while the disk stays full: each answers, from the folder,
    // and none adds a line.
    const size_t afterPush = lineCount(log);
    for (int round = 0; round < 2; ++round) {
        const test::HttpReply page = test::httpGet(server->port(), "/proj/log/");
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(work.later), std::string::npos);
        EXPECT_EQ(test::httpGet(server->port(), "/proj/").status, 200);
        const CommandResult listed = git({"ls-remote", repoUrl(*server)});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find(work.later), std::string::npos) << listed.out;
    }
    EXPECT_EQ(toldSince(server->log(), afterPush), std::vector<std::string>{});
    EXPECT_EQ(site.changeCount(), before);
    EXPECT_EQ(futureOnFront(*server), 0u);

    // Room again: the next reader stores the note.
    disk.makeRoom();
    EXPECT_EQ(test::httpGet(server->port(), "/proj/log/").status, 200);
    EXPECT_NE(site.changeCount(), before);
    EXPECT_EQ(site.storedHeads(), std::vector<std::string>{work.later});
    EXPECT_EQ(futureOnFront(*server), 1u) << server->log();
    const std::string followed =
        "repository 'proj': HEAD moved to " + work.later + " without the lists; they follow now";
    EXPECT_NE(server->log().find(followed), std::string::npos) << server->log();
    EXPECT_EQ(linesWith(server->log(), afterPush, "the disk under the database " + databasePath(site.data) +
                                                      " has room again"),
              1u)
        << server->log();
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
}

// Pushes the later commit of `work` through `server` while another
// connection holds the database's write lock, from the moment git has
// taken the push until the server has given up its second try: the push is
// in the repository, and no note of it is stored. Once git has taken the
// push, its hook says so and waits for the test to take the lock. The
// server's environment reaches no hook: the paths are written in.
CommandResult pushWhileTheLockIsHeld(Site& site, Server& server, const Work& work) {
    const std::string taken = site.temp.sub("taken"), go = site.temp.sub("go");
    const std::string hook = site.bareDir + "/hooks/post-receive";
    test::writeFile(hook, "#!/bin/sh\ntouch '" + taken + "'\ni=0\nwhile [ ! -e '" + go +
                              "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    EXPECT_EQ(::chmod(hook.c_str(), 0755), 0);
    CommandResult pushed{-1, "", ""};
    std::thread push([&] { pushed = git({"push", repoUrl(server), "main"}, work.repo.path()); });
    {
        test::RawDb other(site.data);
        EXPECT_TRUE(test::eventually([&] { return ::access(taken.c_str(), F_OK) == 0; }));
        other.exec("BEGIN IMMEDIATE");
        test::writeFile(go, "");
        EXPECT_TRUE(server.waitForLog("push to 'proj' taken, but no server's map follows it", std::chrono::seconds(60)))
            << server.log();
        other.exec("ROLLBACK");
    }
    push.join();
    EXPECT_EQ(::unlink(hook.c_str()), 0);
    return pushed;
}

// A note refused at both tries, then a second server started: its own map
// reads the pushed HEAD at its start, and its lists show it, but those of
// the server running before it do not. Its first reader of the
// repository's HEAD (a ref listing, or the repository's home page) finds
// HEAD elsewhere than the stored note says and stores it, and from then on
// both servers' lists show the push.
TEST(ChangeNotes, ARefusedNoteIsStoredByAServerStartedAfterItAtItsFirstRead) {
    struct Case {
        const char* what;
        bool page;  // the repository's home page, not `git ls-remote`
    };
    for (const Case c : {Case{"ls-remote", false}, Case{"the home page", true}}) {
        SCOPED_TRACE(c.what);
        Site site;
        site.addProj();
        const std::unique_ptr<Server> first = site.start();
        Work work = firstPushAndALaterCommit(site, *first);
        ASSERT_EQ(futureOnFront(*first), 0u);
        const std::vector<std::string> before = site.changeCount();
        ASSERT_EQ(site.storedHeads().size(), 1u);

        const CommandResult pushed = pushWhileTheLockIsHeld(site, *first, work);
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        EXPECT_EQ(trimmed(FixtureRepo(site.bareDir).git({"rev-parse", "main"})), work.later);
        EXPECT_EQ(site.changeCount(), before);

        const std::unique_ptr<Server> second = site.start();
        EXPECT_EQ(futureOnFront(*second), 1u);
        EXPECT_EQ(futureOnFront(*first), 0u);
        // Its lists are no reader of the repository's HEAD: nothing is
        // stored yet.
        EXPECT_EQ(site.changeCount(), before);

        if (c.page) {
            EXPECT_EQ(test::httpGet(second->port(), "/proj/").status, 200);
        } else {
            const CommandResult listed = git({"ls-remote", repoUrl(*second)});
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_NE(listed.out.find(work.later), std::string::npos) << listed.out;
        }
        EXPECT_NE(site.changeCount(), before);
        EXPECT_EQ(site.storedHeads(), std::vector<std::string>{work.later});
        EXPECT_EQ(futureOnFront(*first), 1u) << first->log();
        EXPECT_EQ(futureOnFront(*second), 1u) << second->log();
        EXPECT_NE(second->log().find("repository 'proj': HEAD at " + work.later +
                                     " is not the one its last change note stored"),
                  std::string::npos)
            << second->log();
        // Stored once: later readers on either server find it settled.
        const std::vector<std::string> stored = site.changeCount();
        EXPECT_EQ(git({"ls-remote", repoUrl(*first)}).status, 0);
        EXPECT_EQ(test::httpGet(second->port(), "/proj/log/").status, 200);
        EXPECT_EQ(site.changeCount(), stored);
        EXPECT_EQ(second->stop(SIGTERM), 0) << second->log();
        EXPECT_EQ(first->stop(SIGTERM), 0) << first->log();
    }
}

}  // namespace
}  // namespace mk
