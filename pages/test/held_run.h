// held_run.h: one costly place held for exactly as long as a test says,
// whatever the machine's speed: a `.patch` of the repository, whose git run
// the server admits first and which then stays in the open of a FIFO (the
// served copy's objects/info/alternates) until release().
//
//   test::HeldRun holder(server, "held", commit);
//   ASSERT_TRUE(holder.held());
//   ...                                   // every other costly view waits
//   EXPECT_EQ(holder.release().status, 200);
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk::test {

// A `.patch` whose git run stays in the open of a FIFO (the served copy's
// objects/info/alternates) until release(): a place held for exactly as
// long as the test says. `extra` goes with the request (fields ending in
// CRLF).
class HeldRun {
  public:
    HeldRun(OwnedServer& server, const std::string& repo, const std::string& commit,
            const std::string& extra = "")
        : fifo_(server.gitDir(repo) + "/objects/info/alternates") {
        runCommand({"mkdir", "-p", server.gitDir(repo) + "/objects/info"});
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        socket_ = connectLoopback(server.port());
        EXPECT_GE(socket_, 0);
        const std::string get = "GET /" + repo + "/commit/" + commit + ".patch HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
        EXPECT_EQ(::send(socket_, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        const pid_t pid = server.server().pid();
        held_ = eventually([&] {
            for (const pid_t child : childrenWith(pid, "format-patch"))
                if (threadWaitsOnFifo(child)) return true;
            return false;
        });
    }
    ~HeldRun() {
        if (socket_ >= 0) release();
    }
    bool held() const { return held_; }
    // Lets git go on, and reads the held request's answer. The FIFO is
    // gone before git reads its end: requests that waited for the place
    // run git in the same repository as soon as this run ends, and would
    // stay in the open of a FIFO nobody writes.
    HttpReply release() {
        const int end = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(end, 0) << "git is not reading the alternates";
        ::unlink(fifo_.c_str());
        if (end >= 0) ::close(end);
        const HttpReply reply = parseHttpReply(readUntilClosed(socket_, std::chrono::seconds(60)));
        ::close(socket_);
        socket_ = -1;
        return reply;
    }

  private:
    std::string fifo_;
    int socket_ = -1;
    bool held_ = false;
};

}  // namespace mk::test
