// diff_rows.cc: diff sections' rows.
#include "templates/lib/diff_rows.h"

#include <optional>

#include "templates/lib/changed_files.h"
#include "templates/lib/escape.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

// Writes one file's section of a commit page: its id, its mode text and the rows of its table. The
// two fmt functions start the section on the caller's row cursor and hand it to writeRows, which
// pulls rows one by one and picks a row writer by the cursor's shape. The row writers send fixed
// markup out as it is and pass file text through the escaper. The first failing step ends the work
// and its error goes up to the caller, with the output written so far left in place.
Status diffid(Writer& w, const git::FileDiff& diff) {
    // A mode type of 0 marks a side that does not exist. A renamed file has both sides, so its id
    // comes from the old path.
    const std::array<char, 64> hex =
        TRY(sha256Hex(diff.before_mode.type != 0 ? diff.before_path : diff.after_path));
    return w.write(std::string_view(hex.data(), hex.size()));
}

// The formatted mode is a fixed array of six characters, so the view is built from its size and
// needs no terminating zero.
Status gitmode(Writer& w, const git::TreeMode& mode) {
    const std::array<char, 6> s = git::formatTreeMode(mode);
    return w.write(std::string_view(s.data(), s.size()));
}

// Going from 100644 to 100755 gives true. A created or deleted file also has two differing modes,
// but the type of its absent side is 0, so it gives false.
bool mode_changed(const git::FileDiff& diff) {
    return diff.before_mode != diff.after_mode && diff.before_mode.type != 0 && diff.after_mode.type != 0;
}

namespace {

// The opening markup is written unescaped and may include the row's own tag, so it must be fixed
// text; only the second argument may come from a file.
Status cell(Writer& w, std::string_view open, std::string_view text) {
    TRY(w.write(open));
    TRY(writeEscaped(w, text));
    return w.write("</td>");
}

Status numberCell(Writer& w, std::string_view open, uint64_t n) {
    TRY(w.write(open));
    TRY(writeIntUnsigned(w, n));
    return w.write("</td>");
}

// <td class="CLS">NUM</td><td class="CLS"[ colspan="3"]>TEXT</td>: one
// side's two cells, with no number on a note row; the one-sided forms span
// the text over the other side's columns.
Status sideCells(Writer& w, std::string_view cls, std::optional<uint64_t> num, std::string_view text,
                 bool spanRest = false) {
    TRY(w.write("<td class=\""));
    TRY(w.write(cls));
    TRY(w.write("\">"));
    // Without a number the cell is still written, only empty, so the columns after it stay in
    // place.
    if (num) TRY(writeIntUnsigned(w, *num));
    TRY(w.write("</td><td class=\""));
    TRY(w.write(cls));
    // One number cell plus a text cell spanning three makes the four columns of the split layout.
    TRY(w.write(spanRest ? "\" colspan=\"3\">" : "\">"));
    TRY(writeEscaped(w, text));
    return w.write("</td>");
}

// Two empty cells, as many as sideCells writes, so a row with only one side still fills all four
// columns.
constexpr std::string_view kSkipped = "<td class=\"skipped\"></td><td class=\"skipped\"></td>";

using Kind = git::DiffRow::Kind;

Status unifiedRow(Writer& w, const git::DiffRow& r) {
    switch (r.kind) {
        case Kind::blank: return w.write("<tr></tr>");
        case Kind::removed:
            TRY(numberCell(w, "<tr class=\"removed\"><td>", r.oldLine));
            TRY(w.write("<td></td>"));
            TRY(cell(w, "<td>", r.oldText));
            return w.write("</tr>");
        case Kind::added:
            TRY(w.write("<tr class=\"added\"><td></td>"));
            TRY(numberCell(w, "<td>", r.newLine));
            TRY(cell(w, "<td>", r.newText));
            return w.write("</tr>");
        case Kind::context:
        case Kind::pair:  // (the unified layout pairs nothing)
            // A context line has a number on each side but needs its text once here; splitRow
            // writes both texts.
            TRY(numberCell(w, "<tr><td>", r.oldLine));
            TRY(numberCell(w, "<td>", r.newLine));
            TRY(cell(w, "<td>", r.newText));
            return w.write("</tr>");
        case Kind::hunk:
            TRY(w.write("<tr class=\"status\"><td>...</td><td>...</td>"));
            TRY(cell(w, "<td>", r.line));
            return w.write("</tr>");
        case Kind::note:
            TRY(w.write("<tr><td></td><td></td>"));
            TRY(cell(w, "<td>", r.line));
            return w.write("</tr>");
    }
    // Each case above returns, so this is reached only by a value outside the listed kinds, and it
    // writes nothing.
    return {};
}

// A created file (side "added", new numbers) or a deleted one (side
// "removed", old numbers): one side's cells over the whole row.
Status oneSidedRow(Writer& w, const git::DiffRow& r, bool created) {
    const std::string_view cls = created ? "added" : "removed";
    switch (r.kind) {
        case Kind::hunk:
            TRY(w.write("<tr class=\"status\"><td>...</td>"));
            TRY(cell(w, "<td colspan=\"3\">", r.line));
            return w.write("</tr>");
        case Kind::note:
            TRY(w.write("<tr>"));
            // A note belongs to no line, so it passes no number but keeps the colour class of the
            // file's side.
            TRY(sideCells(w, cls, std::nullopt, r.line, true));
            return w.write("</tr>");
        case Kind::added:
        case Kind::removed:
            TRY(w.write("<tr>"));
            // The section's side, not the row's kind, picks the class, the number and the text, so
            // the three cannot disagree.
            TRY(sideCells(w, cls, created ? r.newLine : r.oldLine, created ? r.newText : r.oldText, true));
            return w.write("</tr>");
        case Kind::blank:
        case Kind::context:
        case Kind::pair: break;  // a one-sided section has none
    }
    return {};
}

// Each row other than a blank one fills four columns: a pair is two cells and two cells, a note is
// one cell and one spanning three.
Status splitRow(Writer& w, const git::DiffRow& r) {
    switch (r.kind) {
        case Kind::blank: return w.write("<tr></tr>");
        case Kind::hunk:
            TRY(w.write("<tr class=\"status\"><td>...</td>"));
            TRY(cell(w, "<td>", r.line));
            TRY(w.write("<td>...</td>"));
            TRY(cell(w, "<td>", r.line));
            return w.write("</tr>");
        case Kind::context:
            TRY(numberCell(w, "<tr><td>", r.oldLine));
            TRY(cell(w, "<td>", r.oldText));
            TRY(numberCell(w, "<td>", r.newLine));
            TRY(cell(w, "<td>", r.newText));
            return w.write("</tr>");
        case Kind::pair:
            TRY(w.write("<tr>"));
            TRY(sideCells(w, "removed", r.oldLine, r.oldText));
            TRY(sideCells(w, "added", r.newLine, r.newText));
            return w.write("</tr>");
        case Kind::removed:
            TRY(w.write("<tr>"));
            TRY(sideCells(w, "removed", r.oldLine, r.oldText));
            // The filler stands on the right for a removed line and on the left for an added one,
            // which keeps old text left and new text right.
            TRY(w.write(kSkipped));
            return w.write("</tr>");
        case Kind::added:
            TRY(w.write("<tr>"));
            TRY(w.write(kSkipped));
            TRY(sideCells(w, "added", r.newLine, r.newText));
            return w.write("</tr>");
        case Kind::note:
            TRY(w.write("<tr><td></td>"));
            TRY(cell(w, "<td colspan=\"3\">", r.line));
            return w.write("</tr>");
    }
    return {};
}

Status writeRows(Writer& w, git::DiffRows& rows) {
    // The shape is read once, before the first row, so the section must already be started on the
    // cursor.
    const git::DiffRowsShape shape = rows.shape();
    // An empty optional ends the loop, while an error from the cursor leaves the function at once.
    while (std::optional<git::DiffRow> r = TRY(rows.next())) {
        switch (shape) {
            case git::DiffRowsShape::unified: TRY(unifiedRow(w, *r)); break;
            case git::DiffRowsShape::split: TRY(splitRow(w, *r)); break;
            case git::DiffRowsShape::created:
            case git::DiffRowsShape::deleted: TRY(oneSidedRow(w, *r, shape == git::DiffRowsShape::created)); break;
        }
    }
    return {};
}

}  // namespace

Status fmt_diff3(Writer& w, git::DiffRows* const& rows, const git::FileDiff& diff) {
    rows->unified(diff);
    return writeRows(w, *rows);
}

Status fmt_diff3split(Writer& w, git::DiffRows* const& rows, const git::FileDiff& diff) {
    // Starting the section can fail, and it then returns before any row is written.
    TRY(rows->split(diff));
    return writeRows(w, *rows);
}

}  // namespace mk::vimo
