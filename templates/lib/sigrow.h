// sigrow.h: the commit page's signature row and the key identifier in it.
//
//   none          nothing
//   unrecognized  <tr><td>signature</td><td>lock-open<span> Commit is signed
//                 but in an unrecognized format.</span></td></tr>
//   pgp / ssh     <tr><td>signature</td><td>VERDICT<span> Signed by PGP key
//                 KEYID</span></td></tr>, VERDICT badge-check (valid),
//                 badge-x (invalid) or badge-question-mark (undecided)
#pragma once

#include "signatures/signature.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

Status sigrow(Writer& w, const CommitSignature& signature);

// Nothing for none and unrecognized; the 16 hex digits of an OpenPGP key
// id; "SHA256:" and the unpadded base64 of SHA-256 of an SSH public key
// blob (OpenSSH's fingerprint, 43 characters).
Status writeSignatureKeyId(Writer& w, const CommitSignature& signature);

}  // namespace mk::vimo
