// tree_data.cc: a folder's listing with the last commit of every entry.
#include "pages/tree_data.h"

#include <chrono>
#include <cstring>

#include "tracing/trace.h"
#include "vimo/tree3.h"

namespace mk {

namespace {

using git::ObjId;
using git::RawTreeEntry;
using git::Tree;
using git::TreeEntry;

std::string_view trimSlashes(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// The pieces of a folder path ("" for the root: none). Empty pieces are
// kept: they name no folder.
std::pmr::vector<std::string_view> folderSegments(std::pmr::memory_resource* mem, std::string_view folderPath) {
    std::pmr::vector<std::string_view> out(mem);
    if (folderPath.empty()) return out;
    for (size_t start = 0;;) {
        const size_t slash = folderPath.find('/', start);
        out.push_back(folderPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace

Result<TreeCommits> getTreeCommits(git::GitRepo& repo, const ObjId& start, std::string_view folderPath,
                                   const Tree& folder, TreeCommitsLimit limit) {
    SpanScope span(MK_HERE);
    using Clock = TreeCommitsLimit::Clock;
    const Clock::time_point deadline = limit.deadline.value_or(Clock::now() + kTreeCommitsTimeLimit);
    auto* mem = repo.resource();
    TreeCommits out(mem);
    const size_t n = folder.entries.size();
    out.ids.assign(n, std::nullopt);
    size_t open = n;
    if (open == 0) return out;

    // The folder as it is now, entry i of `folder` at position i.
    std::pmr::vector<RawTreeEntry> current(mem);
    current.reserve(n);
    git::TreeEntryReader now(folder.raw);
    for (RawTreeEntry e; current.size() < n;) {
        if (!now.next(e)) return Error::InvalidGitObject;
        current.push_back(e);
    }

    const std::pmr::vector<std::string_view> segments = folderSegments(mem, folderPath);
    git::HistoryReader reader(repo);
    TRY(reader.readCommit(start));
    ObjId cId = start;
    ObjId childId = start;
    auto lastFolder = TRY(reader.folder(reader.rootTree(), segments));
    if (!lastFolder) return Error::MissingGitObject;  // the caller's folder is not at its path

    // Gives every entry still open `id`.
    auto closeAll = [&](const ObjId& id) {
        for (auto& slot : out.ids)
            if (!slot) slot = id;
        open = 0;
    };

    for (;;) {
        const bool root = reader.parents().empty();
        if (!root) {
            if (out.visited >= limit.maxCommits || Clock::now() >= deadline) {
                out.complete = false;
                return out;
            }
        }
        ++out.visited;

        auto here = TRY(reader.folder(reader.rootTree(), segments));
        if (!here) {
            // The folder came into being in the child: so did all it holds.
            closeAll(childId);
            return out;
        }
        if (!(*here == *lastFolder)) {
            lastFolder = here;
            auto raw = TRY(reader.readTreeBytes(*here));
            if (!raw) return Error::MissingGitObject;
            // Both trees are in Git's order: one merge pass over the stored
            // bytes, without parsing the folder or spelling its ids in hex.
            // A damaged entry ends the older folder there.
            git::TreeEntryReader older(*raw);
            RawTreeEntry then;
            bool more = older.next(then);
            for (size_t i = 0; i < n; ++i) {
                const RawTreeEntry& now = current[i];
                int c = 1;
                while (more && (c = git::compareTreeOrder(then, now)) < 0) more = older.next(then);
                const bool same = more && c == 0 && then.mode == now.mode && then.id == now.id;
                // Open entries are as they are now in every newer folder, so
                // any difference here is the child's change.
                if (!same && !out.ids[i]) {
                    out.ids[i] = childId;
                    --open;
                }
            }
            if (open == 0) return out;
        }
        if (root) {
            // Whatever is still open has been as it is since the first commit.
            closeAll(cId);
            return out;
        }
        childId = cId;
        cId = reader.parents().front();
        TRY(reader.readCommit(cId));
    }
}

void sortTreeRows(std::span<Tree3Entry> files, std::span<Tree3Commit> commits) {
    const size_t n = std::min(files.size(), commits.size());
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
        Tree3Commit c = commits[i];
        for (size_t k = i; k > j; --k) {
            files[k] = files[k - 1];
            commits[k] = commits[k - 1];
        }
        files[j] = e;
        commits[j] = c;
    }
}

Result<TreePageData> gatherTreePage(git::GitRepo& repo, const ObjId& commit, const ObjId& folderTree,
                                    std::string_view folderPath, TreeCommitsLimit limit) {
    auto* mem = repo.resource();
    TreePageData data(mem);
    const Tree* folder = TRY(repo.getTreeUnwrap(folderTree, true));
    const size_t n = folder->entries.size();
    data.files.reserve(n);
    data.commits.reserve(n);

    for (const TreeEntry& e : folder->entries) {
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
        // A submodule's commit is in another repository.
        if (!row.is_module) row.size = TRY(repo.getObjectSize(e.id));
        data.files.push_back(row);
    }

    TreeCommits found = TRY(getTreeCommits(repo, commit, trimSlashes(folderPath), *folder, limit));
    data.complete = found.complete;
    data.commitsVisited = found.visited;
    for (const auto& id : found.ids) {
        Tree3Commit cell{};  // the time stays 1970-01-01 +00:00: not found
        if (id) {
            const git::Commit* c = TRY(repo.getCommitUnwrap(*id, true));
            std::memcpy(std::get<0>(cell).id.data(), id->id.data(), 40);
            const std::string_view msg = c->message;
            std::get<1>(cell) = msg.substr(0, msg.find('\n'));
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
    return ctx;
}

Status renderTreePage(std::pmr::memory_resource& alloc, Writer& w, const Tree3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
