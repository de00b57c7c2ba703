// repo_map.h: the in-memory tree of folders and repositories, and how
// requests hold it.
//
// One map per folder, from a path segment (exact, case-sensitive) to a
// folder (its own map) or a repository (a RepoEntry), iterated in insertion
// order: mirrors first, in option order, then owned repositories by id.
//
// A rebuild never blocks a reader: it builds a whole new map beside the
// current one and swaps it in, while every request keeps the map it began
// with (a RepoMapHold) until it ends; an old map is freed with its last
// holder. Rebuilds run one at a time, so a later one never swaps in an
// older view. Whatever a request got from the map stays valid for the whole
// request, refreshes of its own included.
//
// Several servers may share one database and the repository directories.
// Each map remembers the stored change count it was built from (storage/
// repo_changes.h), and every request compares that with the count stored
// now before it takes its hold: a change any server stored is in the map a
// request reads, from that server's next request on.
//
//   hydrateMap():           mirrordir/<sha1(url)>.git for each mirror
//                           option, then owneddir/<uuid> for each
//                           repositories row, swapped in
//   refresh():              the same, from inside a request
//   refreshEverywhere():    the same, after telling every server
//   followStoredChanges():  rebuilds when another server stored a change
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "storage/db.h"
#include "support/error.h"
#include "support/fd.h"

namespace mk {

struct RepoEntry {
    std::string name;        // full name, folders joined by "/"
    std::string hypen_name;  // name with "/" turned into "-" (download names)
    std::string description; // row column, or a mirror's "description" file
    // The commit HEAD resolves to (git::getHEAD), 40 lower-case hex digits;
    // none for a repository without commits or without a HEAD.
    std::optional<std::string> headid;
    uint64_t owner = 0;      // 0 for every mirror
    // The repositories row this entry was built from; 0 for every mirror.
    // A row found later by name is this repository's only when ids agree.
    uint64_t row_id = 0;
    FileDesc dir;            // the repository's open directory
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_git_proto = AccessLevel::Off;
    AccessLevel access_git_proto_push = AccessLevel::Off;
    AccessLevel access_issues = AccessLevel::Off;
    AccessLevel access_issues_submit = AccessLevel::Off;
    AccessLevel access_issues_comment = AccessLevel::Off;
    AccessLevel access_readme = AccessLevel::Off;

    bool isMirror() const { return owner == 0; }
};

struct RepoMap;

struct RepoNode {
    // A folder's own map, or a repository.
    std::variant<std::unique_ptr<RepoMap>, RepoEntry> payload;
    bool isFolder() const { return payload.index() == 0; }
    // Reading the member that is not there is a bug in the map's own code.
    RepoMap& folder();
    RepoEntry& entry();
    const RepoEntry& entry() const;
};

struct RepoMap {
    struct Slot {
        std::string segment;
        RepoNode node;
    };
    // Insertion order; the index points into these slots, which never move.
    std::vector<std::unique_ptr<Slot>> slots;
    std::unordered_map<std::string_view, Slot*> index;

    RepoNode* find(std::string_view segment) {
        auto it = index.find(segment);
        return it == index.end() ? nullptr : &it->second->node;
    }
    RepoNode& insert(std::string_view segment, RepoNode node);
    bool empty() const { return slots.empty(); }
};

// The map the calling thread holds; without a hold, the current one, which
// only start-up and tests may read that way (no rebuild runs beside them).
RepoMap& rootRepoMap();

// Holds the current map for the calling thread: rootRepoMap() answers it,
// and it lives, until the hold ends, whatever rebuilds swap in meanwhile. A
// rebuild made by the holder itself moves rootRepoMap() to the new map and
// keeps the old one alive too. Holds nest.
class RepoMapHold {
  public:
    RepoMapHold();
    ~RepoMapHold();
    RepoMapHold(const RepoMapHold&) = delete;
    RepoMapHold& operator=(const RepoMapHold&) = delete;

  private:
    std::shared_ptr<RepoMap> held_;
    std::shared_ptr<RepoMap> outer_;  // the enclosing hold's map, restored at the end
};

// The configured mirrors' names and URLs, parallel, in option order; filled
// once at start-up and read by every hydrateMap.
std::vector<std::string>& mirrorNames();
std::vector<std::string>& mirrorUrls();

// The clone directory name of a mirror URL: the SHA-1 of its bytes as 40
// lower-case hex digits, then ".git".
Result<std::string> mirrorDirName(std::string_view url);

// Inserts `entry` at the "/"-separated `path`. A path the map cannot hold
// (an empty segment, a name taken by a repository or a folder, a repository
// below a repository) is refused with false and leaves the map unchanged.
bool insertMapPath(RepoMap& root, std::string_view path, RepoEntry entry);

// True when a repository may be created under `path` (or one renamed to
// it): no node of that name, no repository on the way, no empty segment.
bool lookupMapPath(const RepoMap& root, std::string_view path);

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

// Every name a repository holds or may come back under: the held map's
// repositories, every configured mirror (its clone made or not: a mirror
// left out now is served at a later start) and every repositories row (one
// left out of the map included).
Result<std::vector<std::string>> takenRepoNames();

// repoNameFreeAmong over takenRepoNames(): the freedom check of the forms
// that create or rename a repository.
Result<bool> repoNameFree(std::string_view path);

// Swaps in an empty map; the old one's directory handles close with its
// last holder.
void clear();
// Builds a new map from the mirrors and the owned repositories and swaps it
// in. A mirror or owned repository whose directory or HEAD cannot be read is
// left out with a log line, and so is an owned row whose name is not free
// beside the mirrors in the map (repoNameFreeAmong): a mirror keeps its
// name and its Git address. A build that fails as a whole (no memory, the
// database) swaps nothing in.
Status hydrateMap();
// Rebuilds the map during a request (see RepoMapHold). A change stored in
// the rows is already counted (the triggers); this server's map follows it
// now rather than at its next request.
Status refresh();
// For a change the rows do not show (a new repository's directory made
// after its row, a HEAD moved by a push or a fetch): raises the stored
// count, so that every server rebuilds at its next request, then refresh().
Status refreshEverywhere();
// Called at the start of every request, before its RepoMapHold: when the
// stored change count is not the one the current map was built from, the
// map is rebuilt first (one rebuild for all the requests that noticed).
// Nearly free when nothing was committed (repositoriesChangeCount). Errors:
// the database's, or the rebuild's.
Status followStoredChanges();

// The commit HEAD of the repository directory `dir` stands for, as the
// map's entries hold it (RepoEntry::headid): none for an unborn branch; an
// error for a directory without HEAD.
Result<std::optional<std::string>> headIdOf(int dir);
// After a push or a fetch into `dir`, whose HEAD stood for `before` (headIdOf
// read before the run): refreshEverywhere() when HEAD now stands for
// another commit, or when either reading failed; refresh() otherwise. A
// push to another branch than HEAD's changes nothing any map shows, and
// leaves the other servers' maps alone.
Status refreshAfterRefsMoved(int dir, const Result<std::optional<std::string>>& before);

}  // namespace mk
