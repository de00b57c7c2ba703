// render404.h: the not-found page as the request frame's 404 responder
// writes it. The responder (respond404, server/guards.h) sets the status 404
// and the headers "content-type: text/html" and "x-page: 404" first, then:
//
//   Page404Context ctx = page404ContextNow(user);
//   TRY(renderPage404(alloc, body, ctx));
//   return answered();
//
// The page never names the missing path.
#pragma once

#include <memory_resource>

#include "storage/records.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/404.h"

namespace mk {

// "<!DOCTYPE html>", a line feed and the `html` element with the page's head
// and body. The first failed write (or OutOfMemory from `alloc`) ends it and
// is returned; what was written stays.
Status renderPage404(std::pmr::memory_resource& alloc, Writer& w, const Page404Context& ctx);

}  // namespace mk
