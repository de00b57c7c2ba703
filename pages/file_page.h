// file_page.h: what the history and blame pages share before they read
// anything of their own: the {ref} segment and the path, the redirects of
// an empty path and of a path that names no file, the 404 page.
//
//   FilePage file = TRY(resolveFilePage(args));   // HttpNoOp: answered
//   ... file.ref, file.decodedPath, file.segments, file.blob ...
#pragma once

#include <string>
#include <string_view>

#include "pages/repo.h"

namespace mk {

// "../../tree/" + REF + "/": from /{repo}/PAGE/{ref}/ to the tree root.
std::string treeLinkRelative(std::string_view ref);
// "/" + NAME + "/tree/" + REF + "/" + PATH. REF is percent-encoded as one
// segment (its "/" too) and PATH segment by segment, so the text never
// holds CR or LF and goes into a `Location` as it is; NAME is the map's own
// and written as it stands.
std::string treeLinkAbsolute(std::string_view name, std::string_view ref, std::string_view path);

struct FilePage {
    RefAndPath at;
    git::PathTarget blob;  // what the path names: a file, a symbolic link
};

// resolveRefAndPath, then: an empty path is 303 to treeLinkRelative; a
// path with an empty segment (a final "/" after a file name, "a//b") is the
// 404 page, as a path naming nothing; a folder or a submodule is 303 to
// treeLinkAbsolute. Every answer given here comes back as HttpNoOp.
Result<FilePage> resolveFilePage(const RepoPageArgs& args);

}  // namespace mk
