/*
 * Checks the integer parsers and the file mapping, mostly through tables whose rows pair an input
 * with the value or error it must give. ok() and err() build the expectation, and expectResult
 * holds a parser's result against it, printing the input so that a failing row can be told from
 * the others. The mapping test uses real files in a temporary directory and one bad descriptor.
 */
#include "support/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testlib/testlib.h"

namespace mk {
namespace {

// Either a value or an error, for tables.
struct Want {
    bool ok;
    uint64_t value;
    Error error;
};
// The error here is a filler: expectResult looks at it only when ok is false, just as it looks at
// the value only when ok is true.
constexpr Want ok(uint64_t v) { return {true, v, Error::Unexpected}; }
constexpr Want err(Error e) { return {false, 0, e}; }

// A template because the parsers return different widths; values are widened to 64 bits before
// they are compared.
template <class T>
void expectResult(const Result<T>& got, const Want& want, std::string_view input) {
    if (want.ok) {
        // A failed ASSERT returns from this helper only: the dereference below is not reached, and
        // the caller's loop goes on with its next row.
        ASSERT_TRUE(got.ok()) << '"' << input << "\" gave " << errorName(got.error());
        EXPECT_EQ(static_cast<uint64_t>(*got), want.value) << '"' << input << '"';
    } else {
        ASSERT_FALSE(got.ok()) << '"' << input << "\" gave a value";
        EXPECT_EQ(errorName(got.error()), errorName(want.error)) << '"' << input << '"';
    }
}

TEST(ParseDigits, U16) {
    const std::string longOne = "1" + std::string(65536, '0');
    // In "1.5" the 5 is accepted and the dot is no digit, so InvalidCharacter; in "1e3" the e is
    // digit 14, not below 10, so Overflow. The long input passes all its zeros and fails at the
    // leading 1.
    struct {
        std::string input;
        Want want;
    } cases[] = {
        {"", err(Error::InvalidCharacter)},
        {"65535", ok(65535)},
        {"65536", err(Error::Overflow)},
        {"0", ok(0)},
        {"00000", ok(0)},
        {std::string(25, '0') + "42", ok(42)},
        {longOne, err(Error::Overflow)},
        // The first offending byte seen from the end decides.
        {"x70000", err(Error::Overflow)},
        {"70000/", err(Error::InvalidCharacter)},
        {"7a", err(Error::Overflow)},
        {"a7", err(Error::Overflow)},
        {"+7", err(Error::InvalidCharacter)},
        {"-7", err(Error::InvalidCharacter)},
        {" 7", err(Error::InvalidCharacter)},
        {"7 ", err(Error::InvalidCharacter)},
        {"0x10", err(Error::Overflow)},
        {"1e3", err(Error::Overflow)},
        {"1.5", err(Error::InvalidCharacter)},
        {"\xc3\xa9", err(Error::InvalidCharacter)},
    };
    for (const auto& c : cases) expectResult(parseDigitsU16(c.input), c.want, c.input);
}

TEST(ParseDigits, RadixAndWideMembers) {
    // "777" in base 8 is 7 + 56 + 448 = 511. "100000000" in base 16 has eight free zeros, after
    // which the weight would be 4294967296, past the 32-bit maximum, so the 1 overflows.
    struct {
        std::string input;
        uint8_t base;
        Want want;
    } cases[] = {
        {"4294967295", 10, ok(4294967295u)},
        {"4294967296", 10, err(Error::Overflow)},
        {"ffffffff", 16, ok(4294967295u)},
        {"FFFFFFFF", 16, ok(4294967295u)},
        {"fFfFfFfF", 16, ok(4294967295u)},
        {"100000000", 16, err(Error::Overflow)},
        {"g", 16, err(Error::Overflow)},
        {"8", 8, err(Error::Overflow)},
        {"777", 8, ok(511)},
        {"", 8, err(Error::InvalidCharacter)},
    };
    for (const auto& c : cases) expectResult(parseDigitsRadix(c.input, c.base), c.want, c.input);

    expectResult(parseDigitsU64("18446744073709551615"), ok(18446744073709551615ull), "u64 max");
    // The leading 1 times 10^19 still fits in 64 bits and it is the addition that wraps; in the
    // twenty nines below, 9 times 10^19 already wraps in the multiplication.
    expectResult(parseDigitsU64("18446744073709551616"), err(Error::Overflow), "u64 max + 1");
    expectResult(parseDigitsU64("99999999999999999999"), err(Error::Overflow), "twenty nines");
    expectResult(parseDigitsU64(""), err(Error::InvalidCharacter), "");
    expectResult(parseDigitsUsize("4"), ok(4), "4");
    expectResult(parseDigitsUsize("four"), err(Error::Overflow), "four");
}

TEST(ParseDigits, TwoByteMembers) {
    // Each input goes through both parsers: "99" is 9 * 16 + 9 = 153 as hex and 99 as decimal,
    // while the f of "ff" is digit 15, which only base 16 takes.
    struct {
        std::string input;
        Want hex;
        Want dec;
    } cases[] = {
        {"ff", ok(255), err(Error::Overflow)},
        {"FF", ok(255), err(Error::Overflow)},
        {"fF", ok(255), err(Error::Overflow)},
        {"0g", err(Error::Overflow), err(Error::Overflow)},
        // The second byte is examined first.
        {"g/", err(Error::InvalidCharacter), err(Error::InvalidCharacter)},
        {"/g", err(Error::Overflow), err(Error::Overflow)},
        {"99", ok(0x99), ok(99)},
        {"09", ok(9), ok(9)},
        {"9 ", err(Error::InvalidCharacter), err(Error::InvalidCharacter)},
    };
    for (const auto& c : cases) {
        expectResult(parseHexByte(c.input), c.hex, c.input);
        expectResult(parseTwoDigits(c.input), c.dec, c.input);
    }
}

TEST(MapFileReadOnly, WholeFileAndEmptyFile) {
    test::TempDir dir;
    test::writeFile(dir.sub("a"), "hello\n");
    test::writeFile(dir.sub("empty"), "");
    FileDesc a(::open(dir.sub("a").c_str(), O_RDONLY | O_CLOEXEC));
    auto m = mapFileReadOnly(a.get());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->text(), "hello\n");

    FileDesc e(::open(dir.sub("empty").c_str(), O_RDONLY | O_CLOEXEC));
    auto em = mapFileReadOnly(e.get());
    ASSERT_TRUE(em.ok());
    EXPECT_TRUE(em->empty());

    // No open file has descriptor -1, so fstat fails and its errno comes back before any mapping
    // is tried.
    auto bad = mapFileReadOnly(-1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(errorName(bad.error()), "EBADF");
}

}  // namespace
}  // namespace mk
