#include "accounts/site.h"

#include "public/assets.h"
#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_index(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     const User* user, std::string_view, RepoMap&) {
    setRoute("/");
    return respond404(body, mem, response, user);
}

Status handler_meta(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    PathIterator&) {
    setRoute("/-/*");
    return respond404(body, mem, response, nullptr);
}

Status handler_tilde(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     PathIterator&, const User* user) {
    setRoute("/~{user}");
    return respond404(body, mem, response, user);
}

namespace {

Status serveSheet(std::string_view route, Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                  Response& response) {
    const StaticAsset* asset = findAsset(route.substr(1));
    if (asset == nullptr) return respond404(body, mem, response, nullptr);
    return serveBuiltinFile(route, *asset, request, body, mem, response);
}

}  // namespace

Status handler_theme_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    return serveSheet("/-/theme.css", request, body, mem, response);
}
Status handler_uswds_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    return serveSheet("/-/gov.css/uswds.css", request, body, mem, response);
}
Status handler_system_tokens_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                                 Response& response) {
    return serveSheet("/-/gov.css/system-tokens.css", request, body, mem, response);
}
Status handler_theme_tokens_css(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                                Response& response) {
    return serveSheet("/-/gov.css/theme-tokens.css", request, body, mem, response);
}

}  // namespace mk
