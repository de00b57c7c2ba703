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

#include <memory_resource>
#include <optional>
#include <string_view>
#include <variant>

#include "support/error.h"

namespace mk {

namespace git {
struct Commit;
}

struct NoSignature {};
struct UnrecognizedSignature {};
struct PgpSignature {
    std::optional<bool> valid;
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

}  // namespace mk
