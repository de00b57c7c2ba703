// site.h: the index and user pages, the site pages under "/-/", and the
// built-in stylesheets the router hands to this subsystem.
//
// First cut: the pages answer the 404 page; the stylesheets are served from
// the built-in files table when it holds them. The site pages replace these
// bodies without changing this interface.
#pragma once

#include <memory_resource>
#include <string_view>

#include "repo/repo_map.h"
#include "server/path.h"
#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"

namespace mk {

Status handler_index(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     const User* user, std::string_view folderPath, RepoMap& map);
Status handler_meta(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    PathIterator& path);
Status handler_tilde(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     PathIterator& path, const User* user);

Status handler_meta_npm(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);
Status handler_theme_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);
Status handler_uswds_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);
Status handler_system_tokens_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                                 Response& response);
Status handler_theme_tokens_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                                Response& response);

}  // namespace mk
