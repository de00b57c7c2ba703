/*
 * Checks the markup for relative ages, as a span and as a sortable table cell, and the markup for
 * icons. writeIdleAge and writeIdleAgeCell take a ready time text and an age in milliseconds,
 * positive for the past, so their thresholds can be tested without a clock. idleage and idleage3
 * start from a time instead, and work out the age from the clock or from a given "now". The tests
 * go from fixed ages through failing memory and writers to real times, absent times and zones.
 */
#include "templates/lib/idleage.h"

#include <gtest/gtest.h>

#include <array>
#include <memory_resource>
#include <string>

#include "support/datetime.h"
#include "templates/lib/icon.h"
#include "testlib/failing_writer.h"

namespace mk::vimo {
namespace {

// The same time twice: as the writers receive it, and as the tooltip shows it, with a space in
// place of the "T". The second constant ends right after the title's closing quote, so what
// follows it starts with the class attribute.
constexpr std::string_view kWhen = "2024-05-01T14:03:07+02:00";
constexpr std::string_view kTitle = "<span title=\"2024-05-01 14:03:07+02:00\"";

// Checks the constant opening and cuts it off, so that the cases below list only the class and the
// words. If the output were shorter than the opening, substr would throw.
std::string age(int64_t ms) {
    StringWriter w;
    EXPECT_TRUE(writeIdleAge(*std::pmr::new_delete_resource(), w, kWhen, ms).ok());
    EXPECT_TRUE(w.out.starts_with(kTitle)) << w.out;
    return w.out.substr(kTitle.size());
}

constexpr int64_t kDay = 86'400'000;

// Counts are cut down, never rounded up: 90,000 ms is 1 minute. A month is 30 days and a year is
// 360, so 359 days give 359 / 30 = 11 months and the next day gives 1 year; "12 months" cannot
// occur. The sign only picks between "ago" and "in". INT64_MIN is listed because its magnitude
// does not fit in int64_t, so plain negation would overflow.
TEST(IdleAge, UnitsAndThresholds) {
    struct Case {
        int64_t ms;
        std::string_view rest;
    } cases[] = {
        {0, " class=\"idleage milliseconds\">Now</span>"},
        {999, " class=\"idleage milliseconds\">Now</span>"},
        {-999, " class=\"idleage milliseconds\">Now</span>"},
        {1000, " class=\"idleage seconds\">1 second ago</span>"},
        {-1000, " class=\"idleage seconds\">in 1 second</span>"},
        {59'999, " class=\"idleage seconds\">59 seconds ago</span>"},
        {60'000, " class=\"idleage minutes\">1 minute ago</span>"},
        {90'000, " class=\"idleage minutes\">1 minute ago</span>"},
        {3'599'999, " class=\"idleage minutes\">59 minutes ago</span>"},
        {3'600'000, " class=\"idleage hours\">1 hour ago</span>"},
        {3 * 3'600'000 + 59 * 60'000, " class=\"idleage hours\">3 hours ago</span>"},
        {kDay - 1, " class=\"idleage hours\">23 hours ago</span>"},
        {kDay, " class=\"idleage days\">1 day ago</span>"},
        {30 * kDay - 1, " class=\"idleage days\">29 days ago</span>"},
        {30 * kDay, " class=\"idleage months\">1 month ago</span>"},
        {-45 * kDay, " class=\"idleage months\">in 1 month</span>"},
        {359 * kDay, " class=\"idleage months\">11 months ago</span>"},
        {360 * kDay - 1, " class=\"idleage months\">11 months ago</span>"},
        {360 * kDay, " class=\"idleage years\">1 year ago</span>"},
        {364 * kDay, " class=\"idleage years\">1 year ago</span>"},
        {365 * kDay, " class=\"idleage years\">1 year ago</span>"},
        {720 * kDay, " class=\"idleage years\">2 years ago</span>"},
        {-720 * kDay, " class=\"idleage years\">in 2 years</span>"},
        {INT64_MIN, " class=\"idleage years\">in 296533308 years</span>"},
    };
    for (const auto& c : cases) EXPECT_EQ(age(c.ms), c.rest) << c.ms;
}

TEST(IdleAge, NoMemoryForTheTooltip) {
    StringWriter w;
    // The tooltip's text needs memory from the resource, and this one refuses every request. The
    // opening is already written by then and stays in the output, so a caller that sees the error
    // holds a partial span.
    Status s = writeIdleAge(*std::pmr::null_memory_resource(), w, kWhen, 5000);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::OutOfMemory);
    EXPECT_EQ(w.out, "<span title=\"");
}

// Whatever byte the writer fails at, the output must be an exact prefix of the whole and nothing
// may be written afterwards. An age of minus three days takes the "in" wording through the same
// check.
TEST(IdleAge, AFailedWriteEndsIt) {
    StringWriter whole;
    ASSERT_TRUE(writeIdleAge(*std::pmr::new_delete_resource(), whole, kWhen, -3 * kDay).ok());
    for (size_t n = 0; n < whole.out.size(); ++n) {
        test::FailingWriter w(n);
        ASSERT_FALSE(writeIdleAge(*std::pmr::new_delete_resource(), w, kWhen, -3 * kDay).ok());
        EXPECT_EQ(w.out, whole.out.substr(0, n));
        EXPECT_EQ(w.writesAfterFailure, 0);
    }
}

std::string cell(int64_t ms) {
    StringWriter w;
    EXPECT_TRUE(writeIdleAgeCell(*std::pmr::new_delete_resource(), w, kWhen, ms).ok());
    return w.out;
}

// The sortable cell at each unit's edges: the tooltip, the signed age in
// data-int (never rounded), the plural class, the singular or plural word.
TEST(IdleAgeCell, UnitsAndThresholds) {
    // This stops inside the data-int attribute, so each case begins with the sort key. The key
    // keeps what the words drop: kDay - 1 reads "23 hours ago" but sorts as 86399999. The two
    // extreme ages differ by one in magnitude and so give the same number of years.
    const std::string title = "<td title=\"2024-05-01 14:03:07+02:00\" data-int=\"";
    struct Case {
        int64_t ms;
        std::string_view rest;
    } cases[] = {
        {0, "0\" class=\"idleage milliseconds\">Now</td>"},
        {999, "999\" class=\"idleage milliseconds\">Now</td>"},
        {-999, "-999\" class=\"idleage milliseconds\">Now</td>"},
        {1000, "1000\" class=\"idleage seconds\">1 second ago</td>"},
        {-1000, "-1000\" class=\"idleage seconds\">in 1 second</td>"},
        {59'999, "59999\" class=\"idleage seconds\">59 seconds ago</td>"},
        {60'000, "60000\" class=\"idleage minutes\">1 minute ago</td>"},
        {3'599'999, "3599999\" class=\"idleage minutes\">59 minutes ago</td>"},
        {3'600'000, "3600000\" class=\"idleage hours\">1 hour ago</td>"},
        {-7'200'000, "-7200000\" class=\"idleage hours\">in 2 hours</td>"},
        {kDay - 1, "86399999\" class=\"idleage hours\">23 hours ago</td>"},
        {kDay, "86400000\" class=\"idleage days\">1 day ago</td>"},
        {30 * kDay - 1, "2591999999\" class=\"idleage days\">29 days ago</td>"},
        {30 * kDay, "2592000000\" class=\"idleage months\">1 month ago</td>"},
        {360 * kDay - 1, "31103999999\" class=\"idleage months\">11 months ago</td>"},
        {360 * kDay, "31104000000\" class=\"idleage years\">1 year ago</td>"},
        {720 * kDay, "62208000000\" class=\"idleage years\">2 years ago</td>"},
        {INT64_MIN, "-9223372036854775808\" class=\"idleage years\">in 296533308 years</td>"},
        {INT64_MAX, "9223372036854775807\" class=\"idleage years\">296533308 years ago</td>"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell(c.ms), title + std::string(c.rest)) << c.ms;
}

// Times the conversions do not cover: before 1970 they read as old (a
// positive age, never a wrap into the future) and a year past 9999 keeps
// the tooltip at its 25 characters.
TEST(IdleAgeCell, TimesBefore1970AndAfter9999) {
    // Month and day count from 0, so 11 and 30 are December 31, and the zone is in minutes, so -60
    // shows as "-01:00".
    mk::DateTime old;
    old.year = 1969;
    old.month = 11;
    old.day = 30;
    old.hour = 23;
    old.zone = -60;
    StringWriter w;
    ASSERT_TRUE(idleage3(*std::pmr::new_delete_resource(), w, old).ok());
    EXPECT_TRUE(w.out.starts_with("<td title=\"1969-12-31 23:00:00-01:00\" data-int=\"")) << w.out;
    // 10 is the length of the text searched for, so the string starts at the key's first
    // character. A minus sign there would mean a time in the future.
    const std::string age = w.out.substr(w.out.find("data-int=\"") + 10);
    EXPECT_NE(age[0], '-') << w.out;
    EXPECT_NE(w.out.find("years ago</td>"), std::string::npos) << w.out;

    // Only the year is set, and the other fields show as January 1 at midnight. The tooltip's year
    // is held at 9999, since a fifth digit would need a 26th character. The key is negative
    // because the time still lies ahead.
    mk::DateTime far;
    far.year = 12000;
    StringWriter f;
    ASSERT_TRUE(idleage3(*std::pmr::new_delete_resource(), f, far).ok());
    EXPECT_TRUE(f.out.starts_with("<td title=\"9999-01-01 00:00:00+00:00\" data-int=\"-")) << f.out;
    EXPECT_NE(f.out.find("\" class=\"idleage years\">in "), std::string::npos) << f.out;
}

// A stand-in for the support library's date-time: an instant and the text
// form the tooltip shows.
struct Instant {
    uint64_t unixMillis;
};
// Both functions are declared after the header that calls them, so argument-dependent lookup has
// to find them when idleage is instantiated with Instant. They must stay in the same namespace as
// Instant.
int64_t toUnixMillisSigned(const Instant& t) { return static_cast<int64_t>(t.unixMillis); }
// Returns the same text for every instant, so the tooltip always equals kTitle and only the phrase
// varies. kWhen must be no longer than 25 characters, or the copy would run past the array.
std::array<char, 25> formatDateTime(const Instant&) {
    std::array<char, 25> a;
    std::copy(kWhen.begin(), kWhen.end(), a.begin());
    return a;
}

TEST(IdleAge, ReadsTheClockAndTheTime) {
    // Half a minute of slack either way keeps the phrase fixed.
    const uint64_t now = realtimeMillis();
    // Confirms that the clock runs and counts milliseconds: a value in seconds would be about a
    // thousand times too small. It also keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(now, 1'700'000'000'000u);
    StringWriter past, ahead;
    ASSERT_TRUE(idleage(*std::pmr::new_delete_resource(), past, Instant{now - 2 * 3'600'000 - 30'000}).ok());
    EXPECT_EQ(past.out, std::string(kTitle) + " class=\"idleage hours\">2 hours ago</span>");
    // idleage reads the clock again, a little later than "now" was taken, so this distance has
    // already shrunk. Without the extra 30 seconds it would drop below 5 minutes and read "in 4
    // minutes".
    ASSERT_TRUE(idleage(*std::pmr::new_delete_resource(), ahead, Instant{now + 5 * 60'000 + 30'000}).ok());
    EXPECT_EQ(ahead.out, std::string(kTitle) + " class=\"idleage minutes\">in 5 minutes</span>");
}

TEST(IdleAge, SameInstantInAnyZoneSamePhrase) {
    // The support library's own date-time: the phrase compares instants, the
    // tooltip shows the time in its own zone.
    const mk::DateTime east = *dateTimeFromText("2024-05-01T14:03:07+02:00");
    const mk::DateTime west = *dateTimeFromText("2024-05-01T07:03:07-05:00");
    // Both are 12:03:07 UTC: 14:03:07 less two hours, and 07:03:07 plus five. The "years" class
    // expected below needs the machine's clock to be at least 360 days past that instant.
    ASSERT_EQ(toUnixMillis(east), toUnixMillis(west));
    StringWriter a, b;
    ASSERT_TRUE(idleage(*std::pmr::new_delete_resource(), a, east).ok());
    ASSERT_TRUE(idleage(*std::pmr::new_delete_resource(), b, west).ok());
    EXPECT_TRUE(a.out.starts_with("<span title=\"2024-05-01 14:03:07+02:00\" class=\"idleage years\">")) << a.out;
    EXPECT_TRUE(b.out.starts_with("<span title=\"2024-05-01 07:03:07-05:00\" class=\"idleage years\">")) << b.out;
    // The first ">" closes the opening tag, so this comparison leaves out the tooltips, which
    // differ, and covers only the words.
    EXPECT_EQ(a.out.substr(a.out.find('>')), b.out.substr(b.out.find('>')));
}

// A time that may be absent (a commit line whose time does not read): a
// present one is written as the time itself, an absent one as no span, or
// as a cell with an empty sort key, which the page's script puts last. One
// reading of the clock for all: the cell's key is the age to the
// millisecond.
TEST(IdleAge, AnAbsentTimeHasNoWords) {
    const mk::DateTime at = *dateTimeFromText("2024-05-01T14:03:07+02:00");
    // A fixed "now" makes the age exactly 259,201,234 ms. The odd 1,234 ms vanish from "3 days
    // ago" but must appear in the cell's key, which shows that the key is not rebuilt from the day
    // count.
    const int64_t now = toUnixMillisSigned(at) + 3 * kDay + 1234;
    StringWriter plain, wrapped, plainCell, wrappedCell, none, noneCell;
    auto* mem = std::pmr::new_delete_resource();
    ASSERT_TRUE(idleage(*mem, plain, at, now).ok());
    ASSERT_TRUE(idleage(*mem, wrapped, std::optional<mk::DateTime>(at), now).ok());
    EXPECT_EQ(wrapped.out, plain.out);
    EXPECT_NE(plain.out.find(">3 days ago<"), std::string::npos) << plain.out;
    ASSERT_TRUE(idleage3(*mem, plainCell, at, now).ok());
    ASSERT_TRUE(idleage3(*mem, wrappedCell, std::optional<mk::DateTime>(at), now).ok());
    EXPECT_EQ(wrappedCell.out, plainCell.out);
    EXPECT_NE(plainCell.out.find("data-int=\"" + std::to_string(3 * kDay + 1234) + "\""), std::string::npos)
        << plainCell.out;
    ASSERT_TRUE(idleage(*mem, none, std::optional<mk::DateTime>()).ok());
    EXPECT_EQ(none.out, "");
    // Unlike the span, the cell is still written when there is no time, so the row keeps its
    // number of columns.
    ASSERT_TRUE(idleage3(*mem, noneCell, std::optional<mk::DateTime>()).ok());
    EXPECT_EQ(noneCell.out, "<td data-int=\"\"></td>");
}

// The name goes into both the address and the alt text, and in both its outer line feeds are
// trimmed and the rest is escaped: a quote left raw would end the attribute early. The one size
// serves as width and height. An empty name and a size of 0 are written as they are, not refused.
// The package version is part of the expected address, so changing it in the icon writer means
// changing it here too.
TEST(LucideIcon, Img) {
    struct Case {
        std::string_view name;
        uint64_t size;
        std::string_view out;
    } cases[] = {
        {"x", 24, "<img src=\"/-/npm/lucide-static@0.577.0/icons/x.svg\" alt=\"x\" width=\"24\" height=\"24\">"},
        {"file-diff", 16,
         "<img src=\"/-/npm/lucide-static@0.577.0/icons/file-diff.svg\" alt=\"file-diff\" width=\"16\" height=\"16\">"},
        {"", 0, "<img src=\"/-/npm/lucide-static@0.577.0/icons/.svg\" alt=\"\" width=\"0\" height=\"0\">"},
        {"\na\"b\n", 8,
         "<img src=\"/-/npm/lucide-static@0.577.0/icons/a&QUOT;b.svg\" alt=\"a&QUOT;b\" width=\"8\" height=\"8\">"},
    };
    for (const auto& c : cases) {
        StringWriter w;
        ASSERT_TRUE(lucide_icon(w, c.name, c.size).ok());
        EXPECT_EQ(w.out, c.out);
    }
}

}  // namespace
}  // namespace mk::vimo
