/*
 * Builds a joined path and the text of a socket address, each returned as a new string.
 */
#include "support/strings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mk {

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    // With a slash on both sides one is dropped: "a/" and "/b" give "a/b".
    if (aSlash && bSlash) out.append(b.substr(1));
    else if (aSlash || bSlash) out.append(b);
    else {
        out.push_back('/');
        out.append(b);
    }
    return out;
}

std::string peerAddressText(const sockaddr_storage& peer) {
    // Sized for the longer IPv6 form; it starts empty, so an unhandled family yields "".
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace mk
