// repo_frame.h: what every repository page shares between its gather step
// and its template context: the frame's values, the title of the revision
// and the breadcrumbs. Plain values only: nothing here reads the request or
// the repository.
//
// A page's context derives from RepoPageContext (templates/context/
// repo_page.h), so it starts from the frame in one step:
//
//   Tree3Context ctx{repoPageContext(frame)};
//   ctx.obj_path = decodedPath;                 // then the page's own values
//
// The handler gets the frame from repoPageFrame (pages/repo.h), which
// builds it from the request's arguments.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "templates/context/repo_page.h"

namespace mk {

// "HEAD" for "-", else the ref text.
inline std::string_view startidTitle(std::string_view startid) { return startid == "-" ? "HEAD" : startid; }

// The base of a page's context: the frame and the title of its revision.
inline RepoPageContext repoPageContext(const RepoPageFrame& frame) {
    return RepoPageContext{frame, startidTitle(frame.startid_str)};
}

// The breadcrumbs of a page at `decodedPath` ("" at the root): the
// repository, then one crumb per "/"-separated piece (empty pieces too), the
// last two at depth 0 and each earlier one a level higher. Titles point into
// `repoName` and `decodedPath`.
std::pmr::vector<RepoPageCrumb> makeCrumbs(std::pmr::memory_resource* mem, std::string_view repoName,
                                           std::string_view decodedPath);

// A file page's crumbs into its context: the folders as `crumbs`, the file
// itself (the last crumb) as `crumbs_last`.
template <class Context>
void setFileCrumbs(Context& ctx, std::span<const RepoPageCrumb> crumbs) {
    if (crumbs.empty()) return;
    ctx.crumbs = crumbs.first(crumbs.size() - 1);
    ctx.crumbs_last = crumbs.back();
}

}  // namespace mk
