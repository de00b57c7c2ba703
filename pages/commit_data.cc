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

std::shared_ptr<const CommitDiffTexts> DiffOutputCache::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->output;
}

void DiffOutputCache::put(const std::string& key, std::shared_ptr<const CommitDiffTexts> output) {
    const size_t size = key.size() + output->bytes();
    if (size > capacity_ / 4) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (byKey_.count(key) != 0) return;  // another worker kept the same output
    order_.push_front(Entry{key, std::move(output)});
    byKey_.emplace(key, order_.begin());
    bytes_ += size;
    while (bytes_ > capacity_) {
        const Entry& last = order_.back();
        bytes_ -= last.key.size() + last.output->bytes();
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

// Whether git's ":(literal)FILTER" names `path`: the path itself, or a path
// below it.
bool underFilter(std::string_view path, std::string_view filter) {
    if (!path.starts_with(filter)) return false;
    return path.size() == filter.size() || filter.ends_with('/') || path[filter.size()] == '/';
}

// Whether a version of the file `e` changes is past `bytes`, by the sizes
// the store gives. A side that is no file (none, a submodule's commit) has
// no size; nor has one the server's own reading does not find: git, which
// found it, is told the bound as well.
Result<bool> pastFileBytes(git::GitRepo& repo, const git::RawDiffEntry& e, uint64_t bytes) {
    for (size_t side = 0; side < 2; ++side) {
        const git::TreeMode& mode = side == 0 ? e.before_mode : e.after_mode;
        const git::ObjId& id = side == 0 ? e.before_id : e.after_id;
        if ((mode.type != 100 && mode.type != 120) || isNull(id)) continue;
        Result<uint64_t> size = repo.getObjectSize(id);
        if (!size) {
            if (size.error() == Error::MissingGitObject) continue;
            return size.error();
        }
        if (*size > bytes) return true;
    }
    return false;
}

// A section git did not write: the file's heading, from its raw line.
git::FileDiff headingOnly(const git::RawDiffEntry& e) {
    git::FileDiff d;
    d.index = {e.before_id, e.after_id};
    d.before_path = e.path;
    d.after_path = e.path;
    d.before_mode = e.before_mode;
    d.after_mode = e.after_mode;
    return d;
}

// The sections of `entries`, in their order, each with what it shows for a
// start: a file past the bound is its heading and notice; the others take
// their sections from git's output `fromGit` (which left the former out),
// or, past what git wrote, their headings alone.
Status mergeSections(CommitPageData& data, std::span<const git::RawDiffEntry> entries,
                     std::span<const char> tooLarge, const git::TreeDiff& fromGit) {
    return catchOutOfMemory([&] {
        git::TreeDiff& out = data.diff;
        out.raw_entries.assign(entries.begin(), entries.end());
        out.meta = fromGit.meta;
        out.meta.files_changed = static_cast<uint32_t>(entries.size());
        out.diffs.reserve(fromGit.diffs.size() + entries.size());
        data.sections.reserve(out.diffs.capacity());
        size_t raw = 0, section = 0;
        auto add = [&](const git::FileDiff& d, DiffSectionView view) {
            out.diffs.push_back(d);
            data.sections.push_back({view, {}, {}});
        };
        for (size_t i = 0; i < entries.size(); ++i) {
            const git::RawDiffEntry& e = entries[i];
            if (i < tooLarge.size() && tooLarge[i]) {
                add(headingOnly(e), DiffSectionView::too_large);
                continue;
            }
            const bool inGit = raw < fromGit.raw_entries.size() && fromGit.raw_entries[raw].path == e.path;
            raw += inGit;
            // A type change is two sections: the old file's and the new one's.
            const size_t takes = e.status == git::DiffStatus::T ? 2 : 1;
            if (!inGit || section >= fromGit.diffs.size()) {
                add(headingOnly(e), DiffSectionView::left_out);
                continue;
            }
            for (size_t k = 0; k < takes && section < fromGit.diffs.size(); ++k)
                add(fromGit.diffs[section++], DiffSectionView::rows);
        }
    });
}

// What each section git wrote shows: a file whose diff has more lines on
// either side than the bound on the files shown gets the notice; the others
// show their rows until their cost would pass the page's bound, and from
// there on every file is left out.
void decideSections(CommitPageData& data, const CommitPageBounds& bounds) {
    uint64_t spent = 0;
    bool full = false;
    for (size_t i = 0; i < data.sections.size(); ++i) {
        Commit3Section& s = data.sections[i];
        if (s.view != DiffSectionView::rows) continue;
        const SectionCost cost = sectionCost(data.diff.diffs[i].content);
        if (cost.oldLines > bounds.file.lines || cost.newLines > bounds.file.lines) {
            s.view = DiffSectionView::too_large;
        } else if (full || cost.bytes > bounds.diffBytes - spent) {
            full = true;
            s.view = DiffSectionView::left_out;
        } else {
            spent += cost.bytes;
        }
    }
}

// The count of files left out, and the links of every section.
void finishSections(CommitPageData& data) {
    for (size_t i = 0; i < data.sections.size(); ++i) {
        const git::FileDiff& d = data.diff.diffs[i];
        Commit3Section& s = data.sections[i];
        data.leftOut += s.view == DiffSectionView::left_out;
        const bool deleted = !isNull(d.index[0]) && isNull(d.index[1]);
        s.rev = deleted ? data.parent.text() : data.id.text();
        s.path = deleted ? d.before_path : d.after_path;
    }
}

// The files `id` changes against `parent` that `filter` names, from the two
// trees, so that their sizes decide before any diff runs, then git's diff
// of the files within the bound on the files shown: git is never given one
// past it, which it would read whole however little of it it shows. With
// too many of those to leave out, git is not run and every file keeps its
// heading alone.
Result<std::shared_ptr<CommitDiffTexts>> readCommitDiff(git::GitRepo& repo, const git::ObjId& id,
                                                        const std::optional<git::ObjId>& parent,
                                                        std::string_view filter, const git::RunBound& bound,
                                                        const CommitPageBounds& bounds) {
    auto texts = std::make_shared<CommitDiffTexts>();
    StringWriter lines;
    TRY(git::getTreeDiffRaw(repo, lines, id, parent));
    texts->listed = std::move(lines.out);
    const git::TreeDiff listed = TRY(git::parseTreeDiff(repo.resource(), texts->listed));
    std::vector<std::string_view> leftOut;
    size_t leftOutBytes = 0;
    for (const git::RawDiffEntry& e : listed.raw_entries) {
        if (!filter.empty() && !underFilter(e.path, filter)) continue;
        const bool tooLarge = TRY(pastFileBytes(repo, e, bounds.file.bytes));
        texts->tooLarge.push_back(tooLarge);
        if (!tooLarge) continue;
        leftOut.push_back(e.path);
        leftOutBytes += e.path.size();
    }
    if (texts->tooLarge.empty()) return texts;
    if (leftOut.size() > kMostLeftOutOfGit || leftOutBytes > kMostLeftOutOfGitBytes) return texts;
    // With none left out, git's own raw lines list the same files: the page
    // reads those, and nothing else is kept.
    if (leftOut.empty()) texts->listed.clear();
    git::PatchBound patch = pagePatchBound(bounds);
    patch.leaveOut = leftOut;
    texts->fromGit = filter.empty() ? TRY(git::getTreeDiff(repo.dir(), id, parent, bound, patch))
                                    : TRY(git::getTreeDiffPath(repo.dir(), id, parent, filter, bound, patch));
    return texts;
}

}  // namespace

Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound, const CommitPageBounds& bounds) {
    std::pmr::memory_resource* mem = repo.resource();
    data.id = id;
    if (firstParent) data.parent = *firstParent;
    std::string key;
    std::shared_ptr<CommitDiffTexts> fresh;
    TRY(catchOutOfMemory([&]() -> Status {
        key = TRY(diffOutputKey(repo.dir(), id, firstParent, filter, pagePatchBound(bounds)));
        data.output = diffOutputCache().find(key);
        if (data.output == nullptr) fresh = TRY(readCommitDiff(repo, id, firstParent, filter, bound, bounds));
        return {};
    }));
    const CommitDiffTexts& texts = fresh ? *fresh : *data.output;
    const git::TreeDiff fromGit = TRY(git::parseTreeDiff(mem, texts.fromGit.text));
    std::pmr::vector<git::RawDiffEntry> entries(mem);
    if (texts.listed.empty()) {
        TRY(catchOutOfMemory([&] { entries.assign(fromGit.raw_entries.begin(), fromGit.raw_entries.end()); }));
    } else {
        const git::TreeDiff listed = TRY(git::parseTreeDiff(mem, texts.listed));
        TRY(catchOutOfMemory([&] {
            for (const git::RawDiffEntry& e : listed.raw_entries)
                if (filter.empty() || underFilter(e.path, filter)) entries.push_back(e);
        }));
    }
    TRY(mergeSections(data, entries, texts.tooLarge, fromGit));
    // What each section shows is decided once, and kept with the texts.
    if (fresh) {
        decideSections(data, bounds);
        TRY(catchOutOfMemory([&] {
            for (const Commit3Section& s : data.sections) fresh->views.push_back(s.view);
            data.output = fresh;
            diffOutputCache().put(key, data.output);
        }));
    } else if (texts.views.size() == data.sections.size()) {
        for (size_t i = 0; i < data.sections.size(); ++i) data.sections[i].view = texts.views[i];
    } else {
        decideSections(data, bounds);
    }
    finishSections(data);
    if (!filter.empty() && entries.empty()) return {};
    for (const git::RawDiffEntry& e : data.diff.raw_entries) TRY(addChangedFile(data.trees, *mem, e));
    data.hasher = TRY(Sha256State::start());
    data.signature = TRY(getCommitSignature(commit, *mem));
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
