// signature.cc: until signatures are read and verified, a commit either has
// none (an empty `gpgsig`) or one this server cannot judge yet.
#include "signatures/signature.h"

#include "repo/git_repo.h"

namespace mk {

Result<CommitSignature> getCommitSignature(const git::Commit& commit, std::pmr::memory_resource&) {
    if (commit.gpgsig.empty()) return CommitSignature{NoSignature{}};
    return CommitSignature{UnrecognizedSignature{}};
}

}  // namespace mk
