// filesearch.cc: /{repo}/filesearch/{ref}/?q=TEXT: the paths of a revision
// that hold a text, as a page, as the "Go to file" box's suggestions, or as
// a redirect to the one file that matched.
#include <string>

#include "pages/filesearch_data.h"
#include "pages/repo_pages.h"
#include "server/guards.h"
#include "support/encode.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_filesearch(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    const RefTarget& ref = *args.ref;

    std::pmr::memory_resource& mem = args.mem;
    const std::string_view search = TRY(normaliseFileSearch(mem, TRY(queryField(args, "q"))));

    const bool hx = args.request.headers.getHeader("hx-request").has_value();
    const FileSearchData data =
        TRY(gatherFileSearch(args.repo, ref.commit->tree, search, hx ? kFileSearchHxLimit : kFileSearchPageLimit));
    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    const Filesearch3Context ctx = fileSearchPageContext(frame, search, data);
    Response& response = args.response;
    if (hx) {
        TRY(htmlPage(response, "filesearch_hx"));
        return renderFileSearchHx(mem, args.body, ctx);
    }
    if (data.paths.size() == 1 && data.overflow_count == 0) {
        // The ref encoded as the one segment it is, and every segment of
        // the path: git allows CR and LF in names, which must never reach
        // the header as they are. A submodule's own path is the 404 page,
        // so a lone submodule leads to the folder that lists it.
        const FileSearchHit& hit = data.paths[0];
        std::string location = "/";
        location.append(frame.repo->name).append("/tree/");
        appendUrlencodedComponent(location, ref.text);
        location.push_back('/');
        appendUrlencodedSegments(location, hit.submodule ? hit.folder : hit.path);
        response.status = 303;
        TRY(response.headers.addHeader("location", location));
        return {};
    }
    TRY(htmlPage(response, "filesearch"));
    return renderFileSearchPage(mem, args.body, ctx);
}

}  // namespace mk
