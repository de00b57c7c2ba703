// tree_data.cc: a folder's listing with the last commit of every entry.
#include "pages/tree_data.h"

#include <cstring>

#include "pages/commit_text.h"
#include "support/costly.h"
#include "support/memory.h"
#include "vimo/tree3.h"

namespace mk {

namespace {

using git::ObjId;
using git::Tree;
using git::TreeEntry;

std::string_view trimSlashes(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// Folders and submodules, which the page lists first.
bool listedFirst(const git::RawTreeEntry& e) {
    const std::optional<git::TreeMode> mode = git::readStoredMode(e.mode);
    return mode && (mode->type == 40 || mode->type == 160);
}

}  // namespace

Result<const Tree*> listedFolder(git::GitRepo& repo, const ObjId& id, size_t rows, uint64_t& notShown) {
    notShown = 0;
    // Counted over the stored bytes, which a folder within the bound is
    // parsed from as ever: a larger one is never parsed whole.
    const std::optional<git::ObjectRef> object = TRY(repo.getObject(id, true));
    if (!object || object->type != git::ObjectType::tree) return repo.getTree(id, true);
    const std::string_view raw = object->data;
    // A folder of a hundred thousand entries is read three times over
    // here: each pass asks for a place once the page has spent a cheap
    // page's CPU, every few thousand entries.
    size_t n = 0;
    git::TreeEntryReader counter(raw);
    for (git::RawTreeEntry e; counter.next(e);)
        if (++n % 4096 == 0) TRY(costlyCheckpoint());
    // A damaged folder fails as its parse does.
    if (n <= rows || counter.damaged()) return repo.getTree(id, true);
    notShown = n - rows;
    auto* mem = repo.resource();
    std::pmr::vector<bool> listed(n, false, mem);
    size_t taken = 0;
    for (const bool first : {true, false}) {
        git::TreeEntryReader reader(raw);
        size_t i = 0;
        for (git::RawTreeEntry e; taken < rows && reader.next(e); ++i) {
            if (i % 4096 == 0) TRY(costlyCheckpoint());
            if (listedFirst(e) == first) listed[i] = true, ++taken;
        }
    }
    std::pmr::polymorphic_allocator<> alloc(mem);
    Tree* part = alloc.new_object<Tree>(mem);
    TRY(catchOutOfMemory([&]() -> Status {
        git::TreeEntryReader reader(raw);
        size_t i = 0;
        for (git::RawTreeEntry e; reader.next(e); ++i) {
            if (i % 4096 == 0) TRY(costlyCheckpoint());
            if (!listed[i]) continue;
            const char* from = e.mode.data();
            part->raw.append(from, static_cast<size_t>(e.id.data() + e.id.size() - from));
        }
        return {};
    }));
    TRY(git::parseTree(*part));
    return static_cast<const Tree*>(part);
}

namespace {

static_assert(kCellTitleBytes > kRowSubjectBytes, "a cell keeps more of a title than a row shows");

// What a row shows of a commit's title.
Result<std::string_view> rowTitle(std::pmr::memory_resource& mem, std::string_view title) {
    return rowText(mem, title.substr(0, title.find('\n')), kRowSubjectBytes);
}

}  // namespace

TreeCommitsLimit& treePageSearchLimit() {
    static TreeCommitsLimit limit;
    return limit;
}

void sortTreeRows(std::span<Tree3Entry> files, std::span<Tree3Commit> commits) {
    const bool withCommits = !commits.empty();
    const size_t n = withCommits ? std::min(files.size(), commits.size()) : files.size();
    auto group = [](const Tree3Entry& e) -> int {
        if (e.is_folder || e.is_module) return 0;
        if (e.is_file || e.is_symlink) return 1;
        return -1;  // an unknown mode: ordered by name alone
    };
    auto before = [&](const Tree3Entry& a, const Tree3Entry& b) {
        const int ga = group(a), gb = group(b);
        if (ga == 0 && gb == 1) return true;
        if (ga == 1 && gb == 0) return false;
        const size_t len = std::min(a.name.size(), b.name.size());
        const int c = std::memcmp(a.name.data(), b.name.data(), len);
        return c < 0;
    };
    // An insertion sort: "equal over the shorter name" is not transitive, so
    // a library sort could order such names differently. Trees are stored
    // nearly in this order already, so the moves stay few; only folders
    // moving ahead of files cost more.
    for (size_t i = 1; i < n; ++i) {
        size_t j = i;
        while (j > 0 && before(files[i], files[j - 1])) --j;
        if (j == i) continue;
        Tree3Entry e = files[i];
        for (size_t k = i; k > j; --k) files[k] = files[k - 1];
        files[j] = e;
        if (!withCommits) continue;
        Tree3Commit c = commits[i];
        for (size_t k = i; k > j; --k) commits[k] = commits[k - 1];
        commits[j] = c;
    }
}

Tree3Entry treeEntryRow(const TreeEntry& e) {
    Tree3Entry row;
    row.name = e.name;
    std::memcpy(row.id.data(), e.id.id.data(), 40);
    switch (e.mode.type) {
    case 100: row.is_file = true, row.icon = "file"; break;
    case 40: row.is_folder = true, row.icon = "folder"; break;
    case 120: row.is_symlink = true, row.icon = "file-symlink"; break;
    case 160: row.is_module = true, row.icon = "book-marked"; break;
    default: row.icon = "circle"; break;
    }
    return row;
}

Result<TreePageData> gatherTreePage(git::GitRepo& repo, const ObjId& commit, const ObjId& folderTree,
                                    std::string_view folderPath, TreeCommitsLimit limit, TreeCommitsCache* cache,
                                    size_t rowsShown) {
    auto* mem = repo.resource();
    TreePageData data(mem);
    const Tree* folder = TRY(listedFolder(repo, folderTree, rowsShown, data.notShown));
    // None: missing, or another kind of object, told apart as ever.
    if (folder == nullptr) folder = TRY(repo.getTreeUnwrap(folderTree, true));
    const size_t n = folder->entries.size();
    data.files.reserve(n);
    data.commits.reserve(n);

    const std::string_view path = trimSlashes(folderPath);
    TreeCommits found = TRY(cache ? cache->find(repo, commit, path, *folder, limit)
                                  : getTreeCommits(repo, commit, path, *folder, limit));
    data.complete = found.complete;
    data.commitsVisited = found.visited;
    const bool kept = found.cells && found.cells->cells.size() == found.ids.size() &&
                      found.cells->sizes.size() == n && found.ids.size() == n;
    for (size_t i = 0; i < n; ++i) {
        Tree3Entry row = treeEntryRow(folder->entries[i]);
        row.size = kept ? found.cells->sizes[i] : TRY(folderEntrySize(repo, folder->entries[i]));
        data.files.push_back(row);
    }
    if (kept) {
        // The cells kept with the search, their titles copied into this
        // request's memory: the cache may drop them meanwhile.
        const std::string_view kept = found.cells->titles;
        char* copy = kept.empty() ? nullptr : static_cast<char*>(mem->allocate(kept.size(), 1));
        if (copy != nullptr) std::memcpy(copy, kept.data(), kept.size());
        const std::string_view titles(copy, kept.size());
        for (size_t i = 0; i < found.ids.size(); ++i) {
            Tree3Commit cell{{}, {}, DateTime{}};  // the time 1970-01-01 +00:00: not found
            if (const auto& id = found.ids[i]) {
                const TreeCommitCells::Cell& c = found.cells->cells[i];
                std::memcpy(std::get<0>(cell).id.data(), id->id.data(), 40);
                std::get<1>(cell) = TRY(rowTitle(*mem, titles.substr(c.from, c.length)));
                std::get<2>(cell) = c.at;
            }
            data.commits.push_back(cell);
        }
        sortTreeRows(data.files, data.commits);
        return data;
    }
    for (const auto& id : found.ids) {
        Tree3Commit cell{{}, {}, DateTime{}};  // the time stays 1970-01-01 +00:00: not found
        if (id) {
            const git::Commit* c = TRY(repo.getCommitUnwrap(*id, true));
            std::memcpy(std::get<0>(cell).id.data(), id->id.data(), 40);
            std::get<1>(cell) = TRY(rowTitle(*mem, c->message));
            std::get<2>(cell) = c->committer.at;
        }
        data.commits.push_back(cell);
    }
    sortTreeRows(data.files, data.commits);
    return data;
}

Tree3Context treePageContext(const RepoPageFrame& frame, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, const TreePageData& data) {
    Tree3Context ctx{repoPageContext(frame)};
    ctx.obj_path = decodedPath;
    ctx.crumbs = crumbs;
    ctx.files = data.files;
    ctx.commits = data.commits;
    ctx.not_shown = data.notShown;
    return ctx;
}

Status renderTreePage(std::pmr::memory_resource& alloc, Writer& w, const Tree3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
