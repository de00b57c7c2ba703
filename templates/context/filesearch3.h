// filesearch3.h: the context of the file search page
// (templates/src/filesearch3.vimo) and of its suggestions
// (templates/src/filesearch3_hx.vimo). fileSearchPageContext
// (pages/filesearch_data.h) fills it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "templates/context/repo_page.h"

namespace mk {

// A matching path. A submodule has no page of its own here, so its link
// is the folder that lists it.
struct FileSearchHit {
    std::string_view path;
    std::string_view folder;  // "" for the root, else the parent's path with its final "/"
    bool submodule = false;
};

struct Filesearch3Context : RepoPageContext {
    std::string_view search;                // normalised; "" when none was given
    std::span<const FileSearchHit> paths;   // display order
    uint64_t overflow_count = 0;            // matches not in `paths`
};

}  // namespace mk
