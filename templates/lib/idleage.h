// idleage.h: the template helper `idleage`: how long ago (or how far ahead)
// a time lies, as a short phrase in a `span` whose tooltip is the full
// date-time.
//
//   <span title="2024-05-01 14:03:07+02:00" class="idleage minutes">1 minute ago</span>
//   <span title="..." class="idleage milliseconds">Now</span>     (under a second either way)
//   <span title="..." class="idleage months">in 1 month</span>    (45 days ahead)
//
// A month is 30 days and a year 360, counts are rounded down, and the class
// always carries the plural unit. Every call reads the clock afresh.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// The real-time clock in whole milliseconds since 1970-01-01T00:00:00Z; 0
// when it cannot be read.
uint64_t realtimeMillis();

// Writes the span for an age of `ageMs` (now minus the time; negative for a
// time ahead) with the tooltip `formatted`, the 25-character text form of
// the time (its "T" is shown as a blank). The tooltip goes through a buffer
// from `alloc`: OutOfMemory when there is none.
Status writeIdleAge(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted, int64_t ageMs);

// `{##idleage t}`: `t` is a date-time with an ADL-visible toUnixMillis(t)
// and formatDateTime(t) (the support library's DateTime). Times before
// 1970 count as 1970-01-01, as toUnixMillis gives them.
template <class DateTimeT>
Status idleage(std::pmr::memory_resource& alloc, Writer& w, const DateTimeT& t) {
    const auto now = static_cast<int64_t>(realtimeMillis());
    const auto then = static_cast<int64_t>(toUnixMillis(t));
    const auto formatted = formatDateTime(t);
    return writeIdleAge(alloc, w, std::string_view(formatted.data(), formatted.size()), now - then);
}

}  // namespace mk::vimo
