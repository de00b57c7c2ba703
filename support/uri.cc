#include "support/uri.h"

#include "support/parse.h"

namespace mk {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allowedAnywhere(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            return true;
    }
}

}  // namespace

Result<Uri> parseUri(std::string_view input) {
    Uri uri;
    uri.text = std::make_unique<const std::string>(input);
    std::string_view s = *uri.text;

    size_t i = 0;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    if (i == 0 || i >= s.size() || s[i] != ':' || !isAlpha(s[0])) return Error::InvalidFormat;
    for (unsigned char c : s)
        if (!allowedAnywhere(c)) return Error::UnexpectedCharacter;
    uri.scheme = s.substr(0, i);
    std::string_view rest = s.substr(i + 1);

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            size_t colon = info.find(':');
            uri.user = info.substr(0, colon);
            if (colon != std::string_view::npos) uri.password = info.substr(colon + 1);
            authority.remove_prefix(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        if (authority.starts_with("[")) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return Error::InvalidFormat;
            uri.host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return Error::InvalidFormat;
                portText = after.substr(1);
                hasPort = true;
            }
        } else {
            size_t colon = authority.rfind(':');
            uri.host = authority.substr(0, colon);
            if (colon != std::string_view::npos) {
                portText = authority.substr(colon + 1);
                hasPort = true;
            }
        }
        if (hasPort && !portText.empty()) {
            auto port = parseDigitsU16(portText);
            if (!port) return Error::InvalidPort;
            uri.port = *port;
        }
    }

    size_t q = rest.find_first_of("?#");
    uri.path = rest.substr(0, q);
    rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    if (rest.starts_with("?")) {
        size_t h = rest.find('#');
        uri.query = rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
        rest = h == std::string_view::npos ? std::string_view() : rest.substr(h);
    }
    if (rest.starts_with("#")) uri.fragment = rest.substr(1);
    return uri;
}

}  // namespace mk
