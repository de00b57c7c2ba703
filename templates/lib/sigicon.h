// sigicon.h: the template helper `sigicon`, the icon of a commit's
// signature in the log's signature cell.
//
//   no signature            nothing
//   not recognised          lock-open
//   OpenPGP or SSH          badge-check (verified), badge-x (failed),
//                           badge-question-mark (undecided)
//
// Every icon at size 16, by lucide_icon.
#pragma once

#include "signatures/signature.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

Status sigicon(Writer& w, const CommitSignature& signature);

}  // namespace mk::vimo
