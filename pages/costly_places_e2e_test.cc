// The places for costly work, from outside: with one place among four
// workers (MK_COSTLY_PLACES), a git run that cannot end holds it, and
// while it does the cheap pages answer, every other costly view waits out
// the queue's bound for a place (a second) and is then answered 503 with
// "retry-after" instead of taking a worker for as long as a run lasts, and
// the log tells the episode once. The run is held by the test itself: the
// repository's objects/info/alternates is a FIFO, which git opens and reads
// until the test writes its end, so the place is held for exactly as long
// as the test says, whatever the machine's speed. Every route that can
// cost seconds is admitted before it reads anything, pages no route admits
// are caught by their CPU time, and behind a named proxy each visitor has a
// client's share of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pages/test/held_run.h"
#include "pages/test/owned_server.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

constexpr std::string_view kEpisodeBegins = "costly work at its bound (";

TEST(CostlyPlacesE2E, CheapPagesAnswerWhileEveryCostlyPlaceIsHeld) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    w.write("src/a.c", "int a;\n");
    const std::string root = w.commit("root");
    w.write("src/a.c", "int a = 1;\n");
    const std::string second = w.commit("second");
    const test::TempDir own;
    // Four workers would give two places; the variable makes it one.
    test::OwnedServer server(own, {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}},
                             {.args = {"--nproc", "4"}, .env = {{"MK_COSTLY_PLACES", "1"}}});
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();

    // The served copy's alternates become a FIFO: a git run there stays in
    // its open, then in its read, until the test writes and closes it.
    const std::string fifo = server.gitDir("held") + "/objects/info/alternates";
    test::runCommand({"mkdir", "-p", server.gitDir("held") + "/objects/info"});
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const int holder = test::connectLoopback(server.port());
    ASSERT_GE(holder, 0);
    const std::string get = "GET /held/commit/" + root + ".patch HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(holder, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // git has started and waits in the open of the FIFO: the place is taken
    // before the run, and given back only when the run is over. Only a git
    // already in that open lets the test's open of the other end, which
    // must not block, succeed.
    ASSERT_TRUE(test::eventually([&] {
        for (const pid_t child : test::childrenWith(pid, "format-patch"))
            if (test::threadWaitsOnFifo(child)) return true;
        return false;
    })) << server.server().log();

    // More costly views than there are workers, of both repositories and
    // of every kind: each is turned away once its wait in the queue for the
    // one place has run out (four workers leave room for a waiter beside
    // the place and a free worker). Without the bound each would take a
    // worker (those of "held" for as long as the FIFO stays shut) and the
    // cheap pages below would never answer.
    const std::vector<std::string> costly = {
        "/held/commit/" + second + ".patch", "/held/commit/" + second + ".diff", "/held/commit/" + second + ".stat",
        "/other/commit/" + second + ".patch", "/other/commit/" + second, "/other/blame/main/src/a.c",
        "/other/commit/" + second + ".tar.gz", "/held/commit/" + root + ".patch",
    };
    for (const std::string& path : costly) {
        const test::HttpReply r = test::httpGet(server.port(), path);
        EXPECT_EQ(r.status, 503) << path << "\n" << r.head << r.body.substr(0, 300);
        EXPECT_EQ(r.header("retry-after"), "1") << path;
        EXPECT_EQ(r.header("x-error"), "NoCostlyPlace") << path;
    }
    // The cheap pages answer all the while, each as often as asked.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
        const test::HttpReply blob = test::httpGet(server.port(), "/other/tree/main/src/a.c");
        EXPECT_EQ(blob.status, 200) << blob.head;
        EXPECT_NE(blob.body.find("</html>"), std::string::npos);
        EXPECT_EQ(test::httpGet(server.port(), "/other/tree/main/").status, 200);
    }
    EXPECT_EQ(test::childrenWith(pid, "format-patch").size(), 1u);
    // Eight refusals, one episode: one line.
    std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 1u) << log;
    EXPECT_NE(log.find("found all 1 place taken"), std::string::npos) << log;
    EXPECT_EQ(count(log, "NoCostlyPlace"), 0u) << "a refusal logged on its own:\n" << log;

    // The FIFO let go, the held run ends and its client gets the whole
    // patch; by then the place is free, and the next costly view has it.
    {
        const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(end, 0) << "git is not reading the alternates";
        ::close(end);
    }
    const test::HttpReply held = test::parseHttpReply(test::readUntilClosed(holder, std::chrono::seconds(60)));
    ::close(holder);
    EXPECT_EQ(held.status, 200) << held.head;
    EXPECT_NE(held.body.find("From " + root), std::string::npos) << held.body.substr(0, 300);
    const test::HttpReply after = test::httpGet(server.port(), "/other/commit/" + second + ".patch");
    EXPECT_EQ(after.status, 200) << after.head;
    EXPECT_NE(after.body.find("+int a = 1;"), std::string::npos);
}

void expectRefused(const test::HttpReply& r, const std::string& path) {
    EXPECT_EQ(r.status, 503) << path << "\n" << r.head << r.body.substr(0, 300);
    EXPECT_EQ(r.header("retry-after"), "1") << path;
    EXPECT_EQ(r.header("x-error"), "NoCostlyPlace") << path;
}

// What a request cost the server's own threads, in clock ticks (git's
// apart: its children are counted when reaped).
long ownTicks(pid_t server, const std::function<void()>& request) {
    const test::ProcessTicks before = test::processTicks(server);
    request();
    return long(test::processTicks(server).own - before.own);
}

// Every route that can cost seconds is admitted before it spends: with the
// one place held, a commit's page and each of its forms (the .patch of a
// commit of thousands of new files too, whose renames would be decided by
// reading every file's size first), a path's history and a code search
// are refused, and the refusal costs the server a tick or two of its own
// CPU time where serving the same .patch costs many: nothing was read. A
// code search's form and a commit's .json and raw text cost nothing and
// answer.
TEST(CostlyPlacesE2E, ACostlyViewIsRefusedBeforeItReadsAnything) {
    const test::TempDir dir;
    // Made once per build and copied for each run: its 20,000 files are
    // most of the test's cost on a busy machine.
    test::FixtureValues v;
    const test::FixtureRepo w = test::cachedWork(
        "CostlyPlacesRefusedBeforeReading", dir.sub("fixture"), v,
        [](const test::FixtureRepo& w, test::FixtureValues& out) {
            w.write("README", "a small file\n");
            w.write("src/a.c", "int a;\n");
            out.set("root", w.commit("root"));
            // Files that git's rename search would compare: the page reads the
            // size of every one first, each a loose object of its own (git's
            // own upkeep, which would pack them meanwhile, off).
            w.git({"config", "gc.auto", "0"});
            w.git({"config", "maintenance.auto", "false"});
            test::FixtureRepo::Files files;
            for (int i = 0; i < 20000; ++i)
                files.emplace_back("many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
            w.writeAll(files);
            out.set("wide", w.commit("many new files"));
        });
    ASSERT_FALSE(w.path().empty());
    const std::string root = v.get("root");
    const std::string wide = v.get("wide");
    const test::TempDir own;
    // git's CPU bound out of reach: on a busy machine the served .patch
    // would be cut at it, and the test reads the whole.
    test::OwnedServer server(own, {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}},
                             {.args = {"--nproc", "2"}, .env = {{"MK_GIT_CPU_BOUND", "600"}}});
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    {
        test::HeldRun holder(server, "held", root);
        ASSERT_TRUE(holder.held()) << server.server().log();
        const std::string patch = "/other/commit/" + wide + ".patch";
        const long refusalTicks = ownTicks(pid, [&] { expectRefused(test::httpGet(server.port(), patch), patch); });
        EXPECT_LE(refusalTicks, 3) << "the refusal read the commit's files";
        for (const std::string& path : std::vector<std::string>{
                 "/other/commit/" + wide + ".diff",
                 "/other/commit/" + wide + ".stat",
                 "/other/commit/" + wide + ".diffraw",
                 "/other/commit/" + wide + ".summary",
                 "/other/commit/" + wide,
                 "/other/history/main/README",
                 "/other/blame/main/README",
                 "/other/search/main/?q=file",
             })
            expectRefused(test::httpGet(server.port(), path), path);
        for (const std::string& path : std::vector<std::string>{"/other/search/main/", "/other/commit/" + wide + ".json",
                                        "/other/commit/" + wide + ".txt", "/robots.txt"})
            EXPECT_EQ(test::httpGet(server.port(), path).status, 200) << path;
        EXPECT_EQ(holder.release().status, 200);
    }
    // The place free, the same .patch is served, and costs what the
    // refusal did not spend.
    const std::string patch = "/other/commit/" + wide + ".patch";
    test::HttpReply served;
    const long servedTicks = ownTicks(pid, [&] { served = test::httpGet(server.port(), patch); });
    EXPECT_EQ(served.status, 200) << served.head;
    EXPECT_NE(served.body.find("many/f19999.txt"), std::string::npos)
        << served.body.substr(served.body.size() - std::min<size_t>(served.body.size(), 300));
    EXPECT_GE(servedTicks, 10) << "the fixture no longer costs what it shows";
}

// A page no route admits is caught by what it spends: with the CPU time a
// request may spend without a place made nothing (MK_COSTLY_CPU_MS=0) and
// the one place held, the tree, a file's page and the log are refused at
// their first object read, while /robots.txt, which reads none, answers;
// the place given back, they answer.
TEST(CostlyPlacesE2E, APageNoRouteAdmitsIsCaughtByItsCpuTime) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string root = w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}},
                             {.args = {"--nproc", "2"}, .env = {{"MK_COSTLY_CPU_MS", "0"}}});
    ASSERT_TRUE(server.server().running());
    const std::vector<std::string> pages = {"/other/tree/main/", "/other/tree/main/README", "/other/log/"};
    {
        test::HeldRun holder(server, "held", root);
        ASSERT_TRUE(holder.held()) << server.server().log();
        for (const std::string& path : pages) expectRefused(test::httpGet(server.port(), path), path);
        EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
        EXPECT_EQ(holder.release().status, 200);
    }
    for (const std::string& path : pages) EXPECT_EQ(test::httpGet(server.port(), path).status, 200) << path;
    EXPECT_NE(server.server().log().find("a request past its CPU time without a place found all 1 place taken"),
              std::string::npos)
        << server.server().log();
}

// Behind a proxy the operator names, each visitor it reports has a
// client's share of its own; without the option the header is ignored and
// everyone behind the proxy is one client. Each client's share is one
// place here, of two.
TEST(CostlyPlacesE2E, VisitorsBehindANamedProxyHaveAShareEach) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string root = w.commit("root");
    w.write("README", "a changed file\n");
    const std::string second = w.commit("second");
    const std::string a = "x-forwarded-for: 198.51.100.1\r\n";
    const std::string b = "x-forwarded-for: 203.0.113.5, 198.51.100.2\r\n";
    const std::string raw = "/other/commit/" + second + ".diffraw";
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the proxy named" : "no proxy named");
        const test::TempDir own;
        std::vector<std::string> args = {"--nproc", "4"};
        if (named) args.insert(args.end(), {"--trusted-proxy", "::1, 127.0.0.1"});
        test::OwnedServer server(own, {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}},
                                 {.args = args, .env = {{"MK_COSTLY_PLACES", "2"}, {"MK_COSTLY_SHARE", "1"}}});
        ASSERT_TRUE(server.server().running());
        test::HeldRun holder(server, "held", root, a);
        ASSERT_TRUE(holder.held()) << server.server().log();
        // The visitor holding a place has no other.
        expectRefused(test::httpGet(server.port(), raw, a), raw);
        // Another visitor behind the same proxy has its own share.
        const test::HttpReply other = test::httpGet(server.port(), raw, b);
        if (named) EXPECT_EQ(other.status, 200) << other.head;
        else expectRefused(other, raw);
        EXPECT_NE(server.server().log().find("found one client's share of 1 place taken"), std::string::npos)
            << server.server().log();
        EXPECT_EQ(holder.release().status, 200);
    }
}

}  // namespace
}  // namespace mk
