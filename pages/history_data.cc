// history_data.cc: the first-parent history of one file.
#include "pages/history_data.h"

#include <cstring>
#include <optional>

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
// `child` has at the same depth, everything below is the same: the child's
// state is taken whole and `same` is set.
Status readState(git::HistoryReader& reader, const git::ObjId& root, std::span<const std::string_view> segments,
                 const PathState* child, PathState& out, bool& same) {
    out.folders.clear();
    out.entry.reset();
    same = false;
    out.folders.push_back(root);
    for (size_t k = 0; k < segments.size(); ++k) {
        if (child != nullptr && k < child->folders.size() && child->folders[k] == out.folders[k]) {
            out.folders.assign(child->folders.begin(), child->folders.end());
            out.entry = child->entry;
            same = true;
            return {};
        }
        // The raw entries are scanned for the one name: a step reads a
        // folder only to find one entry, so no parsed tree is built.
        std::optional<std::string_view> raw = TRY(reader.readTreeBytes(out.folders[k]));
        if (!raw) return Error::MissingGitObject;
        git::TreeEntryReader entries(*raw);
        git::RawTreeEntry e;
        bool found = false;
        while (!found && entries.next(e)) found = e.name == segments[k];
        if (entries.damaged()) return Error::InvalidGitObject;
        if (!found) return {};
        const git::ObjId id = git::ObjId::fromRaw(reinterpret_cast<const uint8_t*>(e.id.data()));
        if (k + 1 == segments.size()) {
            if (!e.isTree()) out.entry.emplace(id, TRY(git::parseTreeMode(e.mode)));
            return {};
        }
        if (!e.isTree()) return {};
        out.folders.push_back(id);
    }
    return {};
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
                                    std::span<const std::string_view> segments) {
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
    std::pmr::string ids(mem);
    git::HistoryReader reader(repo);
    PathState cur(mem), parent(mem);
    bool same = false;
    git::ObjId id = start;
    TRY(reader.readCommit(id));
    TRY(readState(reader, reader.rootTree(), segments, nullptr, cur, same));
    for (;;) {
        if (reader.parents().empty()) {
            if (cur.entry) appendLine(ids, id);
            return ids;
        }
        const git::ObjId parentId = reader.parents().front();
        TRY(reader.readCommit(parentId));
        TRY(readState(reader, reader.rootTree(), segments, &cur, parent, same));
        if (!same && cur.entry != parent.entry) appendLine(ids, id);
        std::swap(cur, parent);
        id = parentId;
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
        row.obj.author.name = commit->author.name;
        row.obj.author.email = commit->author.email;
        row.message_line = messageLine(commit->message);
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
    History3Context ctx{repoPageContext(frame)};
    ctx.startid_commit = historyId(commit);
    ctx.obj_path = decodedPath;
    setFileCrumbs(ctx, crumbs);
    ctx.commits = data.rows;
    ctx.headid = historyId(head);
    return ctx;
}

Status renderHistoryPage(std::pmr::memory_resource& alloc, Writer& w, const History3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
