/*
 * Checks date arithmetic, zone handling and the text form by building records, passing them
 * through the public functions and comparing mostly the formatted text. Two helpers carry most of
 * it: one builds a record from calendar numbers, the other turns a record into a string, so an
 * expectation usually covers the arithmetic and the formatter together. Expected values are
 * written out as literals rather than computed with the code under test. The tests share no
 * fixture; the one global they touch is the thread's zoneOffset, which the clock test sets and
 * puts back.
 */
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace mk {
namespace {

// Takes the length from the result, since the text grows past 25 bytes when the zone hours need
// more than two digits.
std::string fmt(const DateTime& t) {
    auto a = formatDateTime(t);
    return std::string(a.data(), a.size());
}

// Takes month and day as a calendar writes them, from 1, and stores them from 0. Passing 0 for
// either would wrap to 255 in the 8-bit field. Milliseconds stay 0.
DateTime dt(uint16_t year, uint8_t month1, uint8_t day1, uint8_t h = 0, uint8_t m = 0, uint8_t s = 0,
            int32_t zone = 0) {
    DateTime t;
    t.year = year;
    t.month = month1 - 1;
    t.day = day1 - 1;
    t.hour = h;
    t.minute = m;
    t.second = s;
    t.zone = zone;
    return t;
}

TEST(DateTime, FormatsTheStoredText) {
    // Day 6 and month 2 count from 0, so they print as 07 and 03.
    DateTime t{.millis = 0, .year = 2025, .second = 9, .minute = 5, .hour = 14, .day = 6, .month = 2, .zone = 60};
    EXPECT_EQ(fmt(t), "2025-03-07T14:05:09+01:00");
    auto shown = formatDateTimeDisplay(t);
    EXPECT_EQ(std::string(shown.data(), shown.size()), "2025-03-07 14:05:09+01:00");

    struct {
        int32_t zone;
        const char* tail;
    } zones[] = {{-15, "-00:15"},   {-330, "-05:30"},   {345, "+05:45"},   {0, "+00:00"},
                 {-1920, "-32:00"}, {1905, "+31:45"},   {320, "+05:20"},   {5, "+00:05"},
                 {99, "+01:39"},    {-7, "-00:07"},     {6039, "+100:39"}, {-1288490247, "-21474837:27"}};
    // Position 19 is the sign, so the tail is the whole zone. The last row has eight digits of
    // hours: 1288490247 minutes is 21474837 hours and 27 minutes, which makes a text of 31 bytes
    // in the 32-byte array.
    for (auto z : zones) EXPECT_EQ(fmt(dt(2020, 1, 1, 0, 0, 0, z.zone)).substr(19), z.tail) << int{z.zone};
    EXPECT_EQ(fmt(dt(999, 1, 1)).substr(0, 4), "0999");
}

TEST(DateTime, NeverWritesMoreThan25Bytes) {
    // A record built by hand outside the range is written clamped, not wider.
    DateTime wild{.millis = 999, .year = 65535, .second = 255, .minute = 255, .hour = 255, .day = 255,
                  .month = 255, .zone = -1920};
    std::string s = fmt(wild);
    // Two-digit fields are capped at 99 and -1920 minutes is -32:00, two digits of hours, so the
    // width holds at 25.
    EXPECT_EQ(s.size(), 25u);
    EXPECT_EQ(s.substr(0, 4), "9999");
    // Arithmetic saturates at the last writable second instead of wrapping
    // the 16-bit year.
    DateTime far = addSeconds(dt(2024, 1, 1), UINT64_MAX);
    EXPECT_EQ(fmt(far), "9999-12-31T23:59:59+00:00");
    // addDays saturates the day alone and keeps the time of day, so this ends at 07:08:09, where
    // addSeconds would end at 23:59:59.
    EXPECT_EQ(fmt(addDays(dt(9999, 12, 30, 7, 8, 9), 5)), "9999-12-31T07:08:09+00:00");
    EXPECT_EQ(fmt(addDays(dt(2024, 1, 1), UINT64_MAX)).substr(0, 10), "9999-12-31");
}

TEST(DateTime, AddDaysFollowsTheGregorianCalendar) {
    struct {
        DateTime from;
        uint64_t days;
        const char* want;
    } cases[] = {
        {dt(2024, 2, 28), 1, "2024-02-29"}, {dt(2023, 2, 28), 1, "2023-03-01"},
        {dt(2023, 12, 31), 1, "2024-01-01"}, {dt(1970, 1, 1), 19723, "2024-01-01"},
        {dt(1900, 2, 28), 1, "1900-03-01"}, {dt(2000, 2, 28), 1, "2000-02-29"},
        {dt(2100, 2, 28), 1, "2100-03-01"}, {dt(1970, 1, 1), 0, "1970-01-01"},
    };
    // 1900 and 2100 are not leap years but 2000 is, which exercises the century rules. The 19723
    // days from 1970 to 2024 are 54 * 365 plus 13 leap days.
    for (auto& c : cases) EXPECT_EQ(fmt(addDays(c.from, c.days)).substr(0, 10), c.want) << c.want;
}

TEST(DateTime, AddSecondsCarriesIntoDays) {
    EXPECT_EQ(fmt(addSeconds(dt(1970, 1, 1), 86399)), "1970-01-01T23:59:59+00:00");
    EXPECT_EQ(fmt(addSeconds(dt(1970, 1, 1), 86400)), "1970-01-02T00:00:00+00:00");
    // Carrying works on the local fields, so the year turns at local midnight although the zone is
    // two hours east.
    DateTime t = dt(2024, 12, 31, 23, 59, 59, 120);
    t.millis = 500;
    DateTime next = addSeconds(t, 1);
    EXPECT_EQ(fmt(next), "2025-01-01T00:00:00+02:00");
    EXPECT_EQ(next.millis, 500);
}

TEST(DateTime, ToUnixMillis) {
    EXPECT_EQ(toUnixMillis(dt(2024, 1, 1)), 1704067200000u);
    EXPECT_EQ(toUnixMillis(dt(2024, 1, 1, 1, 0, 0, 60)), 1704067200000u);
    EXPECT_EQ(toUnixMillis(dt(2024, 1, 1, 0, 5, 0, 5)), 1704067200000u);
    // 60 days after 1 January, through the leap February: 31 + 29.
    EXPECT_EQ(toUnixMillis(dt(2024, 3, 1)), 1709251200000u);
    EXPECT_EQ(toUnixMillis(dt(2023, 12, 31, 19, 0, 0, -300)), 1704067200000u);
    // Before 1970: no wrap to a huge value.
    EXPECT_EQ(toUnixMillis(dt(1969, 12, 31, 23, 0, 0)), 0u);
    // Local midnight one hour east of Greenwich is 23:00 UTC on the day before, an hour below the
    // epoch, so it clamps to 0.
    EXPECT_EQ(toUnixMillis(dt(1970, 1, 1, 0, 0, 0, 60)), 0u);
}

TEST(DateTime, ClockReadings) {
    DateTime a = nowUtc();
    EXPECT_EQ(a.zone, 0);
    EXPECT_GE(a.year, 2024);
    zoneOffset = 4;
    DateTime b = nowInZone();
    // The variable outlives the test on this thread; left at 4, it would shift later nowInZone
    // calls.
    zoneOffset = 0;
    EXPECT_EQ(b.zone, 60);  // the form's quarter hours
    // The same instant: zone-shifted local time minus the zone.
    int64_t diff = static_cast<int64_t>(toUnixMillis(b)) - static_cast<int64_t>(toUnixMillis(a));
    // The clock is read twice, so the two instants may differ a little; five seconds is far less
    // than the hour a zone mistake would add.
    EXPECT_LT(diff < 0 ? -diff : diff, 5000);
}

TEST(DateTime, WriteTwoDigits) {
    StringWriter w;
    ASSERT_TRUE(writeTwoDigits(w, 7));
    ASSERT_TRUE(writeTwoDigits(w, 42));
    ASSERT_TRUE(writeTwoDigits(w, 123));
    EXPECT_EQ(w.out, "0742123");
}

TEST(DateTime, ReadsStoredTexts) {
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"", "1970-01-01T00:00:00+00:00"},
        {"2024-03-15 10:20:30+01:00", "2024-03-15T10:20:30+01:00"},
        {"2024-03-15T10:20:30+01:00", "2024-03-15T10:20:30+01:00"},
        {"2024-03-15 10:20:30-05:30", "2024-03-15T10:20:30-05:30"},
        {"2024-03-15 10:20:30", "2024-03-15T10:20:30+00:00"},
        {"2024-03-15 10:20:30.123Z", "2024-03-15T10:20:30+00:00"},
        {"2023-02-30 00:00:00+00:00", "2023-03-02T00:00:00+00:00"},
        {"2023-13-01 00:00:00+00:00", "2024-01-01T00:00:00+00:00"},
        {"2023-01-01 25:00:61+00:00", "2023-01-02T01:01:01+00:00"},
        {"2023-00-00 00:00:00+00:00", "2023-01-01T00:00:00+00:00"},
        {"9999-12-31 23:59:59+00:00", "9999-12-31T23:59:59+00:00"},
        {"9999-99-99 99:99:99+00:00", "9999-12-31T23:59:59+00:00"},
        {"2024-03-15 10:20:30x01:15", "2024-03-15T10:20:30+01:15"},
        {"1969-12-31 23:59:59+00:00", "1969-12-31T23:59:59+00:00"},
        {"2024-03-15 10:20:30+99:00", "2024-03-15T10:20:30+99:00"},
        {"2023-11-19 02:52:20+100:39", "2023-11-19T02:52:20+100:39"},
        {"2023-11-14 22:06:20-00:07", "2023-11-14T22:06:20-00:07"},
    };
    // Out-of-range fields carry: month 13 of 2023 becomes January 2024, and 25:00:61 becomes
    // 01:01:01 the next day. The text ending in ".123Z" has 24 bytes, one too few for a zone, so
    // its tail is ignored. A sign byte other than "-" reads as "+".
    for (auto& c : cases) {
        auto got = dateTimeFromText(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(fmt(*got), c.want) << c.text;
        EXPECT_EQ(got->millis, 0);
    }
    // A row stored when zones were quarter hours reads as the same zone.
    auto q = dateTimeFromText("2024-03-15 10:20:30-05:30");
    EXPECT_EQ(q->zone, -330);
}

TEST(DateTime, BadStoredTextsFailWithoutReadingPastTheText) {
    // The text is a std::string so that the row with an embedded null keeps its 11 bytes; a plain
    // C string would end at 10.
    struct {
        std::string text;
        Error want;
    } cases[] = {
        {"2", Error::InvalidCharacter},
        {"2024-03-15 10:20:3", Error::InvalidCharacter},
        {std::string("2024-03-15\0", 11), Error::InvalidCharacter},
        {"2024-0--15 10:20:30+01:00", Error::InvalidCharacter},
        {"20a4-03-15 10:20:30+01:00", Error::Overflow},
        {"2024-03-15 10:20:30+0 :00", Error::InvalidCharacter},
        {"2024-03-15 10:20:30+01:0x", Error::Overflow},
        {"2024-03-15 10:20:30+123456789:00", Error::Overflow},
        {"2024-03-15 10:20:30+1a:00", Error::InvalidCharacter},
    };
    // The error depends on where the bad byte sits: a letter in the year or the zone minutes gives
    // Overflow from the digit parsers, while the zone hours are checked in dateTimeFromText itself
    // and give InvalidCharacter.
    for (auto& c : cases) {
        auto got = dateTimeFromText(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.want) << c.text;
    }
}

TEST(DateTime, RoundTripsThroughTheText) {
    DateTime t = dt(2020, 1, 1);
    for (int i = 0; i < 500; ++i) {
        // A step is about 330 days plus a growing number of seconds, so 500 of them vary the
        // fields and end in the 2400s, well short of saturation.
        t = addSeconds(t, 7919ull * 3607 + static_cast<uint64_t>(i));
        t.zone = (i % 97 - 48) * 131;  // whole and odd minutes, under and past 100 hours
        auto back = dateTimeFromText(fmt(t));
        ASSERT_TRUE(back);
        // Whole records can be compared because milliseconds, which the text drops, stay 0 here.
        EXPECT_EQ(*back, t) << fmt(t);
    }
}


// A commit's seconds in its zone: the instant is held to the text's years
// before the zone is added, so however far past them the seconds run and
// whatever the zone, the time is that one instant, and its stored text
// reads back as the same instant. A local time the text cannot hold reads
// in Greenwich; one it can keeps its zone.
TEST(DateTime, AnInstantPastTheLastYearKeepsItWhateverTheZone) {
    constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
    constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    struct {
        int64_t seconds;
        int32_t zone;
        int64_t instant;
        const char* text;
    } cases[] = {
        {kLast, 0, kLast, "9999-12-31T23:59:59+00:00"},
        {kLast + 1, 0, kLast, "9999-12-31T23:59:59+00:00"},
        {kLast + 1, 6039, kLast, "9999-12-31T23:59:59+00:00"},   // "+9999"
        {kLast + 1, -6039, kLast, "9999-12-27T19:20:59-100:39"},  // "-9999"
        {int64_t(1) << 40, 6039, kLast, "9999-12-31T23:59:59+00:00"},
        {int64_t(1) << 40, -420, kLast, "9999-12-31T16:59:59-07:00"},
        {INT64_MAX, 60, kLast, "9999-12-31T23:59:59+00:00"},
        {INT64_MAX, INT32_MAX, kLast, "9999-12-31T23:59:59+00:00"},
        // Within the years, but read in its zone past them: the instant
        // stands, in Greenwich.
        {kLast - 3600, 6039, kLast - 3600, "9999-12-31T22:59:59+00:00"},
        {kLast - 3600, 60, kLast - 3600, "9999-12-31T23:59:59+01:00"},
        // The same at the first second.
        {kFirst - 1, 0, kFirst, "0000-01-01T00:00:00+00:00"},
        {INT64_MIN, -6039, kFirst, "0000-01-01T00:00:00+00:00"},
        {INT64_MIN, 6039, kFirst, "0000-01-05T04:39:00+100:39"},
        {kFirst + 60, -2, kFirst + 60, "0000-01-01T00:01:00+00:00"},
        {kFirst + 60, -1, kFirst + 60, "0000-01-01T00:00:00-00:01"},
        // An ordinary time is untouched.
        {1700000000, 6039, 1700000000, "2023-11-19T02:52:20+100:39"},
    };
    // 6039 minutes is 4 days, 4 hours and 39 minutes. Added to the last second it leaves the
    // years, so zone 0 is used; subtracted it gives 27 December 19:20:59. The bounds are
    // inclusive: kLast - 3600 at +60 lands exactly on the last second and keeps its zone.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " " + std::to_string(c.zone));
        const DateTime t = fromUnixSeconds(c.seconds, c.zone);
        // The signed count is needed because toUnixMillis would turn the rows near year 0 into 0
        // and hide a difference.
        EXPECT_EQ(toUnixMillisSigned(t), c.instant * 1000);
        EXPECT_EQ(fmt(t), c.text);
        const Result<DateTime> back = dateTimeFromText(fmt(t));
        ASSERT_TRUE(back);
        EXPECT_EQ(toUnixMillisSigned(*back), c.instant * 1000);
    }
}

}  // namespace
}  // namespace mk
