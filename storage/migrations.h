// migrations.h: bringing stored data up to the current layout at start-up.
//
// The level lives in the settings row "migration_verison" (spelled so):
//   0  owned repositories' directories carry the repositories' names
//   1  they carry the repositories' Ulid texts
//   2  and access_readme has been derived from access_git_webui
// A new database starts at 2. The level is written only after every row of
// a step is done, so a step that stops partway runs again on the next start;
// step 0 to 1 is written to be resumable for that reason.
#pragma once

#include <string_view>

#include "storage/db.h"
#include "support/error.h"

namespace mk {

inline constexpr uint16_t kCurrentDataLevel = 2;

// Runs on the main thread after the tables exist, before the repository map
// is built, in one write transaction (another server's migration of the same
// file is waited for). `ownedDir` is created when missing.
Status runDataMigrations(std::string_view ownedDir);

// The access_readme that step 1 to 2 derives: one level more open than the
// web pages' level, public staying public.
AccessLevel readmeLevelFor(AccessLevel webui);

// Whether a stored repository name may be used as a path below the owned
// directory: relative, at most 255 bytes, no NUL, no empty, "." or ".."
// segment.
bool isSafeRepositoryPath(std::string_view name);

}  // namespace mk
