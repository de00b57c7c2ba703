// signature.h: a commit's signature and whether it verifies, as the log
// rows, the commit page and the commit's JSON form show it.
//
//   CommitSignature sig = TRY(getCommitSignature(commit, mem));
//   if (const SshSignature* ssh = std::get_if<SshSignature>(&sig)) ... ssh->valid
//
// Four kinds: no signature at all, a signature in a form this server does
// not read, an OpenPGP signature and an SSH signature. `valid` is absent
// while the result is undecided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <variant>

#include "support/datetime.h"
#include "support/error.h"
#include "support/writer.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace mk {

namespace git {
struct Commit;
}

struct NoSignature {};
struct UnrecognizedSignature {};
// The OpenPGP public-key algorithm names, by number; an unlisted number is
// "reserved".
std::string_view pgpAlgorithmName(uint8_t algorithm);

// A trusted OpenPGP key as its packet was read.
struct PgpPublicKey {
    uint8_t version = 0;
    DateTime creation_time;
    uint16_t days_valid = 0;
    uint8_t algorithm = 0;  // the material's tag: 0 (reserved) for an unlisted number
    std::string_view n, e;  // for RSA (1): the two integers
};

struct PgpSignature {
    // keyid and valid lead: they are what the log rows read.
    std::string_view keyid;  // the issuer key id, 16 upper-case hex digits
    std::optional<bool> valid;
    uint32_t packet_length = 0;
    uint8_t version = 0;
    uint8_t type_id = 0;
    uint8_t algorithm = 0;          // the material's tag: 0 (reserved) for an unlisted number
    std::string_view material;      // for RSA (1): the signature integer's bytes
    uint8_t hash_algorithm = 0;
    DateTime creation_time;
    std::string_view signed_hash_value_prefix;  // 4 lower-case hex digits
    std::optional<PgpPublicKey> pubkey;
};
struct SshSignature {
    std::string_view publickey;
    std::string_view hash_algorithm;
    std::string_view signature;
    std::optional<bool> valid;
};

using CommitSignature = std::variant<NoSignature, UnrecognizedSignature, PgpSignature, SshSignature>;

// The signature in the commit's `gpgsig` header, classified and verified.
// Texts point into the commit or into `mem`.
Result<CommitSignature> getCommitSignature(const git::Commit& commit, std::pmr::memory_resource& mem);

// The pieces of the check, open to the tests.

enum class SignatureKind : uint8_t { None, Pgp, Ssh };

// The base64 text of an armored `gpgsig` value; kind None when the value is
// neither armor or holds no data.
struct ArmorBody {
    SignatureKind kind;
    std::string_view body;
};
ArmorBody findArmorBody(std::string_view gpgsig);

// The commit text without its first `gpgsig` header and that header's
// continuation lines: the bytes the signer signed.
std::string signedPayload(std::string_view raw);

// Decodes base64 as it is read: line feeds and spaces skipped, "=" six zero
// bits, any other stray character `InvalidCharacter`, running dry
// `EndOfStream`. Nothing past what is read is looked at.
class Base64Reader {
  public:
    explicit Base64Reader(std::string_view text) : text_(text) {}
    Result<uint8_t> readByte();
    // Fills `out`, or fails at once with `EndOfStream` when the text
    // cannot hold that many bytes.
    Status read(std::span<uint8_t> out);
    // An upper bound on the bytes still to come.
    size_t maxRemaining() const;

  private:
    std::string_view text_;
    size_t pos_ = 0;
    uint32_t acc_ = 0;
    int bits_ = 0;
};

// Reads a decoded signature of `kind` and checks it over `payload`.
// Fails with `EndOfStream`, `InvalidCharacter` (both malformed data) or
// `OutOfMemory`.
Result<CommitSignature> verifySignatureBlob(SignatureKind kind, std::pmr::memory_resource& mem, Base64Reader& in,
                                            std::string_view payload);

// RSA PKCS#1 v1.5 over `message` with the OpenPGP hash `hashId` (2 SHA-1,
// 8 SHA-256, 9 SHA-384, 10 SHA-512, 11 SHA-224). Null when the modulus is
// not 384 or 512 bytes or the hash is another; false when the check fails
// or the signature is longer than the modulus; a shorter signature is
// padded with leading zeros first.
std::optional<bool> verifyRsaPkcs1(size_t modulusLength, std::string_view signature, std::string_view message,
                                   evp_pkey_st* key, uint8_t hashId);

// The trusted OpenPGP keys: key id (16 upper-case hex digits) and the
// key's public-key packet in the new format. Read-only while requests run.
struct TrustedPgpKey {
    std::string_view keyid;
    std::string_view packet;
};
std::span<const TrustedPgpKey> trustedPgpKeys();
// The table the build wrote from the key file named by the CMake cache
// variable MK_TRUSTED_PGP_KEY (signatures/pgp_key_table.py); empty when
// none was named.
std::span<const TrustedPgpKey> builtInPgpKeys();
// Tests only: puts `keys` in place of the built-in table (empty span: the
// built-in one again). Never called while requests run.
void setTrustedPgpKeysForTest(std::span<const TrustedPgpKey> keys);

// Reads a key packet of the table; `unrecognized` (InvalidFormat) for a
// packet that is not a new-format public key.
Result<PgpPublicKey> parsePgpPublicKey(std::string_view packet);

// The OpenPGP signature as one compact JSON object, for the commit's JSON
// form (strings by the rule of signatures/json.h); fails only with the
// writer's error.
Status writeJsonPgpSignature(Writer& w, const PgpSignature& signature);
Status writeJsonPgpPublicKey(Writer& w, const PgpPublicKey& key);

}  // namespace mk
