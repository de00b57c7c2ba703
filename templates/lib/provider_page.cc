#include "templates/lib/provider_page.h"

#include <string_view>

namespace mk::vimo {

namespace {

// Lays the providers out side by side, each icon above its name, with room
// around the menu and the form.
constexpr std::string_view kStyle =
    "\n"
    "            body > div { margin: 1em; }\n"
    "            body { max-width: 75em; }\n"
    "            form .ui.button { margin: 1em 0; }\n"
    "            .prov { display: inline-flex; flex-direction: column-reverse; justify-content: center; "
    "align-items: center; margin: 1em; }\n"
    "            label { display: flex; flex-direction: column; }\n"
    "            object { display: block; }\n"
    "        ";

}  // namespace

Status provider_select_style(Writer& w) { return w.write(kStyle); }

}  // namespace mk::vimo
