// diff_rows.h: the template helpers of the commit page's diff sections:
// the section id, the mode text and the rows of the unified and split
// tables, written from the cursor the gather step opened
// (git::DiffRows, repo/diff_rows.h).
//
//   unified: three cells per row (old number, new number, text);
//   split:   four (old number, old text, new number, new text); a created
//            or deleted file's text spans the other side's columns.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "repo/diff.h"
#include "repo/diff_rows.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// The 64 hex digits of SHA-256 of the path the section is named by: the
// old path when the file existed before, else the new one.
Status diffid(Writer& w, const git::FileDiff& diff);
// "100644": the type padded to three digits, then the permissions.
Status gitmode(Writer& w, const git::TreeMode& mode);
// Whether the heading shows a mode change: the modes differ and both sides
// exist.
bool mode_changed(const git::FileDiff& diff);

// The rows of the unified table of `diff`, the section started on `rows`.
Status fmt_diff3(Writer& w, git::DiffRows* const& rows, const git::FileDiff& diff);
// The rows of the split table of `diff`, the section started on `rows`
// (which reads the two versions: a missing one is MissingGitObject).
Status fmt_diff3split(Writer& w, git::DiffRows* const& rows, const git::FileDiff& diff);

}  // namespace mk::vimo
