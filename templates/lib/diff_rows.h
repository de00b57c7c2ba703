// diff_rows.h: the template helpers of the commit page's diff sections:
// the section id, the mode text and the rows of the unified and split
// tables.
//
//   unified: three cells per row (old number, new number, text);
//   split:   four (old number, old text, new number, new text), the texts of
//            a change block read from the two versions of the file, each
//            through a cursor that moves forward only.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <utility>

#include "repo/diff.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// (old start - 1, new start - 1) of "@@ -A[,B] +C[,D] @@[ context]", 0 for
// a start of 0; a start that is no decimal number is the decimal parser's
// error, a line of another shape InvalidFormat.
Result<std::pair<uint64_t, uint64_t>> parseHunkHeader(std::string_view line);

// "Subproject commit " + the id.
Result<std::string_view> subprojectCommitLine(std::pmr::memory_resource& mem, const git::ObjId& id);

// The 64 hex digits of SHA-256 of the path the section is named by: the
// old path when the file existed before, else the new one.
Status diffid(Writer& w, const git::FileDiff& diff);
// "100644": the type padded to three digits, then the permissions.
Status gitmode(Writer& w, const git::TreeMode& mode);
// Whether the heading shows a mode change: the modes differ and both sides
// exist.
bool mode_changed(const git::FileDiff& diff);

// The rows of the unified table of `content`.
Status fmt_diff3(Writer& w, std::string_view content);
// The rows of the split table of `diff`; the two versions are read through
// `repo` (a missing one is MissingGitObject).
Status fmt_diff3split(Writer& w, git::GitRepo* const& repo, const git::FileDiff& diff);

}  // namespace mk::vimo
