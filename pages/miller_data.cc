// miller_data.cc: the column browser's listing and its two renderings.
#include "pages/miller_data.h"

#include <cstring>

#include "pages/tree_data.h"
#include "vimo/miller3.h"
#include "vimo/miller3_hx.h"

namespace mk {

// Turns one tree of a repository into the rows of a column, and fills the contexts from which the
// page and a single column are written. A column request gathers first, then builds a context that
// points at the gathered data, then renders; the page needs just its frame and the root tree's id.
Result<std::optional<MillerColumn>> gatherMillerColumn(git::GitRepo& repo, const git::ObjId& id, size_t rowsShown) {
    uint64_t notShown = 0;
    const git::Tree* tree = TRY(listedFolder(repo, id, rowsShown, notShown));
    // An empty optional, not an error, so an absent tree stays distinct from an empty one, which
    // gives a column without rows.
    if (tree == nullptr) return std::optional<MillerColumn>{};
    MillerColumn column(repo.resource());
    column.notShown = notShown;
    column.files.reserve(tree->entries.size());
    for (const git::TreeEntry& e : tree->entries) column.files.push_back(treeEntryRow(e));
    // Sorts just the rows kept above: README, docs, foo becomes docs, foo, README.
    sortTreeRows(column.files, {});
    return std::optional<MillerColumn>(std::move(column));
}

Miller3Context millerPageContext(const RepoPageFrame& frame, const git::ObjId& rootTree) {
    Miller3Context ctx{repoPageContext(frame)};
    // Copies the id's 40 hex digits, so `rootTree` need not outlive the context.
    std::memcpy(ctx.commit.tree.id.data(), rootTree.id.data(), 40);
    return ctx;
}

Miller3HxContext millerColumnContext(const RepoPageRepo& repo, std::string_view startid, const MillerColumn& column,
                                     std::string_view rawName, std::string_view rawPrefix,
                                     std::string_view folderPath) {
    Miller3HxContext ctx;
    // Keeps the address alone, so `repo` must live until rendering ends.
    ctx.repo = &repo;
    ctx.startid_str = startid;
    ctx.files = column.files;
    ctx.name_encoded = rawName;
    ctx.prefix_encoded = rawPrefix;
    ctx.not_shown = column.notShown;
    ctx.obj_path = folderPath;
    return ctx;
}

Status renderMillerPage(std::pmr::memory_resource& alloc, Writer& w, const Miller3Context& ctx) {
    // The context's type selects the template; the column's renderer makes the same call with its
    // own type.
    return vimo::compile(alloc, w, ctx);
}

Status renderMillerColumn(std::pmr::memory_resource& alloc, Writer& w, const Miller3HxContext& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
