// datetime.h: calendar date-times with milliseconds and a zone offset, the
// clock readings that make them, and their one text form.
//
// The stored text, 25 bytes for every zone under 100 hours, as
// formatDateTime writes it:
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
//     20      2   zone hours    22  ":"   23  2  zone minutes
//
// A zone of 100 hours or more (git reads "+9999" as 100:39) takes as many
// digits of hours as it needs. Rows stored when zones were quarter hours
// read as the same zones. Milliseconds are not written. Fields hold local
// time; the instant is the local time minus the zone's minutes.
// Arithmetic saturates at 0000-01-01 and 9999-12-31 23:59:59, so that the
// date and time always fit their 19 bytes; the clock and toUnixMillis do
// not go below 1970-01-01T00:00:00Z.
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
    int32_t zone = 0;      // minutes east of Greenwich

    bool operator==(const DateTime&) const = default;
};

// The zone of the row times the current request writes, in quarter hours:
// per thread, since
// a worker serves one request at a time, set from that request's
// "tzoffset" form field and put back to 0 (UTC) when the request ends, so
// one visitor's form never sets the times of another request.
extern thread_local int8_t zoneOffset;

DateTime nowUtc();
DateTime nowInZone();

// Seconds (or days) later; milliseconds and zone unchanged. Saturates at
// 9999-12-31 23:59:59 rather than wrapping the 16-bit year.
DateTime addSeconds(const DateTime& t, uint64_t seconds);
DateTime addDays(const DateTime& t, uint64_t days);

// The local time in a zone of `zone` minutes of the instant `seconds`
// after 1970-01-01T00:00:00Z (before it when negative). The instant is held
// to the years the text can hold (an instant past 9999-12-31T23:59:59Z is
// that second, whatever the zone); one whose local time in `zone` would
// fall outside those years is read in zone 0 instead, so that its instant
// and its text stay the same.
DateTime fromUnixSeconds(int64_t seconds, int32_t zone);

// Milliseconds since 1970-01-01T00:00:00Z; an instant before that is 0.
uint64_t toUnixMillis(const DateTime& t);

// The same instant as a signed count: before 1970 negative, never clamped.
// Orders and compares times that toUnixMillis would fold onto 0.
int64_t toUnixMillisSigned(const DateTime& t);

// A text form: 25 bytes, longer for a zone of 100 hours or more.
struct DateTimeText {
    std::array<char, 32> bytes{};
    uint8_t length = 0;
    const char* data() const { return bytes.data(); }
    size_t size() const { return length; }
    std::string_view view() const { return {bytes.data(), length}; }
    bool operator==(const DateTimeText&) const = default;
};

// The stored form, with "T" between date and time.
DateTimeText formatDateTime(const DateTime& t);
// The form pages show: a space in place of the "T".
DateTimeText formatDateTimeDisplay(const DateTime& t);

// Two digits, zero-padded (100 and above take three).
Status writeTwoDigits(Writer& w, uint8_t value);

// Reads a stored text back. Empty is 1970-01-01 00:00:00 zone 0. Fields are
// taken by position (the separators are not looked at, so "T" and space both
// read) and carried by calendar arithmetic (2023-02-30 is 2 March). Only a
// text of 25 bytes or more carries a zone, its hours up to the ":". A
// non-empty text shorter than 19 bytes is InvalidCharacter, a zone past
// what formatDateTime writes Overflow; nothing outside the text is ever
// read.
Result<DateTime> dateTimeFromText(std::string_view text);

}  // namespace mk
