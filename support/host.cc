// host.cc: URL hosts: domains, opaque hosts, IPv4 and IPv6 addresses, and
// their serialisation into a URL.
#include <arpa/inet.h>

#include <charconv>
#include <new>
#include <vector>

#include "support/domain_to_ascii.h"
#include "support/memory.h"
#include "support/parse.h"
#include "support/url.h"
#include "support/utf8.h"

namespace mk {

namespace {

bool isForbiddenHostCodePoint(uint8_t b) {
    switch (b) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool isForbiddenDomainCodePoint(uint8_t b) {
    return isForbiddenHostCodePoint(b) || b < 0x20 || b == '%' || b == 0x7F;
}

bool isC0ControlPercentEncoded(uint8_t b) { return b < 0x20 || b >= 0x7F; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}


// The standard's IPv4 number parser: "0x"/"0X" hexadecimal (an empty rest is
// 0), a leading "0" octal, else decimal.
Result<uint32_t> parseIPv4Number(std::string_view part) {
    if (part.empty()) return Error::InvalidURL;
    uint8_t radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return uint32_t{0};
    for (char c : part) {
        bool ok = radix == 16 ? isHexDigit(c) : radix == 10 ? isDigit(c) : (c >= '0' && c <= '7');
        if (!ok) return Error::InvalidURL;
    }
    Result<uint32_t> n = parseDigitsRadix(part, radix);
    if (!n) return Error::InvalidURL;
    return *n;
}

// Whether the domain's last label (ignoring one final empty label) looks
// like a number, so that the whole domain must be an IPv4 address.
bool endsInANumber(std::string_view domain) {
    if (domain.ends_with('.')) {
        if (domain.size() == 1) return false;
        domain.remove_suffix(1);
    }
    size_t dot = domain.rfind('.');
    std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool allDigits = true;
    for (char c : last) allDigits = allDigits && isDigit(c);
    if (allDigits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!isHexDigit(c)) return false;
        return true;
    }
    return false;
}

Result<HostValue> parseOpaqueHost(std::pmr::memory_resource* mem, std::string_view input) {
    bool needsEncoding = false;
    for (char ch : input) {
        uint8_t b = static_cast<uint8_t>(ch);
        if (isForbiddenHostCodePoint(b)) return Error::InvalidURL;
        needsEncoding = needsEncoding || isC0ControlPercentEncoded(b);
    }
    HostValue host{.kind = kHostText, .text = std::pmr::string(mem)};
    if (!needsEncoding) {
        host.text.assign(input);
        return host;
    }
    // Encoding goes by code point: a code point whose first byte is in the
    // set has every byte encoded. In valid UTF-8 that first-byte rule and a
    // per-byte rule agree, since continuation bytes are all in the set too.
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : input) {
        uint8_t b = static_cast<uint8_t>(ch);
        if (isC0ControlPercentEncoded(b)) {
            host.text.push_back('%');
            host.text.push_back(hex[b >> 4]);
            host.text.push_back(hex[b & 15]);
        } else {
            host.text.push_back(ch);
        }
    }
    return host;
}

Result<HostValue> parseHostUnguarded(std::pmr::memory_resource* mem, std::string_view input,
                                     bool isNotSpecial) {
    if (input.empty()) return HostValue{.kind = kHostText, .text = std::pmr::string(mem)};
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Error::InvalidURL;
        Result<std::array<uint16_t, 8>> pieces = parseIPv6(input.substr(1, input.size() - 2));
        if (!pieces) return Error::InvalidURL;
        return HostValue{.kind = kHostIPv6, .text = std::pmr::string(mem), .ipv6 = *pieces};
    }
    if (isNotSpecial) return parseOpaqueHost(mem, input);

    std::pmr::string decoded = TRY(percentDecodeAlloc(mem, input));
    if (!isValidUtf8(decoded)) return Error::InvalidURL;
    std::pmr::string ascii = TRY(domainToAscii(mem, decoded));
    if (ascii.empty()) return Error::InvalidURL;
    for (char ch : ascii)
        if (isForbiddenDomainCodePoint(static_cast<uint8_t>(ch))) return Error::InvalidURL;
    if (endsInANumber(ascii)) {
        Result<uint32_t> v4 = parseIPv4(ascii);
        if (!v4) return Error::InvalidURL;
        return HostValue{.kind = kHostIPv4, .text = std::pmr::string(mem), .ipv4 = *v4};
    }
    return HostValue{.kind = kHostText, .text = std::move(ascii)};
}

}  // namespace

Result<HostValue> parseHost(std::pmr::memory_resource* mem, std::string_view input, bool isNotSpecial) {
    return catchOutOfMemory([&]() -> Result<HostValue> {
        return parseHostUnguarded(mem, input, isNotSpecial);
    });
}

Result<uint32_t> parseIPv4(std::string_view text) {
    std::string_view parts[4];
    size_t count = 0;
    if (text.ends_with('.') && text.size() > 1) text.remove_suffix(1);
    for (size_t start = 0;;) {
        size_t dot = text.find('.', start);
        if (count == 4) return Error::InvalidURL;
        parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    uint32_t numbers[4];
    for (size_t i = 0; i < count; ++i) numbers[i] = TRY(parseIPv4Number(parts[i]));
    for (size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return Error::InvalidURL;
    uint64_t limit = uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return Error::InvalidURL;
    uint64_t address = numbers[count - 1];
    for (size_t i = 0; i + 1 < count; ++i) address += uint64_t{numbers[i]} << (8 * (3 - i));
    return htonl(static_cast<uint32_t>(address));
}

Result<std::array<uint16_t, 8>> parseIPv6(std::string_view s) {
    for (char c : s)
        if (static_cast<uint8_t>(c) >= 0x80) return Error::InvalidURL;
    std::array<uint16_t, 8> pieces{};
    size_t index = 0, p = 0, n = s.size();
    ptrdiff_t compress = -1;
    auto at = [&](size_t i) { return i < n ? s[i] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return Error::InvalidURL;
        p = 2;
        compress = static_cast<ptrdiff_t>(++index);
    }
    while (p < n) {
        if (index == 8) return Error::InvalidURL;
        if (s[p] == ':') {
            if (compress != -1) return Error::InvalidURL;
            ++p;
            compress = static_cast<ptrdiff_t>(++index);
            continue;
        }
        uint32_t value = 0;
        size_t length = 0;
        while (length < 4 && p < n && isHexDigit(s[p])) {
            value = value * 16 + static_cast<uint32_t>(hexValue(s[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.' && p < n) {
            if (length == 0) return Error::InvalidURL;
            p -= length;
            if (index > 6) return Error::InvalidURL;
            int numbersSeen = 0;
            while (p < n) {
                if (numbersSeen > 0) {
                    if (s[p] == '.' && numbersSeen < 4) ++p;
                    else return Error::InvalidURL;
                }
                if (!isDigit(at(p)) || p >= n) return Error::InvalidURL;
                int piece = -1;
                while (p < n && isDigit(s[p])) {
                    int number = s[p] - '0';
                    if (piece == -1) piece = number;
                    else if (piece == 0) return Error::InvalidURL;
                    else piece = piece * 10 + number;
                    if (piece > 255) return Error::InvalidURL;
                    ++p;
                }
                pieces[index] = static_cast<uint16_t>(pieces[index] * 0x100 + piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++index;
            }
            if (numbersSeen != 4) return Error::InvalidURL;
            break;
        } else if (p < n && s[p] == ':') {
            ++p;
            if (p >= n) return Error::InvalidURL;
        } else if (p < n) {
            return Error::InvalidURL;
        }
        pieces[index++] = static_cast<uint16_t>(value);
    }
    if (compress != -1) {
        size_t swaps = index - static_cast<size_t>(compress);
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[static_cast<size_t>(compress) + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return Error::InvalidURL;
    }
    return pieces;
}

Status serializeHost(UrlBuilder& builder, const HostValue& host) {
    constexpr UrlComponent kHostname = UrlComponent::hostname;
    if (host.kind == kHostText) return builder.setComponent(kHostname, host.text);
    MK_ASSERT(builder.length(kHostname) == 0);
    char buf[64];
    char* out = buf;
    if (host.kind == kHostIPv4) {
        uint32_t v = ntohl(host.ipv4);
        for (int i = 3; i >= 0; --i) {
            out = std::to_chars(out, buf + sizeof buf, (v >> (8 * i)) & 0xFF).ptr;
            if (i != 0) *out++ = '.';
        }
        return builder.appendToComponent(kHostname, std::string_view(buf, out - buf));
    }
    MK_ASSERT(host.kind == kHostIPv6);
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (host.ipv6[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && host.ipv6[j] == 0) ++j;
        if (j - i > bestLen) {
            bestLen = j - i;
            compress = i;
        }
        i = j;
    }
    *out++ = '[';
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && host.ipv6[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            if (i == 0) *out++ = ':';
            *out++ = ':';
            ignore0 = true;
            continue;
        }
        out = std::to_chars(out, buf + sizeof buf, host.ipv6[i], 16).ptr;
        if (i != 7) *out++ = ':';
    }
    *out++ = ']';
    return builder.appendToComponent(kHostname, std::string_view(buf, out - buf));
}

}  // namespace mk
