// Pages whose clients leave before the answer, from outside: a real server
// whose every worker is held by a blame that cannot end, and clients that
// close, reset the connection, or only shut their side and wait on.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "support/departure.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// How many of the server's children run git with `word` in their command
// line.
size_t gitChildrenWith(pid_t server, const std::string& word) {
    size_t found = 0;
    for (pid_t child : test::childrenWith(server, word))
        if (test::readFile("/proc/" + std::to_string(child) + "/cmdline").starts_with(std::string("git\0", 4))) ++found;
    return found;
}

// Every place for costly work (four, of five workers, all for one
// repository and one client) takes a blame whose git run cannot end (the
// store's list of alternates is a FIFO nobody writes), and every client
// then goes: one by closing its socket (a FIN, as a browser's stop button
// or `curl -m` sends), one by a reset, and two only shut their side. Those
// two still wait for their answers: each is asked, and its blame runs on,
// while the blames of the two gone are killed at once, not at their
// deadline minutes later. Closed then with the ask unread (a reset), their
// blames are killed too. A second round shows every place and its worker
// free again (each takes a blame), and a light page is answered.
TEST(AbandonedPages, ClientsThatGoFreeEveryWorker) {
    test::TempDir dir;
    const test::FixtureRepo work = test::FixtureRepo::init(dir.sub("work"));
    work.write("a.txt", "a\n");
    const std::string commit = work.commit("a");
    constexpr size_t kWorkers = 4;
    test::OwnedServerOptions options;
    options.args = {"--nproc", std::to_string(kWorkers + 1)};
    options.env = {{"MK_COSTLY_PLACES", std::to_string(kWorkers)}, {"MK_COSTLY_SHARE", std::to_string(kWorkers)}};
    test::OwnedServer server(dir, {{"stuck", work.path() + "/.git"}}, options);
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(::mkfifo((server.gitDir("stuck") + "/objects/info/alternates").c_str(), 0644), 0);
    const pid_t pid = server.server().pid();

    enum class Way { ShutItsSide, Close, Reset };
    const Way ways[kWorkers] = {Way::ShutItsSide, Way::Close, Way::Reset, Way::ShutItsSide};
    const std::string request = "GET /stuck/blame/" + commit + "/a.txt HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fds[kWorkers];
        for (int& fd : fds) {
            fd = test::connectLoopback(server.port());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
        }
        // The signal that every worker is held: a blame for each.
        ASSERT_TRUE(test::eventually([&] { return gitChildrenWith(pid, "blame") == kWorkers; }))
            << gitChildrenWith(pid, "blame");

        size_t waiting = 0;
        for (size_t i = 0; i < kWorkers; ++i) {
            if (ways[i] == Way::ShutItsSide) {
                ::shutdown(fds[i], SHUT_WR);
                ++waiting;
                continue;
            }
            if (ways[i] == Way::Reset) {
                const linger reset{1, 0};
                ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fds[i]);
            fds[i] = -1;
        }
        // Bounded at 30 s; a run's deadline is minutes.
        EXPECT_TRUE(test::eventually([&] { return gitChildrenWith(pid, "blame") == waiting; }))
            << gitChildrenWith(pid, "blame");
        // Each that only shut its side was asked, and nothing more.
        for (int fd : fds)
            if (fd >= 0) EXPECT_TRUE(test::arrivedUnread(fd, kClientAsk));
        EXPECT_EQ(gitChildrenWith(pid, "blame"), waiting);
        for (int& fd : fds) {
            if (fd < 0) continue;
            ::close(fd);
            fd = -1;
        }
        EXPECT_TRUE(test::eventually([&] { return gitChildrenWith(pid, "git") == 0; }))
            << gitChildrenWith(pid, "git");
    }
    EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
    EXPECT_EQ(gitChildrenWith(pid, "git"), 0u);
}

}  // namespace
}  // namespace mk
