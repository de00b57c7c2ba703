#include "accounts/git_access.h"

#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status fail_unauthorized(Writer& body, Response& response) {
    TRY(response.headers.addHeader("www-authenticate", "Basic"));
    response.status = 401;
    (void)writeStatusLine(body, 401);
    (void)body.write("\n");
    return Error::HttpNoOp;
}

Status git_proto_access_private(Request&, Writer& body, std::pmr::memory_resource&, const Repository&,
                                Response& response) {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    return fail_unauthorized(body, response);
}

}  // namespace mk
