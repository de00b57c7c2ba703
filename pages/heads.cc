// heads.cc: the branches route, /{repo}/heads/.
#include "pages/heads_data.h"
#include "pages/repo_pages.h"
#include "repo/refs.h"
#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

// Gathers the rows before htmlPage is given the response, so an unreadable repository returns its
// error through TRY first. `data` must live until rendering ends, because row names point into its
// refs.
Status handler_repo_heads(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    HeadsPageData data = TRY(gatherHeadsPage(args.repo));
    const RepoPageFrame frame = repoPageFrame(args);
    Heads3Context ctx = headsPageContext(frame, data);
    TRY(htmlPage(args.response, "heads"));
    return renderHeadsPage(mem, args.body, ctx);
}

}  // namespace mk
