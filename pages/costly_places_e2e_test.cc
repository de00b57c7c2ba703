// The places for costly work, from outside: with one place among four
// workers (MK_COSTLY_PLACES), a git run that cannot end holds it, and
// while it does the cheap pages answer, and every other costly view waits
// for the place without its worker, however many there are; the place let
// go, each is served whole in its turn. Only past the wait's bound (here
// --costly-page-wait 0) is one answered 503 with "retry-after", and the log
// tells the episode once. The run is held by the test itself: the
// repository's objects/info/alternates is a FIFO, which git opens and reads
// until the test writes its end, so the place is held for exactly as long
// as the test says, whatever the machine's speed; and a view that waits
// for it waits as long as the test holds it, the waits' bounds out of the
// way where the test does not check them. Every route that can cost
// seconds waits before it reads anything, pages no route admits are caught
// by their CPU time, and behind a named proxy each visitor's requests wait
// in a count of their own.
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
#include "pages/test/parked.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

constexpr std::string_view kEpisodeBegins = "costly work at its bound (";

// A repository with two commits, served as "held" and "other".
struct TwoCommits {
    test::TempDir dir;
    test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    std::string root, second;
    TwoCommits() {
        w.write("README", "a small file\n");
        w.write("src/a.c", "int a;\n");
        root = w.commit("root");
        w.write("src/a.c", "int a = 1;\n");
        second = w.commit("second");
    }
    std::vector<test::OwnedRepoSpec> repos() const { return {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}}; }
    // More costly views than there are workers, of both repositories and
    // of every kind.
    std::vector<std::string> costlyViews() const {
        return {
            "/held/commit/" + second + ".patch", "/held/commit/" + second + ".diff", "/held/commit/" + second + ".stat",
            "/other/commit/" + second + ".patch", "/other/commit/" + second, "/other/blame/main/src/a.c",
            "/other/commit/" + second + ".tar.gz", "/held/commit/" + root + ".patch",
        };
    }
};

// The cheap pages answer, each as often as asked.
void expectCheapPagesAnswer(uint16_t port) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(test::httpGet(port, "/robots.txt").status, 200);
        const test::HttpReply blob = test::httpGet(port, "/other/tree/main/src/a.c");
        EXPECT_EQ(blob.status, 200) << blob.head;
        EXPECT_NE(blob.body.find("</html>"), std::string::npos);
        EXPECT_EQ(test::httpGet(port, "/other/tree/main/").status, 200);
    }
}

void expectRefused(const test::HttpReply& r, const std::string& path) {
    EXPECT_EQ(r.status, 503) << path << "\n" << r.head << r.body.substr(0, 300);
    EXPECT_EQ(r.header("retry-after"), "1") << path;
    EXPECT_EQ(r.header("x-error"), "NoCostlyPlace") << path;
}

// Eight costly views on four workers and one place: each waits without its
// worker (the lot holds them, so the cheap pages still find one), none is
// answered while the place is held, and once it is let go every one is
// served whole. Without the lot each would hold a worker for as long as
// the FIFO stays shut, and the cheap pages would never answer.
TEST(CostlyPlacesE2E, CheapPagesAnswerWhileEveryCostlyPlaceIsHeld) {
    const TwoCommits c;
    const test::TempDir own;
    // Four workers would give two places; the variable makes it one.
    test::OwnedServer server(own, c.repos(),
                             test::waitsAside({.args = {"--nproc", "4"}, .env = {{"MK_COSTLY_PLACES", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    const std::vector<std::string> costly = c.costlyViews();
    std::vector<int> waiting;
    {
        test::HeldRun holder(server, "held", c.root);
        ASSERT_TRUE(holder.held()) << server.server().log();
        for (const std::string& path : costly) {
            waiting.push_back(test::sendGet(server.port(), path));
            ASSERT_GE(waiting.back(), 0) << path;
        }
        ASSERT_TRUE(test::parkedAtLeast(server, costly.size())) << server.server().log();
        expectCheapPagesAnswer(server.port());
        for (size_t i = 0; i < costly.size(); ++i) EXPECT_TRUE(test::unanswered(waiting[i])) << costly[i];
        EXPECT_EQ(test::childrenWith(pid, "format-patch").size(), 1u);
        // The held run ends and its client gets the whole patch.
        const test::HttpReply held = holder.release();
        EXPECT_EQ(held.status, 200) << held.head;
        EXPECT_NE(held.body.find("From " + c.root), std::string::npos) << held.body.substr(0, 300);
    }
    // Each in its turn, with the place.
    for (size_t i = 0; i < costly.size(); ++i) {
        const test::HttpReply r = test::answerOf(waiting[i]);
        EXPECT_EQ(r.status, 200) << costly[i] << "\n" << r.head << r.body.substr(0, 300);
        EXPECT_FALSE(r.body.empty()) << costly[i];
        if (costly[i].find(c.second + ".patch") != std::string::npos || costly[i].ends_with(c.second + ".diff")) {
            EXPECT_NE(r.body.find("+int a = 1;"), std::string::npos) << costly[i];
        }
    }
    // Waiting is no refusal: no episode, and no request told on its own.
    const std::string log = server.server().log();
    EXPECT_EQ(test::parkedSoFar(server.server()), costly.size()) << log;
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 0u) << log;
    EXPECT_EQ(count(log, "NoCostlyPlace"), 0u) << log;
}

// With no wait allowed (--costly-page-wait 0), the same views are refused
// as soon as they would wait: 503 with "retry-after", the cheap pages
// answering meanwhile, and eight refusals are one episode, one line.
TEST(CostlyPlacesE2E, WithNoWaitAllowedEveryCostlyViewIsRefused) {
    const TwoCommits c;
    const test::TempDir own;
    test::OwnedServer server(own, c.repos(),
                             test::waitsAside({.args = {"--nproc", "4", "--costly-page-wait", "0"},
                                               .env = {{"MK_COSTLY_PLACES", "1"}}}));
    ASSERT_TRUE(server.server().running());
    {
        test::HeldRun holder(server, "held", c.root);
        ASSERT_TRUE(holder.held()) << server.server().log();
        for (const std::string& path : c.costlyViews()) expectRefused(test::httpGet(server.port(), path), path);
        expectCheapPagesAnswer(server.port());
        EXPECT_EQ(holder.release().status, 200);
    }
    std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 1u) << log;
    EXPECT_NE(log.find("waited 0 s for a place"), std::string::npos) << log;
    EXPECT_EQ(count(log, "NoCostlyPlace"), 0u) << "a refusal logged on its own:\n" << log;
    // The place free, the next costly view has it at once.
    const test::HttpReply after = test::httpGet(server.port(), "/other/commit/" + c.second + ".patch");
    EXPECT_EQ(after.status, 200) << after.head;
    EXPECT_NE(after.body.find("+int a = 1;"), std::string::npos);
}

// What the server's own threads spent, in clock ticks, from `before` to
// now (git's apart: its children are counted when reaped).
long ticksSince(pid_t server, const test::ProcessTicks& before) {
    return long(test::processTicks(server).own - before.own);
}

// Every route that can cost seconds is admitted before it spends: with the
// one place held, a commit's page and each of its forms (the .patch of a
// commit of thousands of new files too, whose renames would be decided by
// reading every file's size first), a path's history and a code search
// wait for it, and the way to their wait costs the server a tick or two
// of its own CPU time where serving the same .patch costs many: nothing
// was read. A code search's form and a commit's .json and raw text cost
// nothing and answer.
TEST(CostlyPlacesE2E, ACostlyViewWaitsBeforeItReadsAnything) {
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
            // Only the objects are read: the files' copies in the work tree
            // would be copied again for every process, for nothing.
            test::runCommand({"rm", "-rf", w.path() + "/many"});
        });
    ASSERT_FALSE(w.path().empty());
    const std::string wide = v.get("wide");
    // The place is held in a repository of its own, a commit of one file:
    // a copy of the wide one there would be 20,000 more files to make.
    const test::FixtureRepo small = test::FixtureRepo::init(dir.sub("small"));
    small.write("README", "a small file\n");
    const std::string root = small.commit("root");
    const test::TempDir own;
    // git's CPU bound out of reach: on a busy machine the served .patch
    // would be cut at it, and the test reads the whole. The wide one is a
    // local clone, its loose objects linked rather than copied.
    test::OwnedServer server(
        own, {{"held", small.path() + "/.git"}, test::bareClone("other", w.path() + "/.git")},
        test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1"}, .env = {{"MK_GIT_CPU_BOUND", "600"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    const std::string patch = "/other/commit/" + wide + ".patch";
    int patchSocket = -1;
    long servedTicks = 0;
    {
        test::HeldRun holder(server, "held", root);
        ASSERT_TRUE(holder.held()) << server.server().log();
        const test::ProcessTicks before = test::processTicks(pid);
        patchSocket = test::sendGet(server.port(), patch);
        ASSERT_GE(patchSocket, 0);
        ASSERT_TRUE(test::parkedAtLeast(server, 1)) << server.server().log();
        if (test::kOwnTicksCompared) {
            EXPECT_LE(ticksSince(pid, before), 3) << "the way to its wait read the commit's files";
        }
        const std::vector<std::string> others = {
            "/other/commit/" + wide + ".diff",
            "/other/commit/" + wide + ".stat",
            "/other/commit/" + wide + ".diffraw",
            "/other/commit/" + wide + ".summary",
            "/other/commit/" + wide,
            "/other/history/main/README",
            "/other/blame/main/README",
            "/other/search/main/?q=file",
        };
        std::vector<int> sockets;
        for (const std::string& path : others) {
            SCOPED_TRACE(path);
            const size_t parked = test::parkedSoFar(server.server());
            const test::ProcessTicks at = test::processTicks(pid);
            sockets.push_back(test::sendGet(server.port(), path));
            ASSERT_GE(sockets.back(), 0);
            ASSERT_TRUE(test::parkedAtLeast(server, parked + 1)) << server.server().log();
            if (test::kOwnTicksCompared) {
                EXPECT_LE(ticksSince(pid, at), 3) << "the way to its wait read the commit";
            }
        }
        for (const std::string& path : std::vector<std::string>{"/other/search/main/", "/other/commit/" + wide + ".json",
                                        "/other/commit/" + wide + ".txt", "/robots.txt"})
            EXPECT_EQ(test::httpGet(server.port(), path).status, 200) << path;
        for (size_t i = 0; i < others.size(); ++i) EXPECT_TRUE(test::unanswered(sockets[i])) << others[i];
        // Their clients go: they leave the queue, and serving them would
        // cost the test minutes of a busy machine for nothing it checks.
        for (const int s : sockets) ::close(s);
        const test::ProcessTicks at = test::processTicks(pid);
        EXPECT_EQ(holder.release().status, 200);
        // The place let go, the .patch that waited first is served, and
        // costs what its way to the wait did not spend.
        const test::HttpReply served = test::answerOf(patchSocket);
        servedTicks = ticksSince(pid, at);
        EXPECT_EQ(served.status, 200) << served.head;
        EXPECT_NE(served.body.find("many/f19999.txt"), std::string::npos)
            << served.body.substr(served.body.size() - std::min<size_t>(served.body.size(), 300));
    }
    if (test::kOwnTicksCompared) {
        EXPECT_GE(servedTicks, 10) << "the fixture no longer costs what it shows";
    }
}

// A page no route admits is caught by what it spends: with the CPU time a
// request may spend without a place made nothing (MK_COSTLY_CPU_MS=0) and
// the one place held, the tree, a file's page and the log wait from their
// first object read, while /robots.txt, which reads none, answers; the
// place given back, they are served whole.
TEST(CostlyPlacesE2E, APageNoRouteAdmitsIsCaughtByItsCpuTime) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string root = w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(
        own, {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}},
        test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1"}, .env = {{"MK_COSTLY_CPU_MS", "0"}}}));
    ASSERT_TRUE(server.server().running());
    const std::vector<std::string> pages = {"/other/tree/main/", "/other/tree/main/README", "/other/log/"};
    std::vector<int> waiting;
    {
        test::HeldRun holder(server, "held", root);
        ASSERT_TRUE(holder.held()) << server.server().log();
        for (const std::string& path : pages) {
            waiting.push_back(test::sendGet(server.port(), path));
            ASSERT_GE(waiting.back(), 0) << path;
        }
        ASSERT_TRUE(test::parkedAtLeast(server, pages.size())) << server.server().log();
        EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(test::unanswered(waiting[i])) << pages[i];
        EXPECT_EQ(holder.release().status, 200);
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        const test::HttpReply r = test::answerOf(waiting[i]);
        EXPECT_EQ(r.status, 200) << pages[i] << "\n" << r.head;
        EXPECT_NE(r.body.find("</html>"), std::string::npos) << pages[i];
    }
    EXPECT_EQ(server.server().log().find(std::string(kEpisodeBegins)), std::string::npos) << server.server().log();
}

// Behind a proxy the operator names, each visitor it reports is a client
// of its own; without the option the header is ignored and everyone
// behind the proxy is one client. Shares are no walls, so what tells
// clients apart here is the count of one client's waiting requests
// (--costly-client-waiting 1): the visitor holding the place has one
// request waiting, and its next is refused, while another visitor's waits
// and is then served.
TEST(CostlyPlacesE2E, VisitorsBehindANamedProxyWaitInCountsOfTheirOwn) {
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
        std::vector<std::string> args = {"--nproc", "4", "--costly-places", "1", "--costly-client-waiting", "1"};
        if (named) args.insert(args.end(), {"--trusted-proxy", "::1, 127.0.0.1"});
        test::OwnedServer server(own, {{"held", w.path() + "/.git"}, {"other", w.path() + "/.git"}},
                                 test::waitsAside({.args = args}));
        ASSERT_TRUE(server.server().running());
        test::HeldRun holder(server, "held", root, a);
        ASSERT_TRUE(holder.held()) << server.server().log();
        // The visitor holding the place has one request waiting...
        const int first = test::sendGet(server.port(), raw, a);
        ASSERT_GE(first, 0);
        ASSERT_TRUE(test::parkedAtLeast(server, 1)) << server.server().log();
        // ... and no second.
        expectRefused(test::httpGet(server.port(), raw, a), raw);
        EXPECT_NE(server.server().log().find("found 1 request of its client waiting already"), std::string::npos)
            << server.server().log();
        // Another visitor behind the same proxy has a wait of its own.
        int other = -1;
        if (named) {
            other = test::sendGet(server.port(), raw, b);
            ASSERT_GE(other, 0);
            ASSERT_TRUE(test::parkedAtLeast(server, 2)) << server.server().log();
        } else {
            expectRefused(test::httpGet(server.port(), raw, b), raw);
        }
        EXPECT_EQ(holder.release().status, 200);
        for (const int s : {first, other}) {
            if (s < 0) continue;
            const test::HttpReply r = test::answerOf(s);
            EXPECT_EQ(r.status, 200) << r.head;
            EXPECT_FALSE(r.body.empty());
        }
        EXPECT_EQ(test::parkedSoFar(server.server()), named ? 2u : 1u) << server.server().log();
    }
}

}  // namespace
}  // namespace mk
