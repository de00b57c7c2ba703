// repo_pages.h: the repository pages that live in files of their own and
// that handler_repo calls. Each takes handler_repo's argument list, with the
// segment iterator positioned after the page's segment ("tree").
#pragma once

#include "pages/repo.h"

namespace mk {

// /{repo}/tree/{ref}/{path}: folder listings and file views (pages/tree.cc);
// the file view is reached only through this route.
Status handler_repo_tree(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                         RepoEntry& entry, git::GitRepo& repo, PathIterator& path, const User* user,
                         const std::optional<Repository>& row);

}  // namespace mk
