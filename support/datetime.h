// datetime.h: calendar date-times and their one text form.
//
//   2026-12-12T10:41:04+00:00
//
// 25 characters: year, month and day joined by "-", "T", hours, minutes and
// seconds joined by ":", then "+" or "-" and the zone's hours and minutes.
// The zone offset is kept in quarter hours.
//
// First cut: the UTC clock and the writer; zone handling and the column
// reader come with the database layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mk {

struct DateTime {
    uint16_t year = 1970;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t millisecond = 0;
    int8_t zoneQuarters = 0;
};

// The date-time of `ms` milliseconds since 1970-01-01T00:00:00Z, in UTC.
DateTime dateTimeFromUnixMs(int64_t ms);
// The current time in UTC.
DateTime nowUtc();
// The 25-character text form.
std::array<char, 25> formatDateTime(const DateTime& dt);

}  // namespace mk
