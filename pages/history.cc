// history.cc: the history route, /{repo}/history/{ref}/{path}: the commits
// that changed one file along the first-parent chain, as a page or, for
// "accept: text/plain", as the bare list of ids.
#include "pages/file_page.h"
#include "pages/history_data.h"
#include "pages/repo_pages.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_history(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    const std::optional<std::string_view> accept = args.request.headers.getHeader("accept");
    const bool plain = accept && *accept == "text/plain";
    const FilePage& file = *args.file;
    const RefTarget& ref = file.at.ref;
    const std::string_view decodedPath = file.at.decodedPath;
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    // The two forms of one address are different answers, and the labels
    // follow the refs: both are parts of the tag.
    TRY(response.headers.addHeader("vary", "accept"));
    LogRefs refs = TRY(readLogRefs(args.repo, &mem));
    const std::array<char, 40> labels = TRY(refsDigest(refs));
    std::array<char, 26> uuid;
    TRY(notModified(args.request, response,
                    {buildVersion, etagUserPart(args.user, uuid), ref.id.text(), decodedPath, plain ? "text" : "html",
                     std::string_view(labels.data(), labels.size())}));

    // The walk reads every commit of the first-parent chain and its trees
    // down the path: admitted among the costly, once a revalidation has had
    // its answer.
    TRY(admitRoute(args));
    std::pmr::string ids = TRY(revListAll(args.repo, ref.id, file.at.segments));
    if (plain) return args.body.write(ids);

    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    HistoryPageData data = TRY(gatherHistoryRows(args.repo, refs, ids));
    const History3Context ctx =
        historyPageContext(frame, ref.id, refs.head.value_or(ref.id), decodedPath, crumbs, data);
    TRY(htmlPage(response, "history"));
    return renderHistoryPage(mem, args.body, ctx);
}

}  // namespace mk
