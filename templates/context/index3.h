// index3.h: the context of the index and folder pages (templates/src/index3.vimo).
#pragma once

#include <span>
#include <string_view>

#include "templates/context/repo_list.h"

namespace mk {

struct Index3Context {
    std::string_view server_title;
    const User* user = nullptr;         // the viewer; none for a visitor
    std::span<const RepoListEntry> repos;  // sorted by name
};

}  // namespace mk
