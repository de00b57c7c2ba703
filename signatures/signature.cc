// signature.cc: until signatures are read and verified, a commit either has
// none (an empty `gpgsig`) or one this server cannot judge yet.
#include "signatures/signature.h"

#include "repo/git_repo.h"
#include "signatures/json.h"

namespace mk {

Result<CommitSignature> getCommitSignature(const git::Commit& commit, std::pmr::memory_resource&) {
    if (commit.gpgsig.empty()) return CommitSignature{NoSignature{}};
    return CommitSignature{UnrecognizedSignature{}};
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
