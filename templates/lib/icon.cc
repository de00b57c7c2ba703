// icon.cc: the template helper `lucide_icon`.
#include "templates/lib/icon.h"

#include "templates/lib/escape.h"
#include "templates/lib/pieces.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

// Writes one img element from left to right; each attribute opener leaves its quote open, so the
// piece after the value has to close it, and the one size serves as both width and height.
Status lucide_icon(Writer& w, std::string_view name, uint64_t size) {
    TRY(w.write("<img"));
    TRY(attrOpen_src(w));
    TRY(w.write("/-/npm/lucide-static@0.577.0/icons/"));
    TRY(writeTextValue(w, name));
    TRY(w.write(".svg\""));
    TRY(attrOpen_alt(w));
    TRY(writeTextValue(w, name));
    TRY(w.write("\" width=\""));
    TRY(writeIntUnsigned(w, size));
    TRY(w.write("\""));
    TRY(attrOpen_height(w));
    TRY(writeIntUnsigned(w, size));
    return w.write("\">");
}

}  // namespace mk::vimo
