// The places for costly work, from outside: with one place among four
// workers (MK_COSTLY_PLACES), a git run that cannot end holds it, and
// while it does the cheap pages answer, every other costly view waits out
// the queue's bound for a place (a second) and is then answered 503 with
// "retry-after" instead of taking a worker for as long as a run lasts, and
// the log tells the episode once. The run is held by the test itself: the
// repository's objects/info/alternates is a FIFO, which git opens and reads
// until the test writes its end, so the place is held for exactly as long
// as the test says, whatever the machine's speed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pages/test/owned_server.h"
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

}  // namespace
}  // namespace mk
