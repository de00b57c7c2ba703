// tags3.h: the context of the tag list page (templates/src/tags3.vimo):
// every tag, newest first, each linking to its own page. tagsPageContext
// (pages/tags_data.h) fills it.
#pragma once

#include <span>
#include <string_view>

#include "templates/context/repo_page.h"

namespace mk {

struct Tags3Entry {
    std::string_view label;  // without "refs/tags/"; may hold "/"
};

struct Tags3Context : RepoPageContext {
    std::span<const Tags3Entry> tags;
};

}  // namespace mk
