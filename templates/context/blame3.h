// blame3.h: the context of the blame page (templates/src/blame3.vimo): one
// file at a revision, line by line, with the commit that last changed each
// line. blamePageContext (pages/blame_data.h) fills it; the rows are written
// by the helper `blametablebody` (templates/lib/blame_rows.h) from the
// cursor the gather step opened.
#pragma once

#include <cstdint>
#include <string_view>

#include "repo/blame.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Blame3Context : FilePageContext {
    std::string_view filelanguage;  // "" when no rule names one
    // The rows of `git blame -p` of the file at the commit, read as the
    // page is written; git ran before, so that a failed run answers an
    // error instead of a cut page. Null when the file is too large.
    git::BlameRows* blame_rows = nullptr;
    // The file is past the shown bound (pages/file_page.h): git did not
    // run, and the page links the plain file instead of its rows.
    bool too_large = false;
    // The rows stop after the first `lines_shown` lines: the rest would
    // pass what the page writes, and the page links the plain file.
    bool rows_cut = false;
    uint64_t lines_shown = 0;
};

}  // namespace mk
