// git_repo.h: the per-request repository handle.
//
// Built by the router with the request's allocator and the entry's open
// directory, every cache empty; freed with deinitGitRepo at the end of the
// request whatever the handler returned.
//
// First cut: the handle holds only its directory and allocator; object
// reading, pack mapping and the mailmap come with the repository store.
#pragma once

#include <memory_resource>

#include "support/error.h"

namespace mk {

struct GitRepo {
    std::pmr::memory_resource* mem = nullptr;
    int dir = -1;  // borrowed from the RepoEntry
};

GitRepo initGitRepo(std::pmr::memory_resource& mem, int dir);
// Reads ".mailmap" of HEAD's commit into the handle, when there is one.
Status loadMailmap(GitRepo& repo);
// Frees everything the handle holds; never fails.
void deinitGitRepo(GitRepo& repo);

}  // namespace mk
