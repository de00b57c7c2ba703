// signature_fuzz.cc: libFuzzer target over a commit's signature: the commit
// parser, the armor and payload cut, the lazy base64 reader, the SSHSIG and
// OpenPGP readers and checks, and the JSON writers of their results. Build
// and run: see signatures/module.cmake.
//
// The first input byte chooses the shape; the rest is
//   0: the raw commit text, as the object store would hand it over;
//   1: a decoded SSHSIG blob, armored into a commit's gpgsig header;
//   2: a decoded OpenPGP packet, armored likewise.
// Random text rarely holds well-formed armor and base64, so shapes 1 and 2
// take the fuzzer straight to the blob readers. A trusted key with id
// 0102030405060708 is installed, so a packet naming that issuer reaches the
// key lookup and the RSA check.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "repo/git_repo.h"
#include "signatures/json.h"
#include "signatures/signature.h"
#include "support/encode.h"
#include "support/writer.h"

namespace {

using namespace mk;

const std::string& keyPacket() {
    static const std::string packet = [] {
        // Version 4, created at 0, RSA: a 4096-bit n and e = 65537.
        std::string body = std::string("\x04\x00\x00\x00\x00\x01\x10\x00", 8);
        body += '\xc5';
        for (int i = 1; i < 512; ++i) body += char(0x5a ^ i);
        body += std::string("\x00\x11\x01\x00\x01", 5);
        const size_t length = body.size();
        std::string out = "\xC6";
        out += char(((length - 192) >> 8) + 192);
        out += char((length - 192) & 0xff);
        return out + body;
    }();
    return packet;
}

std::string armored(std::string_view begin, std::string_view end, std::string_view blob, bool checksum) {
    const std::string text = base64Encode(blob);
    std::string out(begin);
    for (size_t at = 0; at < text.size(); at += 64) out += "\n " + text.substr(at, 64);
    if (checksum) out += "\n =AAAA";
    out += "\n ";
    out += end;
    return out;
}

void trap(bool fault) {
    if (fault) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TrustedPgpKey table[] = {{"0102030405060708", keyPacket()}};
    static const bool installed = (setTrustedPgpKeysForTest(table), true);
    (void)installed;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string raw;
    const std::string head =
        "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\n";
    switch (data[0] % 3) {
        case 0: raw = rest; break;
        case 1:
            raw = head + "gpgsig " +
                  armored("-----BEGIN SSH SIGNATURE-----", "-----END SSH SIGNATURE-----", rest, false) + "\n\nmsg\n";
            break;
        default:
            raw = head + "gpgsig " +
                  armored("-----BEGIN PGP SIGNATURE-----\n ", "-----END PGP SIGNATURE-----", rest, true) +
                  "\n\nmsg\n";
            break;
    }

    std::pmr::monotonic_buffer_resource mem;
    git::Commit commit(&mem);
    commit.raw.assign(raw.begin(), raw.end());
    if (!parseCommit(commit).ok()) return 0;
    Result<CommitSignature> r = getCommitSignature(commit, mem);
    // Only memory exhaustion may fail, and this resource does not run dry.
    trap(!r.ok());
    StringWriter w;
    if (const auto* pgp = std::get_if<PgpSignature>(&*r)) {
        trap(pgp->keyid.size() != 16 || pgp->signed_hash_value_prefix.size() != 4);
        trap(pgp->valid.has_value() && !pgp->pubkey.has_value());
        trap(!writeJsonPgpSignature(w, *pgp).ok());
    } else if (const auto* ssh = std::get_if<SshSignature>(&*r)) {
        // Only these two names bind the signature to the commit.
        trap(ssh->valid == true && ssh->hash_algorithm != "sha256" && ssh->hash_algorithm != "sha512");
        trap(!writeJsonString(w, ssh->publickey).ok() || !writeJsonString(w, ssh->signature).ok() ||
             !writeJsonString(w, ssh->hash_algorithm).ok());
    }
    return 0;
}
