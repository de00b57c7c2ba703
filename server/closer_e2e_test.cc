// The end of a connection, seen from outside: a client slow to close after
// its answer holds a descriptor for the drain's time at most, and no worker.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "testlib/sockets.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::holdsSocket;
using test::localPort;
using test::serverEndInode;
using test::Server;
using test::ServerConfig;

// A client that reads its whole answer and then neither closes nor sends.
struct Lingerer {
    FileDesc fd;
    uint16_t port = 0;
    std::string answer;
};

Lingerer lingerOn(uint16_t serverPort) {
    Lingerer l;
    l.fd = FileDesc(test::connectLoopback(serverPort));
    l.port = localPort(l.fd.get());
    const std::string request = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)!::send(l.fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    // The server ends its side once the answer is sent; the client's stays.
    l.answer = test::readUntilClosed(l.fd.get(), test::kWholeAnswerBound);
    return l;
}

TEST(CloserE2E, ClientsSlowToCloseHoldNoWorker) {
    // One worker, and a drain far longer than the test: a worker that waited
    // on these clients could serve nobody else until they close.
    Server server(ServerConfig{.args = {"--nproc", "1"}, .env = {{"MK_DRAIN_MS", "600000"}}});
    std::vector<Lingerer> lingerers;
    for (int i = 0; i < 3; ++i) {
        lingerers.push_back(lingerOn(server.port()));
        EXPECT_EQ(test::parseHttpReply(lingerers.back().answer).status, 200) << lingerers.back().answer;
    }

    test::HttpReply cheap = test::httpGet(server.port(), "/robots.txt");
    EXPECT_EQ(cheap.status, 200);

    // Answered while all three are still drained: the server holds each
    // one's socket, so it was not a worker's wait that ended them first.
    for (const Lingerer& l : lingerers)
        EXPECT_TRUE(holdsSocket(server.pid(), serverEndInode(server.port(), l.port))) << "client port " << l.port;

    // A client that closes is closed at once, whatever the drain's time.
    const unsigned long first = serverEndInode(server.port(), lingerers[0].port);
    lingerers[0].fd.reset();
    EXPECT_TRUE(eventually([&] { return !holdsSocket(server.pid(), first); }));
    EXPECT_TRUE(holdsSocket(server.pid(), serverEndInode(server.port(), lingerers[1].port)));
}

TEST(CloserE2E, AClientThatNeverClosesIsClosedAtTheDrainsEnd) {
    Server server(ServerConfig{.args = {"--nproc", "1"}, .env = {{"MK_DRAIN_MS", "50"}}});
    Lingerer l = lingerOn(server.port());
    EXPECT_EQ(test::parseHttpReply(l.answer).status, 200) << l.answer;
    // Its descriptor goes back though the client keeps its end open.
    EXPECT_TRUE(eventually([&] {
        const unsigned long inode = serverEndInode(server.port(), l.port);
        return !holdsSocket(server.pid(), inode);
    }));
}

}  // namespace
}  // namespace mk
