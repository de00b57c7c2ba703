// repo.h: the sub-router of one repository's pages.
//
// First cut: answers the 404 page; the repository pages replace the body of
// handler_repo without changing this interface.
#pragma once

#include <memory_resource>
#include <optional>

#include "repo/git_repo.h"
#include "repo/repo_map.h"
#include "server/request.h"
#include "server/response.h"
#include "server/router.h"
#include "storage/model.h"

namespace mk {

Status handler_repo(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    RepoEntry& entry, git::GitRepo& repo, PathIterator& path, const User* user,
                    const std::optional<Repository>& row);

}  // namespace mk
