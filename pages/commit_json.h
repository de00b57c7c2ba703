// commit_json.h: a commit as one compact JSON object, the commit's ".json"
// form:
//
//   {"tree":T,"parents":[P,...],"author":A,"committer":C,"gpgsig":G,
//    "signature":{KIND:{...}},"message":M}
//
// in that key order, without blanks; strings by the rule of
// signatures/json.h.
#pragma once

#include "repo/git_repo.h"
#include "signatures/signature.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

// Fails only with the writer's error; what was written stays.
Status writeCommitJson(Writer& w, const git::Commit& commit, const CommitSignature& signature);

// {"none":{}}, {"unrecognized":{}}, {"pgp":{...}} or
// {"ssh":{"publickey":S,"hash_algorithm":S,"signature":S,"valid":V}}.
Status writeJsonSignature(Writer& w, const CommitSignature& signature);

}  // namespace mk
