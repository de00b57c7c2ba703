/*
 * Checks the exact bytes a `HeaderList` holds after additions, replacements and removals, then the
 * `SegmentedBuffer` beneath it. The steps of a test build on one list or buffer, so setup calls
 * use ASSERT to stop at the first failure. The memory resource is declared before what draws on
 * it, because locals are destroyed in reverse order and the list frees its arrays through that
 * resource.
 */
#include "server/header_list.h"

#include <gtest/gtest.h>

#include "server/frame_testing.h"

namespace mk {
namespace {

using test::LimitedResource;

TEST(HeaderList, WireFormJoinSetRemove) {
    std::pmr::monotonic_buffer_resource mem;
    HeaderList h(mem);
    ASSERT_TRUE(h.addHeader("a", "1"));
    ASSERT_TRUE(h.addHeader("b", "2"));
    EXPECT_EQ(h.bytes(), "a: 1\r\nb: 2\r\n");

    // Only the first of these calls makes a field; the next two extend its value.
    ASSERT_TRUE(h.addHeader("vary", "x"));
    ASSERT_TRUE(h.addHeader("vary", "y"));
    ASSERT_TRUE(h.addHeader("vary", ""));  // the separator is still added
    EXPECT_EQ(h.getHeader("vary"), "x, y, ");

    ASSERT_TRUE(h.setHeader("a", "one"));    // keeps its place
    ASSERT_TRUE(h.setHeader("zed", "new"));  // appended
    EXPECT_EQ(h.bytes(), "a: one\r\nb: 2\r\nvary: x, y, \r\nzed: new\r\n");

    h.removeHeader("b");  // the middle one
    EXPECT_EQ(h.bytes(), "a: one\r\nvary: x, y, \r\nzed: new\r\n");
    h.removeHeader("absent");
    EXPECT_EQ(h.bytes(), "a: one\r\nvary: x, y, \r\nzed: new\r\n");
    EXPECT_EQ(h.getHeader("Content-Type"), std::nullopt);
    EXPECT_EQ(h.fieldCount(), 3u);
}

TEST(HeaderList, SetCookieNeverJoins) {
    std::pmr::monotonic_buffer_resource mem;
    HeaderList h(mem);
    ASSERT_TRUE(h.addHeader("set-cookie", "a=1"));
    ASSERT_TRUE(h.addHeader("set-cookie", "b=2"));
    EXPECT_EQ(h.bytes(), "set-cookie: a=1\r\nset-cookie: b=2\r\n");
    EXPECT_EQ(h.getHeader("set-cookie"), "a=1");
    // Removal takes the first match only, so the second cookie becomes the one a lookup finds.
    h.removeHeader("set-cookie");
    EXPECT_EQ(h.getHeader("set-cookie"), "b=2");
}

// Cookie fields join as one cookie list; a name that merely contains
// "cookie" joins as any other field does.
TEST(HeaderList, CookieFieldsJoinWithSemicolons) {
    std::pmr::monotonic_buffer_resource mem;
    HeaderList h(mem, HeaderList::Mode::Request);
    ASSERT_TRUE(h.addHeader("cookie", "a=1"));
    ASSERT_TRUE(h.addHeader("cookie2", "x"));
    // The cookie field is no longer the last, so this join has to insert its bytes ahead of the
    // cookie2 field.
    ASSERT_TRUE(h.addHeader("cookie", "b=2; c=3"));
    ASSERT_TRUE(h.addHeader("cookie2", "y"));
    ASSERT_TRUE(h.addHeader("cookie", "d=4"));
    EXPECT_EQ(h.getHeader("cookie"), "a=1; b=2; c=3; d=4");
    EXPECT_EQ(h.getHeader("cookie2"), "x, y");
}

TEST(HeaderList, EmptyValueAndEmptyRequestName) {
    std::pmr::monotonic_buffer_resource mem;
    HeaderList h(mem, HeaderList::Mode::Request);
    ASSERT_TRUE(h.addHeader("x", ""));
    ASSERT_TRUE(h.addHeader("", "v"));
    EXPECT_EQ(h.bytes(), "x: \r\n: v\r\n");
    EXPECT_EQ(h.getHeader(""), "v");
}

TEST(HeaderList, ResponseListRefusesSplittingBytes) {
    std::pmr::monotonic_buffer_resource mem;
    HeaderList h(mem);
    ASSERT_TRUE(h.addHeader("location", "/ok"));
    const char* bad[] = {"/a\r\nset-cookie: x=1", "/a\nb", "/a\rb"};
    for (const char* v : bad) {
        // This name is already in the list, so the refusal is tried where values join; `setHeader`
        // below tries it with a new name.
        Status s = h.addHeader("location", v);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error::InvalidHeaderValue);
        EXPECT_FALSE(h.setHeader("x-new", v));
    }
    // The length is given because a view made from the bare literal would end at the NUL and hold
    // just "a".
    Status nul = h.addHeader("x", std::string_view("a\0b", 3));
    EXPECT_FALSE(nul);
    EXPECT_FALSE(h.addHeader("Bad Name", "v"));
    EXPECT_FALSE(h.addHeader("", "v"));
    EXPECT_EQ(h.bytes(), "location: /ok\r\n");

    // A request list keeps what the client sent: lone CR and LF included.
    HeaderList req(mem, HeaderList::Mode::Request);
    EXPECT_TRUE(req.addHeader("x", "a\rb\nc"));
}

TEST(HeaderList, FailedAdditionLeavesNoHalfField) {
    // Every budget from nothing up: an addition either happens whole or
    // leaves the list as it was.
    for (size_t budget = 0; budget < 400; budget += 7) {
        LimitedResource mem(budget);
        HeaderList h(mem);
        std::string expect;
        for (int i = 0; i < 6; ++i) {
            // Steps 0 to 3 use h0 to h3; steps 4 and 5 come back to h0 and h1.
            std::string name = "h" + std::to_string(i % 4);
            bool joins = i >= 4;
            Status s = h.addHeader(name, "value");
            if (s) {
                if (joins) {
                    // The 7 is the length of ": value". For h0 at offset 0 this gives 0 + 2 + 7 =
                    // 9, just before the line end, so the field becomes "h0: value, value".
                    size_t at = expect.find(name + ": value") + name.size() + 7;
                    expect.insert(at, ", value");
                } else {
                    expect += name + ": value\r\n";
                }
            } else {
                EXPECT_EQ(s.error(), Error::OutOfMemory);
            }
            // `expect` changes only on success, so after a failure this compares the list with its
            // state before the call.
            ASSERT_EQ(h.bytes(), expect) << "budget " << budget << " step " << i;
            // Leftover empty segments would not show in the bytes, so the count is checked too.
            ASSERT_EQ(h.buffer().segmentCount() % 4, 0u);
        }
    }
}

TEST(SegmentedBuffer, SegmentOperations) {
    std::pmr::monotonic_buffer_resource mem;
    SegmentedBuffer b(mem);
    size_t s0 = b.addSegment().value();
    size_t s1 = b.addSegment().value();
    size_t s2 = b.addSegment().value();
    // All three segments start empty, and filling the last before the middle shows that position
    // follows the index, not the order of writing.
    ASSERT_TRUE(b.appendToSegment(s0, "ab"));
    ASSERT_TRUE(b.appendToSegment(s2, "ef"));
    ASSERT_TRUE(b.appendToSegment(s1, "cd"));
    ASSERT_TRUE(b.appendToSegment(s0, "+"));
    EXPECT_EQ(b.bytes(), "ab+cdef");
    ASSERT_TRUE(b.setSegment(s1, "LONGER"));
    EXPECT_EQ(b.bytes(), "ab+LONGERef");
    ASSERT_TRUE(b.setSegment(s1, ""));
    EXPECT_EQ(b.bytes(), "ab+ef");
    // The emptied middle segment still counts: it moves to index 0 and "ef" from 2 to 1.
    b.removeSegment(0);
    EXPECT_EQ(b.segmentCount(), 2u);
    EXPECT_EQ(b.segment(1), "ef");
    // Index 2 was valid until the removal and now equals the count. The death test runs the call
    // in a child process, so this one survives the stop.
    EXPECT_DEATH(b.segment(2), "out of range");
}

}  // namespace
}  // namespace mk
