// repeat.h: the template helper `writeNTimes`.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// Writes `text`, unescaped, `count` times in a row; nothing for a count of 0
// or an empty text. The breadcrumbs climb folders with it: "../" per level.
Status writeNTimes(Writer& w, std::string_view text, uint64_t count);

}  // namespace mk::vimo
