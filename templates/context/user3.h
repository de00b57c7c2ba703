// user3.h: the context of a user's page (templates/src/user3.vimo).
#pragma once

#include <span>
#include <string_view>

#include "templates/context/repo_list.h"

namespace mk {

struct User3Context {
    std::string_view server_title;
    const User* user = nullptr;    // the viewer; none for a visitor
    const User* target = nullptr;  // whose page this is; always set
    std::span<const RepoListEntry> repos;  // in creation order
};

}  // namespace mk
