// repo_lists.h: the repository lists of the index, folder and user pages, and
// who sees which repository in them.
//
// The list rule, by the repository's web level:
//
//   level      visitor, other user   owner    administrator (user 1)
//   public     shown                 shown    shown
//   unlisted   hidden                shown    shown
//   private    hidden                shown    shown
//   off        hidden                hidden   hidden
//
// A mirror has the web level public and no owner. An unlisted
// repository's pages still open for anybody who knows the path (the page
// rule, pages/repo.h); only the lists hide it.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "repo/repo_map.h"
#include "storage/model.h"
#include "templates/context/repo_list.h"

namespace mk {

// Users read for one request's list, by id; the entries point into it, so
// it lives as long as they do.
using UserCache = std::pmr::unordered_map<uint64_t, User>;

// Whether `viewer` (none for a visitor) may see a repository of `owner`
// with web level `level` in a list.
bool listVisible(AccessLevel level, const User* viewer, uint64_t owner);

// Appends an entry for every repository below `folder` (every depth) that
// `viewer` may see in a list, in the map's order. `prefix` is the folder's
// path as the full names spell it ("" for the root, else ending in "/") and
// is cut from each name. Each owner is read from the database once per
// cache. The HEAD commit's time is the one the map read with the entry: a
// list reads no repository. A database error ends the walk.
Status collectRepoList(std::pmr::memory_resource& mem, std::pmr::vector<RepoListEntry>& list, UserCache& users,
                       std::string_view prefix, const RepoMap& folder, const User* viewer);

// The entries of `owner`'s repositories below `folder`, in the order of
// their rows (creation): what the user page lists, found by the walk the
// index page makes, not by reading the owner's rows again.
void collectOwnedEntries(const RepoMap& folder, uint64_t owner, std::pmr::vector<const RepoEntry*>& out);

// What the lists have walked since the process started: the repository
// entries looked at, whichever page looked.
struct RepoListCounts {
    uint64_t entriesWalked = 0;
};
RepoListCounts repoListCounts();

// The order of the index and folder lists: by the first differing byte
// (unsigned) within the shorter name; a name that is a prefix of another
// counts as equal to it and keeps the walk's order. That relation is not a
// strict weak ordering (tool, toolbox, toolkit), which the standard sorts
// do not allow, so this is a merge sort of its own, stable, that only ever
// asks "is b before a".
void sortRepoList(std::span<RepoListEntry> list, std::pmr::memory_resource& mem);
bool repoNameBefore(std::string_view a, std::string_view b);

// The HEAD commit's committer time of `entry` as the map read it, none when
// it has none or it could not be read.
std::optional<RepoListHead> listHead(const RepoEntry& entry);

// The entry of the repository named `name` in the map, or null (an empty
// segment, or a name the map does not hold).
const RepoEntry* findRepoEntry(const RepoMap& root, std::string_view name);

}  // namespace mk
