#include "server/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace mk {

namespace {

void setTimeouts(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

void handler1(ConnectionTask& task) {
    int fd = task.socket;
    setTimeouts(fd);
    // Until routing exists every request gets the same answer; the head is
    // read first so that the close does not reset the connection under the
    // client.
    char buf[8192];
    size_t have = 0;
    while (have < sizeof buf) {
        ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (memmem(buf, have, "\r\n\r\n", 4) != nullptr) break;
    }
    static const char answer[] =
        "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 0\r\n\r\n";
    (void)!::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace mk
