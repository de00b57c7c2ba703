// commit_data.cc: the commit page's data and its layout cookie.
#include "pages/commit_data.h"

#include <sys/stat.h>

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

std::shared_ptr<const std::string> DiffOutputCache::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->output;
}

void DiffOutputCache::put(const std::string& key, std::shared_ptr<const std::string> output) {
    const size_t size = key.size() + output->size();
    if (size > capacity_ / 4) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (byKey_.count(key) != 0) return;  // another worker kept the same output
    order_.push_front(Entry{key, std::move(output)});
    byKey_.emplace(key, order_.begin());
    bytes_ += size;
    while (bytes_ > capacity_) {
        const Entry& last = order_.back();
        bytes_ -= last.key.size() + last.output->size();
        byKey_.erase(last.key);
        order_.pop_back();
    }
}

size_t DiffOutputCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

DiffOutputCache& diffOutputCache() {
    static DiffOutputCache cache(kDiffOutputCacheBytes);
    return cache;
}

namespace {

// The repository directory by its device and inode (not its name, which a
// deleted and recreated repository keeps), the commit, the first parent and
// the path.
Result<std::string> diffOutputKey(int dirFd, const git::ObjId& id, const std::optional<git::ObjId>& firstParent,
                                  std::string_view filter) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0) return lastErrno();
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":";
    key += id.text();
    key += firstParent ? firstParent->text() : git::emptyTreeId;
    key += filter;
    return key;
}

}  // namespace

Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound) {
    TRY(catchOutOfMemory([&]() -> Status {
        const std::string key = TRY(diffOutputKey(repo.dir(), id, firstParent, filter));
        data.output = diffOutputCache().find(key);
        if (data.output == nullptr) {
            data.output = std::make_shared<const std::string>(
                filter.empty() ? TRY(git::getTreeDiff(repo.dir(), id, firstParent, bound))
                               : TRY(git::getTreeDiffPath(repo.dir(), id, firstParent, filter, bound)));
            diffOutputCache().put(key, data.output);
        }
        return {};
    }));
    if (!filter.empty() && data.output->empty()) return {};
    data.diff = TRY(git::parseTreeDiff(repo.resource(), *data.output));
    for (const git::RawDiffEntry& e : data.diff.raw_entries) TRY(addChangedFile(data.trees, *repo.resource(), e));
    data.hasher = TRY(Sha256State::start());
    data.signature = TRY(getCommitSignature(commit, *repo.resource()));
    data.rows.emplace(repo);
    return {};
}

Commit3Context commitPageContext(const RepoPageFrame& frame, std::string_view commitid, const git::Commit& commit,
                                 CommitPageData& data, DiffStyle style) {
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
    ctx.diff_rows = &*data.rows;
    return ctx;
}

Status renderCommitPage(std::pmr::memory_resource& alloc, Writer& w, const Commit3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
