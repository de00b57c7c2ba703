// idleage.h: the template helper `idleage`: how long ago (or how far ahead)
// a time lies, as a short phrase in a `span` whose tooltip is the full
// date-time.
//
//   <span title="2024-05-01 14:03:07+02:00" class="idleage minutes">1 minute ago</span>
//   <span title="..." class="idleage milliseconds">Now</span>     (under a second either way)
//   <span title="..." class="idleage months">in 1 month</span>    (45 days ahead)
//
// A month is 30 days and a year 360, counts are rounded down, and the class
// always carries the plural unit. Every call reads the clock afresh, unless
// its caller gives the reading.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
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

// The same words as a whole table cell for the sortable tables: a `td`
// whose `data-int` is the signed age in milliseconds, never rounded.
//   <td title="2024-05-01 14:03:07+02:00" data-int="-7200000" class="idleage hours">in 2 hours</td>
Status writeIdleAgeCell(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted, int64_t ageMs);

// Now minus `then` (milliseconds since 1970, negative before it), saturated
// at the ends of int64 instead of wrapping.
int64_t ageMillis(int64_t now, int64_t then);

// `{##idleage t}` and `{##idleage3 t}`: `t` is a date-time with ADL-visible
// toUnixMillisSigned(t) and formatDateTime(t) (the support library's
// DateTime). Times before 1970 keep their sign, so they read as old, not new.
// `nowMs` is the clock's reading, read afresh unless given.
template <class DateTimeT>
Status idleage(std::pmr::memory_resource& alloc, Writer& w, const DateTimeT& t,
               int64_t nowMs = static_cast<int64_t>(realtimeMillis())) {
    const auto formatted = formatDateTime(t);
    return writeIdleAge(alloc, w, std::string_view(formatted.data(), formatted.size()),
                        ageMillis(nowMs, toUnixMillisSigned(t)));
}
template <class DateTimeT>
Status idleage3(std::pmr::memory_resource& alloc, Writer& w, const DateTimeT& t,
                int64_t nowMs = static_cast<int64_t>(realtimeMillis())) {
    const auto formatted = formatDateTime(t);
    return writeIdleAgeCell(alloc, w, std::string_view(formatted.data(), formatted.size()),
                            ageMillis(nowMs, toUnixMillisSigned(t)));
}

// A time that may be absent (a commit line whose time does not read): none
// writes no span at all, and a cell without words whose empty sort key
// puts its row after every dated one.
//   <td data-int=""></td>
template <class DateTimeT>
Status idleage(std::pmr::memory_resource& alloc, Writer& w, const std::optional<DateTimeT>& t,
               int64_t nowMs = static_cast<int64_t>(realtimeMillis())) {
    if (!t) return {};
    return idleage(alloc, w, *t, nowMs);
}
template <class DateTimeT>
Status idleage3(std::pmr::memory_resource& alloc, Writer& w, const std::optional<DateTimeT>& t,
                int64_t nowMs = static_cast<int64_t>(realtimeMillis())) {
    if (!t) return w.write("<td data-int=\"\"></td>");
    return idleage3(alloc, w, *t, nowMs);
}

}  // namespace mk::vimo
