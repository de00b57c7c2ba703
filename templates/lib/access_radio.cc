// access_radio.cc: the template helper `accessasradio`.
#include "templates/lib/access_radio.h"

#include "templates/lib/escape.h"

namespace mk::vimo {

Status accessasradio(Writer& w, std::string_view field, std::string_view level, AccessLevel current) {
    TRY(w.write("<input type=\"radio\" required=\"\" name=\""));
    TRY(writeTextValue(w, field));
    TRY(w.write("\" value=\""));
    TRY(writeTextValue(w, level));
    // The value's closing quote is left open until here: a checked button writes it before
    // `checked="`, and the last write then closes that empty attribute instead of the value.
    if (accessLevelName(current) == level) TRY(w.write("\" checked=\""));
    return w.write("\">");
}

}  // namespace mk::vimo
