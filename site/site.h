// site.h: the index and user pages and the site pages under "/-/".
//
// handler_meta reads its table (kMetaRoutes in site/site.cc) top to bottom,
// matching the segment after "/-" (compared after its one percent-decoding);
// each row records its route for the trace before its handler runs:
//   none, ""     303 to "/"
//   login        the sign-in start: "with" names the provider (400 "Client
//                with that ID not found!" for any other), one configured
//                provider is taken without it, none shows the selection page
//   callback     the provider's answer (site/signin.h)
//   dashboard    303 to "./../"
//   logout       the session row deleted, the cookie cleared, 303 to "./../";
//                a fetch that is not the user's own navigation (an image, a
//                frame, a script, a prefetch, a link on another site: fetch
//                metadata) gets 403 and changes nothing
//   new          the new-repository form and its POST (administrator only)
//   settings     the account page: personal access tokens
//   gen.css, gen2.css, gen3.css  the plain 404 status text
//   npm          the package files (handler_meta_npm)
// and any other segment gets the plain 404 status text. The table checks no
// method; "new" and "settings" do.
//
// handler_index answers "/" and every folder path ("/a/", "/a" redirects
// there) with the repositories below it that the viewer may see in a list
// (site/repo_lists.h), sorted by name. handler_tilde answers "/~<name>":
// the account's repositories, all of them for the owner and the
// administrator, the listed ones for anybody else.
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

Status handler_meta_login(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);
Status handler_meta_new(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                        PathIterator& path);
Status handler_meta_settings(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                             Response& response, PathIterator& path);
Status handler_meta_npm(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);

}  // namespace mk
