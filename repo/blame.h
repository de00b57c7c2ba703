// blame.h: the reader of `git blame -p` output (the porcelain form), one
// line of the blamed file at a time, and the run that produces it.
//
// The output, as git writes it for every line of the file:
//
//   LINE                                   MEANING
//   <40 hex> <orig> <final> [<count>]      a group line: the commit, the
//                                          line's number in that commit and
//                                          in the file; the count only on
//                                          the first line of a group
//   author NAME                            /
//   author-mail <ADDRESS>                   | the commit's details, written
//   author-time SECONDS                     | only the first time the output
//   author-tz +HHMM                         | names the commit
//   committer ... (the same four)           |
//   summary TEXT                            |
//   boundary | previous <40 hex> NAME      /   (previous: the commit before
//   filename NAME                              and the file's name there)
//   <TAB>TEXT                              the line itself
//
// NAME is C-quoted by git when it holds control characters, a quote or a
// backslash (and non-ASCII bytes unless core.quotePath is false):
// unquoteGitName undoes it.
//
//   BlameLines lines(run.out);
//   while (auto entry = TRY(parseBlameEntry(lines))) { ... }
//
// A page that shows the file line by line reads the rows instead:
//
//   BlameRows rows(mem, run.out);
//   while (auto row = TRY(rows.next())) { ... }
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "repo/git_repo.h"
#include "repo/run_bound.h"
#include "repo/unquote.h"
#include "support/error.h"

namespace mk::git {

// The output split at every "\n": each piece in turn, and an empty last
// piece when the output ends with a line feed. Slices of the output, which
// must outlive them.
class BlameLines {
  public:
    explicit BlameLines(std::string_view output) : rest_(output), done_(false) {}
    std::optional<std::string_view> next();

  private:
    std::string_view rest_;
    bool done_;
};

// One line of the blamed file. Texts are slices of the output. A commit's
// details are present only where git wrote them (the first group of that
// commit); elsewhere the texts are empty and the times none. A time git
// wrote but could not read from the commit ("0" and "(unknown)") is none
// too.
struct BlameEntry {
    ObjId commit_id;
    uint32_t orig_line = 0;   // the line's number in `commit_id`
    uint32_t final_line = 0;  // its number in the blamed file, from 1
    uint32_t count = 0;       // lines in the group it starts; 0 inside a group
    UserAndAt author;
    UserAndAt committer;
    std::string_view summary;
    std::optional<ObjId> previous_id;
    std::string_view previous_filename;  // as git writes it (maybe C-quoted)
    std::string_view filename;           // as git writes it (maybe C-quoted)
    std::string_view line;               // without its TAB and "\n"
};

// The next entry, or nullopt at the end (no line left, or an empty line
// where a group line would be). Output git does not write (a group line
// with a bad id or number, detail lines broken off or out of order, a
// "previous " line without a name) is InvalidFormat, after
// the log line that says what was wrong. An entry whose content line is
// missing (the output ends first) has an empty `line`.
Result<std::optional<BlameEntry>> parseBlameEntry(BlameLines& lines);

// What the first group of a commit says of it, shown again on its later
// groups: git writes a commit's details only once.
struct BlameCommit {
    std::optional<DateTime> committerAt;  // none when git could not read it
    std::string_view summary;
    std::optional<ObjId> previousId;
    std::string_view previousName;  // unquoted
};

// One line of the blamed file, as a page shows it.
struct BlameRow {
    ObjId commit_id;
    uint32_t orig_line = 0;
    uint32_t final_line = 0;
    std::string_view line;
    // The commit's details on the first line of a group; none on the lines
    // after it.
    const BlameCommit* group = nullptr;
};

// The rows of `output` in the file's order, parsed as they are asked for,
// with no list of them built. Each commit's details are kept once, in
// `mem`, for its later groups, as `shape` leaves them: it is called once
// per commit, when its details are read (a page cuts a summary there to
// what it shows, so that it neither holds nor writes more). A group line
// whose count is 0 (git writes none) counts as 1; output that ends inside
// a group ends the rows there. Output git does not write is InvalidFormat,
// as parseBlameEntry says, and a quoted name that is not well formed too;
// OutOfMemory when `mem` has no room, and `shape`'s own error. The output
// and `mem` must outlive the rows.
class BlameRows {
  public:
    using Shape = Status (*)(std::pmr::memory_resource& mem, BlameCommit& commit);
    BlameRows(std::pmr::memory_resource* mem, std::string_view output, Shape shape = nullptr)
        : mem_(mem), output_(output), lines_(output), commits_(mem), shape_(shape) {}
    BlameRows(const BlameRows&) = delete;
    BlameRows& operator=(const BlameRows&) = delete;
    // The next row, or none after the last (or after `limit` rows).
    Result<std::optional<BlameRow>> next();
    // From the first row again, at most `limit` of them: a page that
    // measured the rows shows as many as it decided to. The commits'
    // details already read are kept.
    void restart(uint64_t limit);

  private:
    std::pmr::memory_resource* mem_;
    std::string_view output_;
    BlameLines lines_;
    std::pmr::unordered_map<ObjId, BlameCommit, ObjIdHash> commits_;
    Shape shape_;
    uint32_t groupLeft_ = 0;  // lines of the current group not yet read
    uint64_t left_ = UINT64_MAX;  // rows still to give
    bool ended_ = false;
};

// The output of `git -c core.quotePath=false blame -p COMMIT -- PATH` run in
// the repository directory `dirFd`, up to 1 GiB. A run that exits otherwise
// than with status 0 is logged ("assertion failure: " and git's standard
// error) and is Unexpected: a damaged or shallow repository answers an
// error, never an empty blame. The run is under `bound`: past its deadline,
// or once its client has gone, it is killed and fails with ETIMEDOUT or
// ECONNRESET (not logged: nothing is wrong with the repository).
Result<std::string> getBlame(int dirFd, const ObjId& commit, std::string_view path, const RunBound& bound);

}  // namespace mk::git
