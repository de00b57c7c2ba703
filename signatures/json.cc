// json.cc: the JSON string rule and the person object.
#include "signatures/json.h"

#include "support/datetime.h"
#include "support/utf8.h"

namespace mk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

Status writeU00(Writer& w, unsigned char c) {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    return w.write(std::string_view(esc, 6));
}

// Zero means that there is no short form. It cannot be mistaken for an escape letter, and the
// caller then falls back to writeU00.
char shortEscape(unsigned char c) {
    switch (c) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        case '"': return '"';
        case '\\': return '\\';
        default: return 0;
    }
}

}  // namespace

Status writeJsonString(Writer& w, std::string_view text) {
    TRY(w.write("\""));
    if (!isValidUtf8(text)) {
        // Escaped in runs through a small buffer: key blobs are many bytes.
        char buf[6 * 64];
        size_t n = 0;
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            std::copy(esc, esc + 6, buf + n);
            n += 6;
            // The buffer's size is a multiple of 6, so it is full exactly after 64 input bytes and
            // no escape is ever split or written past its end.
            if (n == sizeof buf) {
                TRY(w.write(std::string_view(buf, n)));
                n = 0;
            }
        }
        if (n != 0) TRY(w.write(std::string_view(buf, n)));
        return w.write("\"");
    }
    // Start of the stretch not yet written. Plain bytes only move i on; a byte that needs an
    // escape first flushes text[run, i), then run skips past it. For a"b that writes a, then \",
    // and the b after the loop.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
        TRY(w.write(text.substr(run, i - run)));
        run = i + 1;
        if (char s = shortEscape(c)) {
            const char esc[2] = {'\\', s};
            TRY(w.write(std::string_view(esc, 2)));
        } else {
            TRY(writeU00(w, c));
        }
    }
    TRY(w.write(text.substr(run)));
    return w.write("\"");
}

Status writeJsonUserAndAt(Writer& w, const git::UserAndAt& who) {
    TRY(w.write("{\"name\":"));
    TRY(writeJsonString(w, who.name));
    TRY(w.write(",\"email\":"));
    TRY(writeJsonString(w, who.email));
    TRY(w.write(",\"at\":"));
    if (!who.at) return w.write("null}");
    const DateTimeText at = formatDateTimeDisplay(*who.at);
    TRY(writeJsonString(w, std::string_view(at.data(), at.size())));
    return w.write("}");
}

}  // namespace mk
