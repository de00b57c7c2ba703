// parked.h: requests that wait for a costly place without their worker,
// seen from outside. The server started by the suite tells each request it
// parks in one debug line (MK_COSTLY_TELL_EACH_WAIT, which testlib sets),
// so a test waits for a count of those lines (bounded) instead of a time,
// and sends the requests on raw sockets whose answers it reads once it has
// let a place go.
//
//   const int s = test::sendGet(server.port(), path);
//   ASSERT_TRUE(test::parkedAtLeast(server, 1));
//   ...                                    // the place let go
//   EXPECT_EQ(test::answerOf(s).status, 200);
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk::test {

inline constexpr std::string_view kParkedLine = "a request waits for a costly place without its worker";

// The requests parked so far, waiting or served since.
inline size_t parkedSoFar(const Server& server) { return count(server.log(), std::string(kParkedLine)); }

// True once the server has parked `n` requests in all, within the bound
// of `eventually`.
inline bool parkedAtLeast(const Server& server, size_t n) {
    return eventually([&] { return parkedSoFar(server) >= n; });
}
inline bool parkedAtLeast(OwnedServer& server, size_t n) { return parkedAtLeast(server.server(), n); }

// A GET of `target` sent on a connection of its own, closed by the server
// after its answer; the socket, or -1. `extra` goes with the request
// (fields ending in CRLF).
inline int sendGet(uint16_t port, const std::string& target, const std::string& extra = "") {
    const int s = connectLoopback(port);
    if (s < 0) return -1;
    const std::string get = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
    if (::send(s, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        ::close(s);
        return -1;
    }
    return s;
}

// True while nothing of an answer has come on `socket`, nor its end.
inline bool unanswered(int socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The answer on `socket`, read to its end; the socket is closed.
inline HttpReply answerOf(int socket) {
    const HttpReply reply = parseHttpReply(readUntilClosed(socket, kWholeAnswerBound));
    ::close(socket);
    return reply;
}

}  // namespace mk::test
