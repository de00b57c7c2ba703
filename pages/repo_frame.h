// repo_frame.h: what every repository page shares between its gather step
// and its template context: the frame's values, the title of the revision,
// the breadcrumbs, and the base of the pages of one file. Plain values only: nothing here reads the request or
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

#include <array>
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

// The base of a file page's context: the frame, the commit the page's ref
// resolved to, the file's path and its crumbs (makeCrumbs), the folders as
// `crumbs` and the file itself, the last crumb, as `crumbs_last`. Points
// into `decodedPath` and `crumbs`.
FilePageContext filePageContext(const RepoPageFrame& frame, const std::array<char, 40>& commit,
                                std::string_view decodedPath, std::span<const RepoPageCrumb> crumbs);

}  // namespace mk
