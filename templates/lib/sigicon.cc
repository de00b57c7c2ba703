// sigicon.cc: the signature icon.
#include "templates/lib/sigicon.h"

#include "templates/lib/icon.h"

namespace mk::vimo {

namespace {

Status verdictIcon(Writer& w, const std::optional<bool>& valid) {
    // An empty optional means undecided, so it is tested before *valid is read; a present false
    // passes this test and gives badge-x.
    if (!valid) return lucide_icon(w, "badge-question-mark", 16);
    return lucide_icon(w, *valid ? "badge-check" : "badge-x", 16);
}

}  // namespace

Status sigicon(Writer& w, const CommitSignature& signature) {
    if (std::holds_alternative<NoSignature>(signature)) return {};
    if (std::holds_alternative<UnrecognizedSignature>(signature)) return lucide_icon(w, "lock-open", 16);
    if (const auto* pgp = std::get_if<PgpSignature>(&signature)) return verdictIcon(w, pgp->valid);
    // std::get throws for another alternative, so the tests above must leave only SshSignature.
    return verdictIcon(w, std::get<SshSignature>(signature).valid);
}

}  // namespace mk::vimo
