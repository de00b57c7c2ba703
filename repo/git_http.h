// git_http.h: Git's smart HTTP protocol for one repository, through
// git-http-backend.
//
// First cut: answers the 404 page; the CGI bridge replaces the body of
// handler_git without changing this interface.
#pragma once

#include <memory_resource>

#include "repo/repo_map.h"
#include "server/request.h"
#include "server/response.h"
#include "server/router.h"

namespace mk {

Status handler_git(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                   RepoEntry& entry, PathIterator& path);

}  // namespace mk
