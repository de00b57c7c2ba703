// blame_rows.h: the template helper `blametablebody`, the rows of the blame
// page's table from the output of `git blame -p` (repo/blame.h).
//
//   tbody({##blametablebody blame_output repo.name})
//
// One `tr` per line of the file, five cells each, the line's text in the
// fifth (the page script highlights it there). The first line of every
// group of lines from one commit gets the row of class "fulldetail": the
// commit's age, its summary linked to the commit page, and a link to the
// blame of the file before that commit at the line's number there (an
// empty cell for a commit that added the file). Git writes a commit's
// details only with its first group, so they are kept once per commit in a
// hash map and shown again on its later groups.
#pragma once

#include <memory_resource>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// Writes the rows of `output` as they are parsed, with no page text built
// in memory. A group line whose count is 0 (git writes none) counts as 1;
// output that ends inside a group ends the rows there. Output git does not
// write is InvalidFormat (repo/blame.h); a failed write or OutOfMemory is
// returned at once. What was written stays written.
Status blametablebody(std::pmr::memory_resource& alloc, Writer& w, std::string_view output, std::string_view repoName);

}  // namespace mk::vimo
