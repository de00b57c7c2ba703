// repo_page.h: the values every repository page's frame reads (title,
// header, tab bar), shared by the contexts of the pages that show a
// repository's files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/db.h"
#include "storage/model.h"

namespace mk {

// What the frame reads of the repository: its full name as used in its
// addresses, the HEAD commit (absent in a repository without one), the
// owner's users row id (0 for a mirror) and the levels the tab bar tests.
// The handler fills it from the map entry and the repositories row.
struct RepoPageRepo {
    struct Owner {
        int64_t id = 0;
    };
    std::string_view name;
    std::optional<std::array<char, 40>> headid;
    Owner owner;
    AccessLevel access_readme = AccessLevel::Off;
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_issues = AccessLevel::Off;
};

// One step of a breadcrumb trail: "./" and `depth` times "../" lead from
// the page to the folder it names.
struct RepoPageCrumb {
    std::string_view title;
    uint64_t depth = 0;
};

}  // namespace mk
