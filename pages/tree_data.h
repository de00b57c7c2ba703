// tree_data.h: what the tree page shows of one folder at one commit, and
// the page's rendering, so that the tree route's handler only resolves the
// ref and the path, checks access and the ETag, and calls these.
//
// The handler, once the path walk reached a tree:
//
//   auto data = TRY(gatherTreePage(repo, commitId, folderTreeId, decodedPath));
//   auto crumbs = makeCrumbs(mem, entry.name, decodedPath);
//   Tree3Context ctx = treePageContext(frame, decodedPath, crumbs, data);
//   if (!data.complete) { drop "etag" and "cache-control": the page is partial }
//   response "content-type: text/html", "x-page: tree"
//   TRY(renderTreePage(mem, body, ctx));
//
// Every list lives in the handle's memory resource (the request's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/tree3.h"

namespace mk {

// How long the last-commit search may walk history by default, measured on
// the monotonic clock from the search's start, checked once per visited
// commit.
inline constexpr std::chrono::milliseconds kTreeCommitsTimeLimit{1000};

struct TreeCommitsLimit {
    using Clock = std::chrono::steady_clock;
    // The search stops at the first commit it reaches once the clock has
    // passed this point; none: `kTreeCommitsTimeLimit` after it starts. A
    // point already past (`Clock::time_point::min()`) stops it at once, the
    // farthest point (`Clock::time_point::max()`) never: callers that must
    // not depend on the machine's speed give one of those.
    std::optional<Clock::time_point> deadline;
    // A bound on visited commits besides the time.
    uint64_t maxCommits = UINT64_MAX;

    // No deadline, at most `n` commits.
    static TreeCommitsLimit commits(uint64_t n) { return {Clock::time_point::max(), n}; }
};

// The result of the last-commit search over one folder.
struct TreeCommits {
    explicit TreeCommits(std::pmr::memory_resource* r) : ids(r) {}
    // One per entry of the folder's tree, in the tree's stored order; none
    // where the search stopped before it found the entry's commit.
    std::pmr::vector<std::optional<git::ObjId>> ids;
    bool complete = true;  // false: the limit cut the search short
    uint64_t visited = 0;  // commits looked at
};

// The newest commit on the first-parent chain from `start` that changed
// each entry of `folder` (the tree at `folderPath`, "" for the root, no
// leading or trailing "/", in `start`): the newest commit whose folder
// holds the entry as it is now (same id and mode) while its first parent's
// folder does not. One walk serves every entry; a commit whose folder tree
// id is the one compared last is skipped without reading that tree. A
// folder missing in a parent gives every entry still open the child.
// MissingGitObject when `folderPath` names no folder in `start` (a path
// with an empty piece, "a//b", never does).
//
// The walk's reads bypass the handle's caches and reuse two buffers, so
// its memory stays the same however long the history.
Result<TreeCommits> getTreeCommits(git::GitRepo& repo, const git::ObjId& start, std::string_view folderPath,
                                   const git::Tree& folder, TreeCommitsLimit limit = {});

// A tree page's own data: the entries in display order, each with the
// newest commit that changed it.
struct TreePageData {
    explicit TreePageData(std::pmr::memory_resource* r) : files(r), commits(r) {}
    std::pmr::vector<Tree3Entry> files;
    std::pmr::vector<Tree3Commit> commits;  // in step with files
    // False when the search ran out of time: some rows show placeholders,
    // and another request may see more, so the answer must not be cached
    // (no "etag", no "cache-control").
    bool complete = true;
    uint64_t commitsVisited = 0;  // by the last-commit search
};

// Reads the folder `folderTree` (found at `folderPath` in `commit`; a
// trailing "/" is allowed), the sizes of its entries and the last commit of
// each, and orders the rows: folders and submodules first, then by bytes of
// the names.
Result<TreePageData> gatherTreePage(git::GitRepo& repo, const git::ObjId& commit, const git::ObjId& folderTree,
                                    std::string_view folderPath, TreeCommitsLimit limit = {});

// The display order, in place: a stable insertion order under "folders and
// submodules before files and symbolic links, then names byte by byte over
// the shorter length" (names equal over that length keep their order).
void sortTreeRows(std::span<Tree3Entry> files, std::span<Tree3Commit> commits);

// The context over `data` and `crumbs`, which must outlive it.
Tree3Context treePageContext(const RepoPageFrame& frame, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, const TreePageData& data);

// "<!DOCTYPE html>", a line feed and the page. The first failed write (or
// OutOfMemory from `alloc`) ends it and is returned; what was written stays.
Status renderTreePage(std::pmr::memory_resource& alloc, Writer& w, const Tree3Context& ctx);

}  // namespace mk
