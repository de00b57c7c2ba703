// tree_data.cc: a folder's listing with the last commit of every entry.
#include "pages/tree_data.h"

#include <chrono>
#include <cstring>

#include "tracing/trace.h"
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

// The reads of a history walk. A walk may visit tens of thousands of
// commits: every object is read fresh (nothing is kept by the handle's
// caches) into one commit and one tree buffer that are reused, so the
// walk's memory does not grow with the history it covers.
class WalkReader {
  public:
    explicit WalkReader(git::GitRepo& repo) : repo_(repo), tree_(repo.resource()), parents_(repo.resource()) {}

    // The commit's root tree and parents. Only the headers the walk needs
    // are read, so an odd author line in an old commit cannot stop it.
    Status readCommit(const ObjId& id) {
        auto obj = TRY(repo_.getObjectOwned(id));
        if (!obj || obj->type != git::ObjectType::commit) return Error::MissingGitObject;
        const std::string_view raw = obj->data;
        parents_.clear();
        bool haveTree = false;
        for (size_t at = 0;;) {
            const size_t nl = raw.find('\n', at);
            if (nl == std::string_view::npos) return Error::InvalidGitObject;
            const std::string_view line = raw.substr(at, nl - at);
            if (line.empty()) break;
            if (line.starts_with("tree ") || line.starts_with("parent ")) {
                const size_t space = line.find(' ');
                auto hex = ObjId::fromHex(line.substr(space + 1, 40));
                if (!hex || line.size() < space + 41) return Error::InvalidGitObject;
                if (line[0] == 't') {
                    rootTree_ = *hex;
                    haveTree = true;
                } else {
                    parents_.push_back(*hex);
                }
            }
            at = nl + 1;
        }
        if (!haveTree) return Error::InvalidGitObject;
        return {};
    }
    const ObjId& rootTree() const { return rootTree_; }
    std::span<const ObjId> parents() const { return parents_; }

    // Parses the tree `id` into the reused buffer; false when it is missing
    // or not a tree. Valid until the next readTree.
    Result<bool> readTree(const ObjId& id) {
        auto obj = TRY(repo_.getObjectOwned(id));
        if (!obj || obj->type != git::ObjectType::tree) return false;
        tree_.raw.swap(obj->data);
        TRY(git::parseTree(tree_));
        return true;
    }
    const Tree& tree() const { return tree_; }

    // The bytes of the tree `id` into the reused buffer, unparsed; false
    // when it is missing or not a tree. Valid until the next read.
    Result<bool> readTreeBytes(const ObjId& id) {
        auto obj = TRY(repo_.getObjectOwned(id));
        if (!obj || obj->type != git::ObjectType::tree) return false;
        tree_.raw.swap(obj->data);
        tree_.entries.clear();
        return true;
    }
    std::string_view treeBytes() const { return tree_.raw; }

    // The id of the folder at `folderPath` below the tree `root`, or none.
    Result<std::optional<ObjId>> subtree(const ObjId& root, std::string_view folderPath) {
        ObjId cur = root;
        if (folderPath.empty()) return std::optional<ObjId>(cur);
        for (size_t start = 0;;) {
            const size_t slash = folderPath.find('/', start);
            const std::string_view piece =
                folderPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (piece.empty() || !TRY(readTree(cur))) return std::optional<ObjId>{};
            const TreeEntry* e = git::findTreeEntry(tree_, piece);
            if (e == nullptr || e->type != git::ObjectType::tree) return std::optional<ObjId>{};
            cur = e->id;
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        return std::optional<ObjId>(cur);
    }

  private:
    git::GitRepo& repo_;
    Tree tree_;
    ObjId rootTree_;
    std::pmr::vector<ObjId> parents_;
};

// One entry of a tree object as stored: "<mode> <name>\0<20-byte id>".
struct RawEntry {
    std::string_view mode;
    std::string_view name;
    std::string_view id;  // 20 bytes
    bool isTree() const { return mode == "40000" || mode == "040000"; }
};

// The next entry of `raw` at `at`; false at the end or on a malformed
// entry (the rest of the tree is then treated as absent).
bool nextRawEntry(std::string_view raw, size_t& at, RawEntry& e) {
    if (at >= raw.size()) return false;
    const size_t space = raw.find(' ', at);
    if (space == std::string_view::npos) return false;
    const size_t nul = raw.find('\0', space + 1);
    if (nul == std::string_view::npos || raw.size() - nul - 1 < 20) return false;
    e.mode = raw.substr(at, space - at);
    e.name = raw.substr(space + 1, nul - space - 1);
    e.id = raw.substr(nul + 1, 20);
    at = nul + 21;
    return true;
}

// Git's tree order: names by bytes, a tree's name read as if followed by "/".
int compareTreeOrder(const RawEntry& a, const RawEntry& b) {
    const size_t len = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), len); c != 0) return c;
    const unsigned char ca = a.name.size() > len ? static_cast<unsigned char>(a.name[len]) : (a.isTree() ? '/' : 0);
    const unsigned char cb = b.name.size() > len ? static_cast<unsigned char>(b.name[len]) : (b.isTree() ? '/' : 0);
    return static_cast<int>(ca) - static_cast<int>(cb);
}

}  // namespace

Result<std::optional<ObjId>> findSubtreePath(git::GitRepo& repo, const ObjId& tree, std::string_view folderPath) {
    WalkReader reader(repo);
    return reader.subtree(tree, folderPath);
}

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
    std::pmr::vector<RawEntry> current(mem);
    current.reserve(n);
    for (size_t at = 0; current.size() < n;) {
        RawEntry e;
        if (!nextRawEntry(folder.raw, at, e)) return Error::InvalidGitObject;
        current.push_back(e);
    }

    WalkReader reader(repo);
    TRY(reader.readCommit(start));
    ObjId cId = start;
    ObjId childId = start;
    auto lastFolder = TRY(reader.subtree(reader.rootTree(), folderPath));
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

        auto here = TRY(reader.subtree(reader.rootTree(), folderPath));
        if (!here) {
            // The folder came into being in the child: so did all it holds.
            closeAll(childId);
            return out;
        }
        if (!(*here == *lastFolder)) {
            lastFolder = here;
            if (!TRY(reader.readTreeBytes(*here))) return Error::MissingGitObject;
            // Both trees are in Git's order: one merge pass over the stored
            // bytes, without parsing the folder or spelling its ids in hex.
            const std::string_view raw = reader.treeBytes();
            size_t at = 0;
            RawEntry then;
            bool more = nextRawEntry(raw, at, then);
            for (size_t i = 0; i < n; ++i) {
                const RawEntry& now = current[i];
                int c = 1;
                while (more && (c = compareTreeOrder(then, now)) < 0) more = nextRawEntry(raw, at, then);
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
