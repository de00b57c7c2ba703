// client_key.cc: the client a request counts for, and the proxies named.
#include "support/client_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "support/strings.h"

namespace mk {

namespace {

// An address of either family read from its text, the port unset; an
// IPv4-mapped IPv6 address reads as the IPv4 address it maps. Brackets
// around an IPv6 address are allowed, as an operator may write them.
std::optional<sockaddr_storage> readAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    char buffer[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    sockaddr_storage out{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(out);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    if (::inet_pton(AF_INET, buffer, &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        return out;
    }
    if (::inet_pton(AF_INET6, buffer, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

// IPv4-mapped IPv6 as the IPv4 address, the port dropped: the address as
// compared and counted.
sockaddr_storage plainAddress(const sockaddr_storage& a) {
    sockaddr_storage out{};
    if (a.ss_family == AF_INET) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(out);
        in4.sin_family = AF_INET;
        in4.sin_addr = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    } else if (a.ss_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            auto& in4 = reinterpret_cast<sockaddr_in&>(out);
            in4.sin_family = AF_INET;
            std::memcpy(&in4.sin_addr, six.s6_addr + 12, 4);
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = six;
        }
    }
    return out;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    const sockaddr_storage x = plainAddress(a), y = plainAddress(b);
    if (x.ss_family != y.ss_family) return false;
    if (x.ss_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(x).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(y).sin_addr, 4) == 0;
    if (x.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(x).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(y).sin6_addr, 16) == 0;
    return false;
}

// One client's key. An IPv6 site is given a /64 at least, and a host picks
// addresses in it at will (privacy addresses change by the day): counted by
// address, one host would have the shares of as many clients as it likes.
// IPv4 addresses are scarce and shared the other way round (many visitors
// behind one provider's or office's address): a whole /24 counted as one
// would put unrelated visitors in one share, so each address counts alone.
std::string clientKeyOf(const sockaddr_storage& address) {
    sockaddr_storage a = plainAddress(address);
    if (a.ss_family == AF_INET6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(a).sin6_addr;
        std::memset(six.s6_addr + 8, 0, 8);
        return peerAddressText(a) + "/64";
    }
    return peerAddressText(a);
}

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A node's port (RFC 7239 §6: digits, or an obfuscated "_" identifier).
// Nothing in it is used; it only has to be one, so that a text with a
// colon and something else after it is not taken for an address.
bool isNodePort(std::string_view port) {
    if (port.empty() || port.size() > 32) return false;
    if (port.front() == '_') {
        for (char c : port.substr(1))
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
        return port.size() > 1;
    }
    if (port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

// An IPv6 address with its zone, if any, dropped: a zone names an
// interface of the proxy's host, not a part of the visitor's address.
std::optional<sockaddr_storage> readIpv6(std::string_view text) {
    if (size_t zone = text.find('%'); zone != std::string_view::npos) {
        if (zone + 1 == text.size()) return std::nullopt;
        text = text.substr(0, zone);
    }
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    std::optional<sockaddr_storage> out = readAddress(text);
    if (!out || out->ss_family != AF_INET6) return std::nullopt;
    return out;
}

}  // namespace

std::optional<sockaddr_storage> readForwardedNode(std::string_view text) {
    text = trimmedSpaces(text);
    // RFC 7239 quotes a node with a port or brackets; a proxy that copies
    // that habit into "x-forwarded-for" is read alike.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    std::optional<sockaddr_storage> out;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && !(after.front() == ':' && isNodePort(after.substr(1)))) return std::nullopt;
        out = readIpv6(text.substr(1, close - 1));
    } else if (const size_t colon = text.find(':'); colon == std::string_view::npos) {
        out = readAddress(text);
    } else if (text.find(':', colon + 1) == std::string_view::npos) {
        // One colon: an IPv4 address and its port. (IPv6 has at least two,
        // and with a port is written in brackets.)
        if (!isNodePort(text.substr(colon + 1))) return std::nullopt;
        out = readAddress(text.substr(0, colon));
        if (out && out->ss_family != AF_INET) return std::nullopt;
    } else {
        out = readIpv6(text);
    }
    if (!out) return std::nullopt;
    return plainAddress(*out);
}

bool CostlyProxies::names(const sockaddr_storage& peer) const {
    for (const sockaddr_storage& a : addresses)
        if (sameAddress(a, peer)) return true;
    return false;
}

Result<CostlyProxies> parseCostlyProxies(std::string_view text, std::string* fault) {
    CostlyProxies out;
    const size_t most = text.size();  // items: one more than the commas
    for (size_t guard = 0; guard <= most; ++guard) {
        const size_t comma = text.find(',');
        const std::string_view item = trimmedSpaces(text.substr(0, comma));
        const std::optional<sockaddr_storage> address = readAddress(item);
        if (!address) {
            if (fault != nullptr)
                *fault = item.empty() ? std::string("an empty address between commas")
                                      : strCat("\"", item, "\" is not an IPv4 or IPv6 address");
            return Error::InvalidCharacter;
        }
        out.addresses.push_back(plainAddress(*address));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

namespace {
CostlyProxies& proxiesNamed() {
    static CostlyProxies* p = new CostlyProxies;  // never destroyed: workers may outlive main's statics
    return *p;
}
}  // namespace

void setCostlyProxies(CostlyProxies proxies) { proxiesNamed() = std::move(proxies); }

const CostlyProxies& costlyProxies() { return proxiesNamed(); }

std::string costlyClientKey(const sockaddr_storage& peer, std::optional<std::string_view> forwardedFor,
                            const CostlyProxies& proxies) {
    if (!forwardedFor || proxies.addresses.empty() || !proxies.names(peer)) return clientKeyOf(peer);
    // Read from the end: the first entry that is no named proxy is the
    // visitor, as the last named proxy saw it. An entry there that is no
    // address ends the reading: anything left of it the visitor wrote.
    std::string_view rest = *forwardedFor;
    for (size_t guard = 0; guard <= forwardedFor->size(); ++guard) {
        const size_t comma = rest.rfind(',');
        const std::string_view item = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        const std::optional<sockaddr_storage> address = readForwardedNode(item);
        if (!address) break;
        if (!proxies.names(*address)) return clientKeyOf(*address);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(0, comma);
    }
    return clientKeyOf(peer);
}

}  // namespace mk
