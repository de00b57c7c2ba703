// commit3.h: the context of the commit page (templates/src/commit3.vimo):
// one commit's metadata, signature, message, totals, changed files and the
// diff of each file, in the unified or the split layout.
// commitPageContext (pages/commit_data.h) fills it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "repo/diff.h"
#include "repo/diff_rows.h"
#include "repo/git_repo.h"
#include "signatures/signature.h"
#include "templates/context/repo_page.h"
#include "templates/lib/changed_files.h"

namespace mk {

enum class DiffStyle : uint8_t { unified, split };

inline std::string_view templateText(DiffStyle s) { return s == DiffStyle::split ? "split" : "unified"; }

// What a file's section holds under its heading: its diff's rows; a notice
// that the file is too large to show, with links to its own pages; or
// nothing, for a file past what the page shows of the whole diff.
enum class DiffSectionView : uint8_t { rows, too_large, left_out };

inline std::string_view templateText(DiffSectionView v) {
    switch (v) {
        case DiffSectionView::rows: return "rows";
        case DiffSectionView::too_large: return "too_large";
        case DiffSectionView::left_out: return "left_out";
    }
    return "rows";
}

// One file's section, beside its FileDiff.
struct Commit3Section {
    DiffSectionView view = DiffSectionView::rows;
    // Where the file's blob and plain pages are: this commit and the new
    // path, or, for a file the commit deletes, its first parent and the old
    // path.
    std::string_view rev;
    std::string_view path;
    // The page's totals leave out the file's lines: a file past the bound
    // whose lines were not counted, or one whose diff git did not write.
    bool uncounted = false;
};

struct Commit3Context : RepoPageContext {
    std::string_view commitid;  // the 40 digits as the request gave them
    const git::Commit* commit = nullptr;
    // The commit's own texts as the page writes them (pages/commit_text.h):
    // the message's first line and the rest, and each person, cut at their
    // bounds; whether any was cut, which the page then says.
    std::string_view commit_msg_line;
    std::string_view commit_msg_body;
    bool commit_msg_cut = false;
    git::UserAndAt author;
    git::UserAndAt committer;
    bool people_cut = false;
    // Each person's whole address, which names their avatar: the one the
    // rows of the lists show for them, however long the address is.
    std::string_view author_avatar;
    std::string_view committer_avatar;
    // The parents the page lists, and how many more the commit has.
    std::span<const git::ObjId> parents;
    uint64_t parents_not_shown = 0;
    CommitSignature signature;
    const git::DiffMeta* meta = nullptr;
    const ChangedFilesTrees* changedfiles_trees = nullptr;
    const Sha256State* changedfiles_h = nullptr;  // nothing absorbed
    std::span<const git::FileDiff> diffs;
    std::span<const Commit3Section> sections;  // one per item of `diffs`
    // How many files are past what the page shows of the whole diff (or
    // were left out of git's run): listed by their headings alone.
    uint64_t diffs_left_out = 0;
    // git was stopped at its bound of `git_cpu_seconds` of CPU time before
    // it had written every diff the page would show: those it had not are
    // among the files left out, and the plain forms are cut as well.
    bool diff_stopped = false;
    uint64_t git_cpu_seconds = 0;
    // The files past those the page shows: neither headings nor list
    // entries, only their count (`files_not_shown` of `meta.files_changed`,
    // the first `files_shown` shown).
    uint64_t files_shown = 0;
    uint64_t files_not_shown = 0;
    // How many files' lines the totals leave out, shown or not.
    uint64_t files_not_counted = 0;
    DiffStyle diffstyle = DiffStyle::unified;
    // The cursor over the rows of the diff sections, opened by the gather
    // step; each section's rows are read as the section is written.
    git::DiffRows* diff_rows = nullptr;
};

}  // namespace mk
