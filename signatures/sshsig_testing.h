// sshsig_testing.h: SSH signatures that ssh-keygen will not write, made in
// the tests with the private half of an Ed25519 key ssh-keygen made. They
// name a hash that git does not take and sign the fixed bytes that name
// leaves in the signed data, the way a forger would: a signature over
// bytes that do not depend on any commit.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/encode.h"
#include "testlib/testlib.h"

namespace mk::test {

inline std::string sshsigString(std::string_view s) {
    const auto n = uint32_t(s.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(s);
}

// The next string of an SSH wire blob; empty when the blob ends early.
inline std::string_view nextSshsigString(std::string_view& blob) {
    if (blob.size() < 4) return {};
    const uint32_t n = uint32_t(uint8_t(blob[0])) << 24 | uint32_t(uint8_t(blob[1])) << 16 |
                       uint32_t(uint8_t(blob[2])) << 8 | uint8_t(blob[3]);
    if (blob.size() - 4 < n) return {};
    std::string_view s = blob.substr(4, n);
    blob.remove_prefix(4 + n);
    return s;
}

// An unencrypted Ed25519 key file of ssh-keygen: the public key blob and
// the 32-byte seed of the private key.
struct Ed25519KeyFile {
    std::string publicBlob;
    std::string seed;
};

inline Ed25519KeyFile readEd25519KeyFile(const std::string& path) {
    const std::string text = readFile(path);
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const size_t from = text.find(begin), to = text.find("-----END OPENSSH PRIVATE KEY-----");
    if (from == std::string::npos || to == std::string::npos) return {};
    std::string b64;
    for (size_t i = from + begin.size(); i < to; ++i)
        if (text[i] != '\n' && text[i] != '\r') b64 += text[i];
    const Result<std::string> raw = base64Decode(b64);
    if (!raw) return {};
    std::string_view rest = *raw;
    const std::string_view magic("openssh-key-v1\0", 15);
    if (!rest.starts_with(magic)) return {};
    rest.remove_prefix(magic.size());
    if (nextSshsigString(rest) != "none" || nextSshsigString(rest) != "none") return {};
    nextSshsigString(rest);  // KDF options
    if (rest.size() < 4) return {};
    rest.remove_prefix(4);  // key count
    Ed25519KeyFile out;
    out.publicBlob = std::string(nextSshsigString(rest));
    std::string_view priv = nextSshsigString(rest);
    if (priv.size() < 8) return {};
    priv.remove_prefix(8);  // the two check words
    if (nextSshsigString(priv) != "ssh-ed25519" || nextSshsigString(priv).size() != 32) return {};
    const std::string_view secret = nextSshsigString(priv);  // seed, then the public half
    if (secret.size() != 64) return {};
    out.seed = std::string(secret.substr(0, 32));
    return out;
}

// An Ed25519 signature of `message` by the key whose seed this is; empty on
// failure.
inline std::string ed25519Sign(std::string_view seed, std::string_view message) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        EVP_PKEY_free);
    if (!key) return {};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1)
        return {};
    return std::string(reinterpret_cast<char*>(sig), len);
}

// The armored SSHSIG text (BEGIN line, base64 in lines of 70, END line, no
// final line feed) of a signature in namespace "git" with hash name
// `hashName`, whose signature covers the bytes such a name puts in the
// signed data: magic, namespace, empty reserved field and the name, and no
// digest. Empty when the key file cannot be read.
inline std::string fixedBytesSshsig(const std::string& keyFile, std::string_view hashName) {
    const Ed25519KeyFile key = readEd25519KeyFile(keyFile);
    if (key.seed.empty()) return {};
    const std::string signedData =
        "SSHSIG" + sshsigString("git") + sshsigString("") + sshsigString(hashName);
    const std::string sig = ed25519Sign(key.seed, signedData);
    if (sig.empty()) return {};
    const std::string blob = "SSHSIG" + std::string("\0\0\0\1", 4) + sshsigString(key.publicBlob) +
                             sshsigString("git") + sshsigString("") + sshsigString(hashName) +
                             sshsigString(sshsigString("ssh-ed25519") + sshsigString(sig));
    const std::string b64 = base64Encode(blob);
    std::string armor = "-----BEGIN SSH SIGNATURE-----\n";
    for (size_t i = 0; i < b64.size(); i += 70) armor += b64.substr(i, 70) + "\n";
    return armor + "-----END SSH SIGNATURE-----";
}

}  // namespace mk::test
