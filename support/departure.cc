#include "support/departure.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace mk {

bool askClient(int socket) {
    for (;;) {
        const ssize_t sent = ::send(socket, kClientAsk.data(), kClientAsk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        // Nothing is on the wire before it, so its few bytes fit the send
        // buffer whole; a part sent would be a client past any answer.
        return sent == static_cast<ssize_t>(kClientAsk.size());
    }
}

short ClientDeparture::events(bool onWire) const { return asked_ || onWire ? 0 : POLLRDHUP; }

bool ClientDeparture::gone(short revents, bool onWire) {
    if ((revents & (POLLERR | POLLHUP)) != 0) return true;
    if ((revents & POLLRDHUP) == 0 || asked_ || onWire) return false;
    asked_ = true;
    return !askClient(socket_);
}

}  // namespace mk
