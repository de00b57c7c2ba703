// A stop meets a page that gathers before it writes. The tags page reads
// the repository for a while before its first byte. Its reads never wait
// on a part of the folder: FIFOs put in the served copy where git keeps
// its branch's ref file and the loose file of the one tag's object (which
// nothing ever writes) are named as parts of the wrong kind, and the page
// is answered each time; a stop right after it finds no request running and exits 0
// at once. (A page still gathering when the stop's grace runs out sees the
// cut at its next read of the store: GitRepo's own tests.) Decided by the
// answer, the exit status and the log; the waits are only hang guards.
// A clone's answer cut by a stop is told as the stop's cut, not as its
// client's going.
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

TEST(StopGatheringE2E, APageMeetingFifosInItsFolderIsAnsweredAndTheStopExitsZero) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string head = w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(own, {{"gather", w.path() + "/.git"}});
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

    const test::HttpReply r = test::httpGet(server.port(), "/gather/tags/");
    EXPECT_EQ(r.status, 500) << r.head << r.body;
    EXPECT_EQ(r.body,
              "500 Internal Server Error\nthis repository cannot be read: part of its folder is not what git keeps "
              "there\n");
    EXPECT_NE(server.server().log().find("error: repository gather: 'refs/heads/main' in its folder '" + git +
                                         "' is not a file but a FIFO (ENODEV): its pages answer 500 until it is a "
                                         "file again\n"),
              std::string::npos)
        << server.server().log();

    // The branch a file again, the page reads on to the tag's object: a
    // FIFO too, which no walk of the folder's parts reaches, named all the
    // same by the reader that met it.
    ASSERT_EQ(::unlink(branch.c_str()), 0);
    test::writeFile(branch, head + "\n");
    const test::HttpReply object = test::httpGet(server.port(), "/gather/tags/");
    EXPECT_EQ(object.status, 500) << object.head << object.body;
    EXPECT_NE(server.server().log().find("error: repository gather: 'objects/12/" + tagged.substr(2) +
                                         "' in its folder '" + git +
                                         "' is not a file but a FIFO (ENODEV): its pages answer 500 until it is a "
                                         "file again\n"),
              std::string::npos)
        << server.server().log();

    ASSERT_TRUE(server.server().signal(SIGTERM));
    EXPECT_EQ(server.server().waitExit(std::chrono::minutes(2)), 0) << server.server().log();
    const std::string log = server.server().log();
    EXPECT_EQ(log.find("was cut"), std::string::npos) << log;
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
