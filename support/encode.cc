/*
 * Percent-encodes text for URLs, writes bytes as hex, and converts bytes to and from Base64. The
 * character classes and the Base64 values are 256-entry tables built at compile time and indexed
 * by byte. The Writer and the string forms of percent-encoding share one scanner and differ only
 * in the callback that takes its output. The public Into functions check the caller's buffer
 * before filling it, and the Base64 string forms size their result with the same length functions.
 */
#include "support/encode.h"

#include <array>

namespace mk {

namespace {

constexpr char kHexDigitsLower[] = "0123456789abcdef";
constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> makeUnsafeTable() {
    std::array<bool, 256> t{};
    for (int b = 0; b <= 0x20; ++b) t[b] = true;  // C0 controls and space
    // From DEL upward, which takes in every byte of a non-ASCII UTF-8 character. The counter is an
    // int because a uint8_t could never exceed 0xFF and the loop would not end.
    for (int b = 0x7F; b <= 0xFF; ++b) t[b] = true;
    for (char c : std::string_view("\"#<>?^`{}")) t[static_cast<uint8_t>(c)] = true;
    return t;
}

constexpr std::array<bool, 256> makeReservedTable() {
    // Built on the unsafe table, so an unsafe byte is also reserved. What is left to pass is
    // letters, digits and - . _ ~ ! ' ( ) *.
    std::array<bool, 256> t = makeUnsafeTable();
    for (char c : std::string_view("$%&+,/:;=@[\\]|")) t[static_cast<uint8_t>(c)] = true;
    return t;
}

constexpr std::array<bool, 256> kUnsafe = makeUnsafeTable();
constexpr std::array<bool, 256> kReserved = makeReservedTable();

// Calls emit(run) for each run of bytes that pass and emit(escape) for the
// three-character escape of each byte that does not.
template <class Emit>
auto percentEncode(std::string_view text, Emit&& emit) {
    // Start of the passing bytes not yet emitted. "a b/c" goes out as "a", "%20", "b", "%2F", "c".
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte above 0x7F would otherwise be a negative index.
        const uint8_t b = static_cast<uint8_t>(text[i]);
        if (!kReserved[b]) continue;
        if (i > runStart) {
            // The first error ends the encoding; pieces already emitted are not taken back.
            if (auto r = emit(text.substr(runStart, i - runStart)); !r) return r;
        }
        const char escape[3] = {'%', kHexDigitsUpper[b >> 4], kHexDigitsUpper[b & 0xF]};
        if (auto r = emit(std::string_view(escape, 3)); !r) return r;
        runStart = i + 1;
    }
    if (runStart < text.size()) return emit(text.substr(runStart));
    // A default result, meaning success, for text that is empty or ends in an escape.
    return decltype(emit(text)){};
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character; 0xFF for every other byte ("=" too).
constexpr std::array<uint8_t, 256> makeBase64Values() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 0xFF;
    // Stops at 64 because the array also holds the literal's terminating zero, which is no digit.
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
    return t;
}
constexpr std::array<uint8_t, 256> kBase64Values = makeBase64Values();

// The caller must provide two characters for each byte; no terminator is written.
void hexInto(std::span<const uint8_t> bytes, char* out, const char* digits) {
    for (uint8_t b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 0xF];
    }
}

}  // namespace

bool isUrlUnsafe(uint8_t byte) { return kUnsafe[byte]; }

bool isUrlReserved(uint8_t byte) { return kReserved[byte]; }

Status urlencode_component(Writer& out, std::string_view text) {
    return percentEncode(text, [&](std::string_view piece) { return out.write(piece); });
}

void appendUrlencodedComponent(std::string& out, std::string_view text) {
    Status done = percentEncode(text, [&](std::string_view piece) -> Status {
        out.append(piece);
        return {};
    });
    // The callback returns nothing but success, and an append that cannot allocate throws.
    MK_ASSERT(done.ok());
}

Status urlencodeSegments(Writer& out, std::string_view path) {
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        // With no slash left, npos as the count takes the rest of the path. "a/b c//" becomes
        // "a/b%20c//": empty segments write nothing and the slashes stay.
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        TRY(urlencode_component(out, segment));
        if (slash == std::string_view::npos) return {};
        TRY(out.write("/"));
        start = slash + 1;
    }
}

void appendUrlencodedSegments(std::string& out, std::string_view path) {
    // The same walk as urlencodeSegments, with no error to pass on.
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        appendUrlencodedComponent(out, path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return;
        out += '/';
        start = slash + 1;
    }
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void hexLowerInto(std::span<const uint8_t> bytes, std::span<char> out) {
    MK_ASSERT(out.size() >= 2 * bytes.size());
    hexInto(bytes, out.data(), kHexDigitsLower);
}

std::string hexLower(std::span<const uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    hexInto(bytes, out.data(), kHexDigitsLower);
    return out;
}

std::string hexUpper(std::span<const uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    hexInto(bytes, out.data(), kHexDigitsUpper);
    return out;
}

size_t base64EncodedLength(size_t n, Base64Padding padding) {
    // Each started group of three gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    if (padding == Base64Padding::Padded) return (n + 2) / 3 * 4;
    // A remainder of 1 or 2 bytes takes 2 or 3 characters, so 4 bytes give 4 + 2 = 6.
    return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void base64EncodeInto(std::string_view bytes, Base64Padding padding, std::span<char> out) {
    MK_ASSERT(out.size() >= base64EncodedLength(bytes.size(), padding));
    char* o = out.data();
    // Going through uint8_t prevents sign extension, which would turn 0xFF into 0xFFFFFFFF and
    // swamp the other bytes of the group.
    const auto in = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (in(i) << 16) | (in(i + 1) << 8) | in(i + 2);
        *o++ = kBase64Alphabet[(v >> 18) & 63];
        *o++ = kBase64Alphabet[(v >> 12) & 63];
        *o++ = kBase64Alphabet[(v >> 6) & 63];
        *o++ = kBase64Alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // The missing bytes count as zero, so the unused low bits of the last character are zero, as
    // the decoder demands. "M" gives "TQ==" and "Ma" gives "TWE=".
    const uint32_t v = (in(i) << 16) | (rest == 2 ? in(i + 1) << 8 : 0);
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kBase64Alphabet[(v >> 6) & 63];
    else if (padding == Base64Padding::Padded) *o++ = '=';
    if (padding == Base64Padding::Padded) *o++ = '=';
}

std::string base64Encode(std::string_view bytes, Base64Padding padding) {
    std::string out(base64EncodedLength(bytes.size(), padding), '\0');
    base64EncodeInto(bytes, padding, out);
    return out;
}

Result<size_t> base64DecodedLength(std::string_view text, Base64Padding padding) {
    const size_t n = text.size();
    if (padding == Base64Padding::Padded) {
        if (n % 4 != 0) return Error::InvalidPadding;
        size_t len = n / 4 * 3;
        // Looks only at the last two characters: "TQ==" gives 3 - 2 = 1. A "=" further in is left
        // for the decoder to find.
        if (n >= 1 && text[n - 1] == '=') --len;
        if (n >= 2 && text[n - 2] == '=') --len;
        return len;
    }
    // A single leftover character holds 6 bits, too few for a byte.
    if (n % 4 == 1) return Error::InvalidPadding;
    // Two leftover characters give one byte and three give two, so 7 characters give 3 + 2 = 5.
    return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

Result<size_t> base64DecodeInto(std::string_view text, Base64Padding padding, std::span<char> out) {
    const size_t outLen = TRY(base64DecodedLength(text, padding));
    // A buffer that is too small is the caller's mistake, unlike bad text, which is returned as an
    // error. After such an error `out` may hold the bytes decoded so far.
    MK_ASSERT(out.size() >= outLen);
    // The data characters: a padded text's trailing "="s are not data.
    size_t dataLen = text.size();
    if (padding == Base64Padding::Padded) {
        if (dataLen >= 1 && text[dataLen - 1] == '=') --dataLen;
        if (dataLen >= 1 && text[dataLen - 1] == '=') --dataLen;
    }
    // Never masked: old bits shift out at the top, and at most 12 bits are needed at a time.
    uint32_t acc = 0;
    // Bits in `acc` not yet written out. In "TQ==", T (19) and Q (16) make 12 bits: the byte 0x4D
    // goes out and four zero bits stay. "TR==" would leave 0001 and is refused.
    int bits = 0;
    size_t o = 0;
    for (size_t i = 0; i < dataLen; ++i) {
        const uint8_t v = kBase64Values[static_cast<uint8_t>(text[i])];
        if (v == 0xFF) {
            // A "=" among the data ("A=A=", "A===") is misplaced padding.
            if (text[i] == '=' && padding == Base64Padding::Padded) return Error::InvalidPadding;
            // Without padding, a "=" ends up here as well.
            return Error::InvalidCharacter;
        }
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Only the low bits of the last character can be left over; other
    // encoders always write them as zero, so anything else is a forgery of
    // the same bytes under a second spelling.
    if ((acc & ((1u << bits) - 1)) != 0) return Error::InvalidPadding;
    MK_ASSERT(o == outLen);
    return o;
}

Result<std::string> base64Decode(std::string_view text, Base64Padding padding) {
    // The length check comes before the allocation, so text of an impossible length costs none.
    std::string out(TRY(base64DecodedLength(text, padding)), '\0');
    const size_t n = TRY(base64DecodeInto(text, padding, out));
    out.resize(n);
    return out;
}

}  // namespace mk
