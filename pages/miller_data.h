// miller_data.h: the column browser, /{repo}/miller/{ref}/: the page with
// its loader, and one column, the listing of one tree.
//
//   Miller3Context page = millerPageContext(frame, commit.tree);
//   TRY(renderMillerPage(mem, body, page));
//
//   std::optional<MillerColumn> col = TRY(gatherMillerColumn(repo, treeId));
//   Miller3HxContext ctx = millerColumnContext(repoView, ref, *col, rawName, rawPrefix);
//   TRY(renderMillerColumn(mem, body, ctx));
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "pages/tree_data.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/miller3.h"
#include "templates/context/miller3_hx.h"

namespace mk {

struct MillerColumn {
    explicit MillerColumn(std::pmr::memory_resource* r) : files(r) {}
    // Folders and submodules, then files and symbolic links, each group in
    // the tree's order (the tree page's sort). Names point into the tree.
    std::pmr::vector<Tree3Entry> files;
    uint64_t notShown = 0;  // entries past the ones listed
};

// The entries of the tree `id`, at most `rowsShown` of them as the tree
// page lists them (listedFolder); none when no tree of that id exists (a
// missing object, or another kind).
Result<std::optional<MillerColumn>> gatherMillerColumn(git::GitRepo& repo, const git::ObjId& id,
                                                       size_t rowsShown = kTreeRowsShown);

Miller3Context millerPageContext(const RepoPageFrame& frame, const git::ObjId& rootTree);

// `rawName` and `rawPrefix` are the query's values as they stand, still
// percent-encoded; `folderPath` the folder's path the prefix names, decoded,
// with its final "/" ("" at the root), for the link to the plain listing
// of a column cut short. All of it must outlive the context.
Miller3HxContext millerColumnContext(const RepoPageRepo& repo, std::string_view startid, const MillerColumn& column,
                                     std::string_view rawName, std::string_view rawPrefix,
                                     std::string_view folderPath = {});

// "<!DOCTYPE html>", a line feed, then the page or the column. The first
// failed write ends it and is returned.
Status renderMillerPage(std::pmr::memory_resource& alloc, Writer& w, const Miller3Context& ctx);
Status renderMillerColumn(std::pmr::memory_resource& alloc, Writer& w, const Miller3HxContext& ctx);

}  // namespace mk
