// access.h: who is offered a part of a repository, by the part's access
// level. The tab bar (templates/lib/tabs.h), the repository lists
// (site/repo_lists.h) and Git over HTTP's private levels
// (accounts/git_access.h) all decide by these two rules.
//
//   level      visitor, other user   owner    administrator (user 1)
//   public     offered               offered  offered
//   unlisted   not offered           offered  offered
//   private    not offered           offered  offered
//   off        not offered           not      not
#pragma once

#include <cstdint>

#include "storage/records.h"

namespace mk {

// The administrator (user 1) or the repository's owner; false without a user.
bool isAdminOrRepoOwner(const User* user, int64_t ownerId);

// Whether a part of the repository at `level` is offered to `user`.
bool canShowLevel(AccessLevel level, const User* user, int64_t ownerId);

}  // namespace mk
