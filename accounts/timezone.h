// timezone.h: the "tzoffset" field of the site's POST forms, which sets the
// zone of the times the request writes.
//
//   "+05:30" -> 22, "-03:45" -> -15, "+05:44" -> 22 (cut to quarter hours),
//   "+12:60" -> 52, "-00:00" -> 0; "+13:00", "12:00", "+5:30", "+05-30",
//   a missing or empty field -> none.
//
// The value is per request (support/datetime.h zoneOffset); the field
// "timezone" that rides along is read by nobody.
#pragma once

#include <cstdint>
#include <optional>

#include "server/forms.h"

namespace mk {

// Quarter hours east of UTC for a valid "tzoffset", none otherwise. Takes
// the field off the list, as the other form readers do.
std::optional<int8_t> parseTzOffset(FormFields& form);

// parseTzOffset, and the value, when there is one, made the current
// request's zone.
void applyTzOffset(FormFields& form);

}  // namespace mk
