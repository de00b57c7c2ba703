// new_repo.h: the name rule of repositories made or renamed from the site's
// forms.
#pragma once

#include <string_view>

namespace mk {

// Whether a posted name is one the server can hold and reach: only ASCII
// letters, digits, "-", ".", "_" and "/"; not "-"; not beginning with
// ".well-known"; no "." or ".." segment (the address would walk
// elsewhere); and a first segment that is neither "-" (the site's pages)
// nor a file the site serves at its root ("robots.txt", "theme.css":
// public/static_routes.h), which answers ahead of any repository. Empty
// segments are left to the map's freedom check, which refuses them as
// taken.
bool repoNameAllowed(std::string_view name);

}  // namespace mk
