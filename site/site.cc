#include "site/site.h"

#include "accounts/provider.h"
#include "public/assets.h"
#include "public/static_routes.h"
#include "server/forms.h"
#include "server/guards.h"
#include "server/response.h"
#include "site/session.h"
#include "site/signin.h"
#include "site/site_data.h"
#include "tracing/trace.h"
#include "vimo/provider_select.h"

namespace mk {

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

namespace {

// What a row of the "/-/" table is handed: the request, and the walk
// positioned after the row's segment.
struct MetaArgs {
    Request& request;
    ResponseBody& body;
    std::pmr::memory_resource& mem;
    Response& response;
    PathIterator& path;
};

// What a row needs before its handler runs, checked in this order (a
// refusal in both cases is the plain 404 status text).
enum MetaNeeds : unsigned {
    kAnyPath = 0,
    kNothingBelow = 1,  // the segment ends the path: anything after it, a "/" too, names nothing
    kNoQuery = 2,       // a query longer than "?" names nothing
};

struct MetaRoute {
    std::string_view segment;  // compared after its one percent-decoding; "" also stands for none
    std::string_view route;    // what the trace records as http.route
    unsigned needs;
    Status (*handler)(MetaArgs& args);
};

Status applyNeeds(unsigned needs, MetaArgs& a) {
    if ((needs & kNothingBelow) && a.path.next()) return fail(a.body, 404);
    if (needs & kNoQuery) TRY(ensureNoQuery(a.request, a.body));
    return {};
}

Status metaRoot(MetaArgs& a) { return redirectTo(a.response, "/"); }
Status metaLogin(MetaArgs& a) { return handler_meta_login(a.request, a.body, a.mem, a.response); }
Status metaCallback(MetaArgs& a) { return handler_meta_callback(a.request, a.body, a.mem, a.response); }
Status metaDashboard(MetaArgs& a) { return redirectTo(a.response, "./../"); }
// Whether the request is the browser's own top-level navigation: a link
// of this site followed, or an address the user typed. The sign-out answers
// GET, and a page may embed any address of this site (a README's image, a
// frame, a style sheet), which the browser fetches with the viewer's cookie;
// another site may link to it, and the browser follows that link with the
// cookie too. Both say so in their fetch metadata and must not end the
// session. A client that sends no metadata (an old browser, curl) is taken
// at its word.
bool isUserNavigation(const Request& request) {
    // "same-site" is another origin as well: a sibling host's page.
    std::optional<std::string_view> site = request.headers.getHeader("sec-fetch-site");
    if (site && *site != "same-origin" && *site != "none") return false;
    std::optional<std::string_view> dest = request.headers.getHeader("sec-fetch-dest");
    if (dest && *dest != "document") return false;
    std::optional<std::string_view> mode = request.headers.getHeader("sec-fetch-mode");
    if (mode && *mode != "navigate") return false;
    // A prefetch or prerender is the browser guessing, not the user asking.
    return !request.headers.getHeader("sec-purpose");
}

Status metaLogout(MetaArgs& a) {
    if (!isUserNavigation(a.request)) return failWithMessage(a.body, 403, "sign out from the page's own link");
    TRY(endSession(a.response));
    return redirectTo(a.response, "./../");
}
Status metaNew(MetaArgs& a) { return handler_meta_new(a.request, a.body, a.mem, a.response, a.path); }
Status metaSettings(MetaArgs& a) { return handler_meta_settings(a.request, a.body, a.mem, a.response, a.path); }
Status metaNpm(MetaArgs& a) { return handler_meta_npm(a.request, a.body, a.mem, a.response); }

// Stylesheets of an earlier layout: their addresses are known, their
// answer is the plain 404 status text.
Status retiredSheet(MetaArgs& a) {
    SpanScope span(MK_HERE);
    return fail(a.body, 404);
}

// Read top to bottom; the first row whose segment matches answers, and a
// segment no row names gets the plain 404 status text. The table checks no
// method: the pages that take a form ("new", "settings") check their own,
// after the sign-in, which a visitor is sent to whatever the method.
constexpr MetaRoute kMetaRoutes[] = {
    {"", "/-", kAnyPath, metaRoot},
    {"login", "/-/login", kAnyPath, metaLogin},
    {"callback", "/-/callback", kAnyPath, metaCallback},
    {"dashboard", "/-/dashboard", kAnyPath, metaDashboard},
    {"logout", "/-/logout", kAnyPath, metaLogout},
    {"new", "/-/new", kNothingBelow | kNoQuery, metaNew},
    {"settings", "/-/settings", kNothingBelow | kNoQuery, metaSettings},
    {"gen.css", "/-/gen.css", kAnyPath, retiredSheet},
    {"gen2.css", "/-/gen2.css", kAnyPath, retiredSheet},
    {"gen3.css", "/-/gen3.css", kAnyPath, retiredSheet},
    {"npm", "/-/npm", kAnyPath, metaNpm},
};

}  // namespace

Status handler_meta(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    PathIterator& it) {
    SpanScope span(MK_HERE);
    setRoute("/-");
    std::optional<std::string_view> segment = TRY(it.nextDecoded(mem));
    MetaArgs args{request, body, mem, response, it};
    for (const MetaRoute& r : kMetaRoutes) {
        if (segment.value_or("") != r.segment) continue;
        setRoute(r.route);
        TRY(applyNeeds(r.needs, args));
        return r.handler(args);
    }
    return fail(body, 404);
}

Status handler_meta_npm(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    return writeStaticAnswer(answerNpm(request.path(), request.query()), body, response);
}

}  // namespace mk
