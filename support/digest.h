// digest.h: cryptographic digests and the session MAC, on OpenSSL's EVP
// interfaces.
//
// Uses: MD5 for avatar addresses (never for security), SHA-1 for mirror
// directory names and ETags, SHA-256 for client address hashes and key
// fingerprints, SHA-512 and the others for signature checks, HMAC-SHA-256
// for the session cookie.
//
// Digesting cannot fail on its input. It can fail only when OpenSSL cannot
// get memory for its context (`OutOfMemory`) or refuses the algorithm (a
// configuration that disables MD5 or SHA-1: `Unexpected`, with a log line);
// such failures are returned, never turned into a wrong digest.
//
//   Sha1Digest id = TRY(sha1(url));
//   std::string dir = hexLower(id) + ".git";
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace mk {

enum class DigestKind : uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// Bytes of the digest of that kind: 16, 20, 28, 32, 48 or 64.
size_t digestSize(DigestKind kind);

inline constexpr size_t kMaxDigestSize = 64;

using Md5Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

// A digest of any kind: its first `size` bytes are the digest.
struct DigestValue {
    std::array<uint8_t, kMaxDigestSize> bytes{};
    size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// One-shot digests of `data`, the bytes exactly as given.
Result<Md5Digest> md5Digest(std::string_view data);
Result<Sha1Digest> sha1(std::string_view data);
Result<Sha256Digest> sha256(std::string_view data);
Result<Sha512Digest> sha512(std::string_view data);
Result<DigestValue> digest(DigestKind kind, std::string_view data);

// A digest over data given in pieces (an ETag over several parts, a payload
// read in chunks): the digest of the pieces' concatenation.
//
//   Digester d = TRY(Digester::start(DigestKind::Sha1));
//   d.update(buildVersion); d.update(userId); d.update(objectId);
//   DigestValue etag = TRY(d.finish());
class Digester {
  public:
    static Result<Digester> start(DigestKind kind);

    Digester(Digester&& other) noexcept;
    Digester& operator=(Digester&& other) noexcept;
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;
    ~Digester();

    // A failure here is kept and reported by finish().
    void update(std::string_view data);
    // The digest; the Digester is spent afterwards (further use is a bug).
    Result<DigestValue> finish();

  private:
    Digester(evp_md_ctx_st* ctx, DigestKind kind) : ctx_(ctx), kind_(kind) {}
    evp_md_ctx_st* ctx_ = nullptr;
    DigestKind kind_ = DigestKind::Sha256;
    bool failed_ = false;
};

// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
Result<Sha256Digest> hmacSha256(std::span<const uint8_t> key, std::string_view message);

// Compares two secrets (MACs, tokens, hashes) in time that depends only on
// their lengths, never on where they first differ. Texts of different
// lengths are unequal; the length is not treated as secret.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Fills `out` from the kernel's random source, going on where a signal cut
// a read short; NoRandomBytes when the source fails.
Status fillRandom(std::span<uint8_t> out);

// The template function: writes the MD5 digest of `text` (no trimming, no
// case folding) as 32 lower-case hex digits in one write. Fails with the
// writer's error, or as md5Digest does.
//   "" -> "d41d8cd98f00b204e9800998ecf8427e"
Status md5(Writer& out, std::string_view text);

}  // namespace mk
