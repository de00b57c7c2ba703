// blame.cc: the blame route, /{repo}/blame/{ref}/{path}: one file at a
// revision, line by line, with the commit that last changed each line.
#include "pages/blame_data.h"
#include "pages/file_page.h"
#include "pages/repo_pages.h"
#include "repo/blame.h"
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

    // The bound is decided from the file alone, before git starts: a blame
    // costs by the line whatever its deadline.
    const bool tooLarge = TRY(fileTooLargeToShow(args.repo, file.blob.id, shownFileBound()));
    // git runs before the first byte of the page: a run that fails (a
    // damaged or shallow repository) is the frame's error answer, not a page
    // cut short under a 200 and an entity tag. The path is the one the walk
    // found, decoded once.
    std::string output;
    if (!tooLarge) output = TRY(git::getBlame(args.repo.dir(), ref.id, decodedPath, gitRunBound(args)));
    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    Blame3Context ctx = blamePageContext(frame, ref.id, decodedPath, crumbs, output);
    ctx.too_large = tooLarge;
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "blame"));
    return renderBlamePage(mem, args.body, ctx);
}

}  // namespace mk
