// sigrow.cc: the signature row.
#include "templates/lib/sigrow.h"

#include <cstring>

#include "support/digest.h"
#include "support/encode.h"
#include "templates/lib/escape.h"
#include "templates/lib/icon.h"

namespace mk::vimo {

namespace {

Status verdictIcon(Writer& w, const std::optional<bool>& valid) {
    if (!valid) return lucide_icon(w, "badge-question-mark", 16);
    return lucide_icon(w, *valid ? "badge-check" : "badge-x", 16);
}

// Both key kinds share this row; only the word in kind differs. The first failed write ends it, so
// cells already written stay in the output unclosed.
Status signedRow(Writer& w, const std::optional<bool>& valid, std::string_view kind,
                 const CommitSignature& signature) {
    TRY(w.write("<tr><td>signature</td><td>"));
    TRY(verdictIcon(w, valid));
    TRY(w.write("<span> Signed by "));
    TRY(w.write(kind));
    TRY(w.write(" key "));
    TRY(writeSignatureKeyId(w, signature));
    return w.write("</span></td></tr>");
}

}  // namespace

Status writeSignatureKeyId(Writer& w, const CommitSignature& signature) {
    // An OpenPGP key id is written as stored, through the escaper, and needs no hashing.
    if (const auto* pgp = std::get_if<PgpSignature>(&signature)) return writeEscaped(w, pgp->keyid);
    const auto* ssh = std::get_if<SshSignature>(&signature);
    // With neither key kind the result is success with no output, so a caller need not test the
    // signature first.
    if (ssh == nullptr) return {};
    // A digest cannot fail on its input; only OpenSSL's own memory can.
    Result<Sha256Digest> digest = sha256(ssh->publickey);
    if (!digest) return digest.error();
    char buf[1024];
    const std::string_view raw(reinterpret_cast<const char*>(digest->data()), digest->size());
    // A SHA-256 digest has 32 bytes: ten groups of three give 40 characters and the last two bytes
    // give 3, so len is 43 and the whole text takes 50 bytes of buf.
    const size_t len = base64EncodedLength(raw.size(), Base64Padding::Unpadded);
    // Copies the seven characters without the terminating zero; the base64 text starts right after
    // them at buf + 7.
    std::memcpy(buf, "SHA256:", 7);
    base64EncodeInto(raw, Base64Padding::Unpadded, std::span<char>(buf + 7, len));
    // No escaping is needed, since neither the prefix nor the base64 alphabet has a character
    // special to HTML.
    return w.write(std::string_view(buf, 7 + len));
}

Status sigrow(Writer& w, const CommitSignature& signature) {
    if (std::holds_alternative<NoSignature>(signature)) return {};
    if (std::holds_alternative<UnrecognizedSignature>(signature)) {
        TRY(w.write("<tr><td>signature</td><td>"));
        TRY(lucide_icon(w, "lock-open", 16));
        return w.write("<span> Commit is signed but in an unrecognized format.</span></td></tr>");
    }
    if (const auto* pgp = std::get_if<PgpSignature>(&signature)) return signedRow(w, pgp->valid, "PGP", signature);
    return signedRow(w, std::get<SshSignature>(signature).valid, "SSH", signature);
}

}  // namespace mk::vimo
