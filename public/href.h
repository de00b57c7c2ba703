// href.h: links to the site's own built-in files with their content hash,
// so that each build's pages name URLs that carry the hash of the bytes that
// build serves (the routes then answer them as immutable).
//
//   vimo__href(w, "/-/theme.css")  writes  /-/theme.css?h=59e4bde28e630904
//
// The path must be a literal of a template source naming a built-in file; a
// wrong one is a defect of the template: it is logged and the page fails with
// the error `vimo__href` (the frame answers 500). What is written is not
// HTML-escaped: the attribute writer has already written the opening quote.
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk {

// Writes `path`, "?h=" and the file's hash text; fails with `vimo__href`
// (writing nothing) when `path` is shorter than 2 bytes, does not begin "/-"
// or names no built-in file; a write error is returned unchanged.
Status vimo__href(Writer& w, std::string_view path);

// Writes `path` exactly as given, "?h=" and the 16 characters of `hashText`.
Status writeHashedHref(Writer& w, std::string_view path, std::string_view hashText);

// The two log lines of a failed lookup: "vimo__href: missing /-: " or
// "vimo__href: missing: ", then the path, at level error.
void logHrefMissingDash(std::string_view path);
void logHrefMissing(std::string_view path);

}  // namespace mk
