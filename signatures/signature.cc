// signature.cc: the commit's `gpgsig` header cut out of the commit text,
// its armor recognised, its base64 body read lazily, and an SSHSIG blob
// verified against the key it carries.
#include "signatures/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include "repo/git_repo.h"
#include "signatures/json.h"
#include "support/digest.h"

namespace mk {

namespace {

// Git indents the continuation lines of a header by one space, which is why these markers carry a
// space after each newline. The PGP opening includes the blank line after BEGIN, so armor with
// header lines in between is not recognised.
constexpr std::string_view kPgpBegin = "-----BEGIN PGP SIGNATURE-----\n \n ";
constexpr std::string_view kPgpEnd = "\n -----END PGP SIGNATURE-----";
// Also accepts a value that ends with one more, empty continuation line.
constexpr std::string_view kPgpEndSpace = "\n -----END PGP SIGNATURE-----\n ";
constexpr std::string_view kSshBegin = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view kSshEnd = "\n -----END SSH SIGNATURE-----";

// Returns the six bits of a digit, or -1 for a foreign character. Since '=' counts as zero bits
// instead of ending the text, padding yields extra zero bytes: "TQ==" reads as 0x4D, 0, 0. The
// callers read by the lengths inside the data, so such trailing bytes are not reached for.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;  // six zero bits, wherever it stands
    return -1;
}

}  // namespace

// Collects six bits per digit until at least eight are there, then hands out the oldest eight and
// keeps the rest for the next call. For "TW", 19 and 22 give 1238 with 12 bits; shifted right by 4
// that is 77, 'M', and 4 bits stay. Newlines and the indenting spaces are skipped.
Result<uint8_t> Base64Reader::readByte() {
    while (bits_ < 8) {
        if (pos_ >= text_.size()) return Error::EndOfStream;
        char c = text_[pos_++];
        if (c == '\n' || c == ' ') continue;
        int v = base64Value(c);
        if (v < 0) return Error::InvalidCharacter;
        acc_ = (acc_ << 6) | uint32_t(v);
        bits_ += 6;
    }
    bits_ -= 8;
    // Bits already handed out may still sit above the wanted byte, so the mask is needed.
    return uint8_t((acc_ >> bits_) & 0xff);
}

Status Base64Reader::read(std::span<uint8_t> out) {
    // A length taken from the data is checked against what the text can
    // still give before anyone allocates or loops for it.
    if (out.size() > maxRemaining()) return Error::EndOfStream;
    for (uint8_t& b : out) b = TRY(readByte());
    return {};
}

// An upper limit, not an exact count: newlines and spaces still ahead are counted as digits. Four
// characters left with no stored bits give 24 / 8 = 3 bytes. A read that passes this check can
// therefore still run into EndOfStream in readByte.
size_t Base64Reader::maxRemaining() const { return ((text_.size() - pos_) * 6 + bits_) / 8; }

// Rebuilds the bytes that were signed: the commit text without its gpgsig header. "tree 1\ngpgsig
// A\n B\nauthor x\n" becomes "tree 1\nauthor x\n". All other bytes must stay exactly as they are,
// down to a missing final newline, or the digest changes.
std::string signedPayload(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t pos = 0;
    bool found = false;
    while (pos < raw.size()) {
        size_t nl = raw.find('\n', pos);
        size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
        std::string_view line = raw.substr(pos, end - pos);
        // The space is part of the match, so a header whose name merely begins with gpgsig is kept
        // as signed text.
        if (!found && line.starts_with("gpgsig ")) {
            found = true;
            pos = end;
            // Continuation lines start with a space. The blank line inside the armor is stored as
            // a single space, so it is dropped along with the others.
            while (pos < raw.size() && raw[pos] == ' ') {
                size_t n2 = raw.find('\n', pos);
                pos = n2 == std::string_view::npos ? raw.size() : n2 + 1;
            }
            out.append(raw.substr(pos));
            return out;
        }
        out.append(line);
        pos = end;
    }
    return out;
}

// Tells the two armors apart by their exact first and last lines and returns the base64 between
// them as a view into value. The body keeps its newlines and indents, which Base64Reader skips.
// Whatever does not fit gives kind None with an empty body.
ArmorBody findArmorBody(std::string_view value) {
    if (value.size() >= kPgpBegin.size() && value.starts_with(kPgpBegin) &&
        (value.ends_with(kPgpEnd) || value.ends_with(kPgpEndSpace))) {
        // An empty body puts the END line's "\n " inside the BEGIN bytes.
        size_t end = value.find("\n -----END");
        if (end == std::string_view::npos || end <= kPgpBegin.size()) return {SignatureKind::None, {}};
        std::string_view body = value.substr(kPgpBegin.size(), end - kPgpBegin.size());
        if (body.empty()) return {SignatureKind::None, {}};
        // The last line is the armor checksum: dropped unread, whatever it
        // holds. A body of one line has no line to drop and is read whole.
        size_t last = body.rfind("\n ");
        if (last != std::string_view::npos) body = body.substr(0, last);
        return {SignatureKind::Pgp, body};
    }
    if (value.size() >= kSshBegin.size() && value.starts_with(kSshBegin) && value.ends_with(kSshEnd)) {
        // BEGIN ends with a newline and END starts with one, so a value without a body can match
        // both while sharing that byte. It is then one byte shorter than the two markers together,
        // and the subtraction below would wrap around.
        if (value.size() < kSshBegin.size() + kSshEnd.size()) return {SignatureKind::None, {}};
        std::string_view body = value.substr(kSshBegin.size(), value.size() - kSshBegin.size() - kSshEnd.size());
        if (body.empty()) return {SignatureKind::None, {}};
        return {SignatureKind::Ssh, body};
    }
    return {SignatureKind::None, {}};
}

namespace {

// A blob already in memory, read field by field: every slice is checked
// against what is left, so a forged length reads nothing.
struct BlobReader {
    std::string_view data;
    // Stays within data.size() throughout, so the subtractions that compute what is left cannot
    // wrap. Code that moves it directly has to check the bounds first.
    size_t pos = 0;
    Result<uint32_t> u32() {
        if (data.size() - pos < 4) return Error::EndOfStream;
        const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
        pos += 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    // An SSH string: a big-endian 32-bit length, then that many bytes. The result is a view into
    // data, not a copy. After a failure pos may already stand behind the length, so the reader is
    // not used further.
    Result<std::string_view> string() {
        uint32_t n = TRY(u32());
        if (data.size() - pos < n) return Error::EndOfStream;
        std::string_view s = data.substr(pos, n);
        pos += n;
        return s;
    }
};

Result<uint32_t> readU32(Base64Reader& in) {
    std::array<uint8_t, 4> b{};
    TRY(in.read(b));
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The length is checked before allocating, so a forged one cannot ask for gigabytes. The bytes
// come from mem and are not released here, so the view is good only as long as mem keeps them.
Result<std::string_view> readSshString(Base64Reader& in, std::pmr::memory_resource& mem) {
    uint32_t n = TRY(readU32(in));
    if (n > in.maxRemaining()) return Error::EndOfStream;
    if (n == 0) return std::string_view{};
    void* p = mem.allocate(n, 1);
    auto* bytes = static_cast<uint8_t*>(p);
    TRY(in.read({bytes, n}));
    return std::string_view(static_cast<const char*>(p), n);
}

// SSH writes a number whose top bit is set with a zero byte in front, to keep it positive: 00 9A
// stands for 9A. Removing that byte makes the size the true one, such as 384 instead of 385 for a
// 3072-bit modulus, which verifyRsaPkcs1 compares.
std::string_view dropLeadingZero(std::string_view s) {
    if (!s.empty() && s[0] == '\0') s.remove_prefix(1);
    return s;
}

// Big-endian, as the signed data wants it: 258 becomes 00 00 01 02.
void appendU32(std::string& out, uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null for an id without a digest here, which verifyRsaPkcs1 turns into an undecided result. The
// SSH path uses the same ids, 8 for SHA-256 and 10 for SHA-512.
const EVP_MD* mdForPgpHash(uint8_t id) {
    switch (id) {
        case 2: return EVP_sha1();
        case 8: return EVP_sha256();
        case 9: return EVP_sha384();
        case 10: return EVP_sha512();
        case 11: return EVP_sha224();
        default: return nullptr;
    }
}

// One EVP verification; `md` null for Ed25519, which hashes for itself.
bool evpVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view msg, bool pkcs1) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // Belongs to ctx and is freed with it, so it gets no free of its own.
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && pkcs1) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    // Only a return of 1 means that the signature matched. OpenSSL also reports errors with other
    // non-zero values, so a plain truth test would accept them.
    if (ok)
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Turns the collected parameters into a public key, or returns null when a step fails. The builder
// remains the caller's to free. The free functions accept null, so the cleanup needs no branches.
Pkey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    if (!params) return nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Pkey(key);
}

// Takes modulus and exponent as big-endian bytes. The builder stores only pointers to the numbers,
// so bn and be must live until fromParams has converted them and are freed after that.
Pkey rsaKey(std::string_view n, std::string_view e) {
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Pkey key;
    if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1)
        key = fromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

// The point is passed in its encoded form. The builder refers to the caller's bytes until
// fromParams runs, and a point that OpenSSL does not accept for the group ends in a null key.
Pkey ecKey(const char* group, std::string_view point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Pkey key;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
        key = fromParams("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// r and s, each a fixed-size big-endian string, as the DER form OpenSSL
// verifies.
std::string ecdsaDer(std::string_view r, std::string_view s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return {};
    BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), int(r.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr);
    std::string out;
    if (br && bs && ECDSA_SIG_set0(sig, br, bs) == 1) {
        // Once set0 succeeds, sig frees both numbers. Without this reset the BN_free calls below
        // would free them a second time; when set0 fails, those calls are what releases them.
        br = bs = nullptr;  // owned by sig now
        unsigned char* der = nullptr;
        int len = i2d_ECDSA_SIG(sig, &der);
        if (len > 0) out.assign(reinterpret_cast<char*>(der), size_t(len));
        OPENSSL_free(der);
    }
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return out;
}

// Both readers arrive by value, already past their type names. The key continues with the curve
// name and the point, the signature with one string that itself holds r and s. An empty result
// means that the check could not be made, false that it was made and failed.
std::optional<bool> checkEcdsa(BlobReader key, BlobReader sig, std::string_view curve, const char* group,
                               size_t size, const EVP_MD* md, std::string_view message) {
    auto name = key.string();
    auto point = name ? key.string() : Result<std::string_view>(Error::EndOfStream);
    if (!name || !point || *name != curve) return std::nullopt;
    auto data = sig.string();
    if (!data) return std::nullopt;
    BlobReader rs{*data};
    auto r = rs.string();
    auto s = r ? rs.string() : Result<std::string_view>(Error::EndOfStream);
    if (!r || !s) return std::nullopt;
    // A 32-byte r with its top bit set arrives as 33 bytes, so the sign byte has to go before the
    // size check. Shorter values pass: ecdsaDer treats them as numbers, for which leading zeros
    // make no difference.
    std::string_view rv = dropLeadingZero(*r), sv = dropLeadingZero(*s);
    // A value whose top byte is zero is written shorter than the curve: it
    // is padded back rather than refused, or about one honest signature
    // in 128 would show as unverifiable.
    if (rv.empty() || sv.empty() || rv.size() > size || sv.size() > size) return std::nullopt;
    Pkey pkey = ecKey(group, *point);
    if (!pkey) return std::nullopt;
    std::string der = ecdsaDer(rv, sv);
    if (der.empty()) return std::nullopt;
    return evpVerify(pkey.get(), md, der, message, false);
}

// Reads the blob's fields in order, rebuilds the message that the signer signed, and checks it
// with the key from the same blob. So a valid result says that this key signed the commit, not
// whose key it is. Algorithms that are not handled leave valid undecided.
Result<CommitSignature> verifySsh(Base64Reader& in, std::string_view payload, std::pmr::memory_resource& mem) {
    std::array<uint8_t, 6> magic{};
    TRY(in.read(magic));
    if (std::memcmp(magic.data(), "SSHSIG", 6) != 0) return CommitSignature{UnrecognizedSignature{}};
    if (TRY(readU32(in)) != 1) return CommitSignature{UnrecognizedSignature{}};
    SshSignature out;
    out.publickey = TRY(readSshString(in, mem));
    std::string_view ns = TRY(readSshString(in, mem));
    TRY(readSshString(in, mem));  // reserved: never signed over, whatever it holds
    out.hash_algorithm = TRY(readSshString(in, mem));
    out.signature = TRY(readSshString(in, mem));
    // The namespace is part of the signed message. Requiring "git" keeps out signatures made for
    // another purpose, such as signed files.
    if (ns != "git") return CommitSignature{UnrecognizedSignature{}};

    // The message is the magic followed by length-prefixed strings: namespace, reserved, hash
    // name, digest. With sha256 that is 6 + 7 + 4 + 10 + 36 = 63 bytes. The commit text enters
    // only through its digest.
    std::string message = "SSHSIG";
    appendU32(message, uint32_t(ns.size()));
    message.append(ns);
    appendU32(message, 0);
    appendU32(message, uint32_t(out.hash_algorithm.size()));
    message.append(out.hash_algorithm);
    // Only these two names put the payload's digest into the signed data.
    // Under any other name the signed data is the same fixed bytes for every
    // commit, so one signature over them would pass on whatever commit it
    // is pasted into.
    const bool signsPayload = out.hash_algorithm == "sha256" || out.hash_algorithm == "sha512";
    if (signsPayload) {
        DigestKind kind = out.hash_algorithm == "sha256" ? DigestKind::Sha256 : DigestKind::Sha512;
        DigestValue d = TRY(digest(kind, payload));
        appendU32(message, uint32_t(d.size));
        message.append(reinterpret_cast<const char*>(d.bytes.data()), d.size);
    }

    // Two readers over the blobs just copied. Once the type names are read, each stands at the
    // first field of its own algorithm, which the branches below rely on.
    BlobReader key{out.publickey}, sig{out.signature};
    auto keyType = key.string();
    auto sigAlg = sig.string();
    if (!keyType || !sigAlg) return CommitSignature{UnrecognizedSignature{}};

    if ((*sigAlg == "rsa-sha2-256" || *sigAlg == "rsa-sha2-512") && *keyType == "ssh-rsa") {
        // SSH stores the exponent before the modulus, the reverse of the OpenPGP order in
        // parsePgpPublicKey.
        auto e = key.string();
        auto n = e ? key.string() : Result<std::string_view>(Error::EndOfStream);
        auto data = sig.string();
        if (e && n && data) {
            std::string_view nv = dropLeadingZero(*n), ev = dropLeadingZero(*e);
            if (!nv.empty() && !ev.empty()) {
                Pkey pkey = rsaKey(nv, ev);
                if (pkey) out.valid = verifyRsaPkcs1(nv.size(), *data, message, pkey.get(),
                                                     *sigAlg == "rsa-sha2-256" ? 8 : 10);
            }
        }
    } else if (*sigAlg == "ssh-ed25519" && *keyType == "ssh-ed25519") {
        auto raw = key.string();
        auto data = sig.string();
        // Ed25519 has fixed sizes, 32 bytes for the key and 64 for the signature. Anything else is
        // not tried and stays undecided.
        if (raw && data && raw->size() == 32 && data->size() == 64) {
            Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(raw->data()), 32));
            if (pkey) out.valid = evpVerify(pkey.get(), nullptr, *data, message, false);
        }
    } else if (*sigAlg == "ecdsa-sha2-nistp256" && *keyType == *sigAlg) {
        out.valid = checkEcdsa(key, sig, "nistp256", "P-256", 32, EVP_sha256(), message);
    } else if (*sigAlg == "ecdsa-sha2-nistp384" && *keyType == *sigAlg) {
        out.valid = checkEcdsa(key, sig, "nistp384", "P-384", 48, EVP_sha384(), message);
    }
    // A check that passed without the payload vouches for nothing in this
    // commit: it failed as a signature of it. A check that could not be
    // made stays undecided.
    if (!signsPayload && out.valid == true) out.valid = false;
    return CommitSignature{out};
}

}  // namespace


// ---- OpenPGP ----

namespace {

std::span<const TrustedPgpKey> testKeys;

// The length is compared before the loop, so a forged 4 GB area fails at once instead of being
// read to the end.
Status skipBytes(Base64Reader& in, uint64_t n) {
    if (n > in.maxRemaining()) return Error::EndOfStream;
    for (uint64_t i = 0; i < n; ++i) TRY(in.readByte());
    return {};
}

// Like readSshString, but with the length supplied by the caller, as OpenPGP writes its lengths in
// several forms. The copy lives in mem.
Result<std::string_view> readCopy(Base64Reader& in, uint64_t n, std::pmr::memory_resource& mem) {
    if (n > in.maxRemaining()) return Error::EndOfStream;
    if (n == 0) return std::string_view{};
    auto* p = static_cast<uint8_t*>(mem.allocate(n, 1));
    TRY(in.read({p, size_t(n)}));
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Two digits per byte and no terminator: 9A becomes "9A" or "9a". The casts matter, since a plain
// char from 0x80 up can be negative and would index before the digit table. Key ids are compared
// as text, so their case must match the trusted list.
std::string_view hexText(std::string_view bytes, bool upper, std::pmr::memory_resource& mem) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    auto* p = static_cast<char*>(mem.allocate(bytes.size() * 2, 1));
    for (size_t i = 0; i < bytes.size(); ++i) {
        p[2 * i] = digits[uint8_t(bytes[i]) >> 4];
        p[2 * i + 1] = digits[uint8_t(bytes[i]) & 15];
    }
    return {p, bytes.size() * 2};
}

// Ids without a name here become 0, so the JSON says "reserved" for them. verifyPgp keeps the raw
// id beside this one for its own decisions.
uint8_t materialTag(uint8_t algorithm) { return pgpAlgorithmName(algorithm) == "reserved" ? 0 : algorithm; }

// The new-format body length; a partial length is taken as its first part.
Result<uint32_t> newLength(auto&& next) {
    uint8_t first = TRY(next());
    if (first < 192) return uint32_t(first);
    if (first < 224) return ((uint32_t(first) - 192) << 8) + TRY(next()) + 192;
    if (first < 255) return uint32_t(1) << (first & 31);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | TRY(next());
    return v;
}

// The seconds are added to a default DateTime, so the result is right only while that default is
// the Unix epoch.
DateTime fromUnix(uint32_t seconds) { return addSeconds(DateTime{}, seconds); }

}  // namespace

std::string_view pgpAlgorithmName(uint8_t algorithm) {
    switch (algorithm) {
        case 1: return "rsa_encrypt_or_sign";
        case 2: return "rsa_encrypt";
        case 3: return "rsa_sign";
        case 16: return "elgamal_encrypt";
        case 17: return "dsa";
        case 18: return "ecdh";
        case 19: return "ecdsa";
        case 25: return "x25519";
        case 26: return "x448";
        case 27: return "ed25519";
        case 28: return "ed448";
        default: return "reserved";
    }
}

// Keys set for a test replace the built-in list as long as their span is not empty; they are not
// added to it.
std::span<const TrustedPgpKey> trustedPgpKeys() {
    if (!testKeys.empty()) return testKeys;
    return builtInPgpKeys();
}

// Only the span is kept, so the keys must outlive their use. Passing an empty span brings the
// built-in list back.
void setTrustedPgpKeysForTest(std::span<const TrustedPgpKey> keys) { testKeys = keys; }

// Reads one public key packet. The numbers in the result are views into packet, which must outlive
// the key. A version other than 4 returns early with nothing but the version filled in, and that
// is not an error.
Result<PgpPublicKey> parsePgpPublicKey(std::string_view packet) {
    BlobReader r{packet};
    auto next = [&]() -> Result<uint8_t> {
        if (r.pos >= r.data.size()) return Error::EndOfStream;
        return uint8_t(r.data[r.pos++]);
    };
    // 0xC6 is the new-format header byte for packet type 6, a public key.
    if (TRY(next()) != 0xC6) return Error::InvalidFormat;
    uint32_t length = TRY(newLength(next));
    if (r.data.size() - r.pos < length) return Error::EndOfStream;
    // The body gets its own reader, cut to the stated length, so no field can run on into bytes
    // after the packet.
    BlobReader body{r.data.substr(r.pos, length)};
    auto b = [&]() -> Result<uint8_t> {
        if (body.pos >= body.data.size()) return Error::EndOfStream;
        return uint8_t(body.data[body.pos++]);
    };
    PgpPublicKey key;
    key.version = TRY(b());
    if (key.version != 4) return key;
    key.creation_time = fromUnix(TRY(body.u32()));
    uint8_t algorithm = TRY(b());
    key.algorithm = materialTag(algorithm);
    if (algorithm == 1) {
        for (std::string_view* mpi : {&key.n, &key.e}) {
            uint32_t bits = (uint32_t(TRY(b())) << 8) | TRY(b());
            // The length is given in bits and rounded up to bytes: an exponent of 65537 has 17
            // bits and takes (17 + 7) / 8 = 3 bytes.
            size_t n = (bits + 7) / 8;
            if (body.data.size() - body.pos < n) return Error::EndOfStream;
            *mpi = body.data.substr(body.pos, n);
            body.pos += n;
        }
    }
    return key;
}

namespace {

// Reads one signature packet and at the same time builds hashed, the commit text plus the trailer
// that the signature covers. The issuer's key id is then looked up among the trusted keys, and
// only with a key found there is anything verified. Unlike SSH, the signature does not bring its
// key along.
Result<CommitSignature> verifyPgp(Base64Reader& in, std::string_view payload, std::pmr::memory_resource& mem) {
    auto next = [&]() { return in.readByte(); };
    PgpSignature out;
    uint8_t tag = TRY(in.readByte());
    if (tag == 0xC2) {
        out.packet_length = TRY(newLength(next));
    } else if ((tag & 0xFC) == 0x88) {
        // The old header GnuPG writes for a signature packet.
        switch (tag & 3) {
            case 0: out.packet_length = TRY(in.readByte()); break;
            case 1: out.packet_length = (uint32_t(TRY(in.readByte())) << 8) | TRY(in.readByte()); break;
            case 2: out.packet_length = TRY(readU32(in)); break;
            default: out.packet_length = 0; break;  // indeterminate: to the end of the data
        }
    } else {
        return CommitSignature{UnrecognizedSignature{}};
    }

    std::string hashed(payload);
    std::array<uint8_t, 8> keyid{};
    uint32_t created = 0;
    std::array<uint8_t, 2> prefix{};
    uint8_t algorithm = 0;
    out.version = TRY(in.readByte());
    if (out.version == 4) {
        std::array<uint8_t, 5> head{};  // type, algorithm, hash, area length
        TRY(in.read(head));
        out.type_id = head[0];
        algorithm = head[1];
        out.hash_algorithm = head[2];
        // From here the fields are both parsed and added to hashed byte for byte. Their order and
        // their raw form must be kept, or no signature verifies.
        uint16_t areaLength = uint16_t((head[3] << 8) | head[4]);
        std::string_view area = TRY(readCopy(in, areaLength, mem));
        hashed.push_back(char(out.version));
        hashed.append(reinterpret_cast<const char*>(head.data()), head.size());
        hashed.append(area);
        hashed.append("\x04\xff", 2);
        // The trailer ends with the number of signature bytes hashed: one for the version, five in
        // head, and the area. An area of 29 bytes gives 35, written 00 00 00 23.
        appendU32(hashed, 6 + uint32_t(areaLength));

        BlobReader sub{area};
        auto sb = [&]() -> Result<uint8_t> {
            if (sub.pos >= sub.data.size()) return Error::EndOfStream;
            return uint8_t(sub.data[sub.pos++]);
        };
        bool haveIssuer = false;
        std::optional<std::array<uint8_t, 8>> fromFingerprint;
        while (sub.pos < sub.data.size()) {
            uint8_t first = TRY(sb());
            uint32_t length = first;
            // Subpacket lengths have no partial form, so newLength cannot be used. A first byte of
            // 230 followed by 10 means (38 << 8) + 10 + 192 = 9930 here, where newLength would
            // return 64.
            if (first >= 192 && first < 255) {
                length = ((uint32_t(first) - 192) << 8) + TRY(sb()) + 192;
            } else if (first == 255) {
                length = TRY(sub.u32());
            }
            // The length includes the type byte, so zero leaves no type to read and body[0] below
            // would be out of range.
            if (length == 0) return CommitSignature{UnrecognizedSignature{}};
            if (sub.data.size() - sub.pos < length) return Error::EndOfStream;
            std::string_view body = sub.data.substr(sub.pos, length);
            sub.pos += length;
            // The top bit only marks a subpacket as critical and is not part of its type.
            uint8_t type = uint8_t(body[0]) & 0x7F;
            if (type == 2 && length == 5) {
                created = (uint32_t(uint8_t(body[1])) << 24) | (uint32_t(uint8_t(body[2])) << 16) |
                          (uint32_t(uint8_t(body[3])) << 8) | uint8_t(body[4]);
            } else if (type == 16 && length == 9) {
                std::memcpy(keyid.data(), body.data() + 1, 8);
                haveIssuer = true;
            } else if (type == 33 && length == 22 && body[1] == 4) {
                // GnuPG names the issuer in the hashed area only by its
                // fingerprint, whose last 8 bytes are the key id.
                std::array<uint8_t, 8> id{};
                // The body is the type, the key version and 20 fingerprint bytes, 22 in all. The
                // fingerprint starts at 2, so its last 8 bytes start at 2 + 12 = 14.
                std::memcpy(id.data(), body.data() + 14, 8);
                fromFingerprint = id;
            }
        }
        // An explicit issuer wins over the fingerprint, whichever came first. Among repeated
        // subpackets of one type the last one counts.
        if (!haveIssuer && fromFingerprint) keyid = *fromFingerprint;
        std::array<uint8_t, 2> ul{};
        TRY(in.read(ul));
        // The second area is not covered by the signature, so it is passed over and an issuer
        // named only there is not used.
        TRY(skipBytes(in, (uint32_t(ul[0]) << 8) | ul[1]));
        TRY(in.read(prefix));
    } else if (out.version == 3) {
        uint8_t length = TRY(in.readByte());
        if (length == 5) {
            std::array<uint8_t, 17> f{};  // type, time 4, key id 8, algorithm, hash, prefix 2
            TRY(in.read(f));
            out.type_id = f[0];
            created = (uint32_t(f[1]) << 24) | (uint32_t(f[2]) << 16) | (uint32_t(f[3]) << 8) | f[4];
            std::memcpy(keyid.data(), &f[5], 8);
            algorithm = f[13];
            out.hash_algorithm = f[14];
            prefix = {f[15], f[16]};
            // Version 3 hashes just the type and the four time bytes after the text, without a
            // length trailer.
            hashed.append(reinterpret_cast<const char*>(f.data()), 5);
        } else {
            out.type_id = 0xFF;
        }
    } else if (out.version == 6) {
        // Version 6 has four-byte area lengths. Both areas are skipped, so no issuer or time is
        // taken from them, and the key lookup below leaves this version undecided.
        std::array<uint8_t, 3> head{};
        TRY(in.read(head));
        out.type_id = head[0];
        algorithm = head[1];
        out.hash_algorithm = head[2];
        TRY(skipBytes(in, TRY(readU32(in))));
        TRY(skipBytes(in, TRY(readU32(in))));
        TRY(in.read(prefix));
    } else {
        out.type_id = 0xFF;
    }
    out.algorithm = materialTag(algorithm);
    if (algorithm == 1) {
        std::array<uint8_t, 2> bits{};
        TRY(in.read(bits));
        // The number is stored without leading zero bytes: 3064 bits give 383 bytes although the
        // modulus may have 384. verifyRsaPkcs1 restores the difference.
        out.material = TRY(readCopy(in, ((uint32_t(bits[0]) << 8 | bits[1]) + 7) / 8, mem));
    }
    out.keyid = hexText({reinterpret_cast<const char*>(keyid.data()), 8}, true, mem);
    out.signed_hash_value_prefix = hexText({reinterpret_cast<const char*>(prefix.data()), 2}, false, mem);
    out.creation_time = fromUnix(created);

    const TrustedPgpKey* found = nullptr;
    if (out.version == 3 || out.version == 4)
        for (const TrustedPgpKey& k : trustedPgpKeys())
            if (k.keyid == out.keyid) found = &k;
    // Without a trusted key the parsed fields are still returned, with valid left undecided rather
    // than false. An unknown signer is not a bad signature.
    if (!found) return CommitSignature{out};
    Result<PgpPublicKey> key = parsePgpPublicKey(found->packet);
    if (!key) return CommitSignature{out};
    out.pubkey = *key;
    // A trusted key of another algorithm cannot have made this signature, so this is a definite
    // false.
    if (key->algorithm != algorithm) {
        out.valid = false;
    } else if (algorithm == 1 && !key->n.empty() && !key->e.empty()) {
        Pkey pkey = rsaKey(key->n, key->e);
        if (pkey) out.valid = verifyRsaPkcs1(key->n.size(), out.material, hashed, pkey.get(), out.hash_algorithm);
    }
    return CommitSignature{out};
}

}  // namespace

// Shared by the SSH and OpenPGP paths. Only moduli of 384 and 512 bytes, 3072 and 4096 bits, are
// checked; other sizes and unknown hashes give an empty result. A signature longer than the
// modulus can never match and is false.
std::optional<bool> verifyRsaPkcs1(size_t modulusLength, std::string_view signature, std::string_view message,
                                   EVP_PKEY* key, uint8_t hashId) {
    if (modulusLength != 384 && modulusLength != 512) return std::nullopt;
    if (signature.size() > modulusLength) return false;
    const EVP_MD* md = mdForPgpHash(hashId);
    if (!md) return std::nullopt;
    // OpenSSL expects the signature to be as long as the modulus, so zeros go in front: 383 bytes
    // for a modulus of 384 get one.
    std::string padded(modulusLength - signature.size(), '\0');
    padded.append(signature);
    return evpVerify(key, md, padded, message, true);
}

// Every kind but Ssh is read as OpenPGP, so the caller has to sort out None first, as
// getCommitSignature does.
Result<CommitSignature> verifySignatureBlob(SignatureKind kind, std::pmr::memory_resource& mem, Base64Reader& in,
                                            std::string_view payload) {
    if (kind == SignatureKind::Ssh) return verifySsh(in, payload, mem);
    return verifyPgp(in, payload, mem);
}

// The whole path for one commit: find the armor, rebuild the signed text, decode and verify. No
// header gives NoSignature, and armor that cannot be read gives UnrecognizedSignature. The
// result's text is allocated from mem, so keep mem alive as long as the result.
Result<CommitSignature> getCommitSignature(const git::Commit& commit, std::pmr::memory_resource& mem) {
    if (commit.gpgsig.empty()) return CommitSignature{NoSignature{}};
    ArmorBody armor = findArmorBody(commit.gpgsig);
    if (armor.kind == SignatureKind::None) return CommitSignature{UnrecognizedSignature{}};
    std::string payload = signedPayload(commit.raw);
    Base64Reader in(armor.body);
    Result<CommitSignature> r = verifySignatureBlob(armor.kind, mem, in, payload);
    if (!r) {
        // These two errors come from a damaged or truncated signature, which is a property of the
        // commit and so an answer. Other errors are passed on to the caller.
        if (r.error() == Error::EndOfStream || r.error() == Error::InvalidCharacter)
            return CommitSignature{UnrecognizedSignature{}};
        return r.error();
    }
    return r;
}

namespace {

// An empty name makes writeNamedOrNumber write the id itself, so 13 appears as a bare 13 while 8
// appears as "sha2_256".
std::string_view hashName(uint8_t id) {
    switch (id) {
        case 0: return "reserved";
        case 1: return "md5";
        case 2: return "sha1";
        case 3: return "ripemd160";
        case 8: return "sha2_256";
        case 9: return "sha2_384";
        case 10: return "sha2_512";
        case 11: return "sha2_224";
        case 12: return "sha3_256";
        case 14: return "sha3_512";
        default: return {};
    }
}

// 0xFF is also what verifyPgp stores when it cannot parse a signature's version, so those show as
// "reserved".
std::string_view typeName(uint8_t id) {
    switch (id) {
        case 0x00: return "binary";
        case 0x01: return "text";
        case 0x02: return "standalone";
        case 0x10: return "generic_certification";
        case 0x11: return "persona_certification";
        case 0x12: return "casual_certification";
        case 0x13: return "positive_certification";
        case 0x18: return "subkey_binding";
        case 0x19: return "primary_key_binding";
        case 0x1F: return "direct_key";
        case 0x20: return "key_revocation";
        case 0x28: return "subkey_revocation";
        case 0x30: return "certification_revocation";
        case 0x40: return "timestamp";
        case 0x50: return "third_party_confirmation";
        case 0xFF: return "reserved";
        default: return {};
    }
}

// A named value as its name in quotes; an unnamed one as a bare number.
Status writeNamedOrNumber(Writer& w, std::string_view name, uint8_t id) {
    if (name.empty()) return w.write(std::to_string(id));
    return writeJsonString(w, name);
}

Status writeTime(Writer& w, const DateTime& t) {
    const DateTimeText at = formatDateTimeDisplay(t);
    return writeJsonString(w, std::string_view(at.data(), at.size()));
}

}  // namespace

// The material is an object with the algorithm's name as its one key. The raw bytes of n and e go
// through writeJsonString, which escapes them byte by byte when they are not valid UTF-8.
Status writeJsonPgpPublicKey(Writer& w, const PgpPublicKey& key) {
    TRY(w.write("{\"version\":" + std::to_string(key.version) + ",\"creation_time\":"));
    TRY(writeTime(w, key.creation_time));
    TRY(w.write(",\"days_valid\":" + std::to_string(key.days_valid) + ",\"material\":{"));
    TRY(writeJsonString(w, pgpAlgorithmName(key.algorithm)));
    if (key.algorithm == 1) {
        TRY(w.write(":{\"n\":"));
        TRY(writeJsonString(w, key.n));
        TRY(w.write(",\"e\":"));
        TRY(writeJsonString(w, key.e));
        // Closes the RSA object, the material and the key. The other branch opens and closes an
        // empty object in place of the first.
        return w.write("}}}");
    }
    return w.write(":{}}}");
}

// Writes every field even when verification was not possible, so a reader finds the same keys each
// time. Like a key's material, the signature's is nested under the algorithm name, with an empty
// object for anything but RSA.
Status writeJsonPgpSignature(Writer& w, const PgpSignature& s) {
    TRY(w.write("{\"packet_length\":" + std::to_string(s.packet_length) + ",\"version\":" +
                std::to_string(s.version) + ",\"type_id\":"));
    TRY(writeNamedOrNumber(w, typeName(s.type_id), s.type_id));
    TRY(w.write(",\"material\":{"));
    TRY(writeJsonString(w, pgpAlgorithmName(s.algorithm)));
    TRY(w.write(":"));
    if (s.algorithm == 1) {
        TRY(writeJsonString(w, s.material));
    } else {
        TRY(w.write("{}"));
    }
    TRY(w.write("},\"hash_algorithm\":"));
    TRY(writeNamedOrNumber(w, hashName(s.hash_algorithm), s.hash_algorithm));
    TRY(w.write(",\"keyid\":"));
    TRY(writeJsonString(w, s.keyid));
    TRY(w.write(",\"creation_time\":"));
    TRY(writeTime(w, s.creation_time));
    TRY(w.write(",\"signed_hash_value_prefix\":"));
    TRY(writeJsonString(w, s.signed_hash_value_prefix));
    TRY(w.write(",\"pubkey\":"));
    if (s.pubkey) {
        TRY(writeJsonPgpPublicKey(w, *s.pubkey));
    } else {
        TRY(w.write("null"));
    }
    TRY(w.write(",\"valid\":"));
    // Three outcomes: null when no check could be made, otherwise the result of the check. A
    // reader must not take null for false.
    TRY(w.write(!s.valid ? "null" : *s.valid ? "true" : "false"));
    return w.write("}");
}

}  // namespace mk
