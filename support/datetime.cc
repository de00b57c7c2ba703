#include "support/datetime.h"

#include <time.h>

#include <algorithm>

#include "support/parse.h"

namespace mk {

thread_local int8_t zoneOffset = 0;

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12,
// day 1-31); negative before 1970.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil for days >= 0.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

const int64_t kMinDay = daysFromCivil(0, 1, 1);
const int64_t kMinSeconds = kMinDay * kSecondsPerDay;
const int64_t kMaxDay = daysFromCivil(9999, 12, 31);
const int64_t kMaxSeconds = kMaxDay * kSecondsPerDay + kSecondsPerDay - 1;

int64_t dayNumber(const DateTime& t) {
    return daysFromCivil(t.year, static_cast<unsigned>(t.month) + 1, static_cast<unsigned>(t.day) + 1);
}

int64_t secondOfDay(const DateTime& t) {
    return int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

// The record for a count of seconds since 1970-01-01 00:00:00 (negative
// before), clamped to the four-digit years the text can hold.
DateTime fromEpochSeconds(int64_t seconds, uint16_t millis, int32_t zone) {
    seconds = std::clamp<int64_t>(seconds, kMinSeconds, kMaxSeconds);
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    DateTime t;
    t.millis = millis;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint8_t>(m - 1);
    t.day = static_cast<uint8_t>(d - 1);
    t.hour = static_cast<uint8_t>(rest / 3600);
    t.minute = static_cast<uint8_t>(rest / 60 % 60);
    t.second = static_cast<uint8_t>(rest % 60);
    t.zone = zone;
    return t;
}

int64_t clockMillis() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // A clock before 1970 reads as 1970: the record cannot hold earlier.
    return std::max<int64_t>(ms, 0);
}

DateTime fromMillis(int64_t ms, int32_t zone) {
    ms = std::max<int64_t>(ms, 0);
    return fromEpochSeconds(ms / 1000, static_cast<uint16_t>(ms % 1000), zone);
}

void putTwo(char* out, unsigned v) {
    v = std::min(v, 99u);
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

DateTime nowUtc() { return fromMillis(clockMillis(), 0); }

DateTime nowInZone() {
    const int32_t zone = int32_t{zoneOffset} * 15;
    return fromMillis(clockMillis() + int64_t{zone} * 60000, zone);
}

DateTime fromUnixSeconds(int64_t seconds, int32_t zone) {
    // The instant is held to the text's years before its zone is added: a
    // zone changes how a time reads, never when it was, so two commits of
    // the same seconds order alike whatever their zones. The sum cannot
    // wrap, for a zone is at most 2^31 minutes.
    seconds = std::clamp<int64_t>(seconds, kMinSeconds, kMaxSeconds);
    const int64_t local = seconds + int64_t{zone} * 60;
    // Read in its own zone, an instant near either end may fall in a year
    // the text cannot hold ("+9999" is more than four days); in Greenwich
    // every instant within the years reads as itself.
    if (local < kMinSeconds || local > kMaxSeconds) return fromEpochSeconds(seconds, 0, 0);
    return fromEpochSeconds(local, 0, zone);
}

DateTime addSeconds(const DateTime& t, uint64_t seconds) {
    int64_t base = dayNumber(t) * kSecondsPerDay + secondOfDay(t);
    uint64_t room = base < kMaxSeconds ? static_cast<uint64_t>(kMaxSeconds - base) : 0;
    int64_t total = seconds > room ? kMaxSeconds : base + static_cast<int64_t>(seconds);
    return fromEpochSeconds(total, t.millis, t.zone);
}

DateTime addDays(const DateTime& t, uint64_t days) {
    int64_t base = dayNumber(t);
    uint64_t room = base < kMaxDay ? static_cast<uint64_t>(kMaxDay - base) : 0;
    int64_t day = days > room ? kMaxDay : base + static_cast<int64_t>(days);
    return fromEpochSeconds(day * kSecondsPerDay + secondOfDay(t), t.millis, t.zone);
}

uint64_t toUnixMillis(const DateTime& t) {
    int64_t ms = (dayNumber(t) * kSecondsPerDay + secondOfDay(t)) * 1000 + t.millis -
                 int64_t{t.zone} * 60000;
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

int64_t toUnixMillisSigned(const DateTime& t) {
    return (dayNumber(t) * kSecondsPerDay + secondOfDay(t)) * 1000 + t.millis - int64_t{t.zone} * 60000;
}

DateTimeText formatDateTime(const DateTime& t) {
    DateTimeText text;
    char* out = text.bytes.data();
    // Only years up to 9999 fit; the arithmetic above never makes more, and a
    // record built by hand is written as 9999 rather than overrunning.
    unsigned year = std::min<unsigned>(t.year, 9999);
    out[0] = static_cast<char>('0' + year / 1000);
    out[1] = static_cast<char>('0' + year / 100 % 10);
    out[2] = static_cast<char>('0' + year / 10 % 10);
    out[3] = static_cast<char>('0' + year % 10);
    out[4] = '-';
    putTwo(&out[5], t.month + 1u);
    out[7] = '-';
    putTwo(&out[8], t.day + 1u);
    out[10] = 'T';
    putTwo(&out[11], t.hour);
    out[13] = ':';
    putTwo(&out[14], t.minute);
    out[16] = ':';
    putTwo(&out[17], t.second);
    out[19] = t.zone < 0 ? '-' : '+';
    const uint64_t zone = t.zone < 0 ? uint64_t(-int64_t{t.zone}) : uint64_t(t.zone);
    // The hours' digits, at least two: eight at most for any 32-bit zone.
    uint64_t hours = zone / 60;
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + hours % 10);
        hours /= 10;
    } while (hours != 0);
    if (n < 2) digits[n++] = '0';
    size_t at = 20;
    while (n > 0) out[at++] = digits[--n];
    out[at++] = ':';
    putTwo(&out[at], static_cast<unsigned>(zone % 60));
    text.length = static_cast<uint8_t>(at + 2);
    return text;
}

DateTimeText formatDateTimeDisplay(const DateTime& t) {
    DateTimeText text = formatDateTime(t);
    text.bytes[10] = ' ';
    return text;
}

Status writeTwoDigits(Writer& w, uint8_t value) {
    char buf[3];
    if (value >= 100) {
        buf[0] = static_cast<char>('0' + value / 100);
        buf[1] = static_cast<char>('0' + value / 10 % 10);
        buf[2] = static_cast<char>('0' + value % 10);
        return w.write(std::string_view(buf, 3));
    }
    buf[0] = static_cast<char>('0' + value / 10);
    buf[1] = static_cast<char>('0' + value % 10);
    return w.write(std::string_view(buf, 2));
}

Result<DateTime> dateTimeFromText(std::string_view text) {
    if (text.empty()) return DateTime{};
    if (text.size() < 19) return Error::InvalidCharacter;
    uint16_t year = TRY(parseDigitsU16(text.substr(0, 4)));
    uint8_t month = TRY(parseTwoDigits(text.substr(5, 2)));
    uint8_t day = TRY(parseTwoDigits(text.substr(8, 2)));
    uint8_t hour = TRY(parseTwoDigits(text.substr(11, 2)));
    uint8_t minute = TRY(parseTwoDigits(text.substr(14, 2)));
    uint8_t second = TRY(parseTwoDigits(text.substr(17, 2)));
    // Month and day "00" count as the first; larger values carry forward.
    unsigned m0 = month > 0 ? month - 1u : 0u;
    unsigned d0 = day > 0 ? day - 1u : 0u;
    int64_t days = daysFromCivil(int64_t{year} + m0 / 12, m0 % 12 + 1, 1) + d0;
    int64_t seconds = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    int32_t zone = 0;
    if (text.size() >= 25) {
        // The hours run to the ":" three bytes before the end.
        const std::string_view hoursText = text.substr(20, text.size() - 23);
        if (hoursText.size() > 8) return Error::Overflow;
        uint32_t zh = 0;
        for (char c : hoursText) {
            if (c < '0' || c > '9') return Error::InvalidCharacter;
            zh = zh * 10 + static_cast<uint32_t>(c - '0');
        }
        const uint8_t zm = TRY(parseTwoDigits(text.substr(text.size() - 2, 2)));
        const int64_t minutes = int64_t{zh} * 60 + zm;
        if (minutes > INT32_MAX) return Error::Overflow;
        zone = static_cast<int32_t>(text[19] == '-' ? -minutes : minutes);
    }
    return fromEpochSeconds(seconds, 0, zone);
}

}  // namespace mk
