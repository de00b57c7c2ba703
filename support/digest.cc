/*
 * Computes digests and HMACs through OpenSSL, in one call or piece by piece, and reads random
 * bytes from the kernel. The fixed-size functions run through fixedDigest into digest(), while a
 * Digester carries an OpenSSL context from start() through its update() calls to a single
 * finish(). OpenSSL failures are reported by takeOpensslError, which picks the error to return and
 * empties the thread's queue. A broken precondition, such as an array size that does not match the
 * kind, goes to MK_ASSERT or panic and is not returned.
 */
#include "support/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/encode.h"
#include "support/log.h"

namespace mk {

namespace {

const EVP_MD* evpFor(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return EVP_md5();
        case DigestKind::Sha1: return EVP_sha1();
        case DigestKind::Sha224: return EVP_sha224();
        case DigestKind::Sha256: return EVP_sha256();
        case DigestKind::Sha384: return EVP_sha384();
        case DigestKind::Sha512: return EVP_sha512();
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default label, the compiler can warn when a new kind has no case here.
    panic("digest: unknown DigestKind");
}

const char* nameOf(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return "MD5";
        case DigestKind::Sha1: return "SHA1";
        case DigestKind::Sha224: return "SHA224";
        case DigestKind::Sha256: return "SHA256";
        case DigestKind::Sha384: return "SHA384";
        case DigestKind::Sha512: return "SHA512";
    }
    panic("digest: unknown DigestKind");
}

// Turns OpenSSL's thread-local error queue into our error and empties it,
// so that a later, unrelated OpenSSL user on this thread (the HTTPS client)
// does not find our failure in its queue.
Error takeOpensslError(std::string_view what) {
    // One allocation failure anywhere in the queue decides the result, while the log line names
    // the oldest entry, which ERR_get_error hands out first.
    bool outOfMemory = false;
    char first[256] = "no error queued";
    bool haveFirst = false;
    // ERR_get_error removes the entry it returns and gives 0 once the queue is empty.
    while (unsigned long e = ERR_get_error()) {
        if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) outOfMemory = true;
        if (!haveFirst) {
            ERR_error_string_n(e, first, sizeof first);
            haveFirst = true;
        }
    }
    if (outOfMemory) return Error::OutOfMemory;
    log::errorIn("digest", what, " failed: ", std::string_view(first));
    return Error::Unexpected;
}

// N and `kind` are chosen separately at the call, so the assert checks that they agree: Sha1 with
// N = 20 passes, Sha1 with N = 32 does not.
template <size_t N>
Result<std::array<uint8_t, N>> fixedDigest(DigestKind kind, std::string_view data) {
    static_assert(N <= kMaxDigestSize);
    MK_ASSERT(digestSize(kind) == N);
    DigestValue d = TRY(digest(kind, data));
    std::array<uint8_t, N> out;
    // `bytes` is 64 long whatever the kind; for Sha1 only its first 20 are copied.
    std::memcpy(out.data(), d.bytes.data(), N);
    return out;
}

}  // namespace

size_t digestSize(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return 16;
        case DigestKind::Sha1: return 20;
        case DigestKind::Sha224: return 28;
        case DigestKind::Sha256: return 32;
        case DigestKind::Sha384: return 48;
        case DigestKind::Sha512: return 64;
    }
    panic("digest: unknown DigestKind");
}

Result<DigestValue> digest(DigestKind kind, std::string_view data) {
    DigestValue out;
    unsigned int len = 0;
    // Writes at most EVP_MAX_MD_SIZE (64) bytes, which `bytes` has room for, and returns 1 only on
    // success.
    if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &len, evpFor(kind), nullptr) != 1)
        return takeOpensslError(nameOf(kind));
    MK_ASSERT(len == digestSize(kind));
    out.size = len;
    return out;
}

Result<Md5Digest> md5Digest(std::string_view data) { return fixedDigest<16>(DigestKind::Md5, data); }
Result<Sha1Digest> sha1(std::string_view data) { return fixedDigest<20>(DigestKind::Sha1, data); }
Result<Sha256Digest> sha256(std::string_view data) { return fixedDigest<32>(DigestKind::Sha256, data); }
Result<Sha512Digest> sha512(std::string_view data) { return fixedDigest<64>(DigestKind::Sha512, data); }

Result<Digester> Digester::start(DigestKind kind) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return takeOpensslError("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(ctx, evpFor(kind), nullptr) != 1) {
        // No Digester owns the context yet, so nothing else would free it.
        EVP_MD_CTX_free(ctx);
        return takeOpensslError(nameOf(kind));
    }
    return Digester(ctx, kind);
}

Digester::Digester(Digester&& other) noexcept
    : ctx_(other.ctx_), kind_(other.kind_), failed_(other.failed_) {
    // Leaves one owner. The source's destructor then frees null, which OpenSSL ignores, and using
    // the source again trips the asserts in update() and finish().
    other.ctx_ = nullptr;
}

Digester& Digester::operator=(Digester&& other) noexcept {
    // Without this test a self-move would free the very context it is about to keep.
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        kind_ = other.kind_;
        failed_ = other.failed_;
        other.ctx_ = nullptr;
    }
    return *this;
}

Digester::~Digester() { EVP_MD_CTX_free(ctx_); }

void Digester::update(std::string_view data) {
    MK_ASSERT(ctx_ != nullptr);
    // Once a piece is lost the digest would be wrong, so later pieces are skipped and finish()
    // returns an error.
    if (failed_) return;
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) failed_ = true;
}

Result<DigestValue> Digester::finish() {
    MK_ASSERT(ctx_ != nullptr);
    // Spent either way: the context is released here, not in the destructor.
    EVP_MD_CTX* ctx = ctx_;
    // Cleared before any return, so a second finish() meets the assert above and not a freed
    // context.
    ctx_ = nullptr;
    // Frees the context on every return below, success or failure.
    struct Free {
        EVP_MD_CTX* c;
        ~Free() { EVP_MD_CTX_free(c); }
    } release{ctx};
    if (failed_) return takeOpensslError(nameOf(kind_));
    DigestValue out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.bytes.data(), &len) != 1) return takeOpensslError(nameOf(kind_));
    MK_ASSERT(len == digestSize(kind_));
    out.size = len;
    return out;
}

Result<Sha256Digest> hmacSha256(std::span<const uint8_t> key, std::string_view message) {
    Sha256Digest out;
    size_t len = 0;
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer.
    static const uint8_t kNoKey = 0;
    const uint8_t* keyData = key.empty() ? &kNoKey : key.data();
    // Returns null on failure. `len` receives the bytes written, 32 for SHA-256.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
                   out.size(), &len))
        return takeOpensslError("HMAC-SHA256");
    MK_ASSERT(len == out.size());
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty views may hold null pointers, so they are answered without reaching CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status fillRandom(std::span<uint8_t> out) {
    size_t have = 0;
    // getrandom may deliver less than was asked. If 1000 bytes are wanted and 256 arrive, the next
    // call asks for 744 at offset 256. An empty span makes no call.
    while (have < out.size()) {
        ssize_t n = ::getrandom(out.data() + have, out.size() - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::NoRandomBytes;
        }
        have += static_cast<size_t>(n);
    }
    return {};
}

Status md5(Writer& out, std::string_view text) {
    Md5Digest d = TRY(md5Digest(text));
    // Two digits for each of the 16 bytes and no terminator, hence the explicit size in the write.
    char hex[32];
    hexLowerInto(d, hex);
    return out.write(std::string_view(hex, sizeof hex));
}

}  // namespace mk
