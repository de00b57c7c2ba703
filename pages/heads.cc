// heads.cc: the branches route, /{repo}/heads/.
#include "pages/heads_data.h"
#include "pages/repo_pages.h"
#include "repo/refs.h"
#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_heads(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    TRY(ensureNoQuery(args.request, args.body));
    TRY(ensureTrailingSlashPath(mem, args.request.path()));
    std::optional<std::string_view> more = TRY(args.path.nextDecoded(mem));
    if (more && !more->empty()) return fail(args.body, 404);
    if (args.row) TRY(assertAccess(can_access(args.row->access_git_webui, args.user, args.row), args.body));
    std::optional<git::ObjId> head = TRY(git::getHEAD(&mem, args.repo.dir()));
    if (!head) return respond404(args.body, mem, args.response, args.user);

    HeadsPageData data = TRY(gatherHeadsPage(args.repo));
    const RepoPageFrame frame = repoPageFrame(args);
    Heads3Context ctx = headsPageContext(frame, data);
    TRY(args.response.headers.addHeader("content-type", "text/html"));
    TRY(args.response.headers.addHeader("x-page", "heads"));
    return renderHeadsPage(mem, args.body, ctx);
}

}  // namespace mk
