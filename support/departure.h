// departure.h: whether a client has gone, told from one that only shut its
// side.
//
// A client's end of stream (a FIN) comes from a close as much as from a
// shutdown of its sending side alone, after which it still reads its
// answer (`nc -N`, a script, a client that says it has no more to send).
// The two look alike until a byte reaches the client: a closed socket
// answers it with a reset. So once the end of stream is seen with nothing
// of the answer on the wire, the client is asked once, with the interim
// answer "HTTP/1.1 100 Continue", which an HTTP/1.1 client reads past
// whether it asked for one or not (and every request served here is
// HTTP/1.1); from then on only a reset or a hang-up is its going. With
// bytes of the answer on the wire those bytes ask, and the end of stream is
// not watched at all. A reset and a hang-up (POLLERR, POLLHUP, which the
// kernel tells whatever is asked) are always its going.
//
//   ClientDeparture client(socket);
//   pollfd p{socket, client.events(onWire), 0};
//   ... poll ...
//   if (p.revents != 0 && client.gone(p.revents, onWire)) return Error::E_ECONNRESET;
#pragma once

#include <string_view>

namespace mk {

// The interim answer a client is asked with.
inline constexpr std::string_view kClientAsk = "HTTP/1.1 100 Continue\r\n\r\n";

// Sends kClientAsk to `socket` without blocking. False when it could not
// go whole: the client has gone (a reset, a closed socket), or `socket` is
// no socket at all.
bool askClient(int socket);

class ClientDeparture {
  public:
    explicit ClientDeparture(int socket) : socket_(socket) {}

    // The poll events to ask of the client beside the caller's own: its end
    // of stream while it may still be asked about, else none (a reset and a
    // hang-up are told anyway). `onWire`: bytes of the answer have gone.
    short events(bool onWire) const;

    // Whether the client has gone by `revents`, asking it (once) at its end
    // of stream when nothing of the answer is on the wire.
    bool gone(short revents, bool onWire);

    // Whether it has been asked.
    bool asked() const { return asked_; }

  private:
    int socket_;
    bool asked_ = false;
};

}  // namespace mk
