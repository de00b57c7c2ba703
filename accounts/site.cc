/*
 * Answers the index and user pages with the 404 page and dispatches the paths under "/-/".
 * handler_meta compares the rest of the path and calls the npm handler or a stylesheet handler;
 * what matches none of them gets the 404 page. The stylesheet handlers differ only in the route
 * they give serveSheet, which gets the answer and passes it to writeStaticAnswer.
 */
#include "accounts/site.h"

#include "public/assets.h"
#include "public/static_routes.h"
#include "server/guards.h"
#include "server/response.h"
#include "tracing/trace.h"

namespace mk {

Status handler_index(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     const User* user, std::string_view, RepoMap&) {
    setRoute("/");
    return respond404(body, mem, response, user);
}

Status handler_meta(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    PathIterator& it) {
    // Only the built-in files live under "/-/" so far; the sign-in and
    // settings pages come with accounts.
    std::string_view rest = it.rest();
    // The slash in "npm/" keeps a name such as "npmx" from matching; that one falls through to the
    // 404 page.
    if (rest == "npm" || rest.starts_with("npm/")) return handler_meta_npm(request, body, mem, response);
    if (rest == "theme.css") return handler_theme_css(request, body, mem, response);
    if (rest == "gov.css/uswds.css") return handler_uswds_css(request, body, mem, response);
    if (rest == "gov.css/system-tokens.css") return handler_system_tokens_css(request, body, mem, response);
    if (rest == "gov.css/theme-tokens.css") return handler_theme_tokens_css(request, body, mem, response);
    setRoute("/-/*");
    // This handler is given no user, so the page gets a null one, while the index and user pages
    // pass theirs on.
    return respond404(body, mem, response, nullptr);
}

Status handler_tilde(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     PathIterator&, const User* user) {
    setRoute("/~{user}");
    return respond404(body, mem, response, user);
}

namespace {

Status serveSheet(std::string_view route, Request& request, ResponseBody& body, Response& response) {
    auto answer = answerBuiltinPath(route, request.query(), request.method == Method::GET);
    // The route is a literal from the handlers below, not the client's path, so this fails only if
    // answerBuiltinPath has no answer for one of those literals.
    MK_ASSERT(answer.has_value());
    return writeStaticAnswer(*answer, body, response);
}

}  // namespace

Status handler_meta_npm(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    // The request's own path goes in here, as this one handler takes all paths under "npm".
    return writeStaticAnswer(answerNpm(request.path(), request.query()), body, response);
}

Status handler_theme_css(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    return serveSheet("/-/theme.css", request, body, response);
}
Status handler_uswds_css(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    return serveSheet("/-/gov.css/uswds.css", request, body, response);
}
Status handler_system_tokens_css(Request& request, ResponseBody& body, std::pmr::memory_resource&,
                                 Response& response) {
    return serveSheet("/-/gov.css/system-tokens.css", request, body, response);
}
Status handler_theme_tokens_css(Request& request, ResponseBody& body, std::pmr::memory_resource&,
                                Response& response) {
    return serveSheet("/-/gov.css/theme-tokens.css", request, body, response);
}

}  // namespace mk
