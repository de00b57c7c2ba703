// tree_data.h: what the tree page shows of one folder at one commit, and
// the page's rendering, so that the tree route's handler, given the ref and
// the path its row's needs read, only checks the ETag and calls these. The
// last-commit search itself and its cache are the store's
// (repo/last_commit.h); this step orders the rows and fills their cells.
//
// The handler, once the path walk reached a tree:
//
//   auto crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
//   auto data = TRY(gatherTreePage(repo, commitId, folderTreeId, decodedPath, treePageSearchLimit(),
//                                  &treeCommitsCache()));
//   Tree3Context ctx = treePageContext(frame, decodedPath, crumbs, data);
//   if (!data.complete) { drop "etag" and "cache-control": the page is partial }
//   response "content-type: text/html", "x-page: tree"
//   TRY(renderTreePage(mem, body, ctx));
//
// Every list lives in the handle's memory resource (the request's).
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "repo/last_commit.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/tree3.h"

namespace mk {

// The limit each tree page gives its last-commit search: the time limit
// alone unless replaced. Tests replace it with a count of commits, so that
// whether a page is cut short never depends on the machine's speed.
TreeCommitsLimit& treePageSearchLimit();

// How many entries of a folder the page lists. Past it the page says how
// many it left out and links the plain listing, which holds them all; the
// last commits, sizes and sorting of the entries not listed are never
// worked out, so a folder of a hundred thousand entries costs one read of
// its tree and the work of this many rows.
inline constexpr size_t kTreeRowsShown = 1000;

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
    uint64_t notShown = 0;        // entries past `rowsShown`, not listed
};

// Reads the folder `folderTree` (found at `folderPath` in `commit`; a
// trailing "/" is allowed), the sizes of its entries and the last commit of
// each, and orders the rows: folders and submodules first, then by bytes of
// the names. Of a folder of more than `rowsShown` entries, the first
// `rowsShown` in that order are listed: the folders and submodules in the
// tree's order first, then the other entries, as many as are left room for.
// With `cache`, the last commits come from it (`TreeCommitsCache::find`);
// without, from a search of this call alone.
Result<TreePageData> gatherTreePage(git::GitRepo& repo, const git::ObjId& commit, const git::ObjId& folderTree,
                                    std::string_view folderPath, TreeCommitsLimit limit = {},
                                    TreeCommitsCache* cache = nullptr, size_t rowsShown = kTreeRowsShown);

// The folder `id` as a listing of at most `rows` rows shows it: the whole
// tree (the handle's, cached) when it holds no more; else, with
// `notShown` set to the count of the rest, the folders and submodules in
// the stored order, then the other entries, up to `rows`, as a tree of
// their own in the handle's resource (its bytes those of the entries in
// the stored order, so that the last-commit search reads it as any
// folder), picked from the stored bytes without parsing them all. The
// rows' sort keeps those groups, and within a group a tree's stored order
// is already nearly the page's. nullptr as getTree: no tree of that id.
Result<const git::Tree*> listedFolder(git::GitRepo& repo, const git::ObjId& id, size_t rows, uint64_t& notShown);

// One entry as a row, without its size: the name and id point into the
// tree; the kind and icon come from the mode.
Tree3Entry treeEntryRow(const git::TreeEntry& e);

// The display order, in place: a stable insertion order under "folders and
// submodules before files and symbolic links, then names byte by byte over
// the shorter length" (names equal over that length keep their order).
// `commits` moves in step with `files`; empty, only the files are sorted.
void sortTreeRows(std::span<Tree3Entry> files, std::span<Tree3Commit> commits);

// The context over `data` and `crumbs`, which must outlive it.
Tree3Context treePageContext(const RepoPageFrame& frame, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, const TreePageData& data);

// "<!DOCTYPE html>", a line feed and the page. The first failed write (or
// OutOfMemory from `alloc`) ends it and is returned; what was written stays.
Status renderTreePage(std::pmr::memory_resource& alloc, Writer& w, const Tree3Context& ctx);

}  // namespace mk
