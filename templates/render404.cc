// render404.cc: the not-found page for the frame's 404 responder.
#include "templates/render404.h"

#include "vimo/404.h"

namespace mk {

Status renderPage404(std::pmr::memory_resource& alloc, Writer& w, const Page404Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
