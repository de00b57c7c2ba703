// pieces.cc: the shared pieces of markup.
#include "templates/lib/pieces.h"

#include <string_view>

namespace mk::vimo {

// Expands the lists in pieces.h into one function per entry, so an entry added there is both
// declared and defined.
#define MK_VIMO_DEFINE_CLOSE_TAG(el) \
    Status closeTag_##el(Writer& w) { return w.write(std::string_view("</" #el ">")); }
#define MK_VIMO_DEFINE_CLOSE_EMPTY(el) \
    Status closeEmpty_##el(Writer& w) { return w.write(std::string_view("></" #el ">")); }
// Here attr must be a string literal, because adjacent literals join at compile time; el above is
// a bare token, stringized by #.
#define MK_VIMO_DEFINE_ATTR_OPEN(word, attr) \
    Status attrOpen_##word(Writer& w) { return w.write(std::string_view(" " attr "=\"")); }
#define MK_VIMO_DEFINE_STATIC_ATTR(word, bytes) \
    Status attr_##word(Writer& w) { return w.write(std::string_view(bytes)); }
MK_VIMO_CLOSE_TAGS(MK_VIMO_DEFINE_CLOSE_TAG)
MK_VIMO_CLOSE_EMPTY(MK_VIMO_DEFINE_CLOSE_EMPTY)
MK_VIMO_ATTR_OPEN(MK_VIMO_DEFINE_ATTR_OPEN)
MK_VIMO_STATIC_ATTRS(MK_VIMO_DEFINE_STATIC_ATTR)

Status emptyElement_td(Writer& w) {
    TRY(w.write(std::string_view("<td")));
    // Supplies the ">" that the first write leaves out.
    return closeEmpty_td(w);
}

Status voidTag_hr(Writer& w) { return w.write(std::string_view("<hr>")); }

}  // namespace mk::vimo
