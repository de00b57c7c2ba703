// The JSON string rule and the person object, pinned case by case.
#include "signatures/json.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

// Each case gets a new writer, and the trace names the failing one.
TEST(JsonString, Rule) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // The control-byte case passes its length of 5 explicitly, since the string would otherwise
    // end at its leading zero byte. The malformed cases expect even plain letters to be escaped,
    // because validity is decided for the whole text.
    const std::vector<Case> cases = {
        {"empty", "", "\"\""},
        {"printable ASCII unchanged", "abc XYZ 0-9 /<>&'", "\"abc XYZ 0-9 /<>&'\""},
        {"short escapes", "\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
        {"other controls and DEL", std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\\u007f\""},
        {"valid UTF-8 unchanged", "\xc3\xbc \xe2\x86\x92 \xf0\x9f\x98\x80", "\"\xc3\xbc \xe2\x86\x92 \xf0\x9f\x98\x80\""},
        {"invalid UTF-8: every byte escaped", "a\xff\n", "\"\\u0061\\u00ff\\u000a\""},
        {"a lone continuation byte", "\x80", "\"\\u0080\""},
        {"an overlong form", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"a surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringWriter w;
        ASSERT_TRUE(writeJsonString(w, c.in).ok());
        EXPECT_EQ(w.out, c.out);
    }
    // A long invalid text crosses the escaper's buffer.
    StringWriter w;
    ASSERT_TRUE(writeJsonString(w, std::string(1000, '\xfe')).ok());
    // Two quotes plus six characters for each of 1000 bytes. The escaper flushes 15 full buffers
    // of 64 bytes and then a rest of 40, so both of its write paths run.
    EXPECT_EQ(w.out.size(), 2 + 6000u);
}

TEST(JsonString, UserAndAt) {
    git::UserAndAt who;
    who.name = "A \"B\"";
    who.email = "a@b";
    DateTime at;
    at.year = 2024;
    // Month and day count from zero: 0 and 1 are printed as 01-02.
    at.month = 0;
    at.day = 1;
    at.hour = 9;
    at.minute = 5;
    at.second = 3;
    // The zone is in minutes, so -300 is five hours behind.
    at.zone = -300;  // -05:00
    who.at = at;
    StringWriter w;
    ASSERT_TRUE(writeJsonUserAndAt(w, who).ok());
    EXPECT_EQ(w.out, "{\"name\":\"A \\\"B\\\"\",\"email\":\"a@b\",\"at\":\"2024-01-02 09:05:03-05:00\"}");
    // A line whose time does not read has none to write.
    who.at.reset();
    StringWriter undated;
    ASSERT_TRUE(writeJsonUserAndAt(undated, who).ok());
    EXPECT_EQ(undated.out, "{\"name\":\"A \\\"B\\\"\",\"email\":\"a@b\",\"at\":null}");
}

}  // namespace
}  // namespace mk
