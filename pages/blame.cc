// blame.cc: the blame route, /{repo}/blame/{ref}/{path}: one file at a
// revision, line by line, with the commit that last changed each line.
#include "pages/blame_data.h"
#include "pages/file_page.h"
#include "pages/repo_pages.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_blame(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    FilePage file = TRY(resolveFilePage(args));
    const RefTarget& ref = file.at.ref;
    const std::string_view decodedPath = file.at.decodedPath;

    std::array<char, 26> uuid;
    TRY(notModified(args.request, response, {buildVersion, etagUserPart(args.user, uuid), ref.id.text(), decodedPath}));

    BlamePageData data;
    TRY(gatherBlamePage(data, args.repo, ref.id, file.blob.id, decodedPath, gitRunBound(args)));
    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    Blame3Context ctx = blamePageContext(frame, ref.id, decodedPath, crumbs, data);
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "blame"));
    return renderBlamePage(mem, args.body, ctx);
}

}  // namespace mk
