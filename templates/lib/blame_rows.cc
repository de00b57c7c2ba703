// blame_rows.cc: the blame table's rows.
#include "templates/lib/blame_rows.h"

#include <optional>
#include <unordered_map>

#include "repo/blame.h"
#include "templates/lib/escape.h"
#include "templates/lib/icon.h"
#include "templates/lib/idleage.h"
#include "templates/lib/links.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

namespace {

// What a commit's first group carries and its later groups show again.
struct CommitDetails {
    DateTime committerAt;
    std::string_view summary;
    std::optional<git::ObjId> previousId;
    std::string_view previousName;  // unquoted
};

Status lineCells(Writer& w, uint32_t finalLine, std::string_view text) {
    TRY(w.write("<td><a class=\"usa-link\" href=\""));
    TRY(lineAnchor(w, finalLine));
    TRY(w.write("\">"));
    TRY(writeIntUnsigned(w, finalLine));
    TRY(w.write("</a></td><td>"));
    TRY(writeTextValue(w, text));
    return w.write("</td></tr>");
}

Status firstRow(std::pmr::memory_resource& alloc, Writer& w, std::string_view repoName, const git::BlameEntry& e,
                const CommitDetails& d) {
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
        TRY(blameLink(w, repoName, d.previousId->text(), d.previousName, e.orig_line));
        TRY(w.write("\" class=\"va-middle-childs\">"));
        TRY(lucide_icon(w, "gallery-horizontal-end", 24));
        TRY(w.write("</a></td>"));
    } else {
        TRY(w.write("<td></td>"));
    }
    return lineCells(w, e.final_line, e.line);
}

Status furtherRow(Writer& w, const git::BlameEntry& f) {
    TRY(w.write("<tr id=\"L"));
    TRY(writeIntUnsigned(w, f.final_line));
    TRY(w.write("\"><td></td><td></td><td></td>"));
    return lineCells(w, f.final_line, f.line);
}

}  // namespace

Status blametablebody(std::pmr::memory_resource& alloc, Writer& w, std::string_view output, std::string_view repoName) {
    git::BlameLines lines(output);
    std::pmr::unordered_map<git::ObjId, CommitDetails, git::ObjIdHash> seen(&alloc);
    for (;;) {
        std::optional<git::BlameEntry> e = TRY(git::parseBlameEntry(lines));
        if (!e) return {};
        auto [at, inserted] = seen.try_emplace(e->commit_id);
        if (inserted) {
            CommitDetails& d = at->second;
            d.committerAt = e->committer.at;
            d.summary = e->summary;
            if (e->previous_id) {
                d.previousId = e->previous_id;
                d.previousName = TRY(git::unquoteGitName(&alloc, e->previous_filename));
            }
        }
        TRY(firstRow(alloc, w, repoName, *e, at->second));
        // A count of 0 would make "count minus one" wrap to four billion
        // further rows.
        for (uint32_t i = 1; i < e->count; ++i) {
            std::optional<git::BlameEntry> f = TRY(git::parseBlameEntry(lines));
            if (!f) return {};
            TRY(furtherRow(w, *f));
        }
    }
}

}  // namespace mk::vimo
