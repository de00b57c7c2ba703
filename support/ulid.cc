/*
 * Makes, prints and parses 26-character identifiers: 48 bits of milliseconds counted from
 * kUlidEpochUnixMillis, then 80 random bits, written as 5-bit digits. newUlid passes the clock and
 * fresh random bytes to makeUlid, which checks the time's range; formatUlid and ulidFromText
 * convert between the two fields and text. No state is kept between calls, so ids made in the same
 * millisecond are ordered only by their random bits.
 */
#include "support/ulid.h"

#include <time.h>

#include "support/digest.h"

namespace mk {

namespace {

constexpr uint64_t kMaxTime = (uint64_t{1} << 48) - 1;

int8_t crockfordValue(char c) {
    for (size_t i = 0; i < kCrockfordAlphabet.size(); ++i)
        if (kCrockfordAlphabet[i] == c) return static_cast<int8_t>(i);
    return -1;
}

// Combines the alphabet digits of `text`, most significant first; false when
// the value passes `limitBits` bits.
bool combineDigits(std::string_view text, unsigned limitBits, unsigned __int128& out) {
    unsigned __int128 v = 0;
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << limitBits);
    for (char c : text) {
        int8_t d = crockfordValue(c);
        if (d < 0) continue;
        v = (v << 5) | static_cast<unsigned>(d);
        // At most 16 digits are combined, 80 bits, so the shift cannot lose
        // bits before this check sees them.
        if (v >= limit) return false;
    }
    out = v;
    return true;
}

}  // namespace

Ulid makeUlid(int64_t unixMillis, const uint8_t (&random)[10]) {
    int64_t since = unixMillis - static_cast<int64_t>(kUlidEpochUnixMillis);
    // The sign is tested first, since the cast would turn a negative value into a huge one.
    if (since < 0 || static_cast<uint64_t>(since) > kMaxTime)
        panic("time.milliTimestamp() is higher than 281474976710655");
    Ulid id;
    id.time = static_cast<uint64_t>(since);
    // The first byte ends up in the highest 8 of the 80 bits.
    for (uint8_t b : random) id.random = (id.random << 8) | b;
    return id;
}

Ulid newUlid() {
    timespec ts{};
    int64_t millis = 0;
    if (::clock_gettime(CLOCK_REALTIME, &ts) == 0)
        millis = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    uint8_t random[10];
    if (Status s = fillRandom(random); !s) panic(errorName(s.error()));
    return makeUlid(millis, random);
}

std::array<char, 26> formatUlid(const Ulid& id) {
    std::array<char, 26> out;
    uint64_t t = id.time;
    // Filled from the right, lowest 5 bits first. Ten digits hold 50 bits, so a 48-bit time leaves
    // the first digit at 7 or less.
    for (int i = 9; i >= 0; --i) {
        out[i] = kCrockfordAlphabet[t & 31];
        t >>= 5;
    }
    unsigned __int128 r = id.random;
    for (int i = 25; i >= 10; --i) {
        out[i] = kCrockfordAlphabet[static_cast<unsigned>(r & 31)];
        r >>= 5;
    }
    return out;
}

std::pmr::vector<uint8_t> decodeCrockfordDigits(std::string_view text, std::pmr::memory_resource* mr) {
    std::pmr::vector<uint8_t> digits(mr);
    for (char c : text) {
        int8_t d = crockfordValue(c);
        if (d >= 0) digits.push_back(static_cast<uint8_t>(d));
    }
    return digits;
}

Result<Ulid> ulidFromText(std::string_view text) {
    if (text.size() != 26) return Error::Ulid;
    unsigned __int128 time, random;
    // A first digit of value 8 gives 8 << 45, which is 2^48, and is refused.
    if (!combineDigits(text.substr(0, 10), 48, time)) return Error::Ulid;
    // 16 characters of 5 bits are exactly 80 bits: never over the limit.
    if (!combineDigits(text.substr(10), 80, random)) return Error::Ulid;
    Ulid id;
    id.time = static_cast<uint64_t>(time);
    id.random = random;
    return id;
}

}  // namespace mk
