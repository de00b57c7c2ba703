// diff.h: a commit's changes against its first parent (or the empty tree),
// as the git program computes them, and the model the commit page reads
// from git's raw-and-patch output.
//
//   TreeDiffText out = TRY(getTreeDiff(repo.dir(), commitId, firstParent, bound));
//   TreeDiff diff = TRY(parseTreeDiff(mem, out.text));   // slices of `out.text`
//
// Every run goes through runChild (support/run.h): argv only, the
// repository directory as working directory, each piped stream capped at
// kDiffOutputCap, under the RunBound of the request. Ids are ObjIds (40 lower-case hex digits, checked when
// they were made) and "--end-of-options" stands before the revisions, so
// nothing given here can become an option of git.
//
// The page's own run (getTreeDiff, getTreeDiffPath) asks git not to quote
// non-ASCII bytes (core.quotePath=false); the names git still quotes
// (control characters, '"', '\\') are unquoted by parseTreeDiff, and the TAB
// git puts after a "---"/"+++" name holding a blank is dropped, so that the
// paths of the model are the paths of the tree. The plain forms (stat, diff,
// patch) are git's bytes unchanged, streamed to the caller's writer as git
// writes them: however large, they cost the server a pipe's buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "repo/git_repo.h"
#include "repo/run_bound.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::git {

inline constexpr std::string_view emptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view nullObjIdText = "0000000000000000000000000000000000000000";
// The id of no object: a side of a diff that does not exist.
ObjId nullObjId();

// A commit's diff is held whole in memory; past this the run fails with
// StreamTooLong instead of exhausting the server.
inline constexpr size_t kDiffOutputCap = size_t{1} << 30;

// Git's raw status letters, in this order.
enum class DiffStatus : uint8_t { A, C, D, M, R, T, U, X, B };
char diffStatusLetter(DiffStatus status);
std::optional<DiffStatus> parseDiffStatus(std::string_view letter);

// One raw line: ":" modes, ids, status, TAB, path.
struct RawDiffEntry {
    TreeMode before_mode;
    TreeMode after_mode;
    ObjId before_id;
    ObjId after_id;
    DiffStatus status = DiffStatus::X;
    std::string_view path;  // unquoted
};

// One "diff --git" section of the patch.
struct FileDiff {
    // Old, new: the raw line's ids (nullObjId for the side that does not
    // exist), so a change of mode alone or of type is no creation.
    std::array<ObjId, 2> index;
    std::string_view before_path;  // "/dev/null" for a created file
    std::string_view after_path;   // "/dev/null" for a deleted file
    std::string_view content;      // from the first "@@ " or "Binary files " line
    uint32_t adds = 0;
    uint32_t subs = 0;
    TreeMode before_mode;  // the raw line's, or its section's mode lines
    TreeMode after_mode;
};

struct DiffMeta {
    uint32_t files_changed = 0;
    uint64_t lines_added = 0;
    uint64_t lines_removed = 0;
};

struct TreeDiff {
    explicit TreeDiff(std::pmr::memory_resource* r) : raw_entries(r), diffs(r) {}
    std::pmr::vector<RawDiffEntry> raw_entries;
    std::pmr::vector<FileDiff> diffs;
    DiffMeta meta;
};

// ---- runs of git ----
// Each takes the repository directory (a handle), the commit and its first
// parent (none for a root commit), and the bound of the run. The result is
// git's standard output; a run that does not exit with status 0 is
// ChildFailed (format-patch and diff-tree --patch log git's standard error
// first). A run stopped at the bound's CPU time is logged once, naming the
// repository and the commit, and is ChildCpuBound, what git wrote before
// it left in the writer; the page's own run instead keeps the sections
// written whole and says it was stopped (TreeDiffText::stopped).

// What the page's own run reads of a diff: the raw lines whole, the patch
// within this.
struct PatchBound {
    // When not 0, a file larger than this on either side is binary to git
    // (core.bigFileThreshold): git reads its size only, and its section is
    // the one "Binary files ... differ" line.
    uint64_t fileBytes = 0;
    // Past this much patch text (the part after the raw lines) git is
    // stopped, and the text ends before the section it was writing.
    size_t patchBytes = kDiffOutputCap;
    // Files git is not to read at all: it leaves them out of its raw lines
    // and its patch. Each is an argument, matched against every changed
    // file.
    std::span<const std::string_view> leaveOut;
    // Whether git writes its raw lines before the patch. A caller that has
    // listed the files itself (getTreeDiffRaw) asks for the patch alone and
    // reads it with parseTreeDiffSections: git's raw lines name every file,
    // however many the caller shows.
    bool rawLines = true;
    // Past this many sections git is stopped, and the text ends before the
    // next one: a caller that shows the first files of a commit of
    // thousands has git diff no more of them.
    size_t sections = SIZE_MAX;
};

// What the page's own run read.
struct TreeDiffText {
    std::string text;
    // The patch passed PatchBound::patchBytes, or git was stopped at its
    // CPU bound: the sections of the last files are not in `text`.
    bool cut = false;
    // git was stopped at its CPU bound (RunBound::cpu), having written the
    // sections that `text` holds.
    bool stopped = false;
};

// "-c core.quotePath=false diff-tree -p --raw --full-index", trimmed of
// line feeds at both ends; with a path, limited to it (as a literal
// pathspec: the file, or what is below the folder).
Result<TreeDiffText> getTreeDiff(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent,
                                 const RunBound& bound, const PatchBound& patch = {});
Result<TreeDiffText> getTreeDiffPath(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent,
                                     std::string_view path, const RunBound& bound, const PatchBound& patch = {});
// git's own list of the files a commit changes, "diff-tree -r --raw
// --no-abbrev", into `out` as git writes it: the lines the in-process raw
// form writes for any tree git stores in its own order, and git's pairing
// of the entries of one it does not.
Status getTreeDiffRawByGit(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                           const RunBound& bound);
// The plain forms, into `out` as git writes them; a run that fails after
// its first bytes leaves them in `out`.
// "diff-tree --stat=2048 --stat-graph-width=32", as it is.
Status getTreeDiffOnlyStat(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                           const RunBound& bound);
// "diff-tree --patch --full-index --patience", as it is.
Status getTreeDiffOnlyDiff(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                           const RunBound& bound);
// How format-patch looks for renames: as git does by default (exact ones by
// the blobs' ids, then similar files by reading every created and deleted
// file whole and comparing them pair by pair), or the exact ones alone,
// which reads no file.
enum class RenameSearch : uint8_t { All, Exact };
// Whether git's commit printer, which format-patch writes its header with,
// takes the header of the commit `raw`: it stops at any "parent" line of
// the header that is not one id, though every other reader passes over a
// late one ("parent not-a-commit-id" after the committer).
bool formatPatchReadsHeader(std::string_view raw);
// "format-patch --stdout --full-index --patience" of PARENT...COMMIT, or
// "--root COMMIT", as it is; with "--find-renames=100%" for Exact.
Status getFormatPatch(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                      const RunBound& bound, RenameSearch renames = RenameSearch::All);

// ---- the model ----

// Reads the output of getTreeDiff/getTreeDiffPath. Texts are slices of
// `text`, or (unquoted names) copies in `mem`. Output git does not write for
// a commit (a raw line of another shape, a section that is no "diff --git",
// more sections than the raw lines account for) is InvalidFormat, with a
// log line; a header line no rule knows is logged and skipped.
Result<TreeDiff> parseTreeDiff(std::pmr::memory_resource* mem, std::string_view text);
// The sections of a patch without its raw lines (PatchBound::rawLines
// false), matched in order to `raw`, the files git was asked to diff (a
// type change takes two sections): as parseTreeDiff reads the text after
// the raw lines, with `raw` as its raw entries. Fewer sections than `raw`
// needs is no error (git was stopped); more is InvalidFormat.
Result<TreeDiff> parseTreeDiffSections(std::pmr::memory_resource* mem, std::span<const RawDiffEntry> raw,
                                       std::string_view patch);
// One raw line as parseTreeDiff reads it (":" modes, ids, status, TAB,
// path, no line feed); its path unquoted into `mem` when quoted.
Result<RawDiffEntry> parseRawDiffLine(std::pmr::memory_resource* mem, std::string_view line);

// Git's C-style quoting of a name: unchanged when no byte needs it, else
// between double quotes with \a \b \t \n \v \f \r \" \\ and three octal
// digits for the other control bytes, DEL and (as git does by default)
// every byte from 0x80.
Status writeQuotedPath(Writer& w, std::string_view name);
// The pieces of it, for a name written in parts: whether a byte of `name`
// needs quoting, and `name` escaped without the surrounding quotes.
bool pathNeedsQuote(std::string_view name);
Status writeQuotedBody(Writer& w, std::string_view name);
// Read back by unquoteGitName (repo/unquote.h).

// ---- in-process raw and summary diffs ----
// Both compare two root trees straight from the object store, in Git's
// tree order, and write their lines to `w` as they go; paths are quoted as
// git quotes them, so the output equals `git diff-tree -r` (raw) and the
// blank-led lines of `git diff-tree -r --summary` for any name.

// The summary of `commit` against its first parent, or of its whole tree.
// A missing commit or tree is MissingGitObject.
Status getTreeDiffSummary(GitRepo& repo, Writer& w, const ObjId& commit, const std::optional<ObjId>& parent);
// The raw form, composed the same way.
Status getTreeDiffRaw(GitRepo& repo, Writer& w, const ObjId& commit, const std::optional<ObjId>& parent);

// "100644": the mode's type as three digits, then its permission digits.
std::array<char, 6> formatTreeMode(const TreeMode& mode);

}  // namespace mk::git
