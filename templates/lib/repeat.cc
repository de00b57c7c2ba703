// repeat.cc: the template helper `writeNTimes`.
#include "templates/lib/repeat.h"

namespace mk::vimo {

Status writeNTimes(Writer& w, std::string_view text, uint64_t count) {
    if (text.empty()) return {};
    for (uint64_t i = 0; i < count; ++i) TRY(w.write(text));
    return {};
}

}  // namespace mk::vimo
