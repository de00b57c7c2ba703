// tags.h: the small writers that every page template shares.
//
// First cut: the pieces the 404 page needs; the template library grows
// around them.
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk {

// ` lang="en"`, the html element's language attribute.
Status attr_lang_en(Writer& out);
// `</html>`.
Status closeTag_html(Writer& out);
// Text with "&", "<", ">", '"' and "'" written as character references.
Status writeHtmlEscaped(Writer& out, std::string_view text);

}  // namespace mk
