// commit_data.cc: the commit page's data and its layout cookie.
#include "pages/commit_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <unordered_map>

#include "pages/commit_text.h"
#include "pages/repo_frame.h"
#include "support/env_bound.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/parse.h"
#include "support/strings.h"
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

ShownCommitTexts shownCommitTexts(const git::Commit& commit) {
    ShownCommitTexts out;
    const auto [line, body] = splitMessage(commit.message);
    out.line = shownPrefix(line, kShownSubjectBytes);
    out.body = shownPrefix(body, kShownMessageBytes);
    out.messageCut = out.line.size() < line.size() || out.body.size() < body.size();
    out.bytes = vimo::escapedSize(out.line) + vimo::escapedSize(out.body) + (out.messageCut ? kNoticeBytes : 0);
    for (auto [who, from] : {std::pair{&out.author, &commit.author}, std::pair{&out.committer, &commit.committer}}) {
        *who = *from;
        who->name = shownPrefix(from->name, kShownPersonBytes);
        who->email = shownPrefix(from->email, kShownPersonBytes);
        out.peopleCut = out.peopleCut || who->name.size() < from->name.size() || who->email.size() < from->email.size();
        out.bytes += 3 * (vimo::escapedSize(who->name) + vimo::escapedSize(who->email));
    }
    if (out.peopleCut) out.bytes += kNoticeBytes;
    const std::span<const git::ObjId> parents(commit.parents);
    out.parents = parents.first(std::min(parents.size(), kShownParents));
    out.parentsNotShown = parents.size() - out.parents.size();
    out.bytes += out.parents.size() * kParentRowBytes + (out.parentsNotShown ? kNoticeBytes : 0);
    return out;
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
const uint64_t gCommitPageBytes =
    envNumber("MK_COMMIT_DIFF_BOUND", kCommitPageBytes, 0, UINT64_MAX, "BYTES",
              strCat("a commit page writes ", kCommitPageBytes, " bytes of files and their diffs at most"));

}  // namespace

CommitPageBounds commitPageBounds() { return {shownFileBound(), gCommitPageBytes}; }

git::PatchBound pagePatchBound(const CommitPageBounds& bounds) {
    git::PatchBound patch;
    patch.fileBytes = bounds.file.bytes;
    patch.patchBytes = static_cast<size_t>(std::min<uint64_t>(bounds.pageBytes, git::kDiffOutputCap / 2) * 2);
    return patch;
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

// The size of each version of the file `e` changes that has one: a side
// that is no file (none, a submodule's commit) has none; nor has one the
// server's own reading does not find (git, which found it, is told the
// bound as well).
template <class Each>
Status eachFileSize(git::GitRepo& repo, const git::RawDiffEntry& e, Each&& each) {
    for (size_t side = 0; side < 2; ++side) {
        const git::TreeMode& mode = side == 0 ? e.before_mode : e.after_mode;
        const git::ObjId& id = side == 0 ? e.before_id : e.after_id;
        if ((mode.type != 100 && mode.type != 120) || isNull(id)) continue;
        Result<uint64_t> size = repo.getObjectSize(id);
        if (!size) {
            if (size.error() == Error::MissingGitObject) continue;
            return size.error();
        }
        each(*size);
    }
    return {};
}

// Whether a version of the file `e` changes is past `bytes`, by the sizes
// the store gives.
Result<bool> pastFileBytes(git::GitRepo& repo, const git::RawDiffEntry& e, uint64_t bytes) {
    bool past = false;
    TRY(eachFileSize(repo, e, [&](uint64_t size) { past = past || size > bytes; }));
    return past;
}

// Takes the raw lines of getTreeDiffRaw as they are written, one at a
// time, and hands each with its entry to `take`; none is kept here. A
// line's name is unquoted into memory given back at the next line.
template <class Take>
class RawLineSink final : public Writer {
  public:
    explicit RawLineSink(Take take) : take_(std::move(take)) {}
    Status write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const size_t nl = bytes.find('\n');
            TRY(catchOutOfMemory([&] { line_.append(bytes.substr(0, nl)); }));
            if (nl == std::string_view::npos) return {};
            bytes.remove_prefix(nl + 1);
            scratch_.release();
            const git::RawDiffEntry e = TRY(git::parseRawDiffLine(&scratch_, line_));
            TRY(take_(e, std::string_view(line_)));
            line_.clear();
        }
        return {};
    }

  private:
    Take take_;
    std::string line_;
    std::pmr::monotonic_buffer_resource scratch_;
};

// What a file's heading (with the notice of a file too large to show, whose
// links write its path percent-encoded, twice) costs the page.
uint64_t headingCost(const git::RawDiffEntry& e, bool tooLarge) {
    const uint64_t name = vimo::escapedSize(e.path);
    return kHeadingBytes + 2 * name + (tooLarge ? kNoticeBytes + 6 * e.path.size() : 0);
}

// What the files' entries cost the list of changed files: a folder is
// written once, however many of its files the list holds, so the cost of a
// file is that of its name and of the folders it is the first to need.
class ListCost {
  public:
    uint64_t add(const git::RawDiffEntry& e) {
        uint64_t cost = 0;
        size_t parent = 0;  // the root
        std::string_view rest = e.path;
        for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
            const std::string_view name = rest.substr(0, slash);
            auto [it, added] = folders_.try_emplace(Key{parent, name}, folders_.size() + 1);
            if (added) cost += kListFolderBytes + 2 * vimo::escapedSize(name);
            parent = it->second;
        }
        // A type change is listed as deleted and as added.
        const uint64_t leaf = kListFileBytes + 2 * vimo::escapedSize(rest);
        return cost + (e.status == git::DiffStatus::T ? 2 * leaf : leaf);
    }

  private:
    struct Key {
        size_t parent;
        std::string_view name;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const { return std::hash<std::string_view>()(k.name) * 31 + k.parent; }
    };
    std::unordered_map<Key, size_t, Hash> folders_;
};

// The lines of a file git would show whole as added or deleted, as git
// counts them (an unended last line is one), or 0 for a file git takes for
// binary: a NUL in its first 8000 bytes.
class LineCount final : public Writer {
  public:
    Status write(std::string_view bytes) override {
        if (bytes.empty()) return {};
        if (seen_ < 8000) {
            const std::string_view head = bytes.substr(0, 8000 - seen_);
            binary_ = binary_ || head.find('\0') != std::string_view::npos;
        }
        seen_ += bytes.size();
        newlines_ += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        unended_ = bytes.back() != '\n';
        return {};
    }
    uint64_t lines() const { return binary_ ? 0 : newlines_ + (unended_ ? 1 : 0); }

  private:
    uint64_t seen_ = 0, newlines_ = 0;
    bool binary_ = false, unended_ = false;
};

// git takes a file past its own core.bigFileThreshold (512 MiB unless set)
// for binary, and counts no lines of it.
constexpr uint64_t kGitBigFileBytes = uint64_t(512) << 20;

// The lines of `e`, a file past the bound on the files shown, when the
// commit creates or deletes it and `budget` holds its bytes; kNotCounted
// otherwise.
Result<uint64_t> countLines(git::GitRepo& repo, const git::RawDiffEntry& e, uint64_t& budget) {
    if (e.status != git::DiffStatus::A && e.status != git::DiffStatus::D) return kNotCounted;
    const bool added = e.status == git::DiffStatus::A;
    const git::TreeMode& mode = added ? e.after_mode : e.before_mode;
    const git::ObjId& id = added ? e.after_id : e.before_id;
    if (mode.type != 100) return kNotCounted;
    Result<uint64_t> size = repo.getObjectSize(id);
    if (!size) return size.error() == Error::MissingGitObject ? Result<uint64_t>(kNotCounted) : size.error();
    if (*size > kGitBigFileBytes) return 0;
    if (*size > budget) return kNotCounted;
    budget -= *size;
    LineCount count;
    // A blob the store cannot give whole (damaged, cut short) is a file
    // whose lines are not counted, as git could not count them either: the
    // page says so and answers.
    if (Status read = repo.writeBlob(id, count); !read) {
        if (read.error() == Error::OutOfMemory) return Error::OutOfMemory;
        log::warning("the lines of ", e.path, " are not counted: ", errorName(read.error()));
        return kNotCounted;
    }
    return count.lines();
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

// Whether `d`, a section of git's, is the file `e` names.
bool sectionOf(const git::FileDiff& d, const git::RawDiffEntry& e) {
    return d.before_path == e.path || d.after_path == e.path;
}

// Whether git's sections `fromGit` are those of `toGit`, the files it was
// asked to diff, in their order: each names its file and, but for the
// halves of a type change, the file's two ids; and none is missing unless
// git was stopped. The in-process list walks two trees side by side as
// stored, and so does git, but of a tree stored out of git's order, or of a
// file whose id stays while its kind changes, the two make different
// lists: git's sections then belong to git's list, not to ours.
bool sectionsFollowFiles(const git::TreeDiff& fromGit, std::span<const git::RawDiffEntry> toGit, bool cut) {
    size_t section = 0;
    for (const git::RawDiffEntry& e : toGit) {
        const size_t takes = e.status == git::DiffStatus::T ? 2 : 1;
        if (section + takes > fromGit.diffs.size()) return cut;
        for (size_t k = 0; k < takes; ++k) {
            const git::FileDiff& d = fromGit.diffs[section++];
            if (!sectionOf(d, e)) return false;
            if (takes == 1 && (d.index[0] != e.before_id || d.index[1] != e.after_id)) return false;
        }
    }
    return true;
}

// The sections of `entries`, in their order, each with what it shows for a
// start: a file past the bound is its heading and notice, its lines
// counted when `lines` holds them; the others take their sections from
// git's patch `fromGit` (which left the former out), or, past what git
// wrote, their headings alone, their lines not counted.
Status mergeSections(CommitPageData& data, std::span<const git::RawDiffEntry> entries,
                     std::span<const char> tooLarge, std::span<const uint64_t> lines, const git::TreeDiff& fromGit) {
    return catchOutOfMemory([&] {
        git::TreeDiff& out = data.diff;
        out.raw_entries.assign(entries.begin(), entries.end());
        out.meta = fromGit.meta;
        out.diffs.reserve(fromGit.diffs.size() + entries.size());
        data.sections.reserve(out.diffs.capacity());
        size_t section = 0;
        auto add = [&](const git::FileDiff& d, DiffSectionView view, bool uncounted) {
            out.diffs.push_back(d);
            data.sections.push_back({view, {}, {}, uncounted});
        };
        for (size_t i = 0; i < entries.size(); ++i) {
            const git::RawDiffEntry& e = entries[i];
            if (i < tooLarge.size() && tooLarge[i]) {
                git::FileDiff d = headingOnly(e);
                const uint64_t n = i < lines.size() ? lines[i] : kNotCounted;
                if (n != kNotCounted) {
                    const uint32_t shown = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
                    (e.status == git::DiffStatus::A ? d.adds : d.subs) = shown;
                    (e.status == git::DiffStatus::A ? out.meta.lines_added : out.meta.lines_removed) += n;
                }
                add(d, DiffSectionView::too_large, n == kNotCounted);
                continue;
            }
            // A type change is two sections: the old file's and the new one's.
            const size_t takes = e.status == git::DiffStatus::T ? 2 : 1;
            if (section + takes > fromGit.diffs.size() || !sectionOf(fromGit.diffs[section], e)) {
                if (section < fromGit.diffs.size()) {
                    log::error("git's diff sections do not follow the commit's files at ", e.path);
                    section = fromGit.diffs.size();
                }
                add(headingOnly(e), DiffSectionView::left_out, true);
                continue;
            }
            for (size_t k = 0; k < takes; ++k) add(fromGit.diffs[section++], DiffSectionView::rows, false);
        }
    });
}

// What each section git wrote shows: a file whose diff has more lines on
// either side than the bound on the files shown gets the notice; the others
// show their rows until their cost, after `spent` for the headings, would
// pass the page's bound, and from there on every file is left out.
void decideSections(CommitPageData& data, const CommitPageBounds& bounds, uint64_t spent) {
    bool full = spent > bounds.pageBytes;
    for (size_t i = 0; i < data.sections.size(); ++i) {
        Commit3Section& s = data.sections[i];
        if (s.view != DiffSectionView::rows) continue;
        const SectionCost cost = sectionCost(data.diff.diffs[i].content);
        if (cost.oldLines > bounds.file.lines || cost.newLines > bounds.file.lines) {
            s.view = DiffSectionView::too_large;
        } else if (full || cost.bytes > bounds.pageBytes - spent) {
            full = true;
            s.view = DiffSectionView::left_out;
        } else {
            spent += cost.bytes;
        }
    }
}

// The counts of files left out and not counted, and the links of every
// section.
void finishSections(CommitPageData& data) {
    for (size_t i = 0; i < data.sections.size(); ++i) {
        const git::FileDiff& d = data.diff.diffs[i];
        Commit3Section& s = data.sections[i];
        data.leftOut += s.view == DiffSectionView::left_out;
        const bool deleted = !isNull(d.index[0]) && isNull(d.index[1]);
        s.rev = deleted ? data.parent.text() : data.id.text();
        s.path = deleted ? d.before_path : d.after_path;
    }
    // A file whose lines are not counted has one section (a type change
    // has two only with git's).
    uint64_t uncounted = 0;
    for (const Commit3Section& s : data.sections) uncounted += s.uncounted;
    const uint64_t shown = data.diff.raw_entries.size();
    data.notCounted = uncounted + (data.files > shown ? data.files - shown : 0);
}

// The files `id` changes against `parent` that `filter` names, from the two
// trees: every one counted, the first `bounds.files` kept, and as many of
// those shown as their headings and list entries leave room for; their
// sizes decide before any diff runs. Then git's patch of the files shown
// within the bound on the files shown: git is never given one past it,
// which it would read whole however little of it it shows, and is stopped
// after the last file shown. With too many of those to leave out, git is
// not run and every file keeps its heading alone.
Result<std::shared_ptr<CommitDiffTexts>> readCommitDiff(git::GitRepo& repo, const git::ObjId& id,
                                                        const std::optional<git::ObjId>& parent,
                                                        std::string_view filter, const git::RunBound& bound,
                                                        const CommitPageBounds& bounds, uint64_t budget,
                                                        bool listedByGit) {
    auto texts = std::make_shared<CommitDiffTexts>();
    texts->listedByGit = listedByGit;
    // The files after the ones kept, as far as git may need to be told of
    // them (see kMostLeftOutOfGit).
    std::string after;
    size_t afterCount = 0;
    RawLineSink sink([&](const git::RawDiffEntry& e, std::string_view line) -> Status {
        if (!filter.empty() && !underFilter(e.path, filter)) return {};
        ++texts->files;
        std::string* into = texts->files <= bounds.files ? &texts->listed : nullptr;
        if (into == nullptr && afterCount < kMostLeftOutOfGit) {
            into = &after;
            ++afterCount;
        }
        if (into != nullptr) TRY(catchOutOfMemory([&] { into->append(line).push_back('\n'); }));
        return {};
    });
    if (listedByGit) TRY(git::getTreeDiffRawByGit(repo.dir(), id, parent, sink, bound));
    else TRY(git::getTreeDiffRaw(repo, sink, id, parent));
    const git::TreeDiff listed = TRY(git::parseTreeDiff(repo.resource(), texts->listed));
    // The files shown: as many of the first as their headings leave room.
    ListCost list;
    size_t shown = 0, listedEnd = 0;
    for (const git::RawDiffEntry& e : listed.raw_entries) {
        const bool tooLarge = TRY(pastFileBytes(repo, e, bounds.file.bytes));
        const uint64_t cost = headingCost(e, tooLarge) + list.add(e);
        if (cost > budget - std::min(budget, texts->headingBytes)) break;
        texts->headingBytes += cost;
        TRY(catchOutOfMemory([&] { texts->tooLarge.push_back(tooLarge); }));
        ++shown;
        listedEnd = texts->listed.find('\n', listedEnd) + 1;
    }
    // Past the files shown, the raw lines are needed only until git runs.
    auto done = [&] {
        texts->listed.resize(listedEnd);
        return texts;
    };
    std::vector<std::string_view> leftOut;
    std::vector<git::RawDiffEntry> toGit;
    size_t leftOutBytes = 0, sections = 0;
    uint64_t countable = kMostBytesCounted;
    TRY(catchOutOfMemory([&]() -> Status {
        for (size_t i = 0; i < shown; ++i) {
            const git::RawDiffEntry& e = listed.raw_entries[i];
            texts->lines.push_back(texts->tooLarge[i] ? TRY(countLines(repo, e, countable)) : kNotCounted);
            if (texts->tooLarge[i]) {
                leftOut.push_back(e.path);
                leftOutBytes += e.path.size();
            } else {
                toGit.push_back(e);
                sections += e.status == git::DiffStatus::T ? 2 : 1;
            }
        }
        return {};
    }));
    if (toGit.empty()) return done();
    // git stops after the last section wanted only once it has begun the
    // next: it is not to read one past the bound on its way there.
    const git::TreeDiff next = TRY(git::parseTreeDiff(repo.resource(), after));
    for (size_t i = shown; i < listed.raw_entries.size() + next.raw_entries.size(); ++i) {
        const git::RawDiffEntry& e =
            i < listed.raw_entries.size() ? listed.raw_entries[i] : next.raw_entries[i - listed.raw_entries.size()];
        if (!TRY(pastFileBytes(repo, e, bounds.file.bytes))) break;
        TRY(catchOutOfMemory([&] { leftOut.push_back(e.path); }));
        leftOutBytes += e.path.size();
    }
    if (leftOut.size() > kMostLeftOutOfGit || leftOutBytes > kMostLeftOutOfGitBytes) return done();
    git::PatchBound patch = pagePatchBound(bounds);
    patch.leaveOut = leftOut;
    patch.rawLines = false;
    patch.sections = sections;
    texts->fromGit = filter.empty() ? TRY(git::getTreeDiff(repo.dir(), id, parent, bound, patch))
                                    : TRY(git::getTreeDiffPath(repo.dir(), id, parent, filter, bound, patch));
    return done();
}

}  // namespace

Result<bool> renamesWithinBound(git::GitRepo& repo, const git::ObjId& id, const std::optional<git::ObjId>& parent,
                                const ShownFileBound& bound) {
    // A root commit deletes nothing: nothing to rename.
    if (!parent) return true;
    uint64_t created = 0, deleted = 0;
    bool past = false;
    RawLineSink sink([&](const git::RawDiffEntry& e, std::string_view) -> Status {
        if (e.status != git::DiffStatus::A && e.status != git::DiffStatus::D) return {};
        uint64_t& sum = e.status == git::DiffStatus::A ? created : deleted;
        TRY(eachFileSize(repo, e, [&](uint64_t size) {
            past = past || size > bound.bytes;
            sum += size;
        }));
        // One is enough: the walk stops here.
        return past ? Status(Error::HttpNoOp) : Status{};
    });
    Status walked = git::getTreeDiffRaw(repo, sink, id, parent);
    if (!walked && !(past && walked.error() == Error::HttpNoOp)) return walked.error();
    if (past) return false;
    return created == 0 || deleted == 0 || created + deleted <= kMostRenameBytes;
}

Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound, const CommitPageBounds& bounds,
                        const std::function<Status()>& admit) {
    std::pmr::memory_resource* mem = repo.resource();
    data.id = id;
    if (firstParent) data.parent = *firstParent;
    // The files have what the commit's own texts leave.
    const uint64_t message = shownCommitTexts(commit).bytes;
    const uint64_t budget = bounds.pageBytes - std::min(bounds.pageBytes, message);
    std::string key;
    std::shared_ptr<CommitDiffTexts> fresh;
    TRY(catchOutOfMemory([&]() -> Status {
        key = TRY(diffOutputKey(repo.dir(), id, firstParent, filter, pagePatchBound(bounds)));
        key += ":" + std::to_string(budget) + ":" + std::to_string(bounds.files);
        data.output = diffOutputCache().find(key);
        // A diff made already costs nothing more; one to make is admitted
        // among the costly before its first read.
        if (data.output == nullptr && admit) TRY(admit());
        if (data.output == nullptr)
            fresh = TRY(readCommitDiff(repo, id, firstParent, filter, bound, bounds, budget, false));
        return {};
    }));
    // The files shown, git's sections of them, and whether those follow
    // the files; a list of ours that git's sections do not follow is made
    // again from git's own, once, and the texts kept are git's.
    git::TreeDiff listed(mem), fromGit(mem);
    std::pmr::vector<git::RawDiffEntry> toGit(mem);
    auto read = [&](const CommitDiffTexts& texts) -> Result<bool> {
        listed = TRY(git::parseTreeDiff(mem, texts.listed));
        TRY(catchOutOfMemory([&] {
            toGit.clear();
            for (size_t i = 0; i < listed.raw_entries.size(); ++i)
                if (i >= texts.tooLarge.size() || !texts.tooLarge[i]) toGit.push_back(listed.raw_entries[i]);
        }));
        fromGit = TRY(git::parseTreeDiffSections(mem, toGit, texts.fromGit.text));
        return sectionsFollowFiles(fromGit, toGit, texts.fromGit.cut);
    };
    if (!TRY(read(fresh ? *fresh : *data.output)) && fresh && !fresh->listedByGit) {
        TRY(catchOutOfMemory([&]() -> Status {
            fresh = TRY(readCommitDiff(repo, id, firstParent, filter, bound, bounds, budget, true));
            return {};
        }));
        TRY(read(*fresh));
        data.listedByGit = true;
    }
    const CommitDiffTexts& texts = fresh ? *fresh : *data.output;
    TRY(mergeSections(data, listed.raw_entries, texts.tooLarge, texts.lines, fromGit));
    data.files = texts.files;
    data.diff.meta.files_changed = static_cast<uint32_t>(std::min<uint64_t>(texts.files, UINT32_MAX));
    // What each section shows is decided once, and kept with the texts.
    if (fresh) {
        decideSections(data, bounds, texts.headingBytes + message);
        TRY(catchOutOfMemory([&] {
            for (const Commit3Section& s : data.sections) fresh->views.push_back(s.view);
            data.output = fresh;
            diffOutputCache().put(key, data.output);
        }));
    } else if (texts.views.size() == data.sections.size()) {
        for (size_t i = 0; i < data.sections.size(); ++i) data.sections[i].view = texts.views[i];
    } else {
        decideSections(data, bounds, texts.headingBytes + message);
    }
    finishSections(data);
    if (!filter.empty() && texts.files == 0) return {};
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
    const ShownCommitTexts texts = shownCommitTexts(commit);
    ctx.commit_msg_line = texts.line;
    ctx.commit_msg_body = texts.body;
    ctx.commit_msg_cut = texts.messageCut;
    ctx.author = texts.author;
    ctx.committer = texts.committer;
    ctx.people_cut = texts.peopleCut;
    ctx.author_avatar = commit.author.email;
    ctx.committer_avatar = commit.committer.email;
    ctx.parents = texts.parents;
    ctx.parents_not_shown = texts.parentsNotShown;
    ctx.signature = data.signature;
    ctx.meta = &data.diff.meta;
    ctx.changedfiles_trees = &data.trees;
    ctx.changedfiles_h = &*data.hasher;
    ctx.diffs = data.diff.diffs;
    ctx.sections = data.sections;
    ctx.diffs_left_out = data.leftOut;
    ctx.diff_stopped = data.output != nullptr && data.output->fromGit.stopped;
    ctx.git_cpu_seconds = static_cast<uint64_t>(git::gitRunCpu().count());
    ctx.files_shown = data.diff.raw_entries.size();
    ctx.files_not_shown = data.files - std::min<uint64_t>(data.files, data.diff.raw_entries.size());
    ctx.files_not_counted = data.notCounted;
    ctx.diffstyle = style;
    ctx.diff_rows = &*data.rows;
    return ctx;
}

Status renderCommitPage(std::pmr::memory_resource& alloc, Writer& w, const Commit3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
