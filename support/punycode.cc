// punycode.cc: RFC 3492 encoder and decoder with overflow checks.
#include "support/punycode.h"

#include <cstdint>

namespace mk {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
constexpr uint32_t kMaxU32 = 0xFFFFFFFF;

// Derives the next bias from the delta just coded, so that the thresholds suit numbers of about
// that size. Encoder and decoder must call it with equal arguments after each code point, or their
// digits no longer agree.
uint32_t adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    // The loop has brought delta down to 455 or less, so this product cannot overflow.
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// A digit below the threshold ends its number. The comparisons come first because k - bias would
// wrap for a small k; with bias 72, k = 36 and 72 give 1, and 108 gives 26.
uint32_t threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

char encodeDigit(uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The digit value of a byte, or kBase for a byte that is no digit.
uint32_t decodeDigit(unsigned char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '9') return c - '0' + 26;
    return kBase;
}

}  // namespace

bool punycodeEncode(std::u32string_view label, std::string& out) {
    uint32_t basic = 0;
    for (char32_t c : label) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++basic;
        }
    }
    if (basic > 0) out.push_back('-');
    if (label.size() > kMaxU32) return false;
    uint32_t total = static_cast<uint32_t>(label.size());
    uint32_t n = kInitialN, delta = 0, bias = kInitialBias, h = basic;
    // Each round takes the lowest code point not yet written, m, and writes one delta for each of
    // its copies. h counts the code points done, delta the steps since the last one written.
    while (h < total) {
        uint32_t m = kMaxU32;
        for (char32_t c : label) {
            if (c >= n && c < m) m = c;
        }
        // delta += (m - n) * (h + 1), both steps checked.
        uint64_t step = uint64_t{m - n} * (uint64_t{h} + 1);
        if (step > kMaxU32 - delta) return false;
        delta += static_cast<uint32_t>(step);
        n = m;
        for (char32_t c : label) {
            if (c < n) {
                if (delta == kMaxU32) return false;
                ++delta;
            } else if (c == n) {
                uint32_t q = delta;
                // 745 is written lowest digit first: 10 ("k") and 21 ("v") at threshold 1, then
                // the remaining 0 ("a") ends it at threshold 26.
                for (uint32_t k = kBase;; k += kBase) {
                    uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(encodeDigit(q));
                bias = adapt(delta, h + 1, h == basic);
                delta = 0;
                ++h;
            }
        }
        if (delta == kMaxU32 || n == kMaxU32) return false;
        ++delta;
        ++n;
    }
    return true;
}

bool punycodeDecode(std::string_view text, std::u32string& out) {
    out.clear();
    // The last "-" is the delimiter, since the basic code points may contain "-" themselves and
    // the digits cannot.
    size_t dash = text.rfind('-');
    size_t pos = 0;
    if (dash != std::string_view::npos) {
        for (size_t i = 0; i < dash; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) return false;
            out.push_back(c);
        }
        pos = dash + 1;
    }
    uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (pos < text.size()) {
        uint32_t oldi = i, w = 1;
        for (uint32_t k = kBase;; k += kBase) {
            if (pos >= text.size()) return false;  // ends inside a number
            uint32_t digit = decodeDigit(static_cast<unsigned char>(text[pos++]));
            if (digit >= kBase) return false;
            // Tested by division, so that neither digit * w nor its sum with i can wrap.
            if (digit > (kMaxU32 - i) / w) return false;
            i += digit * w;
            uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > kMaxU32 / (kBase - t)) return false;
            w *= kBase - t;
        }
        if (out.size() >= kMaxU32) return false;
        uint32_t count = static_cast<uint32_t>(out.size()) + 1;
        // oldi is 0 only for the first number, because i is at least 1 after an insertion; this
        // matches h == basic in the encoder.
        bias = adapt(i - oldi, count, oldi == 0);
        if (i / count > kMaxU32 - n) return false;
        // i counts code points and positions in one number: 745 with count 6 gives 124 steps, so n
        // = 252, and position 1, just after the "b".
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return true;
}

}  // namespace mk
