// A visitor alone, asking for costly views one after another as a browser
// does: it reads each answer to its length and asks for the next at once,
// before the server has finished with the last. With two workers (one
// costly place, one costly answer at a time) every view answers 200 and
// no episode of refusals begins: the answer just read counts no longer
// among the costly answers that hold a worker. Each answer is small
// enough for its socket to take whole at once, so it leaves them before it
// is sent, and the test's next request always comes after that, however
// the threads are scheduled.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// The answer to GET `path`, read up to the length its head gives, the
// connection then closed by the client: what it does with the server's
// close is not waited for.
test::HttpReply getToItsLength(uint16_t port, const std::string& path) {
    const int fd = test::connectLoopback(port);
    if (fd < 0) return {};
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string raw;
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
        raw = test::readUntil(fd, "\r\n\r\n");
        const test::HttpReply head = test::parseHttpReply(raw);
        const std::optional<std::string> length = head.header("content-length");
        const size_t end = raw.find("\r\n\r\n");
        const size_t whole = end == std::string::npos || !length ? 0 : end + 4 + std::stoul(*length);
        // Bounded: each read takes at least a byte or ends the loop.
        char buf[4096];
        while (whole != 0 && raw.size() < whole) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return test::parseHttpReply(raw);
}

TEST(CostlyAnswersE2E, AVisitorAloneIsNeverRefusedForItsOwnLastAnswer) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    w.write("src/a.c", "int a;\n");
    w.commit("root");
    w.write("src/a.c", "int a = 1;\n");
    const std::string second = w.commit("second");
    const test::TempDir own;
    test::OwnedServer server(own, {{"small", w.path() + "/.git"}}, {.args = {"--nproc", "2"}});
    ASSERT_TRUE(server.server().running());

    // Each admitted among the costly at every view: none is kept.
    const std::vector<std::string> views = {
        "/small/commit/" + second + ".summary",
        "/small/commit/" + second + ".diffraw",
        "/small/search/main/?q=int",
    };
    size_t answered = 0;
    for (int round = 0; round < 50; ++round)
        for (const std::string& path : views) {
            const test::HttpReply r = getToItsLength(server.port(), path);
            EXPECT_EQ(r.status, 200) << path << " in round " << round << "\n" << r.head;
            EXPECT_EQ(r.header("x-error"), std::nullopt) << path << " in round " << round;
            // Far within what a loopback socket's send buffer takes at
            // once: larger, it could wait on the client, stay counted until
            // the request ends, and the order above would be left to chance.
            EXPECT_LE(r.body.size(), 64u << 10) << path;
            if (r.status == 200) ++answered;
        }
    EXPECT_EQ(answered, 150u);
    const std::string log = server.server().log();
    EXPECT_EQ(test::count(log, "costly work at its bound ("), 0u) << log;
}

}  // namespace
}  // namespace mk
