// The chunked body decoder: well-formed bodies in any split, and the
// malformed ones it must refuse rather than wait on.
#include <gtest/gtest.h>

#include "repo/chunked.h"

namespace mk {
namespace {

Result<std::string> decodeWhole(std::string_view in, bool byteByByte, bool* done = nullptr) {
    ChunkedDecoder d;
    std::string out;
    if (byteByByte) {
        for (char c : in) TRY(d.feed(std::string_view(&c, 1), out));
    } else {
        TRY(d.feed(in, out));
    }
    if (done) *done = d.done();
    return out;
}

TEST(ChunkedDecoder, AcceptsWellFormedBodiesInAnySplit) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
        {"A;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"a\r\n0123456789\r\n0;last\r\nx-trailer: 1\r\nother: 2\r\n\r\n", "0123456789"},
        {"0\r\n\r\n", ""},
        {"00003\r\nabc\r\n0\r\n\r\n", "abc"},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            bool done = false;
            auto got = decodeWhole(c.in, split, &done);
            ASSERT_TRUE(got) << c.in << " " << errorName(got.error());
            EXPECT_EQ(*got, c.out);
            EXPECT_TRUE(done) << c.in;
        }
    }
}

TEST(ChunkedDecoder, RefusesMalformedBodies) {
    for (std::string bad : {
             "\r\nabc\r\n0\r\n\r\n",          // no size
             "g\r\n",                         // not hex
             "3\nabc\r\n0\r\n\r\n",           // bare LF after the size
             "3\r\nabcd\r\n0\r\n\r\n",        // data longer than its size
             "3\r\nabc\n0\r\n\r\n",           // bare LF after the data
             "3;ext\nabc\r\n",                // bare LF in an extension
             "11111111111111111\r\n",         // 17 digits
             "10000000001\r\n",               // over the 2^40 bound
             "0\r\nbroken\nline\r\n\r\n",     // bare LF in a trailer
             "0\r\n\r\nmore",                 // bytes after the end
             "0\r\n\rX",                      // final CR without LF
         }) {
        for (bool split : {false, true}) {
            auto got = decodeWhole(bad, split);
            ASSERT_FALSE(got) << bad;
            EXPECT_EQ(got.error(), Error::InvalidChunkedBody) << bad;
        }
    }
    // A body cut off is not done; the handler refuses it at the end of
    // stream.
    bool done = true;
    ASSERT_TRUE(decodeWhole("3\r\nab", false, &done));
    EXPECT_FALSE(done);
    ASSERT_TRUE(decodeWhole("3\r\nabc\r\n0\r\n", false, &done));
    EXPECT_FALSE(done);
}

}  // namespace
}  // namespace mk
