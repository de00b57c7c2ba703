// render404.h: the not-found page as the request frame's 404 responder
// writes it. The responder sets the status 404 and the headers
// "content-type: text/html" and "x-page: 404" first, then:
//
//   Page404Context ctx = page404ContextNow(user);
//   TRY(renderPage404(alloc, body, ctx));
//   return Error::HttpNoOp;
//
// The page never names the missing path.
#pragma once

#include <memory_resource>

#include "storage/records.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/404.h"

namespace mk {

// The context for `user` (none for an anonymous visitor) with the process's
// Git version and server title and the current time in UTC. The texts point
// into the process-wide values, which outlive every request.
Page404Context page404ContextNow(const User* user);

// "<!DOCTYPE html>", a line feed and the `html` element with the page's head
// and body. The first failed write (or OutOfMemory from `alloc`) ends it and
// is returned; what was written stays.
Status renderPage404(std::pmr::memory_resource& alloc, Writer& w, const Page404Context& ctx);

}  // namespace mk
