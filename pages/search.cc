// search.cc: /{repo}/search/{ref}/?q=PATTERN: the lines of a revision's
// text files that a regular expression matches.
#include <array>
#include <string>

#include "pages/repo_pages.h"
#include "pages/search_data.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_search(const RepoPageArgs& args, CodeSearchLimits limits) {
    SpanScope span(MK_HERE);
    const RefTarget& ref = *args.ref;

    std::pmr::memory_resource& mem = args.mem;
    std::string_view pattern = TRY(queryField(args, "q"));
    while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == ' ') pattern.remove_suffix(1);

    std::array<char, 26> uuid;
    TRY(notModified(args.request, args.response, {buildVersion, etagUserPart(args.user, uuid), ref.id.text(), pattern}));

    Response& response = args.response;
    CodeSearchData data(&mem);
    if (!pattern.empty()) {
        CodeSearchPattern compiled;
        uint16_t status = 0;
        const std::string refusal = compiled.compile(pattern, limits, status);
        if (!refusal.empty()) {
            // The pattern is the visitor's: its faults are told, not cached.
            response.headers.removeHeader("etag");
            response.headers.removeHeader("cache-control");
            std::string_view message(refusal);
            message.remove_suffix(1);
            return failWithMessage(args.body, status, message);
        }
        // Reads every text file of the revision: admitted among the costly
        // once the pattern is known to compile. The form alone costs nothing.
        TRY(admitRoute(args));
        data = TRY(gatherCodeSearch(args.repo, ref.commit->tree, compiled, limits));
        if (data.execError) {
            response.headers.removeHeader("etag");
            response.headers.removeHeader("cache-control");
            return failWithMessage(args.body, 400, "pcre_exec failed: " + std::to_string(*data.execError));
        }
        if (!data.complete) {
            // Cut short by the time budget: another request may find more.
            response.headers.removeHeader("etag");
            response.headers.removeHeader("cache-control");
        }
    }
    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    const Search3Context ctx = codeSearchPageContext(frame, pattern, data);
    TRY(htmlPage(response, "search"));
    return renderCodeSearchPage(mem, args.body, ctx);
}

}  // namespace mk
