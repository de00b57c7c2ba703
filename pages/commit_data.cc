// commit_data.cc: the commit page's data and its layout cookie.
#include "pages/commit_data.h"

#include <cstring>

#include "pages/repo_frame.h"
#include "support/memory.h"
#include "vimo/commit3.h"

namespace mk {

std::optional<DiffStyle> parseDiffStyle(std::string_view text) {
    if (text == "split") return DiffStyle::split;
    if (text == "unified") return DiffStyle::unified;
    return std::nullopt;
}

std::optional<std::string_view> readDiffStyleCookie(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    for (;;) {
        const size_t sep = rest.find("; ");
        const std::string_view piece = rest.substr(0, sep);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == "diffstyle") return piece.substr(eq + 1);
        if (sep == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(sep + 2);
    }
}

Result<std::string_view> diffStyleCookie(std::pmr::memory_resource& mem, std::string_view name) {
    constexpr std::string_view kHead = "diffstyle=", kTail = "; Path=/; HttpOnly";
    const size_t n = kHead.size() + name.size() + kTail.size();
    auto* p = static_cast<char*>(tryAllocate(mem, n, 1));
    if (p == nullptr) return Error::OutOfMemory;
    std::memcpy(p, kHead.data(), kHead.size());
    std::memcpy(p + kHead.size(), name.data(), name.size());
    std::memcpy(p + kHead.size() + name.size(), kTail.data(), kTail.size());
    return std::string_view(p, n);
}

std::pair<std::string_view, std::string_view> splitMessage(std::string_view message) {
    const size_t nl = message.find('\n');
    if (nl == std::string_view::npos) return {message, {}};
    return {message.substr(0, nl), message.substr(nl)};
}

Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound) {
    data.output = filter.empty() ? TRY(git::getTreeDiff(repo.dir(), id, firstParent, bound))
                                 : TRY(git::getTreeDiffPath(repo.dir(), id, firstParent, filter, bound));
    if (!filter.empty() && data.output.empty()) return {};
    data.diff = TRY(git::parseTreeDiff(repo.resource(), data.output));
    for (const git::RawDiffEntry& e : data.diff.raw_entries) TRY(addChangedFile(data.trees, *repo.resource(), e));
    data.hasher = TRY(Sha256State::start());
    data.signature = TRY(getCommitSignature(commit, *repo.resource()));
    return {};
}

Commit3Context commitPageContext(const RepoPageFrame& frame, std::string_view commitid, const git::Commit& commit,
                                 const CommitPageData& data, DiffStyle style, git::GitRepo& repo) {
    Commit3Context ctx{repoPageContext(frame)};
    ctx.commitid = commitid;
    ctx.commit = &commit;
    auto [line, body] = splitMessage(commit.message);
    ctx.commit_msg_line = line;
    ctx.commit_msg_body = body;
    ctx.signature = data.signature;
    ctx.meta = &data.diff.meta;
    ctx.changedfiles_trees = &data.trees;
    ctx.changedfiles_h = &*data.hasher;
    ctx.diffs = data.diff.diffs;
    ctx.diffstyle = style;
    ctx.gitrepo = &repo;
    return ctx;
}

Status renderCommitPage(std::pmr::memory_resource& alloc, Writer& w, const Commit3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
