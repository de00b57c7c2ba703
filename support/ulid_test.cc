/*
 * Checks the text form of identifiers in both directions, how a Unix time and ten random bytes
 * become one, and how the reader treats characters outside the alphabet. Expected texts are
 * spelled as ten time digits followed by sixteen random digits, so a wrong split between the two
 * parts shows at once. The death tests match part of the message printed when a time is out of
 * range, so rewording it breaks them.
 */
#include "support/ulid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mk {
namespace {

std::string text(const Ulid& id) {
    auto t = formatUlid(id);
    return std::string(t.data(), t.size());
}

TEST(Ulid, FormatsFixedWidthBase32) {
    // The shift is done in 128 bits because 2^80 does not fit a 64-bit type.
    const unsigned __int128 allRandom = (static_cast<unsigned __int128>(1) << 80) - 1;
    // 31 is the largest single digit, Z, and 32 carries into the next place as 10, in both parts
    // alike.
    struct Case {
        uint64_t time;
        unsigned __int128 random;
        std::string want;
    } cases[] = {
        {0, 0, std::string(26, '0')},
        {(uint64_t{1} << 48) - 1, allRandom, "7" + std::string(25, 'Z')},
        {1, 1, "0000000001" "0000000000000001"},
        {31, 32, "000000000Z" "0000000000000010"},
    };
    for (const auto& c : cases) {
        Ulid id{c.time, c.random};
        EXPECT_EQ(text(id), c.want);
        auto back = ulidFromText(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(*back, id) << c.want;
    }
}

TEST(Ulid, MakeUlidCountsFromTwentyTwenty) {
    uint8_t random[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
    Ulid id = makeUlid(static_cast<int64_t>(kUlidEpochUnixMillis) + 1234, random);
    EXPECT_EQ(id.time, 1234u);
    // The bytes are read most significant first: the first two land in the top 16 of the 80 bits,
    // the other eight in the low 64.
    EXPECT_EQ(static_cast<uint64_t>(id.random), 0x030405060708090aull);
    EXPECT_EQ(static_cast<uint64_t>(id.random >> 64), 0x0102u);
}

TEST(Ulid, ClockBeforeEpochStopsTheProcess) {
    uint8_t random[10] = {};
    EXPECT_DEATH(makeUlid(static_cast<int64_t>(kUlidEpochUnixMillis) - 1, random),
                 "time.milliTimestamp\\(\\) is higher than 281474976710655");
    // 2^48 milliseconds after the epoch is the first value too large; 2^48 - 1 = 281474976710655
    // still fits.
    EXPECT_DEATH(makeUlid(static_cast<int64_t>(kUlidEpochUnixMillis + (uint64_t{1} << 48)), random),
                 "281474976710655");
}

TEST(Ulid, NewUlidsAreDistinctAndOrderedByTime) {
    std::set<std::string> seen;
    Ulid prev = newUlid();
    for (int i = 0; i < 200; ++i) {
        Ulid id = newUlid();
        // Equality is allowed because several identifiers can be made within one millisecond.
        EXPECT_GE(id.time, prev.time);
        EXPECT_TRUE(seen.insert(text(id)).second);
        prev = id;
    }
    // Made now, so well after 2020 and well within 48 bits.
    EXPECT_GT(prev.time, uint64_t{5} * 365 * 86400 * 1000);
}

TEST(Ulid, CrockfordDigitsSkipCharactersOutsideTheAlphabet) {
    auto v = decodeCrockfordDigits("0O1Il");
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), (std::vector<uint8_t>{0, 1}));
    EXPECT_TRUE(decodeCrockfordDigits("z").empty());
    auto z = decodeCrockfordDigits("Z");
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0], 31);
}

TEST(Ulid, StoredTextErrors) {
    EXPECT_EQ(ulidFromText(std::string(25, '0')).error(), Error::Ulid);
    EXPECT_EQ(ulidFromText(std::string(27, '0')).error(), Error::Ulid);
    // The first digit covers bits 45 to 49 of the time, so an 8 there sets bit 48, one past the
    // limit.
    EXPECT_EQ(ulidFromText("8" + std::string(25, '0')).error(), Error::Ulid);
    EXPECT_EQ(ulidFromText("Z" + std::string(25, '0')).error(), Error::Ulid);
    EXPECT_TRUE(ulidFromText("7" + std::string(25, 'Z')));
}

TEST(Ulid, LowerCaseLetterIsSkippedAndShiftsTheDigitsBefore) {
    // Random part "000000000000001a" with "a" skipped reads as the 15 digits
    // "000000000000001": the "1" moves down one place.
    auto id = ulidFromText("0000000000" "000000000000001a");
    ASSERT_TRUE(id);
    EXPECT_EQ(static_cast<uint64_t>(id->random), 1u);
    auto after = ulidFromText("0000000000" "00000000000001a1");
    ASSERT_TRUE(after);
    // The skipped letter lies between the two ones, which become neighbours: 1 * 32 + 1 = 33.
    EXPECT_EQ(static_cast<uint64_t>(after->random), (1u << 5) | 1u);
}

}  // namespace
}  // namespace mk
