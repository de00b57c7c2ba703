/*
 * Writes fixed tags and escaped text straight to a `Writer`, returning the first write error. The
 * escaper copies unchanged runs whole.
 */
#include "templates/tags.h"

namespace mk {

Status attr_lang_en(Writer& out) { return out.write(" lang=\"en\""); }

Status closeTag_html(Writer& out) { return out.write("</html>"); }

Status writeHtmlEscaped(Writer& out, std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string_view ref;
        switch (text[i]) {
            case '&': ref = "&amp;"; break;
            case '<': ref = "&lt;"; break;
            case '>': ref = "&gt;"; break;
            case '"': ref = "&quot;"; break;
            case '\'': ref = "&#39;"; break;
            default: continue;
        }
        // For "a<b" this writes "a", then the reference; "b" is left for the final write.
        TRY(out.write(text.substr(start, i - start)));
        TRY(out.write(ref));
        start = i + 1;
    }
    // Writes the whole text if nothing needed escaping.
    return out.write(text.substr(start));
}

}  // namespace mk
