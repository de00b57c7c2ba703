// push_leftovers.h: what a push stopped midway (a server killed while
// git-http-backend received objects or updated refs) leaves in a
// repository, found and removed at start-up, when no push can be running.
#pragma once

#include <cstddef>

#include "repo/repo_map.h"

namespace mk {

// Removes what a push stopped midway leaves in the repository at `repoDir`:
// the quarantine directories ("objects/tmp_objdir-incoming-*") in which
// the backend receives objects before it accepts them. Only at start-up,
// when no push can be running. Returns how many it removed.
size_t removeQuarantines(int repoDir);

// Removes the ref locks a push stopped midway leaves in the repository at
// `repoDir` ("refs/**/*.lock", "HEAD.lock", "packed-refs.lock",
// "shallow.lock"): a server killed while the backend updated refs takes
// git with it before git can remove them, and each would refuse every
// later update of its ref. Only at start-up, as above. Returns how many.
size_t removeRefLocks(int repoDir);

// Both of the above for every repository of the map; the quarantines and
// locks removed together.
size_t removeAllQuarantines(RepoMap& map);

}  // namespace mk
