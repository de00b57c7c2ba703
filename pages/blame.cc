// blame.cc: the blame route, /{repo}/blame/{ref}/{path}: one file at a
// revision, line by line, with the commit that last changed each line.
#include "pages/blame_data.h"
#include "pages/file_page.h"
#include "pages/repo_pages.h"
#include "server/guards.h"
#include "support/log.h"
#include "support/process.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_blame(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    const RefTarget& ref = *args.ref;
    const std::string_view decodedPath = args.at->decodedPath;
    std::array<char, 26> uuid;
    TRY(notModified(args.request, args.response,
                    {buildVersion, etagUserPart(args.user, uuid), ref.id.text(), decodedPath}));
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    BlamePageData data;
    git::RunBound bound = gitRunBound(args);
    bound.cpu = git::blameRunCpu();
    const Status gathered =
        gatherBlamePage(data, args.repo, ref.id, args.file->blob.id, decodedPath, repoName(args.entry), bound,
                        [&] { return admitRoute(args); });
    // A blame cut short blames nothing right: the page says why it has
    // none, by the bound this page's run had. The run has logged which
    // repository and commit, as a warning: what a push made met a bound,
    // and no fault of the server's follows it in the log.
    if (!gathered && gathered.error() == Error::ChildCpuBound && args.body.count() == 0) {
        response.told = true;
        return failWithMessage(args.body, 503,
                               strCat("git stopped at its bound of ", bound.cpu.count(),
                                      " s of CPU time for one view before this page was ready"));
    }
    TRY(gathered);
    if (data.gitFindsNoPath) {
        // The repository's content, not the server, is at fault: the
        // operator hears which commit, the visitor why there is no blame.
        log::warning("blame: commit ", ref.id.text(),
                     " has a folder stored out of git's order (git fsck: treeNotSorted); git finds no file there to blame");
        return failWithMessage(args.body, 404,
                               "git finds no such file in this commit: a folder on its path is stored out of git's "
                               "order (git fsck: treeNotSorted)");
    }
    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    Blame3Context ctx = blamePageContext(frame, ref.id, decodedPath, crumbs, data);
    TRY(htmlPage(response, "blame"));
    return renderBlamePage(mem, args.body, ctx);
}

}  // namespace mk
