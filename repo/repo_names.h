// repo_names.h: which names a repository may take, judged by the names
// already taken and the addresses the router reaches. Nothing here reads or
// changes the map's own state beyond the names it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace mk {

// The "/"-separated segments of a repository path, or none when one of them
// is empty.
std::optional<std::vector<std::string_view>> repoPathSegments(std::string_view path);

// True when `path` may name a new repository beside the repositories named
// `taken`, judged by the addresses the router reaches: no empty segment, not
// a taken name, no taken name on the way or below it, and no ".git" address
// that would reach another repository than its own. The router tries a
// segment "x.git" as a name before it tries "x", so "x.git" (or a folder of
// that name) beside a repository "x" takes over the address printed for
// "x", at any depth; that is refused from either side.
bool repoNameFreeAmong(std::string_view path, const std::vector<std::string>& taken);

// The pairs of `names` where one takes the other's Git address, as
// repoNameFreeAmong refuses them: {the name whose "/x.git" is taken, the
// name that takes it ("x.git", or a name below a folder "x.git")}, each pair
// once, in the order of the takers in `names`. Exact duplicates and names
// below a repository are not pairs here: the map refuses those itself.
std::vector<std::pair<std::string, std::string>> gitAddressClashes(const std::vector<std::string>& names);

// A warning naming each pair of stored repositories of which one takes the
// other's Git address (gitAddressClashes over the rows), for start-up:
// such pairs were stored before the forms refused them. Only a database
// error is an error.
Status warnStoredAddressClashes();

// repoNameFreeAmong over every name a repository holds or may come back
// under: the held map's repositories, every configured mirror (its clone
// made or not: a mirror left out now is served at a later start) and every
// repositories row (one left out of the map included). The freedom check
// of the forms that create or rename a repository, which they make again
// inside the write transaction that stores the name, so that the rows it
// reads are every server's.
//
// It costs what the one name touches: the few names `path` could clash
// with are looked up in the map's sorted index and, with the folders below
// which any name clashes, in one statement over the rows' index
// (repositoryNameTaken); the mirrors are weighed one by one.
Result<bool> repoNameFree(std::string_view path);

}  // namespace mk
