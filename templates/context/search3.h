// search3.h: the context of the code search page (templates/src/search3.vimo).
// codeSearchPageContext (pages/search_data.h) fills it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "templates/context/repo_page.h"

namespace mk {

// One matching line. `start` and `end` enclose the line's first match,
// counted in UTF-16 units of the line as the site script's range counts
// them in the link's text (for ASCII, bytes).
struct Search3Hit {
    std::string_view line;  // without its line feed
    uint64_t line_no = 0;   // from 1, skipped lines counted
    uint64_t start = 0;
    uint64_t end = 0;
};

struct Search3File {
    std::string_view path;
    std::span<const Search3Hit> matches;  // line order
};

struct Search3Context : RepoPageContext {
    std::string_view pattern;  // "" when none was given
    std::span<const Search3File> sfiles;
    uint64_t found_matches = 0;
    uint64_t found_files = 0;
    uint64_t overflow_count = 0;
};

}  // namespace mk
