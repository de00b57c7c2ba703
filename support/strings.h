// strings.h: small text helpers shared by every subsystem.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace mk {

namespace detail {
inline void appendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void appendPiece(std::string& out, const char* s) { out.append(s); }
inline void appendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void appendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void appendPiece(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
}  // namespace detail

// Joins texts and integers (in decimal) into one string.
template <class... Pieces>
std::string strCat(const Pieces&... pieces) {
    std::string out;
    (detail::appendPiece(out, pieces), ...);
    return out;
}

inline bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }

// Joins two path parts with exactly one "/" between them; an empty part is
// skipped, so joinPath("", "x") is "x".
std::string joinPath(std::string_view a, std::string_view b);

// A peer's IPv4 or IPv6 address as inet_ntop writes it; empty for any other
// family.
std::string peerAddressText(const sockaddr_storage& peer);

}  // namespace mk
