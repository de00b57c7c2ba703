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
#include <string_view>

namespace mk {

inline constexpr std::string_view kTzOffsetField = "tzoffset";

// Quarter hours east of UTC for a valid "tzoffset" value, none otherwise
// (none also for a form without the field).
std::optional<int8_t> parseTzOffset(std::optional<std::string_view> value);

// parseTzOffset, and the value, when there is one, made the current
// request's zone. A form reader passes getFormValue(form, kTzOffsetField),
// which takes the field off the list as the other readers do.
void applyTzOffset(std::optional<std::string_view> value);

}  // namespace mk
