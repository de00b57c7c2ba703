/*
 * Makes random tokens, derives the two values stored for each, and checks a presented token
 * against a stored hash. The same kernel random source feeds token text and salts. Hashing uses
 * the fixed Argon2 costs below, while verification takes its costs from the stored string, so that
 * string is parsed and bounded before the library sees it.
 */
#include "accounts/tokens.h"

#include <argon2.h>
#include <sys/random.h>

#include <cstdint>
#include <optional>

#include "support/digest.h"
#include "support/encode.h"
#include "support/parse.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// These costs and sizes fix the encoded length at kTokenHashLength: 31 characters of prefix, 43 of
// salt, a dollar sign and 43 of hash make 118. A change that lengthens the string makes hashToken
// fail until that constant follows.
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 32;
constexpr size_t kHashBytes = 32;

Status randomInto(uint8_t* out, size_t n) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r <= 0) return Error::NoRandomBytes;
        got += static_cast<size_t>(r);
    }
    return {};
}

// "name=digits" at the front of `text`, then `sep` or the end.
std::optional<uint64_t> takeParam(std::string_view& text, std::string_view name, char sep) {
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') return std::nullopt;
    text.remove_prefix(name.size() + 1);
    size_t end = text.find(sep);
    std::string_view digits = text.substr(0, end);
    // Nine digits at most keep the sum and the caller's products far from overflow; a leading zero
    // is refused, so each number has one spelling.
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return v;
}

bool isBase64Unpadded(std::string_view s, size_t minBytes, size_t maxBytes) {
    Result<size_t> n = base64DecodedLength(s, Base64Padding::Unpadded);
    if (!n.ok() || *n < minBytes || *n > maxBytes) return false;
    // The length alone says nothing about the characters; this also refuses a further '$' after
    // the hash.
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    return true;
}

// The algorithm of a well-formed stored string, or none.
std::optional<argon2_type> wellFormed(std::string_view s) {
    argon2_type type;
    // The closing '$' in each prefix keeps argon2i from matching argon2id.
    if (s.starts_with("$argon2id$")) {
        type = Argon2_id;
        s.remove_prefix(10);
    } else if (s.starts_with("$argon2i$")) {
        type = Argon2_i;
        s.remove_prefix(9);
    } else if (s.starts_with("$argon2d$")) {
        type = Argon2_d;
        s.remove_prefix(9);
    } else {
        return std::nullopt;
    }
    if (!s.starts_with("v=19$")) return std::nullopt;
    s.remove_prefix(5);
    std::optional<uint64_t> m = takeParam(s, "m", ',');
    std::optional<uint64_t> t = m ? takeParam(s, "t", ',') : std::nullopt;
    std::optional<uint64_t> p = t ? takeParam(s, "p", '$') : std::nullopt;
    if (!p) return std::nullopt;
    // Allows 1 to 10 lanes, 1 to 20 passes, and from 8 KiB per lane up to 194560 KiB.
    if (*p < 1 || *p > 10 * kLanes || *t < 1 || *t > 10 * kPasses || *m < 8 * *p || *m > 10 * kMemoryKiB)
        return std::nullopt;
    size_t dollar = s.find('$');
    if (dollar == std::string_view::npos) return std::nullopt;
    if (!isBase64Unpadded(s.substr(0, dollar), ARGON2_MIN_SALT_LENGTH, 64)) return std::nullopt;
    if (!isBase64Unpadded(s.substr(dollar + 1), ARGON2_MIN_OUTLEN, 64)) return std::nullopt;
    return type;
}

}  // namespace

Result<std::array<char, kTokenHexLength>> newTokenText() {
    uint8_t bytes[kTokenHexLength / 2];
    TRY(randomInto(bytes, sizeof bytes));
    std::array<char, kTokenHexLength> out{};
    hexLowerInto(bytes, out);
    return out;
}

Result<std::array<char, kTokenLookupLength>> tokenLookupTag(std::string_view token) {
    Sha256Digest d = TRY(sha256(token));
    std::array<char, kTokenLookupLength> out{};
    hexLowerInto(std::span<const uint8_t>(d.data(), kTokenLookupLength / 2), out);
    return out;
}

Result<std::string> hashToken(std::string_view token) {
    SpanScope span(MK_HERE);
    uint8_t salt[kSaltBytes];
    TRY(randomInto(salt, sizeof salt));
    // One more byte for the terminating NUL.
    char encoded[kTokenHashLength + 1];
    int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, token.data(), token.size(), salt, sizeof salt,
                                   kHashBytes, encoded, sizeof encoded);
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return Error::OutOfMemory;
    if (rc != ARGON2_OK) return Error::Unexpected;
    return std::string(encoded);
}

Result<bool> verifyToken(std::string_view token, std::string_view stored) {
    SpanScope span(MK_HERE);
    std::optional<argon2_type> type = wellFormed(stored);
    // A malformed string counts as a mismatch, not an error, and costs no hashing.
    if (!type) return false;
    // argon2_verify reads a NUL-terminated string.
    std::string encoded(stored);
    int rc = argon2_verify(encoded.c_str(), token.data(), token.size(), *type);
    switch (rc) {
        case ARGON2_OK: return true;
        case ARGON2_MEMORY_ALLOCATION_ERROR: return Error::OutOfMemory;
        case ARGON2_THREAD_FAIL: return Error::E_EAGAIN;
        // A wrong token and any other library error both end here.
        default: return false;
    }
}

}  // namespace mk
