#include "server/guards.h"

#include <cstring>

#include "server/frame.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/memory.h"
#include "support/process.h"
#include "templates/render404.h"
#include "tracing/trace.h"

namespace mk {

namespace {

void writeStatusText(Writer& body, uint16_t status, std::string_view message) {
    // Write errors are ignored on purpose: the status is already set, and
    // the answer keeps it even when its text could not be written.
    (void)writeStatusLine(body, status);
    (void)body.write(message);
    (void)body.write("\n");
}

}  // namespace

Status writeStatusLine(Writer& body, uint16_t status) {
    std::string_view phrase = reasonPhraseOrDie(status);
    char digits[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    TRY(body.write(std::string_view(digits, 3)));
    TRY(body.write(" "));
    TRY(body.write(phrase));
    return body.write("\n");
}

void failStatus(Writer& body, uint16_t status) {
    SpanScope span(MK_HERE);
    currentResponse().status = status;
    writeStatusText(body, status, {});
}

Status fail(Writer& body, uint16_t status) {
    SpanScope span(MK_HERE);
    failStatus(body, status);
    return answered();
}

Status failWithMessage(Writer& body, uint16_t status, std::string_view message) {
    SpanScope span(MK_HERE);
    currentResponse().status = status;
    writeStatusText(body, status, message);
    return answered();
}

Status ensureCondition(Writer& body, bool condition, uint16_t status, std::string_view message) {
    SpanScope span(MK_HERE);
    if (condition) return {};
    return failWithMessage(body, status, message);
}

Status assertRepoNameValid(Writer& body, bool condition) {
    return ensureCondition(body, condition, 400, "invalid repository name");
}

Status assertRepoNameFree(Writer& body, bool condition) {
    return ensureCondition(body, condition, 400, "repository by that name is already taken");
}

bool isSameOriginPost(const Request& request) {
    // Browsers that send the fetch metadata say it outright; a form that a
    // page of this site posts is always "same-origin".
    if (std::optional<std::string_view> site = request.headers.getHeader("sec-fetch-site"))
        return *site == "same-origin";
    // Older browsers: where the form came from, by its origin, else by the
    // page that sent it.
    std::optional<std::string_view> from = request.headers.getHeader("origin");
    if (!from) from = request.headers.getHeader("referer");
    // Neither: not a browser's cross-site form (they send one of them on
    // every POST), so a command-line client passes.
    if (!from) return true;
    // The host and port the browser addressed: a proxy in front names it.
    std::optional<std::string_view> host = request.headers.getHeader("x-forwarded-host");
    if (!host) host = request.headers.getHeader("host");
    if (!host || host->empty()) return false;
    std::string_view o = *from;
    size_t scheme = o.find("://");
    if (scheme == std::string_view::npos) return false;  // "null" among others
    o.remove_prefix(scheme + 3);
    o = o.substr(0, o.find_first_of("/?#"));
    if (o.size() != host->size()) return false;
    for (size_t i = 0; i < o.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(o[i]) != lower((*host)[i])) return false;
    }
    return true;
}

Status ensureSameOrigin(const Request& request, Writer& body) {
    SpanScope span(MK_HERE);
    return ensureCondition(body, isSameOriginPost(request), 403, "cross-site form refused");
}

Status redirectTo(Response& response, std::string_view location) {
    SpanScope span(MK_HERE);
    response.status = 303;
    TRY(response.headers.addHeader("location", location));
    return answered();
}

Status ensureMethod(Writer& body) {
    SpanScope span(MK_HERE);
    SpanScope inner(SourceLocation::from("assert"));
    if (currentRequest().method != Method::GET) {
        failStatus(body, 405);
        return answered();
    }
    return {};
}

Status ensureNoQuery(const Request& request, Writer& body) {
    SpanScope span(MK_HERE);
    if (request.query().size() >= 2) {
        failStatus(body, 404);
        return answered();
    }
    return {};
}

Status ensureTrailingSlashPath(std::pmr::memory_resource& mem, std::string_view path) {
    SpanScope span(MK_HERE);
    if (!path.empty() && path.back() == '/') return {};
    std::pmr::string target(&mem);
    TRY(catchOutOfMemory([&] {
        target.reserve(path.size() + 1);
        target.append(path).push_back('/');
    }));
    {
        SpanScope redirect(SourceLocation::from("redirect"));
        Response& response = currentResponse();
        response.status = 303;
        // The response list refuses CR, LF and NUL, so a path can never
        // split the header block.
        TRY(response.headers.addHeader("location", target));
    }
    return answered();
}

Result<std::array<char, 42>> etagOf(std::initializer_list<std::string_view> parts) {
    Digester d = TRY(Digester::start(DigestKind::Sha1));
    for (std::string_view p : parts) d.update(p);
    DigestValue v = TRY(d.finish());
    std::array<char, 42> tag{};
    tag[0] = '"';
    hexLowerInto(v.view(), std::span<char>(tag.data() + 1, 40));
    tag[41] = '"';
    return tag;
}

Status notModified(const Request& request, Response& response, std::initializer_list<std::string_view> parts) {
    std::array<char, 42> tag = TRY(etagOf(parts));
    std::string_view etag(tag.data(), tag.size());
    if (auto inm = request.headers.getHeader("if-none-match"); inm && *inm == etag) {
        SpanScope span(MK_HERE);
        response.status = 304;
        return answered();
    }
    TRY(response.headers.addHeader("etag", etag));
    TRY(response.headers.addHeader("cache-control", "private, max-age=60"));
    return {};
}

Page404Context page404ContextNow(const User* user) {
    Page404Context ctx;
    ctx.git_version = process().gitVersion;
    ctx.user = user;
    ctx.server_title = process().serverTitle;
    ctx.now = nowUtc();
    return ctx;
}

Status respond404(Writer& body, std::pmr::memory_resource& mem, Response& response, const User* user) {
    response.status = 404;
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "404"));
    TRY(renderPage404(mem, body, page404ContextNow(user)));
    return answered();
}

}  // namespace mk
