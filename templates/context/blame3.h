// blame3.h: the context of the blame page (templates/src/blame3.vimo): one
// file at a revision, line by line, with the commit that last changed each
// line. blamePageContext (pages/blame_data.h) fills it; the rows are written
// by the helper `blametablebody` (templates/lib/blame_rows.h) from the
// cursor the gather step opened.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "repo/blame.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Blame3CommitId {
    std::array<char, 40> id{};
};

struct Blame3Context : RepoPageContext {
    Blame3CommitId startid_commit;  // the commit the ref resolved to
    std::string_view obj_path;      // the file's path, no leading "/"
    std::string_view filelanguage;  // "" when no rule names one
    std::span<const RepoPageCrumb> crumbs;     // the folders holding the file, root first
    std::optional<RepoPageCrumb> crumbs_last;  // the file itself
    // The rows of `git blame -p` of the file at the commit, read as the
    // page is written; git ran before, so that a failed run answers an
    // error instead of a cut page. Null when the file is too large.
    git::BlameRows* blame_rows = nullptr;
    // The file is past the shown bound (pages/file_page.h): git did not
    // run, and the page links the plain file instead of its rows.
    bool too_large = false;
};

}  // namespace mk
