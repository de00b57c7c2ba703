// blame_data.h: the blame page's context and rendering. The rows are
// written from git's porcelain output by `blametablebody`
// (templates/lib/blame_rows.h) while the page is written.
//
//   std::string out = TRY(git::getBlame(repo.dir(), commit, decodedPath));
//   Blame3Context ctx = blamePageContext(frame, commit, decodedPath, crumbs, out);
//   TRY(renderBlamePage(mem, body, ctx));
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/blame3.h"

namespace mk {

// The language is chosen from `decodedPath` (none is ""); the last crumb
// becomes `crumbs_last`. The context points into the arguments.
Blame3Context blamePageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                               std::span<const RepoPageCrumb> crumbs, std::string_view blameOutput);

// "<!DOCTYPE html>", a line feed and the page.
Status renderBlamePage(std::pmr::memory_resource& alloc, Writer& w, const Blame3Context& ctx);

}  // namespace mk
