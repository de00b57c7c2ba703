// router.h: the top-level router, the application's one HandlerFn.
//
// First the built-in files ("/theme.css", "/-/script.js", "/-/style3.css",
// "/-/bars.svg", "/-/count.goatcounter.js", and the stylesheets under "/-/"
// that the site pages serve), with no span, lock, session or database. Then,
// under the request span and the repository map's shared lock, with the
// signed-in user resolved, the site table (kSiteRoutes in server/router.cc),
// read top to bottom:
//   "/"                     the index page of the root folder
//   first segment ""        the 404 page
//   first segment "-"       the site pages (their own table, site/site.h)
//   first segment "robots.txt"  the fixed robots text (any depth)
//   first segment "~..."    the user page
//   otherwise               a repository walked in the repository map (at
//                           any folder depth; its pages are the repository
//                           table's, pages/repo.h), Git over HTTP for a
//                           segment ending ".git", or the 404 page.
// A path whose first segment is empty (such as "//x", which "/.//x"
// normalises to) names nothing.
//
// Path segments are percent-decoded exactly once, where a handler takes
// them (server/path.h).
#pragma once

#include <memory_resource>

#include "server/request.h"
#include "server/response.h"
#include "support/error.h"

namespace mk {

Status handler_real(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);

}  // namespace mk
