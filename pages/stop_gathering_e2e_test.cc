// A stop reaches a page that gathers before it writes. The tags page reads
// the repository for a long while before its first byte; SIGTERM lets it
// run through the stop's grace, then cuts it, and the page must see the cut
// at its next read of the repository, so that the worker returns and the
// server exits 0. The test holds the page where it wants it with FIFOs in
// the served copy: its branch's ref file, which holds the page until the
// cut, and the loose file of the one tag's object, which nothing ever
// writes: a page that read on after the cut would wait there for ever, and
// the server would exit 1 "without them". Decided by the exit status and
// the log; the waits are only hang guards. A clone's answer cut by the
// same stop is told as the stop's cut, not as its client's going.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

TEST(StopGatheringE2E, AStopDuringAPageThatGathersExitsZero) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string head = w.commit("root");
    const test::TempDir own;
    // The page goes on only when the test lets it, after the cut: the time
    // the workers have to return then is made a hang guard, so that a busy
    // machine's slow test never reads as a worker that did not return.
    test::OwnedServer server(own, {{"gather", w.path() + "/.git"}}, {.env = {{"MK_STOP_CUT_BOUND", "600"}}});
    ASSERT_TRUE(server.server().running());
    const std::string git = server.gitDir("gather");
    ASSERT_EQ(w.gitResult({"show-ref", "--verify", "refs/heads/main"}).status, 0);
    ASSERT_FALSE(std::filesystem::exists(git + "/packed-refs"));

    // The tag names an object whose loose file is a FIFO; the branch's ref
    // file is one too.
    const std::string tagged = "1234567890abcdef1234567890abcdef12345678";
    test::runCommand({"mkdir", "-p", git + "/refs/tags", git + "/objects/12"});
    test::writeFile(git + "/refs/tags/v1", tagged + "\n");
    ASSERT_EQ(::mkfifo((git + "/objects/12/" + tagged.substr(2)).c_str(), 0600), 0);
    const std::string branch = git + "/refs/heads/main";
    ASSERT_EQ(::unlink(branch.c_str()), 0);
    ASSERT_EQ(::mkfifo(branch.c_str(), 0600), 0);

    const int fd = test::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string get = "GET /gather/tags/ HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    const pid_t pid = server.server().pid();
    ASSERT_TRUE(test::eventually([&] { return test::threadWaitsOnFifo(pid); })) << server.server().log();

    // The stop: through its grace the page waits on; at its end the
    // connection is reset, which the client sees.
    ASSERT_TRUE(server.server().signal(SIGTERM));
    bool reset = false;
    for (int i = 0; i < 100 && !reset; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << server.server().log();
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_LE(n, 0) << "the page answered before the cut";
        reset = n < 0 && errno == ECONNRESET;
        if (n == 0) break;
    }
    EXPECT_TRUE(reset);
    ::close(fd);

    // The branch read now, the page goes on gathering: its next read of the
    // repository must see the cut.
    {
        const int end = ::open(branch.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(end, 0);
        const std::string line = head + "\n";
        ASSERT_EQ(::write(end, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(end);
    }
    EXPECT_EQ(server.server().waitExit(std::chrono::minutes(11)), 0) << server.server().log();
    const std::string log = server.server().log();
    EXPECT_NE(log.find("the stop's grace of 5 s ran out: 1 request was cut"), std::string::npos) << log;
    EXPECT_EQ(log.find("requests still running"), std::string::npos) << log;
}

// A clone whose answer is under way when the stop's grace runs out: its
// client, reading through a small window, has taken only the start of the
// pack, and the answer waits on it. The stop resets the connection, and the
// log says the server's stop cut the clone, not that its client went away.
TEST(StopGatheringE2E, AStopCuttingACloneSaysTheStopCutIt) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    // Bytes that do not compress: a pack far larger than what the sockets
    // between the server and the client hold.
    std::string noise(8 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    w.write("big.bin", noise);
    const std::string head = w.commit("big");
    const test::TempDir own;
    test::OwnedServer server(own, {{"gg", w.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "",
                                    AccessLevel::Public}});
    ASSERT_TRUE(server.server().running());

    // The protocol's first form, without side-band: after "NAK" the pack
    // itself.
    const std::string want = "0032want " + head + "\n00000009done\n";
    const std::string request = "POST /gg.git/git-upload-pack HTTP/1.1\r\nhost: x\r\n"
                                "content-type: application/x-git-upload-pack-request\r\nconnection: close\r\n"
                                "content-length: " +
                                std::to_string(want.size()) + "\r\n\r\n" + want;
    const int fd = test::connectLoopback(server.port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string got = test::readUntil(fd, "0008NAK\n");
    ASSERT_NE(got.find("0008NAK\n"), std::string::npos) << got.substr(0, 300) << server.server().log();

    ASSERT_TRUE(server.server().signal(SIGTERM));
    EXPECT_EQ(server.server().waitExit(std::chrono::minutes(2)), 0) << server.server().log();
    ::close(fd);
    const std::string log = server.server().log();
    EXPECT_NE(log.find("the stop's grace of 5 s ran out: 1 request was cut"), std::string::npos) << log;
    EXPECT_NE(log.find("info(git): clone or fetch of 'gg' cut by the server's stop during its answer"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("went away"), std::string::npos) << log;
}

}  // namespace
}  // namespace mk
