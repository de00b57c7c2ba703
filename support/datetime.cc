#include "support/datetime.h"

#include <time.h>

#include <cstdlib>

namespace mk {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

void two(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

DateTime dateTimeFromUnixMs(int64_t ms) {
    int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rest = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    DateTime dt;
    dt.year = static_cast<uint16_t>(y);
    dt.month = static_cast<uint8_t>(m);
    dt.day = static_cast<uint8_t>(d);
    dt.hour = static_cast<uint8_t>(rest / 3600);
    dt.minute = static_cast<uint8_t>(rest / 60 % 60);
    dt.second = static_cast<uint8_t>(rest % 60);
    dt.millisecond = static_cast<uint16_t>(ms - secs * 1000);
    return dt;
}

DateTime nowUtc() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return dateTimeFromUnixMs(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

std::array<char, 25> formatDateTime(const DateTime& dt) {
    std::array<char, 25> out{};
    char* p = out.data();
    two(p, dt.year / 100);
    two(p + 2, dt.year % 100);
    p[4] = '-';
    two(p + 5, dt.month);
    p[7] = '-';
    two(p + 8, dt.day);
    p[10] = 'T';
    two(p + 11, dt.hour);
    p[13] = ':';
    two(p + 14, dt.minute);
    p[16] = ':';
    two(p + 17, dt.second);
    int q = dt.zoneQuarters;
    p[19] = q < 0 ? '-' : '+';
    unsigned mins = static_cast<unsigned>(std::abs(q)) * 15;
    two(p + 20, mins / 60);
    p[22] = ':';
    two(p + 23, mins % 60);
    return out;
}

}  // namespace mk
