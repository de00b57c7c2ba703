// history_data.cc: the first-parent history of one file.
#include "pages/history_data.h"

#include <cstring>
#include <optional>

#include "repo/commit_graph.h"
#include "tracing/trace.h"
#include "vimo/history3.h"

namespace mk {

namespace {

// Where a commit's tree has the file: the folders down the path (the root
// first) as far as they exist, and the file's entry when it is there.
struct PathState {
    explicit PathState(std::pmr::memory_resource* r) : folders(r) {}
    std::pmr::vector<git::ObjId> folders;
    std::optional<std::pair<git::ObjId, git::TreeMode>> entry;
};

// The state of the tree `root`. When a folder on the way is the one
// `known` has at the same depth, everything below is the same: `known`'s
// state is taken whole and `same` is set.
Status readState(git::HistoryReader& reader, const git::ObjId& root, std::span<const std::string_view> segments,
                 const PathState* known, PathState& out, bool& same, uint64_t& treesRead) {
    out.folders.clear();
    out.entry.reset();
    same = false;
    out.folders.push_back(root);
    for (size_t k = 0; k < segments.size(); ++k) {
        if (known != nullptr && k < known->folders.size() && known->folders[k] == out.folders[k]) {
            out.folders.assign(known->folders.begin(), known->folders.end());
            out.entry = known->entry;
            same = true;
            return {};
        }
        // The raw entries are scanned for the one name: a step reads a
        // folder only to find one entry, so no parsed tree is built.
        std::optional<std::string_view> raw = TRY(reader.readTreeBytes(out.folders[k]));
        ++treesRead;
        if (!raw) return Error::MissingGitObject;
        git::TreeEntryReader entries(*raw);
        git::RawTreeEntry e;
        bool found = false;
        while (!found && entries.next(e)) found = e.name == segments[k];
        if (entries.damaged()) return Error::InvalidGitObject;
        if (!found) return {};
        const git::ObjId id = git::ObjId::fromRaw(reinterpret_cast<const uint8_t*>(e.id.data()));
        if (k + 1 == segments.size()) {
            if (e.isTree()) return {};
            const std::optional<git::TreeMode> mode = git::readStoredMode(e.mode);
            if (!mode) return Error::InvalidGitObject;
            out.entry.emplace(id, *mode);
            return {};
        }
        if (!e.isTree()) return {};
        out.folders.push_back(id);
    }
    return {};
}

// A commit of the first-parent chain: its root tree and first parent, and
// where the commit-graph holds both (kNone: read from the store).
struct ChainStep {
    git::ObjId id;
    git::ObjId tree;
    bool hasParent = false;
    git::ObjId parent;
    uint32_t pos = git::CommitGraph::kNone;
    uint32_t parentPos = git::CommitGraph::kNone;
};

Result<ChainStep> loadStep(git::HistoryReader& reader, const git::CommitGraph* graph, const git::ObjId& id,
                           uint32_t pos, HistoryWalkCounts& counts) {
    using git::CommitGraph;
    ChainStep step;
    step.id = id;
    if (graph != nullptr) {
        if (pos == CommitGraph::kNone) pos = graph->find(id);
        if (pos != CommitGraph::kNone) {
            bool damaged = false;
            const uint32_t parent = graph->firstParent(pos, damaged);
            if (!damaged) {
                step.tree = graph->rootTree(pos);
                step.pos = pos;
                step.hasParent = parent != CommitGraph::kNone;
                if (step.hasParent) {
                    step.parent = graph->id(parent);
                    step.parentPos = parent;
                }
                return step;
            }
        }
    }
    TRY(reader.readCommit(id));
    ++counts.commitsRead;
    step.tree = reader.rootTree();
    step.hasParent = !reader.parents().empty();
    if (step.hasParent) step.parent = reader.parents().front();
    return step;
}

void appendLine(std::pmr::string& ids, const git::ObjId& id) {
    ids.append(id.text());
    ids.push_back('\n');
}

History3Id historyId(const git::ObjId& id) {
    History3Id out;
    std::memcpy(out.id.data(), id.text().data(), 40);
    return out;
}

}  // namespace

Result<std::pmr::string> revListAll(git::GitRepo& repo, const git::ObjId& start,
                                    std::span<const std::string_view> segments, HistoryWalkCounts* countsOut) {
    using git::CommitGraph;
    std::pmr::memory_resource* mem = repo.resource();
    std::pmr::string path(mem);
    for (std::string_view segment : segments) {
        if (!path.empty()) path.push_back('/');
        path.append(segment);
    }
    Span span;
    beginSpanRevPath(span, MK_HERE, start.text(), path);
    struct EndSpan {
        Span& span;
        ~EndSpan() { endSpan(span); }
    } endAtReturn{span};
    HistoryWalkCounts counts;
    struct GiveCounts {
        HistoryWalkCounts& counts;
        HistoryWalkCounts* out;
        ~GiveCounts() {
            if (out != nullptr) *out = counts;
        }
    } giveAtReturn{counts, countsOut};

    const std::shared_ptr<const CommitGraph> graph = CommitGraph::shared(repo.dir());
    // A filter holds every path its commit changed and every folder above
    // them: the path and each of its folders must all be in it for a
    // "maybe", which rules out more than the path's key alone.
    std::pmr::vector<git::BloomKey> keys(mem);
    if (graph && graph->hasBloom()) {
        for (size_t n = segments.size(); n > 0; --n) {
            size_t len = n - 1;
            for (size_t k = 0; k < n; ++k) len += segments[k].size();
            keys.push_back(graph->bloomKey(std::string_view(path).substr(0, len)));
        }
    }
    auto mayHaveChanged = [&](uint32_t pos) {
        for (const git::BloomKey& key : keys)
            if (!graph->mayHaveChanged(pos, key)) return false;
        return true;
    };

    std::pmr::string ids(mem);
    git::HistoryReader reader(repo);
    // `known` is the state of the last commit whose folders were read: its
    // entry is the current commit's, since every step between left it be.
    PathState known(mem), parent(mem);
    bool same = false;
    ChainStep cur = TRY(loadStep(reader, graph.get(), start, CommitGraph::kNone, counts));
    TRY(readState(reader, cur.tree, segments, nullptr, known, same, counts.treesRead));
    for (;;) {
        ++counts.steps;
        if (!cur.hasParent) {
            if (known.entry) appendLine(ids, cur.id);
            return ids;
        }
        ChainStep next = TRY(loadStep(reader, graph.get(), cur.parent, cur.parentPos, counts));
        bool changed = false;
        if (next.tree == cur.tree) {
            // The same root tree: nothing changed anywhere.
        } else if (!keys.empty() && cur.pos != CommitGraph::kNone && !mayHaveChanged(cur.pos)) {
            ++counts.filtered;
        } else {
            TRY(readState(reader, next.tree, segments, &known, parent, same, counts.treesRead));
            changed = !same && known.entry != parent.entry;
            std::swap(known, parent);
        }
        if (changed) appendLine(ids, cur.id);
        cur = next;
    }
}

LabelMap ownIdLabels(std::pmr::memory_resource* mem, const LogRefs& refs) {
    LabelMap map(mem);
    auto at = [&](const git::ObjId& id) -> CommitLabels& { return map.try_emplace(id, mem).first->second; };
    for (const git::Ref& head : refs.heads) at(head.id).branches.push_back({head.label});
    for (const git::Ref& tag : refs.tags) at(tag.id).tags.push_back({tag.label});
    return map;
}

Result<HistoryPageData> gatherHistoryRows(git::GitRepo& repo, const LogRefs& refs, std::string_view ids) {
    std::pmr::memory_resource* mem = repo.resource();
    HistoryPageData data(mem);
    data.labels = ownIdLabels(mem, refs);
    data.rows.reserve(ids.size() / 41);
    for (size_t at = 0; at + 41 <= ids.size(); at += 41) {
        const git::ObjId id = *git::ObjId::fromHex(ids.substr(at, 40));
        const git::Commit* commit = TRY(repo.getCommitUnwrap(id, true));
        History3Row row;
        row.id = historyId(id);
        row.obj.committer.at = commit->committer.at;
        const CommitRowTexts texts = TRY(commitRowTexts(*mem, *commit));
        row.obj.author.name = texts.name;
        row.obj.author.email = texts.email;
        row.obj.author.avatar = texts.avatar;
        row.message_line = texts.subject;
        if (auto found = data.labels.find(id); found != data.labels.end()) {
            row.branches = found->second.branches;
            row.tags = found->second.tags;
        }
        data.rows.push_back(row);
    }
    return data;
}

History3Context historyPageContext(const RepoPageFrame& frame, const git::ObjId& commit, const git::ObjId& head,
                                   std::string_view decodedPath, std::span<const RepoPageCrumb> crumbs,
                                   const HistoryPageData& data) {
    History3Context ctx{filePageContext(frame, commit.id, decodedPath, crumbs)};
    ctx.commits = data.rows;
    ctx.headid = historyId(head);
    return ctx;
}

Status renderHistoryPage(std::pmr::memory_resource& alloc, Writer& w, const History3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

std::vector<std::string_view> historySegments(std::string_view path) {
    std::vector<std::string_view> out;
    for (size_t from = 0;;) {
        const size_t slash = path.find('/', from);
        out.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) return out;
        from = slash + 1;
    }
}

}  // namespace mk
