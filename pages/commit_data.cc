// commit_data.cc: the commit page's data and its layout cookie.
#include "pages/commit_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pages/repo_frame.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/parse.h"
#include "templates/lib/escape.h"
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

std::shared_ptr<const git::TreeDiffText> DiffOutputCache::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->output;
}

void DiffOutputCache::put(const std::string& key, std::shared_ptr<const git::TreeDiffText> output) {
    const size_t size = key.size() + output->text.size();
    if (size > capacity_ / 4) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (byKey_.count(key) != 0) return;  // another worker kept the same output
    order_.push_front(Entry{key, std::move(output)});
    byKey_.emplace(key, order_.begin());
    bytes_ += size;
    while (bytes_ > capacity_) {
        const Entry& last = order_.back();
        bytes_ -= last.key.size() + last.output->text.size();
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

// Read as the process starts, before main and any thread: a value of the
// wrong form is logged then, not at the first page.
const uint64_t gCommitDiffBytes = [] {
    const char* text = std::getenv("MK_COMMIT_DIFF_BOUND");
    if (text == nullptr || *text == '\0') return kCommitDiffBytes;
    if (Result<uint64_t> bytes = parseDigitsU64(text)) return *bytes;
    log::warning("MK_COMMIT_DIFF_BOUND is not BYTES: a commit page shows ", kCommitDiffBytes,
                 " bytes of diff rows at most");
    return kCommitDiffBytes;
}();

}  // namespace

CommitPageBounds commitPageBounds() { return {shownFileBound(), gCommitDiffBytes}; }

git::PatchBound pagePatchBound(const CommitPageBounds& bounds) {
    return {bounds.file.bytes, static_cast<size_t>(std::min<uint64_t>(bounds.diffBytes, git::kDiffOutputCap / 2) * 2)};
}

SectionCost sectionCost(std::string_view content) {
    // The table's own tags, and the one empty row of a section without
    // lines.
    SectionCost cost{kDiffRowBytes};
    if (content.empty()) return cost;
    size_t at = 0;
    while (true) {
        const size_t nl = content.find('\n', at);
        const std::string_view line = content.substr(at, nl == std::string_view::npos ? nl : nl - at);
        if (!line.empty()) {
            cost.oldLines += line[0] == '-' || line[0] == ' ';
            cost.newLines += line[0] == '+' || line[0] == ' ';
        }
        cost.bytes += kDiffRowBytes + 2 * vimo::escapedSize(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return cost;
}

namespace {

// The repository directory by its device and inode (not its name, which a
// deleted and recreated repository keeps), the commit, the first parent,
// the path and what git was asked to read.
Result<std::string> diffOutputKey(int dirFd, const git::ObjId& id, const std::optional<git::ObjId>& firstParent,
                                  std::string_view filter, const git::PatchBound& patch) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0) return lastErrno();
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                      std::to_string(patch.fileBytes) + ":" + std::to_string(patch.patchBytes) + ":";
    key += id.text();
    key += firstParent ? firstParent->text() : git::emptyTreeId;
    key += filter;
    return key;
}

bool isNull(const git::ObjId& id) { return id.text() == git::nullObjIdText; }

// Whether a version of the file in `d` is past `bytes`, by the sizes the
// store gives. A side that is no file (none, a submodule's commit) has no
// size; nor has one the server's own reading does not find, which git
// found: git itself was told the bound.
Result<bool> pastFileBytes(git::GitRepo& repo, const git::FileDiff& d, uint64_t bytes) {
    for (size_t side = 0; side < 2; ++side) {
        const git::TreeMode& mode = side == 0 ? d.before_mode : d.after_mode;
        if ((mode.type != 100 && mode.type != 120) || isNull(d.index[side])) continue;
        Result<uint64_t> size = repo.getObjectSize(d.index[side]);
        if (!size) {
            if (size.error() == Error::MissingGitObject) continue;
            return size.error();
        }
        if (*size > bytes) return true;
    }
    return false;
}

// A heading for every file whose section git did not write, from its raw
// line: the sections are matched to the raw lines in order, a type change
// taking two.
Status addUnwrittenSections(git::TreeDiff& diff) {
    return catchOutOfMemory([&] {
        const size_t written = diff.diffs.size();
        size_t section = 0;
        for (const git::RawDiffEntry& e : diff.raw_entries) {
            const size_t takes = e.status == git::DiffStatus::T ? 2 : 1;
            if (section < written) {
                section = std::min(written, section + takes);
                continue;
            }
            git::FileDiff d;
            d.index = {e.before_id, e.after_id};
            d.before_path = e.path;
            d.after_path = e.path;
            d.before_mode = e.before_mode;
            d.after_mode = e.after_mode;
            diff.diffs.push_back(d);
        }
    });
}

// What each section shows, in order: a file past the bound on the files
// shown gets its notice; the others show their rows until their cost would
// pass the page's, and from there on every file is left out.
Status decideSections(CommitPageData& data, git::GitRepo& repo, size_t written, const CommitPageBounds& bounds) {
    const std::pmr::vector<git::FileDiff>& diffs = data.diff.diffs;
    uint64_t spent = 0;
    bool full = false;
    TRY(catchOutOfMemory([&] { data.sections.reserve(diffs.size()); }));
    for (size_t i = 0; i < diffs.size(); ++i) {
        const git::FileDiff& d = diffs[i];
        Commit3Section s;
        const bool deleted = !isNull(d.index[0]) && isNull(d.index[1]);
        s.rev = deleted ? data.parent.text() : data.id.text();
        s.path = deleted ? d.before_path : d.after_path;
        if (full || i >= written) {
            s.view = DiffSectionView::left_out;
        } else if (TRY(pastFileBytes(repo, d, bounds.file.bytes))) {
            s.view = DiffSectionView::too_large;
        } else {
            const SectionCost cost = sectionCost(d.content);
            if (cost.oldLines > bounds.file.lines || cost.newLines > bounds.file.lines) {
                s.view = DiffSectionView::too_large;
            } else if (cost.bytes > bounds.diffBytes - spent) {
                full = true;
                s.view = DiffSectionView::left_out;
            } else {
                spent += cost.bytes;
            }
        }
        data.leftOut += s.view == DiffSectionView::left_out;
        data.sections.push_back(s);
    }
    return {};
}

}  // namespace

Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound, const CommitPageBounds& bounds) {
    const git::PatchBound patch = pagePatchBound(bounds);
    TRY(catchOutOfMemory([&]() -> Status {
        const std::string key = TRY(diffOutputKey(repo.dir(), id, firstParent, filter, patch));
        data.output = diffOutputCache().find(key);
        if (data.output == nullptr) {
            data.output = std::make_shared<const git::TreeDiffText>(
                filter.empty() ? TRY(git::getTreeDiff(repo.dir(), id, firstParent, bound, patch))
                               : TRY(git::getTreeDiffPath(repo.dir(), id, firstParent, filter, bound, patch)));
            diffOutputCache().put(key, data.output);
        }
        return {};
    }));
    if (!filter.empty() && data.output->text.empty()) return {};
    data.diff = TRY(git::parseTreeDiff(repo.resource(), data.output->text));
    for (const git::RawDiffEntry& e : data.diff.raw_entries) TRY(addChangedFile(data.trees, *repo.resource(), e));
    data.id = id;
    if (firstParent) data.parent = *firstParent;
    const size_t written = data.diff.diffs.size();
    TRY(addUnwrittenSections(data.diff));
    TRY(decideSections(data, repo, written, bounds));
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
    ctx.sections = data.sections;
    ctx.diffs_left_out = data.leftOut;
    ctx.diffstyle = style;
    ctx.diff_rows = &*data.rows;
    return ctx;
}

Status renderCommitPage(std::pmr::memory_resource& alloc, Writer& w, const Commit3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
