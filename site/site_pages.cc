// The index, folder and user pages.
#include "site/site.h"
#include "site/site_data.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"
#include "vimo/index3.h"
#include "vimo/user3.h"

namespace mk {

Status handler_index(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     const User* user, std::string_view folderPath, RepoMap& map) {
    SpanScope span(MK_HERE);
    setRoute("/");
    TRY(ensureNoQuery(request, body));
    TRY(ensureTrailingSlashPath(mem, request.path()));
    IndexPageData data = TRY(gatherIndexPage(mem, folderPath, map, user));
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "index"));
    Index3Context ctx{process().serverTitle, user, data.repos};
    return vimo::compile(mem, body, ctx);
}

Status handler_tilde(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     PathIterator& it, const User* user) {
    SpanScope span(MK_HERE);
    setRoute("/~{username}");
    TRY(response.headers.setHeader("x-route", "/~{username}"));
    TRY(ensureNoQuery(request, body));
    if (it.next()) return fail(body, 404);
    TRY(ensureMethod(body));
    // The name as the path holds it, not decoded: user names are matched
    // byte for byte.
    const std::string_view name = request.path().substr(2);
    std::optional<UserPageData> data = TRY(gatherUserPage(mem, name, user));
    if (!data) return respond404(body, mem, response, user);
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "user"));
    User3Context ctx{process().serverTitle, user, data->target, data->repos};
    return vimo::compile(mem, body, ctx);
}

}  // namespace mk
