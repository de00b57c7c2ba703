/*
 * Compares wyhash with fixed results, each for its own pair of seed and input.
 */
#include "support/wyhash.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

// The published test vectors of the algorithm, one seed per input.
TEST(Wyhash, PublishedVectors) {
    // The lengths 0, 1, 3, 14, 26, 62 and 80 reach each length branch. 62 takes one 48-byte step
    // and leaves 14 bytes; 80 takes one, then a 16-byte step, and leaves 16.
    struct Case {
        uint64_t seed;
        uint64_t expected;
        std::string_view input;
    } cases[] = {
        {0, 0x409638ee2bde459ull, ""},
        {1, 0xa8412d091b5fe0a9ull, "a"},
        {2, 0x32dd92e4b2915153ull, "abc"},
        {3, 0x8619124089a3a16bull, "message digest"},
        {4, 0x7a43afb61d7f5f40ull, "abcdefghijklmnopqrstuvwxyz"},
        {5, 0xff42329b90e50d58ull, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {6, 0xc39cab13b115aad3ull,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890"},
    };
    for (const auto& c : cases) EXPECT_EQ(wyhash(c.input, c.seed), c.expected) << '"' << c.input << '"';
}

}  // namespace
}  // namespace mk
