// heads_data.h: what the branches page shows: every branch with its
// commit's first message line, author and committer time, in the order
// the ref readers list them (the page script sorts the rows).
//
//   HeadsPageData data = TRY(gatherHeadsPage(repo));
//   Heads3Context ctx = headsPageContext(frame, data);
//   TRY(renderHeadsPage(mem, body, ctx));
#pragma once

#include <memory_resource>
#include <vector>

#include "repo/git_repo.h"
#include "repo/refs.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/heads3.h"

namespace mk {

struct HeadsPageData {
    explicit HeadsPageData(std::pmr::memory_resource* r) : refs(r), rows(r) {}
    std::pmr::vector<git::Ref> refs;  // the rows' names point into it
    std::pmr::vector<Heads3Row> rows;
};

// One row per branch of getHeads that names a commit. A branch naming a
// tree, a tag or a missing object is left out, with a log line, never a
// row with nothing in it.
Result<HeadsPageData> gatherHeadsPage(git::GitRepo& repo);

Heads3Context headsPageContext(const RepoPageFrame& frame, const HeadsPageData& data);
Status renderHeadsPage(std::pmr::memory_resource& alloc, Writer& w, const Heads3Context& ctx);

}  // namespace mk
