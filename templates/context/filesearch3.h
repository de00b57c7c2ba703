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

struct Filesearch3Context : RepoPageContext {
    std::string_view search;                // normalised; "" when none was given
    std::span<const std::string_view> paths;  // display order
    uint64_t overflow_count = 0;            // matches not in `paths`
};

}  // namespace mk
