// url.h: web URLs, parsed the way browsers parse them (the WHATWG URL
// Standard's basic URL parser), and their hosts.
//
// Two callers: the request head parses every request target against
// `fileBaseUrl()` ("file:///") and reads `pathname()` and `search()`; the
// PostgreSQL connection parses `database-url` without a base and reads the
// credentials, host, port and path.
//
//   Result<Url> u = parseUrl(mem, "/a/./b/../c?x#y", &fileBaseUrl());
//   u->pathname() == "/a/c", u->search() == "?x", u->hash() == "#y"
//
// Errors: InvalidURL for anything the standard calls a failure (and for bytes
// that are not UTF-8), OutOfMemory when the allocator gives up. Nothing here
// throws; allocation failure inside the memory resource is caught and
// returned as OutOfMemory. No state is kept between calls: any number of
// threads may parse at once, each with its own resource.
//
// Host names are ASCII-only until internationalised names are supported: a
// special URL's host with a non-ASCII label, or with a label that starts
// "xn--", fails with InvalidURL (see domainToAscii in domain_to_ascii.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "support/error.h"

namespace mk {

// A slice of `Url::href`, as offsets so that a copied or moved record stays
// valid.
struct UrlSpan {
    size_t start = 0;
    size_t len = 0;
};

// Values of `Url::hostKind` and `HostValue::kind`.
inline constexpr uint8_t kHostNone = 0;  // no host at all: no "//" in href
inline constexpr uint8_t kHostText = 1;  // a domain, an opaque host or the empty host
inline constexpr uint8_t kHostIPv4 = 2;
inline constexpr uint8_t kHostIPv6 = 3;

// One parsed URL. `href` is its only allocation (from the resource given to
// parseUrl); every other text is a slice of it, held as offsets, so the
// record may be copied and moved freely. Move-construct it to keep `href` in
// its resource: a copy, or an assignment from a record of another resource,
// copies `href` into the target's resource (std::pmr rules).
struct Url {
    std::pmr::string href;
    UrlSpan protocolSpan;  // scheme and ":"
    UrlSpan usernameSpan;  // percent-encoded; empty when there is none
    UrlSpan passwordSpan;  // percent-encoded; empty when there is none
    UrlSpan hostnameSpan;  // serialised host, IPv6 in brackets; empty for none/empty host
    UrlSpan portSpan;      // decimal, empty when absent or the scheme's default
    UrlSpan hostSpan;      // hostname, then ":" and port when port is non-empty
    UrlSpan pathnameSpan;  // "/seg/seg" or the opaque path; never the "/." prefix
    UrlSpan searchSpan;    // "?query" when the query is non-empty, else empty
    UrlSpan hashSpan;      // "#fragment" when the fragment is non-empty, else empty
    uint8_t hostKind = kHostNone;
    uint8_t hasOpaquePath = 0;

    std::string_view protocol() const { return view(protocolSpan); }
    std::string_view username() const { return view(usernameSpan); }
    std::string_view password() const { return view(passwordSpan); }
    std::string_view hostname() const { return view(hostnameSpan); }
    std::string_view port() const { return view(portSpan); }
    std::string_view host() const { return view(hostSpan); }
    std::string_view pathname() const { return view(pathnameSpan); }
    std::string_view search() const { return view(searchSpan); }
    std::string_view hash() const { return view(hashSpan); }

    std::string_view view(UrlSpan s) const { return std::string_view(href).substr(s.start, s.len); }
};

// The constant base of request targets: href "file:///", protocol "file:",
// pathname "/", no host. Lives for the process.
const Url& fileBaseUrl();

// Parses `input` (bytes, must be valid UTF-8) against `base` (may be null;
// only read). The result's href is allocated from `mem` (not null). On
// failure nothing stays allocated.
Result<Url> parseUrl(std::pmr::memory_resource* mem, std::string_view input,
                     const Url* base = nullptr);

// The port as a number: the stored one, else the scheme's default ("http" and
// "ws" 80, "https" and "wss" 443, "ftp" 21); none for "file" and the rest.
std::optional<uint16_t> urlPort(const Url& url);

// The protocol without its final ":".
std::string_view urlScheme(const Url& url);

// True for "ftp", "file", "http", "https", "ws", "wss" (already lower case).
bool isSpecialScheme(std::string_view scheme);

// The bytes between the first "/" of `path` and the next "/" or the end;
// empty when there is no "/".
std::string_view firstPathSegment(std::string_view path);

// At least two bytes: an ASCII letter, ":" or "|", then the end or one of
// "/", "\", "?", "#".
bool startsWithWindowsDriveLetter(std::string_view s);

// ---------------------------------------------------------------------------
// Hosts.

// The result of parseHost. `text` is used by kind 1 only (the ASCII domain,
// the percent-encoded opaque host, or empty), `ipv4` by kind 2 (network byte
// order: its bytes in memory are the dotted numbers in written order),
// `ipv6` by kind 3 (piece 0 first).
struct HostValue {
    uint8_t kind = kHostText;
    std::pmr::string text;
    uint32_t ipv4 = 0;
    std::array<uint16_t, 8> ipv6{};
};

// Parses a URL's host text. `isNotSpecial` selects the opaque-host rules of
// non-special schemes. The text must be valid UTF-8, and non-empty when
// `isNotSpecial` is false. Errors: InvalidURL, OutOfMemory.
Result<HostValue> parseHost(std::pmr::memory_resource* mem, std::string_view input,
                            bool isNotSpecial);

// The standard's IPv4 parser (decimal, octal "0..." and hex "0x..." parts,
// one to four of them). Network byte order. Allocates nothing.
Result<uint32_t> parseIPv4(std::string_view text);

// The standard's IPv6 parser, on the text without its brackets. Allocates
// nothing.
Result<std::array<uint16_t, 8>> parseIPv6(std::string_view text);

// Decodes "%" and two hex digits (either case) into their byte in place;
// every other byte, any other "%" included, stays. The result occupies the
// end of the same buffer: "%41%2" -> "A%2", "100%" -> "100%".
std::string_view percentDecodeInPlace(std::span<char> text);

// Every "%" followed by two hex digits becomes that byte; everything else,
// any other "%" included, is copied. An empty input allocates nothing.
// Errors: OutOfMemory.
Result<std::pmr::string> percentDecodeAlloc(std::pmr::memory_resource* mem,
                                            std::string_view input);

// ---------------------------------------------------------------------------
// The parser's output under construction: one byte list holding fifteen
// consecutive components, with a length for each. Exposed for the host
// serialiser; callers outside the URL code have no use for it.

enum class UrlComponent : uint8_t {
    scheme,
    schemeColon,
    slashes,
    username,
    passwordColon,
    password,
    atSign,
    hostname,
    portColon,
    port,
    path,
    queryPrefix,
    query,
    fragmentPrefix,
    fragment,
};
inline constexpr size_t kUrlComponentCount = 15;

class UrlBuilder {
  public:
    explicit UrlBuilder(std::pmr::memory_resource* mem) : bytes_(mem) {}

    // Each fails only with OutOfMemory.
    Status setComponent(UrlComponent c, std::string_view bytes);
    Status appendToComponent(UrlComponent c, std::string_view bytes);
    // Two upper-case hex digits of `byte` (the caller wrote the "%").
    Status appendHexByte(UrlComponent c, uint8_t byte);
    // One code point (its UTF-8 bytes) of a user name or password:
    // percent-encoded when its first byte is in the userinfo set.
    Status appendUserinfoEncoded(UrlComponent c, std::string_view codePoint);
    void clearComponent(UrlComponent c);
    // Replaces `removeLen` bytes at `offset` within the path component.
    Status replacePathRange(size_t offset, size_t removeLen, std::string_view bytes);
    // The standard's path shortening; never called for an opaque path.
    Status shortenPath(bool hasOpaquePath);

    std::string_view component(UrlComponent c) const;
    size_t length(UrlComponent c) const { return lens_[static_cast<size_t>(c)]; }
    size_t offset(UrlComponent c) const;

    // Hands the bytes over; the builder is empty afterwards.
    std::pmr::string release();

  private:
    Status replaceRange(UrlComponent c, size_t offset, size_t removeLen, std::string_view bytes);

    std::pmr::string bytes_;
    std::array<size_t, kUrlComponentCount> lens_{};
};

// Writes `host` (kind 1, 2 or 3) into the builder's hostname component.
// Errors: OutOfMemory.
Status serializeHost(UrlBuilder& builder, const HostValue& host);

}  // namespace mk
