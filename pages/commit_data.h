// commit_data.h: what the commit page shows, gathered from the repository,
// and the small pieces of its request: the layout and its cookie.
//
//   CommitPageData data(&mem);
//   TRY(gatherCommitPage(data, repo, id, *commit, firstParent, filter, bound));
//   if (filter non-empty && data.diff.raw_entries.empty()) -> the 404 page
//   Commit3Context ctx = commitPageContext(frame, commitid, *commit, data, style);
//   TRY(renderCommitPage(mem, body, ctx));
#pragma once

#include <functional>

#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_map>

#include "pages/file_page.h"
#include "repo/diff.h"
#include "repo/diff_rows.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/commit3.h"
#include "templates/lib/changed_files.h"

namespace mk {

// "split" or "unified", exactly; anything else none.
std::optional<DiffStyle> parseDiffStyle(std::string_view text);
// The value of the first "diffstyle" piece of a cookie header split on
// "; "; none without one.
std::optional<std::string_view> readDiffStyleCookie(std::optional<std::string_view> header);
// "diffstyle=" + name + "; Path=/; HttpOnly", in `mem`.
Result<std::string_view> diffStyleCookie(std::pmr::memory_resource& mem, std::string_view name);

// The message's first line, and the rest from its line feed on.
std::pair<std::string_view, std::string_view> splitMessage(std::string_view message);

// What the commit page writes of the commit's own texts, within the bounds
// of pages/commit_text.h, and what that costs the page: the message once,
// each name and address in text and attributes, the notice of a text cut
// short, and a row for each parent shown.
struct ShownCommitTexts {
    std::string_view line, body;
    bool messageCut = false;
    git::UserAndAt author, committer;
    bool peopleCut = false;
    std::span<const git::ObjId> parents;  // the first kShownParents
    uint64_t parentsNotShown = 0;
    uint64_t bytes = 0;
};
// How many parents the page lists. git takes a commit with any number of
// "parent" lines (a push of 14 KB can hold a hundred thousand), each a row
// of the page: past the widest merge written by hand, the page lists the
// first ones and links the forms that hold them all.
inline constexpr size_t kShownParents = 48;
// What one parent's row costs the page, besides the repository's name.
inline constexpr uint64_t kParentRowBytes = 256;
ShownCommitTexts shownCommitTexts(const git::Commit& commit);

// What a commit page reads before it decides what to show: how many files
// the commit changes that the path names, the raw lines (as git writes
// them) of the first of them, those the page shows, whether each is past
// the bound on the files shown, and git's patch of the others; and what it
// decided.
struct CommitDiffTexts {
    uint64_t files = 0;  // every file the path names
    std::string listed;  // the raw lines of the files shown, in git's order
    std::vector<char> tooLarge;  // one per line of `listed`
    // One per line of `listed`: the lines of a file past the bound that the
    // commit creates or deletes, counted from its blob, or kNotCounted.
    std::vector<uint64_t> lines;
    // What the files' headings and list entries cost the page.
    uint64_t headingBytes = 0;
    git::TreeDiffText fromGit;  // the patch alone, of the files shown within the bound
    // What each section of the page shows, decided on the first visit.
    std::vector<DiffSectionView> views;
    // The files are git's list rather than the in-process one, which git's
    // sections did not follow (a tree stored in a shape git warns of).
    bool listedByGit = false;
    size_t bytes() const {
        return listed.size() + tooLarge.size() + 8 * lines.size() + fromGit.text.size() + views.size();
    }
};
inline constexpr uint64_t kNotCounted = UINT64_MAX;

// What a page reads of one commit's diff never changes, and running git
// costs a page more than everything else it does: the last texts are kept,
// by repository directory, commit, first parent, path and bounds, so that a
// repeat visit (another visitor, the other layout, a client without the
// entity tag) runs no git and reads no tree. Bounded by the bytes it holds,
// the least recently used texts going first; texts larger than a quarter
// of the bound are not kept. Safe to use from every worker.
class DiffOutputCache {
  public:
    explicit DiffOutputCache(size_t capacity) : capacity_(capacity) {}
    // The texts kept under `key`, now the most recently used; none without.
    std::shared_ptr<const CommitDiffTexts> find(const std::string& key);
    void put(const std::string& key, std::shared_ptr<const CommitDiffTexts> output);
    size_t bytes() const;

  private:
    struct Entry {
        std::string key;
        std::shared_ptr<const CommitDiffTexts> output;
    };
    mutable std::mutex mutex_;
    const size_t capacity_;
    size_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

// The server's one cache of the commit page's diff outputs.
inline constexpr size_t kDiffOutputCacheBytes = size_t{64} << 20;
DiffOutputCache& diffOutputCache();

// How much of a commit one page shows. Each file within the bound on the
// files shown (pages/file_page.h: the blob page's, by the sizes of its two
// versions, then by the lines of either side of its diff); the other files
// get a notice that links their own pages. Over all files, what they may
// cost the page, in bytes: each file's heading and its entry in the list
// of changed files, then each row of its diff's table (kDiffRowBytes at
// most, whichever the layout, and as much again for the table's tags) and
// its text escaped, twice (the split layout writes a line beside itself).
// The files come in git's order: the first whose heading would pass the
// bound, or the first past `files`, ends the files shown, and the rest are
// a count that links the stat, diff and patch; past the bound the files
// shown keep their headings alone.
//
// 3 MiB, less what the page writes of the commit's message, names and
// addresses (at most some hundred kilobytes, pages/commit_text.h): the
// page, with its frame, stays under 4 MB, which a browser lays out in a
// moment and the server writes in a fraction of a second. 1,000 files, as
// other hosts show a few hundred to a few thousand. The 300 changed files
// of bench/commit_page.sh's middle commit show whole (a page of 0.43 MB);
// its largest, of 6,000 files, shows its first 1,000 (1.1 MB, not 6.7).
struct CommitPageBounds {
    ShownFileBound file;
    uint64_t pageBytes;
    size_t files = 1000;
};
inline constexpr uint64_t kCommitPageBytes = uint64_t(3) << 20;
inline constexpr uint64_t kDiffRowBytes = 128;
// What one file's heading, its notice and one entry of the list cost at
// most, besides the names they write (escaped, as each one's own
// estimate says).
inline constexpr uint64_t kHeadingBytes = 512;
inline constexpr uint64_t kNoticeBytes = 1024;
inline constexpr uint64_t kListFileBytes = 256;
inline constexpr uint64_t kListFolderBytes = 1024;
// The bounds in force: shownFileBound() and kCommitPageBytes, or the bytes
// the environment variable MK_COMMIT_DIFF_BOUND gave the process at start
// (decimal; tests set a small one). A value of another form is logged at
// start and kCommitPageBytes holds.
CommitPageBounds commitPageBounds();

// The lines of a file past the bound that a commit creates or deletes are
// counted from its blob, so that the page's totals and the file's heading
// say what the stat says: at most this many bytes of them a page, in the
// order of the files (about a tenth of a second of reading). The lines of
// the others past the bound are not counted, and the page says so.
inline constexpr uint64_t kMostBytesCounted = uint64_t(64) << 20;

// Whether git may look for similar files as renames in a commit's patch:
// that reads every file the commit creates and every one it deletes whole,
// and compares them pair by pair, seconds of git for one file of tens of
// megabytes that a push of a hundred kilobytes brings. Not when one of them
// is past the bound on the files shown, nor when they are together past
// kMostRenameBytes; otherwise, as git would. Exact renames and copies are
// found either way: git pairs them by their blobs' ids, reading no file.
inline constexpr uint64_t kMostRenameBytes = uint64_t(64) << 20;
Result<bool> renamesWithinBound(git::GitRepo& repo, const git::ObjId& id, const std::optional<git::ObjId>& parent,
                                const ShownFileBound& bound);

// What the page's git run reads: no file past the bound on the files
// shown (should one reach it, its section is git's one "Binary files"
// line), and a patch text of twice what the page shows, which the rows cost
// at least: past it git is stopped, so a diff of any size costs the page
// at most that much of git's output.
git::PatchBound pagePatchBound(const CommitPageBounds& bounds);

// git is told the files past the bound on the files shown, so that it
// never reads them (given one, git reads a created or deleted file whole
// to say it differs): one argument each, which git matches against every
// changed file; so are those right after the files shown, up to the first
// git diffs, which git reaches before it is stopped. Past this many of
// them, or this many bytes of their names, git is not run and the page
// lists every file by its heading.
inline constexpr size_t kMostLeftOutOfGit = 256;
inline constexpr size_t kMostLeftOutOfGitBytes = size_t(64) << 10;

// What the page costs to show `content`, a section's diff text, and the
// lines of either side it shows.
struct SectionCost {
    uint64_t bytes = 0;
    uint64_t oldLines = 0;  // removed and context lines
    uint64_t newLines = 0;  // added and context lines
};
SectionCost sectionCost(std::string_view content);

struct CommitPageData {
    explicit CommitPageData(std::pmr::memory_resource* r) : diff(r), trees(r), sections(r) {}
    std::shared_ptr<const CommitDiffTexts> output;  // the model points into it
    git::TreeDiff diff;
    ChangedFilesTrees trees;
    std::optional<Sha256State> hasher;
    CommitSignature signature;
    // The diff sections' rows, read through the handle as the page reaches
    // each section.
    std::optional<git::DiffRows> rows;
    // One per section of `diff.diffs`: what it shows. A file whose section
    // git did not write (past the bound on the files shown, or after git
    // was stopped) has one here too, its heading made from its raw line.
    std::pmr::vector<Commit3Section> sections;
    uint64_t leftOut = 0;  // sections shown by their headings alone
    uint64_t files = 0;    // every file the path names
    uint64_t notCounted = 0;  // files whose lines the totals leave out, shown or not
    // This view found that git's sections do not follow the in-process list
    // of the files and made the texts again from git's list: the caller
    // tells of the commit's tree, once, as the texts are kept.
    bool listedByGit = false;
    // The ids the sections' links name.
    git::ObjId id;
    git::ObjId parent;
};

// Lists the files `commit` changes against `firstParent` (limited to
// `filter` when it is not empty) from the two trees, and the sizes of their
// versions; runs git's diff of all but the files past the bound on the
// files shown under `bound`, or takes it from diffOutputCache(); decides
// what each section shows within `bounds`, files the changed paths and
// opens the cursor over the sections' rows. The data lives in `mem` and in
// `data`, which must not move after the context points into it. A diff
// not taken from the cache is made only once `admit` (the page's
// admitRoute; none for a test of the part alone) lets it.
Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound, const CommitPageBounds& bounds = commitPageBounds(),
                        const std::function<Status()>& admit = {});

// The context advances `data`'s cursor as the page is written.
Commit3Context commitPageContext(const RepoPageFrame& frame, std::string_view commitid, const git::Commit& commit,
                                 CommitPageData& data, DiffStyle style);

Status renderCommitPage(std::pmr::memory_resource& alloc, Writer& w, const Commit3Context& ctx);

}  // namespace mk
