// blame_rows.cc: the blame table's rows.
#include "templates/lib/blame_rows.h"

#include <optional>

#include "templates/lib/escape.h"
#include "templates/lib/icon.h"
#include "templates/lib/idleage.h"
#include "templates/lib/links.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

namespace {

// Writes the last two of the five cells and closes the `tr`, so a caller must have opened the row
// and written exactly three cells before.
Status lineCells(Writer& w, uint32_t finalLine, std::string_view text) {
    TRY(w.write("<td><a class=\"usa-link\" href=\""));
    TRY(lineAnchor(w, finalLine));
    TRY(w.write("\">"));
    TRY(writeIntUnsigned(w, finalLine));
    TRY(w.write("</a></td><td>"));
    TRY(writeTextValue(w, text));
    return w.write("</td></tr>");
}

// Needs a row whose `group` is set, since it is dereferenced unchecked; blametablebody tests it
// before calling.
Status firstRow(std::pmr::memory_resource& alloc, Writer& w, std::string_view repoName, const git::BlameRow& e) {
    const git::BlameCommit& d = *e.group;
    TRY(w.write("<tr class=\"fulldetail\" id=\"L"));
    TRY(writeIntUnsigned(w, e.final_line));
    TRY(w.write("\"><td>"));
    TRY(idleage(alloc, w, d.committerAt));
    TRY(w.write("</td><td><a class=\"usa-link\" href=\""));
    TRY(commitLink(w, repoName, e.commit_id.text()));
    TRY(w.write("\">"));
    TRY(writeTextValue(w, d.summary));
    TRY(w.write("</a></td>"));
    if (d.previousId) {
        TRY(w.write("<td><a href=\""));
        // The name comes from the previous commit's record because the file may have had another
        // path there.
        TRY(blameLink(w, repoName, d.previousId->text(), d.previousName, e.orig_line));
        TRY(w.write("\" class=\"va-middle-childs\">"));
        TRY(lucide_icon(w, "gallery-horizontal-end", 24));
        TRY(w.write("</a></td>"));
    } else {
        // Keeps the column count, so the line number and text stay in the fourth and fifth cells.
        TRY(w.write("<td></td>"));
    }
    return lineCells(w, e.final_line, e.line);
}

Status furtherRow(Writer& w, const git::BlameRow& f) {
    TRY(w.write("<tr id=\"L"));
    TRY(writeIntUnsigned(w, f.final_line));
    // The empty cells stand under the age, summary and earlier-blame cells of the group's first
    // row.
    TRY(w.write("\"><td></td><td></td><td></td>"));
    return lineCells(w, f.final_line, f.line);
}

}  // namespace

Status blametablebody(std::pmr::memory_resource& alloc, Writer& w, git::BlameRows* const& rows,
                      std::string_view repoName) {
    // An empty optional is the normal end of the rows, while a cursor error leaves the function
    // through TRY.
    while (std::optional<git::BlameRow> row = TRY(rows->next())) {
        if (row->group != nullptr) TRY(firstRow(alloc, w, repoName, *row));
        else TRY(furtherRow(w, *row));
    }
    return {};
}

}  // namespace mk::vimo
