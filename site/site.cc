#include "site/site.h"

#include "accounts/provider.h"
#include "site/session.h"
#include "site/signin.h"
#include "site/site_data.h"
#include "server/forms.h"
#include "vimo/provider_select.h"

#include "public/assets.h"
#include "public/static_routes.h"
#include "server/guards.h"
#include "server/response.h"
#include "tracing/trace.h"

namespace mk {

namespace {

Status retiredSheet(ResponseBody& body, std::string_view route) {
    setRoute(route);
    return fail(body, 404);
}

Status handler_meta_gencss(ResponseBody& body) {
    SpanScope span(MK_HERE);
    return retiredSheet(body, "/-/gen.css");
}
Status handler_meta_gencss2(ResponseBody& body) {
    SpanScope span(MK_HERE);
    return retiredSheet(body, "/-/gen2.css");
}
Status handler_meta_gencss3(ResponseBody& body) {
    SpanScope span(MK_HERE);
    return retiredSheet(body, "/-/gen3.css");
}

}  // namespace

Status handler_meta_login(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    std::string_view query = request.query();
    if (!query.empty()) query.remove_prefix(1);
    FormFields form = TRY(parseForm(mem, query));
    if (std::optional<std::string_view> with = getFormValue(form, "with")) {
        for (const Provider& p : providers())
            if (p.id == *with) return loginWithProvider(request, body, mem, p, response);
        response.status = 400;
        return body.write("Client with that ID not found!\n");
    }
    if (providers().size() == 1) return loginWithProvider(request, body, mem, providers().front(), response);
    std::pmr::vector<ProviderChoice> choices = gatherProviderChoices(mem);
    TRY(response.headers.addHeader("content-type", "text/html"));
    return vimo::compile(mem, body, ProviderSelectContext{choices});
}

Status handler_meta(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    PathIterator& it) {
    SpanScope span(MK_HERE);
    setRoute("/-");
    std::optional<std::string_view> segment = TRY(it.nextDecoded(mem));
    if (!segment || segment->empty()) return redirectTo(response, "/");
    const std::string_view s = *segment;
    if (s == "login") {
        setRoute("/-/login");
        return handler_meta_login(request, body, mem, response);
    }
    if (s == "callback") return handler_meta_callback(request, body, mem, response);
    if (s == "dashboard") {
        setRoute("/-/dashboard");
        return redirectTo(response, "./../");
    }
    if (s == "logout") {
        setRoute("/-/logout");
        TRY(endSession(response));
        return redirectTo(response, "./../");
    }
    if (s == "new") return handler_meta_new(request, body, mem, response, it);
    if (s == "settings") return handler_meta_settings(request, body, mem, response, it);
    if (s == "gen.css") return handler_meta_gencss(body);
    if (s == "gen2.css") return handler_meta_gencss2(body);
    if (s == "gen3.css") return handler_meta_gencss3(body);
    if (s == "npm") {
        setRoute("/-/npm");
        return handler_meta_npm(request, body, mem, response);
    }
    return fail(body, 404);
}

namespace {

Status serveSheet(std::string_view route, Request& request, ResponseBody& body, Response& response) {
    auto answer = answerBuiltinPath(route, request.query(), request.method == Method::GET);
    MK_ASSERT(answer.has_value());
    return writeStaticAnswer(*answer, body, response);
}

}  // namespace

Status handler_meta_npm(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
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
