// diff_rows.h: the rows of one file's section of the commit page, read from
// the section's diff text (and, for the split layout, from the two versions
// of the file), one row at a time, for a writer that only formats them.
//
//   DiffRows rows(repo);                      // once per page
//   TRY(rows.split(section));                 // or rows.unified(section)
//   while (auto row = TRY(rows.next())) { ... rows.shape(), *row ... }
//
// The layouts:
//
//   unified  every line of the diff a row, numbered on the side(s) it
//            belongs to;
//   split    old beside new; the texts of a block of removed and added
//            lines are read from the two versions of the file, so that a
//            replaced line stands beside its replacement;
//   created, deleted
//            the split layout of a file with one side: the diff's lines
//            alone, nothing read.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <utility>

#include "repo/diff.h"
#include "repo/git_repo.h"
#include "support/error.h"

namespace mk::git {

// (old start - 1, new start - 1) of "@@ -A[,B] +C[,D] @@[ context]", 0 for
// a start of 0; a start that is no decimal number is the decimal parser's
// error, a line of another shape InvalidFormat.
Result<std::pair<uint64_t, uint64_t>> parseHunkHeader(std::string_view line);

// "Subproject commit " + the id, in `mem`: the one line a submodule's side
// of a diff has.
Result<std::string_view> subprojectCommitLine(std::pmr::memory_resource& mem, const ObjId& id);

struct DiffRow {
    enum class Kind : uint8_t {
        blank,    // an empty line of the diff
        hunk,     // "@@ ... @@": `line`
        context,  // a line on both sides: both numbers, `oldText` == `newText`
        pair,     // (split) a removed line beside the line added for it
        removed,  // a removed line: `oldLine`, `oldText`
        added,    // an added line: `newLine`, `newText`
        note,     // "\ No newline at end of file", "Binary files ... differ": `line`
    };
    Kind kind = Kind::blank;
    uint64_t oldLine = 0;
    uint64_t newLine = 0;
    std::string_view oldText;  // without the diff's mark
    std::string_view newText;
    std::string_view line;  // hunk and note rows: the diff's line whole
};

enum class DiffRowsShape : uint8_t { unified, split, created, deleted };

// A forward-only cursor over the rows of one section at a time. The split
// layout reads the section's two versions when the section starts and lets
// them go when its rows end or the next section starts: kept for the whole
// page instead, a commit of thousands of files held every version of every
// file at once. Rows are slices of the section's diff text, of the versions
// and of the repository's memory; they hold until the next call.
class DiffRows {
  public:
    explicit DiffRows(GitRepo& repo) : repo_(repo) {}
    DiffRows(const DiffRows&) = delete;
    DiffRows& operator=(const DiffRows&) = delete;

    // Starts `diff`'s rows in the unified layout; nothing is read.
    void unified(const FileDiff& diff);
    // Starts `diff`'s rows in the split layout. A change of mode alone has
    // no rows and reads nothing, a created or deleted file reads nothing;
    // otherwise both versions are read (a submodule's is its commit line):
    // a missing one is MissingGitObject.
    Status split(const FileDiff& diff);
    DiffRowsShape shape() const { return shape_; }

    // The next row of the section, or none at its end. A hunk header that
    // does not parse fails on the call after its row; a line of no kind
    // the layout knows, or a version shorter than the diff says, is
    // InvalidFormat.
    Result<std::optional<DiffRow>> next();

  private:
    // Lines of a text split at "\n"; a text ending in "\n" has a final
    // empty line.
    struct Lines {
        std::string_view text;
        size_t at = 0;
        bool more = false;
        std::optional<std::string_view> next();
    };
    // A version of the file, read front to back.
    struct Side {
        Lines lines;
        uint64_t consumed = 0;
        void skip();
        Status skipTo(uint64_t n);
        Result<std::string_view> take();
    };

    void start(const FileDiff& diff, DiffRowsShape shape);
    Result<std::string_view> versionText(const ObjId& id, const TreeMode& mode, std::optional<Object>& held);
    Status takeHunk();
    Result<std::optional<DiffRow>> nextUnified();
    Result<std::optional<DiffRow>> nextOneSided();
    Result<std::optional<DiffRow>> nextSplit();

    GitRepo& repo_;
    DiffRowsShape shape_ = DiffRowsShape::unified;
    Lines diff_;
    // The line read past the end of a block of removed and added lines.
    std::optional<std::string_view> ahead_;
    // A hunk header whose row was given and whose numbers are not yet taken.
    std::optional<std::string_view> hunk_;
    uint64_t old_ = 0, new_ = 0;
    // What is left of the current block: rows of a removed line beside an
    // added one, then of removed lines, then of added lines.
    uint64_t paired_ = 0, removedOnly_ = 0, addedOnly_ = 0;
    std::optional<Object> oldHeld_, newHeld_;
    Side olds_, news_;
};

}  // namespace mk::git
