/*
 * Writes the not-found page as a head and a body, each fixed markup around the HTML-escaped server
 * title; neither writes a doctype or the html element that encloses them.
 */
#include "templates/page404.h"

#include "templates/tags.h"

namespace mk {

Status page404_head(Writer& out, const Page404Context& ctx) {
    TRY(out.write("<head><meta charset=\"utf-8\"><title>404 Not Found | "));
    TRY(writeHtmlEscaped(out, ctx.serverTitle));
    return out.write("</title></head>");
}

Status page404_body(std::pmr::memory_resource&, Writer& out, const Page404Context& ctx) {
    TRY(out.write("<body id=\"page-404\"><h1>404 Not Found</h1>"
                  "<p>Uh oh! The page you are trying to reach does not exist.</p><footer>"));
    TRY(writeHtmlEscaped(out, ctx.serverTitle));
    return out.write("</footer></body>");
}

}  // namespace mk
