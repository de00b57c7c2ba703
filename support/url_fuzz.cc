// libFuzzer target for the URL parser and the host parsers (request targets
// and database URLs arrive from outside). Built by the fuzz build (see
// CMakeLists.txt):
//
//   cmake --build build-fuzz --target url_fuzz
//   build-fuzz/url_fuzz -max_total_time=60
//
// The first byte picks the base: none, the request targets' "file:///", or a
// base parsed from the text before the first NUL. Besides crashes and
// sanitizer reports, an abort marks a broken record invariant or a
// serialisation that does not parse back to itself.
#include <cstdlib>
#include <string>

#include "support/domain_to_ascii.h"
#include "support/parse.h"
#include "support/url.h"

using namespace mk;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(const Url& u, UrlSpan s) { return s.start <= u.href.size() && s.len <= u.href.size() - s.start; }

void checkRecord(const Url& u) {
    for (UrlSpan s : {u.protocolSpan, u.usernameSpan, u.passwordSpan, u.hostnameSpan, u.portSpan, u.hostSpan,
                      u.pathnameSpan, u.searchSpan, u.hashSpan})
        check(inside(u, s));
    check(u.protocol().size() >= 2 && u.protocol().back() == ':');
    std::string_view afterScheme = std::string_view(u.href).substr(u.protocol().size());
    check((u.hostKind == kHostNone) == !afterScheme.starts_with("//"));
    check(u.hostKind <= kHostIPv6);
    check(!(isSpecialScheme(urlScheme(u)) && u.hasOpaquePath));
    if (urlScheme(u) == "file") check(u.pathname().find('/') != std::string_view::npos);
    if (!u.port().empty()) {
        check(parseDigitsU16(u.port()).ok());
        check(u.port() == "0" || u.port()[0] != '0');
    }
    check(u.host().starts_with(u.hostname()));
    check(u.search().empty() || u.search()[0] == '?');
    check(u.hash().empty() || u.hash()[0] == '#');
    (void)urlPort(u);
}

void checkHosts(std::string_view text) {
    if (Result<std::array<uint16_t, 8>> v6 = parseIPv6(text)) {
        HostValue h{.kind = kHostIPv6, .ipv6 = *v6};
        UrlBuilder b(std::pmr::get_default_resource());
        check(serializeHost(b, h).ok());
        std::string_view s = b.component(UrlComponent::hostname);
        Result<std::array<uint16_t, 8>> again = parseIPv6(s.substr(1, s.size() - 2));
        check(again.ok() && *again == *v6);
    }
    if (Result<uint32_t> v4 = parseIPv4(text)) {
        HostValue h{.kind = kHostIPv4, .ipv4 = *v4};
        UrlBuilder b(std::pmr::get_default_resource());
        check(serializeHost(b, h).ok());
        Result<uint32_t> again = parseIPv4(b.component(UrlComponent::hostname));
        check(again.ok() && *again == *v4);
    }
    Result<std::pmr::string> decoded = percentDecodeAlloc(std::pmr::get_default_resource(), text);
    check(decoded.ok() && decoded->size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto* mem = std::pmr::get_default_resource();
    const uint8_t mode = data[0] % 3;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkHosts(text);

    Result<Url> base = Error::InvalidURL;
    const Url* basePtr = nullptr;
    if (mode == 1) {
        basePtr = &fileBaseUrl();
    } else if (mode == 2) {
        size_t nul = text.find('\0');
        if (nul == std::string_view::npos) return 0;
        base = parseUrl(mem, text.substr(0, nul));
        if (!base) return 0;
        checkRecord(*base);
        basePtr = &*base;
        text = text.substr(nul + 1);
    }
    Result<Url> u = parseUrl(mem, text, basePtr);
    if (!u) {
        check(u.error() == Error::InvalidURL);
        return 0;
    }
    checkRecord(*u);
    // A serialised URL parses back to the same text. The request targets'
    // base has no host (no "//" in its href), which a parse of its href
    // would add back, so there only the path and query must survive.
    Result<Url> again = parseUrl(mem, u->href);
    check(again.ok() && again->pathname() == u->pathname() && again->search() == u->search());
    if (mode != 1) check(again->href == u->href && again->hostKind == u->hostKind);
    return 0;
}
