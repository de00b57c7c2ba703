// home.cc: a repository's home page, /{repo}/: the README of the HEAD
// commit, or the notice and push commands of a repository without one.
#include "pages/file_page.h"
#include "pages/home_data.h"
#include "pages/repo_pages.h"
#include "repo/refs.h"
#include "server/frame.h"
#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_home(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    std::optional<git::ObjId> head = TRY(git::getHEAD(&mem, args.repo.dir()));
    followHeadSeen(args.entry, head);
    HomeReadme readme;
    const ShownFileBound& bound = shownFileBound();
    if (head) readme = TRY(gatherReadme(args.repo, *head, bound.bytes, filePageBytes(bound)));
    const RequestSlots& slots = requestSlots();
    RepoPageFrame frame = repoPageFrame(args);
    // The page shows the HEAD it read, which a map that lacked it (a HEAD
    // refused to the server until now) holds from the next request on.
    RepoPageRepo shown = args.pageRepo;
    if (head) shown.headid = head->id;
    frame.repo = &shown;
    Repository3Context ctx = homePageContext(frame, readme.html, args.entry.description,
                                             args.entry.access_git_proto_push, {slots.https ? "https" : "http", slots.host});
    ctx.readme_too_large = readme.tooLarge;
    TRY(htmlPage(args.response, "repository"));
    return renderHomePage(mem, args.body, ctx);
}

}  // namespace mk
