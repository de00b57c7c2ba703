// The archive's entry time: whole seconds since 1970 UTC of the author time,
// which a commit holds as local fields and a zone.
#include <gtest/gtest.h>

#include "pages/commit_archive.h"
#include "support/datetime.h"

namespace mk {
namespace {

TEST(ArchiveTime, SecondsOfTheInstantAndZeroBefore1970) {
    struct Case {
        const char* at;  // the stored text form
        uint16_t millis;
        uint64_t want;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00+00:00", 0, 0},
        {"1970-01-01T00:00:01+00:00", 999, 1},           // whole seconds, cut down
        {"1969-12-31T23:00:01-01:00", 0, 1},             // 1969 in its zone, after 1970 in UTC
        {"1970-01-01T05:30:00+05:30", 0, 0},
        {"2024-01-02T05:00:00+05:00", 0, 1704153600},
        {"1969-12-31T23:59:59+00:00", 999, 0},           // one millisecond before
        {"1970-01-01T00:59:59+01:00", 0, 0},             // one second before, east of Greenwich
        {"1969-07-20T20:17:40+00:00", 0, 0},
        {"0000-01-01T00:00:00+00:00", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Result<DateTime> at = dateTimeFromText(c.at);
        ASSERT_TRUE(at.ok());
        at->millis = c.millis;
        EXPECT_EQ(archiveTime(*at), c.want);
    }
}

}  // namespace
}  // namespace mk
