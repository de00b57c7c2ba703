// blame_rows.h: the template helper `blametablebody`, the rows of the blame
// page's table, written from the cursor over `git blame -p`'s output that
// the page's gather step opened (git::BlameRows, repo/blame.h).
//
//   tbody({##blametablebody blame_rows repo.name})
//
// One `tr` per line of the file, five cells each, the line's text in the
// fifth (the page script highlights it there). The first line of every
// group of lines from one commit gets the row of class "fulldetail": the
// commit's age, its summary linked to the commit page, and a link to the
// blame of the file before that commit at the line's number there (an
// empty cell for a commit that added the file).
#pragma once

#include <memory_resource>
#include <string_view>

#include "repo/blame.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// Writes each row as the cursor gives it, with no page text built in
// memory. The cursor's error (output git does not write) or a failed write
// is returned at once; what was written stays written.
Status blametablebody(std::pmr::memory_resource& alloc, Writer& w, git::BlameRows* const& rows,
                      std::string_view repoName);

}  // namespace mk::vimo
