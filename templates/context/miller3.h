// miller3.h: the context of the column browser's page
// (templates/src/miller3.vimo): the frame and the root tree that its first
// column lists. millerPageContext (pages/miller_data.h) fills it.
#pragma once

#include <array>

#include "templates/context/repo_page.h"

namespace mk {

struct Miller3Commit {
    struct Tree {
        std::array<char, 40> id{};
    };
    Tree tree;  // the commit's root tree
};

struct Miller3Context : RepoPageContext {
    Miller3Commit commit;
};

}  // namespace mk
