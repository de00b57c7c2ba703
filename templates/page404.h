// page404.h: the writers of the HTML "not found" page and its context.
//
// First cut: a minimal head and body with the page's title, heading and
// text; the compiled template replaces the bodies of page404_head and
// page404_body without changing this interface.
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>

#include "storage/model.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

struct Page404Context {
    std::string_view gitVersion;
    const User* user = nullptr;  // the signed-in user, or null
    std::string_view serverTitle;
    DateTime now;                // UTC
};

// The head element; its title is "404 Not Found | " and the server title.
Status page404_head(Writer& out, const Page404Context& ctx);
// The body element with the id "page-404".
Status page404_body(std::pmr::memory_resource& mem, Writer& out, const Page404Context& ctx);

}  // namespace mk
