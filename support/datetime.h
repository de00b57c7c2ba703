// datetime.h: calendar date-times with milliseconds and a zone offset, the
// clock readings that make them, and their one text form.
//
// The stored text, 25 bytes, as formatDateTime writes it:
//
//   OFFSET  SIZE  CONTENT
//      0      4   year, zero-padded
//      4      1   "-"
//      5      2   month (1-12)
//      7      1   "-"
//      8      2   day of the month (1-31)
//     10      1   "T"   (pages show a space here: formatDateTimeDisplay)
//     11      2   hour       13  ":"   14  2  minute   16  ":"   17  2  second
//     19      1   "+" or "-" (a zone of 0 is "+")
//     20      2   zone hours    22  ":"   23  2  zone minutes (00/15/30/45)
//
// Milliseconds are not written. Fields hold local time; the instant is the
// local time minus zone x 15 minutes. Arithmetic saturates at 0000-01-01 and
// 9999-12-31 23:59:59 so that a value can always be written in 25 bytes;
// the clock and toUnixMillis do not go below 1970-01-01T00:00:00Z.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk {

struct DateTime {
    uint16_t millis = 0;   // 0-999
    uint16_t year = 1970;
    uint8_t second = 0;    // 0-59
    uint8_t minute = 0;    // 0-59
    uint8_t hour = 0;      // 0-23
    uint8_t day = 0;       // from 0
    uint8_t month = 0;     // from 0 (January)
    int8_t zone = 0;       // quarter hours east of Greenwich

    bool operator==(const DateTime&) const = default;
};

// The zone of every row time, set by the "tzoffset" form fields; the last
// form submitted wins for the whole process.
extern std::atomic<int8_t> zoneOffset;

DateTime nowUtc();
DateTime nowInZone();

// Seconds (or days) later; milliseconds and zone unchanged. Saturates at
// 9999-12-31 23:59:59 rather than wrapping the 16-bit year.
DateTime addSeconds(const DateTime& t, uint64_t seconds);
DateTime addDays(const DateTime& t, uint64_t days);

// Milliseconds since 1970-01-01T00:00:00Z; an instant before that is 0.
uint64_t toUnixMillis(const DateTime& t);

// The same instant as a signed count: before 1970 negative, never clamped.
// Orders and compares times that toUnixMillis would fold onto 0.
int64_t toUnixMillisSigned(const DateTime& t);

// The stored form, with "T" between date and time.
std::array<char, 25> formatDateTime(const DateTime& t);
// The form pages show: a space in place of the "T".
std::array<char, 25> formatDateTimeDisplay(const DateTime& t);

// Two digits, zero-padded (100 and above take three).
Status writeTwoDigits(Writer& w, uint8_t value);

// Reads a stored text back. Empty is 1970-01-01 00:00:00 zone 0. Fields are
// taken by position (the separators are not looked at, so "T" and space both
// read) and carried by calendar arithmetic (2023-02-30 is 2 March). Only a
// text of exactly 25 bytes carries a zone. A non-empty text shorter than 19
// bytes is InvalidCharacter, a zone beyond 8 bits Overflow; nothing outside
// the text is ever read.
Result<DateTime> dateTimeFromText(std::string_view text);

}  // namespace mk
