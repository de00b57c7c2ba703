// router.h: the top-level router, the application's one HandlerFn.
//
// First the built-in files ("/theme.css", "/-/script.js", "/-/style3.css",
// "/-/bars.svg", "/-/count.goatcounter.js", and the stylesheets under "/-/"
// that the site pages serve), with no span, lock, session or database. Then,
// under the request span and the repository map's shared lock, with the
// signed-in user resolved:
//   "/"                     the index page of the root folder
//   first segment "-"       the site pages
//   first segment "robots.txt"  the fixed robots text (any depth)
//   first segment "~..."    the user page
//   otherwise               a repository walked in the repository map (at
//                           any folder depth), Git over HTTP for a segment
//                           ending ".git", or the 404 page.
// A path whose first segment is empty (such as "//x", which "/.//x"
// normalises to) gets the 404 page.
//
// Path segments are percent-decoded exactly once, where a handler takes
// them: the router compares and looks up the decoded first segment and the
// decoded folder and repository names; handlers take theirs with
// PathIterator::nextDecoded and never decode again.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "public/assets.h"
#include "public/static_routes.h"
#include "server/request.h"
#include "server/response.h"
#include "support/error.h"

namespace mk {

// The request path split on "/". Made at position 0, so the first next()
// yields the empty text before the leading "/" and the second the first
// segment. Segments may be empty; they come as they stand in the URL (still
// percent-encoded).
struct PathIterator {
    std::string_view path;
    std::optional<size_t> position = 0;  // none: exhausted
    char delimiter = '/';

    // The text from `position` to the next delimiter (or the end), and the
    // position just past that delimiter; none once exhausted.
    std::optional<std::string_view> next();
    // next(), percent-decoded once into `mem` (the one decoding a path
    // segment gets). OutOfMemory when the allocator gives out.
    Result<std::optional<std::string_view>> nextDecoded(std::pmr::memory_resource& mem);
    // The path from `position` on; empty when exhausted.
    std::string_view rest() const;
};

// Percent-decodes `segment` once into a copy in `mem`.
Result<std::string_view> decodeSegment(std::pmr::memory_resource& mem, std::string_view segment);

// Copies a built-in file's answer into the response: a refusal becomes its
// status text and HttpNoOp; otherwise the route is recorded (and sent as
// "x-route" where the answer says so), the content type and the immutable
// cache header are added, and the bytes written.
Status writeStaticAnswer(const StaticAnswer& answer, ResponseBody& body, Response& response);

Status handler_real(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response);

}  // namespace mk
