// url_path.cc: percent-encoding of path segments for addresses.
#include "templates/lib/url_path.h"

#include <array>

#include "templates/lib/escape.h"

namespace mk::vimo {

namespace {

constexpr std::array<bool, 256> makeUnreserved() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("-._~!'()*")) t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr std::array<bool, 256> kUnreserved = makeUnreserved();

constexpr char kHex[] = "0123456789ABCDEF";

// Encodes `text` into pieces for `sink`; "/" is kept when `keepSlash`.
template <class Sink>
Status encodeInto(std::string_view text, bool keepSlash, Sink&& sink) {
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (kUnreserved[b] || (keepSlash && b == '/')) continue;
        if (i > runStart) TRY(sink(text.substr(runStart, i - runStart)));
        const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
        TRY(sink(std::string_view(escaped, 3)));
        runStart = i + 1;
    }
    if (text.size() > runStart) TRY(sink(text.substr(runStart)));
    return {};
}

}  // namespace

bool isUrlReservedByte(unsigned char b) { return !kUnreserved[b]; }

Status urlencodeComponent(Writer& w, std::string_view text) {
    return encodeInto(text, false, [&](std::string_view piece) { return w.write(piece); });
}

Status urlencodePath(Writer& w, std::string_view path) {
    return encodeInto(path, true, [&](std::string_view piece) { return writeEscaped(w, piece); });
}

void appendUrlPath(std::string& out, std::string_view path) {
    (void)encodeInto(path, true, [&](std::string_view piece) -> Status {
        out.append(piece);
        return {};
    });
}

}  // namespace mk::vimo
