#include "support/utf8.h"

#include <bit>
#include <cstring>

#include "support/error.h"

namespace mk {

namespace {

// Length of the well-formed sequence that starts at `pos`, or 0 when the
// byte there starts none (also when the sequence its lead announces would
// run past the end of the text).
size_t wellFormedLengthAt(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
    const uint8_t lead = byte(0);
    size_t len;
    uint32_t cp;
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;  // a continuation byte, or a lead of 5 bytes or more
    }
    // A sequence cut off by the end counts as one bad byte, not as the end
    // of the text: whatever valid text follows the lead is still written.
    if (text.size() - pos < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len]) return 0;                // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;       // surrogate
    if (cp > 0x10FFFF) return 0;
    return len;
}

}  // namespace

std::optional<std::string_view> nextUtf8Sequence(Utf8Iterator& it) {
    if (it.pos >= it.text.size()) return std::nullopt;
    const size_t len = wellFormedLengthAt(it.text, it.pos);
    if (len == 0) {
        it.pos += 1;
        return kReplacementCharacter;
    }
    std::string_view piece = it.text.substr(it.pos, len);
    it.pos += len;
    return piece;
}

uint32_t utf8CodePoint(std::string_view sequence) {
    MK_ASSERT(!sequence.empty() && sequence.size() <= 4);
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Runs of ASCII, most of any URL or page, are skipped 16 bytes at a time.
bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        if (n - i >= 16) {
            uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            const uint64_t ha = a & 0x8080808080808080ull, hb = b & 0x8080808080808080ull;
            if ((ha | hb) == 0) {
                i += 16;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little) {
                // The ASCII bytes before the first that is not are passed in
                // one step: text with a character here and there would
                // otherwise look at the same block again byte by byte.
                i += ha != 0 ? static_cast<size_t>(std::countr_zero(ha)) / 8
                             : 8 + static_cast<size_t>(std::countr_zero(hb)) / 8;
            }
        }
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

size_t encodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace mk
