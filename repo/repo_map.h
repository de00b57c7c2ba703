// repo_map.h: the in-memory tree of folders and repositories, and its lock.
//
// One map per folder, from a path segment (exact, case-sensitive) to a
// folder (its own map) or a repository (a RepoEntry). The router holds
// repoMapLock shared for the whole of every request; only refresh takes it
// exclusively, after dropping the caller's shared hold, and takes the
// shared hold back before it returns.
//
// First cut: the map stays empty (hydrateMap adds nothing) and refresh only
// cycles the lock; the repository store fills the map from the mirror and
// owned directories without changing this interface.
#pragma once

#include <pthread.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

struct RepoEntry {
    FileDesc dir;            // the repository's open directory
    std::string description;
};

struct RepoMap;

struct RepoNode {
    // A folder's own map, or a repository.
    std::variant<std::unique_ptr<RepoMap>, RepoEntry> payload;
    bool isFolder() const { return payload.index() == 0; }
    RepoMap& folder() { return *std::get<0>(payload); }
    RepoEntry& entry() { return std::get<1>(payload); }
};

struct RepoMap {
    std::map<std::string, RepoNode, std::less<>> nodes;
    RepoNode* find(std::string_view segment) {
        auto it = nodes.find(segment);
        return it == nodes.end() ? nullptr : &it->second;
    }
};

// The process-wide root map and its lock.
RepoMap& rootRepoMap();
pthread_rwlock_t& repoMapLock();

// The configured mirrors' names and URLs, parallel, in option order.
std::vector<std::string>& mirrorNames();
std::vector<std::string>& mirrorUrls();

// Closes every directory handle and empties the map.
void clear();
// Builds the map from the mirrors and the owned repositories.
Status hydrateMap();
// Rebuilds the map during a request that holds the lock shared.
Status refresh();

}  // namespace mk
