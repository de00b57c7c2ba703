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

constexpr std::string_view kPgpBegin = "-----BEGIN PGP SIGNATURE-----\n \n ";
constexpr std::string_view kPgpEnd = "\n -----END PGP SIGNATURE-----";
constexpr std::string_view kPgpEndSpace = "\n -----END PGP SIGNATURE-----\n ";
constexpr std::string_view kSshBegin = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view kSshEnd = "\n -----END SSH SIGNATURE-----";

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
    return uint8_t((acc_ >> bits_) & 0xff);
}

Status Base64Reader::read(std::span<uint8_t> out) {
    // A length taken from the data is checked against what the text can
    // still give before anyone allocates or loops for it.
    if (out.size() > maxRemaining()) return Error::EndOfStream;
    for (uint8_t& b : out) b = TRY(readByte());
    return {};
}

size_t Base64Reader::maxRemaining() const { return ((text_.size() - pos_) * 6 + bits_) / 8; }

std::string signedPayload(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t pos = 0;
    bool found = false;
    while (pos < raw.size()) {
        size_t nl = raw.find('\n', pos);
        size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
        std::string_view line = raw.substr(pos, end - pos);
        if (!found && line.starts_with("gpgsig ")) {
            found = true;
            pos = end;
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
    size_t pos = 0;
    Result<uint32_t> u32() {
        if (data.size() - pos < 4) return Error::EndOfStream;
        const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
        pos += 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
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

Result<std::string_view> readSshString(Base64Reader& in, std::pmr::memory_resource& mem) {
    uint32_t n = TRY(readU32(in));
    if (n > in.maxRemaining()) return Error::EndOfStream;
    if (n == 0) return std::string_view{};
    void* p = mem.allocate(n, 1);
    auto* bytes = static_cast<uint8_t*>(p);
    TRY(in.read({bytes, n}));
    return std::string_view(static_cast<const char*>(p), n);
}

std::string_view dropLeadingZero(std::string_view s) {
    if (!s.empty() && s[0] == '\0') s.remove_prefix(1);
    return s;
}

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
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && pkcs1) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    if (ok)
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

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
    if (ns != "git") return CommitSignature{UnrecognizedSignature{}};

    std::string message = "SSHSIG";
    appendU32(message, uint32_t(ns.size()));
    message.append(ns);
    appendU32(message, 0);
    appendU32(message, uint32_t(out.hash_algorithm.size()));
    message.append(out.hash_algorithm);
    if (out.hash_algorithm == "sha256" || out.hash_algorithm == "sha512") {
        DigestKind kind = out.hash_algorithm == "sha256" ? DigestKind::Sha256 : DigestKind::Sha512;
        DigestValue d = TRY(digest(kind, payload));
        appendU32(message, uint32_t(d.size));
        message.append(reinterpret_cast<const char*>(d.bytes.data()), d.size);
    }

    BlobReader key{out.publickey}, sig{out.signature};
    auto keyType = key.string();
    auto sigAlg = sig.string();
    if (!keyType || !sigAlg) return CommitSignature{UnrecognizedSignature{}};

    if ((*sigAlg == "rsa-sha2-256" || *sigAlg == "rsa-sha2-512") && *keyType == "ssh-rsa") {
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
    return CommitSignature{out};
}

}  // namespace

std::optional<bool> verifyRsaPkcs1(size_t modulusLength, std::string_view signature, std::string_view message,
                                   EVP_PKEY* key, uint8_t hashId) {
    if (modulusLength != 384 && modulusLength != 512) return std::nullopt;
    if (signature.size() > modulusLength) return false;
    const EVP_MD* md = mdForPgpHash(hashId);
    if (!md) return std::nullopt;
    std::string padded(modulusLength - signature.size(), '\0');
    padded.append(signature);
    return evpVerify(key, md, padded, message, true);
}

Result<CommitSignature> verifySignatureBlob(SignatureKind kind, std::pmr::memory_resource& mem, Base64Reader& in,
                                            std::string_view payload) {
    if (kind == SignatureKind::Ssh) return verifySsh(in, payload, mem);
    // OpenPGP packets are not read yet: no such signature is judged.
    return CommitSignature{UnrecognizedSignature{}};
}

Result<CommitSignature> getCommitSignature(const git::Commit& commit, std::pmr::memory_resource& mem) {
    if (commit.gpgsig.empty()) return CommitSignature{NoSignature{}};
    ArmorBody armor = findArmorBody(commit.gpgsig);
    if (armor.kind == SignatureKind::None) return CommitSignature{UnrecognizedSignature{}};
    std::string payload = signedPayload(commit.raw);
    Base64Reader in(armor.body);
    Result<CommitSignature> r = verifySignatureBlob(armor.kind, mem, in, payload);
    if (!r) {
        if (r.error() == Error::EndOfStream || r.error() == Error::InvalidCharacter)
            return CommitSignature{UnrecognizedSignature{}};
        return r.error();
    }
    return r;
}

// Until OpenPGP packets are read no signature is of this kind; the object
// holds what the record holds so far.
Status writeJsonPgpSignature(Writer& w, const PgpSignature& signature) {
    TRY(w.write("{\"keyid\":"));
    TRY(writeJsonString(w, signature.keyid));
    TRY(w.write(",\"valid\":"));
    TRY(w.write(!signature.valid ? "null" : *signature.valid ? "true" : "false"));
    return w.write("}");
}

}  // namespace mk
