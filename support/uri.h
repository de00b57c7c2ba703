// uri.h: absolute URIs by the generic syntax of RFC 3986, for the traces
// endpoint and mirror clone URLs. (Web URLs from requests go through the
// WHATWG parser in url.h instead.)
//
//   scheme ":" [ "//" [ user [ ":" password ] "@" ] host [ ":" port ] ] path
//   [ "?" query ] [ "#" fragment ]
//
// Components are views into the parsed text, kept percent-encoded.
// Errors: InvalidFormat (no scheme, or an unclosed "[" host),
// UnexpectedCharacter (a byte no URI may hold: controls, space, non-ASCII,
// and " < > \ ^ ` { | }), InvalidPort (a port that is not a 16-bit number).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

struct Uri {
    // The whole URI, on the heap so that the views below stay valid when the
    // record moves.
    std::unique_ptr<const std::string> text;
    std::string_view scheme;
    std::optional<std::string_view> user;
    std::optional<std::string_view> password;
    std::optional<std::string_view> host;
    std::optional<uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;

    Uri() = default;
    Uri(const Uri&) = delete;
    Uri& operator=(const Uri&) = delete;
    Uri(Uri&&) = default;
    Uri& operator=(Uri&&) = default;
};

Result<Uri> parseUri(std::string_view text);

}  // namespace mk
