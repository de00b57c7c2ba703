// blame_data.h: the blame page's gather step, context and rendering. git
// runs in the gather step; the rows are read from its output by a cursor
// (git::BlameRows) that the template's helper `blametablebody`
// (templates/lib/blame_rows.h) advances as it writes them.
//
//   BlamePageData data;
//   TRY(gatherBlamePage(data, repo, commit, blobId, decodedPath, repoName, bound, admit));
//   Blame3Context ctx = blamePageContext(frame, commit, decodedPath, crumbs, data);
//   TRY(renderBlamePage(mem, body, ctx));
#pragma once

#include <functional>

#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pages/repo_frame.h"
#include "repo/blame.h"
#include "repo/git_repo.h"
#include "repo/run_bound.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/blame3.h"

namespace mk {

// Filled in place and never moved: the cursor points into the output.
struct BlamePageData {
    BlamePageData() = default;
    BlamePageData(const BlamePageData&) = delete;
    BlamePageData& operator=(const BlamePageData&) = delete;
    // The file is past the shown bound (pages/file_page.h): git did not run.
    bool tooLarge = false;
    // git's own lookup finds no such path at the commit, though its tree
    // lists it: a folder on the way is stored out of git's order (`git
    // fsck`: treeNotSorted, which a push passes). git did not run.
    bool gitFindsNoPath = false;
    std::string output;                   // `git blame -p`'s
    std::optional<git::BlameRows> rows;   // over `output`, in the handle's memory
    // The rows past the page's budget are left out: the page shows the
    // first `linesShown` and says so.
    bool cut = false;
    uint64_t linesShown = 0;
};

// What a group's first row writes beyond another row: the commit's age,
// the links to it and to the blame before it, and the icon, besides the
// texts they hold (the repository's name twice, the summary, the earlier
// name), which are counted as they come.
inline constexpr uint64_t kBlameDetailBytes = 1024;

// Decides the shown bound from the blob `blobId` alone, before git starts
// (a blame costs by the line whatever its deadline), then runs the blame of
// `decodedPath` at `commit` under `bound`. git runs before the first byte
// of the page: a run that fails (a damaged or shallow repository) is an
// error here, not a page cut short under a 200 and an entity tag. Each
// commit's summary is cut to what a row shows (pages/commit_text.h), and
// the rows are shown as far as the page's budget (filePageBytes, with
// `repoName` in their links) goes. A blame not kept from an earlier view
// runs only once `admit` (the page's admitRoute) lets it.
Status gatherBlamePage(BlamePageData& data, git::GitRepo& repo, const git::ObjId& commit, const git::ObjId& blobId,
                       std::string_view decodedPath, std::string_view repoName, const git::RunBound& bound,
                       const std::function<Status()>& admit);

// The language is chosen from `decodedPath` (none is ""); the last crumb
// becomes `crumbs_last`. The context points into the arguments.
Blame3Context blamePageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                               std::span<const RepoPageCrumb> crumbs, BlamePageData& data);

// "<!DOCTYPE html>", a line feed and the page.
Status renderBlamePage(std::pmr::memory_resource& alloc, Writer& w, const Blame3Context& ctx);

}  // namespace mk
