// render404.cc: the not-found page for the frame's 404 responder.
#include "templates/render404.h"

#include "server/process.h"
#include "support/datetime.h"
#include "vimo/404.h"

namespace mk {

Page404Context page404ContextNow(const User* user) {
    Page404Context ctx;
    ctx.git_version = process().gitVersion;
    ctx.user = user;
    ctx.server_title = process().serverTitle;
    ctx.now = nowUtc();
    return ctx;
}

Status renderPage404(std::pmr::memory_resource& alloc, Writer& w, const Page404Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
