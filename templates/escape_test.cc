/*
 * Checks the HTML text escaper, which replaces characters by named entities, keeps the rest as
 * UTF-8 and turns undecodable bytes into U+FFFD. The expected text comes from two sources:
 * literals written out here, and a plain scan of the entity table that the fast lookup must match
 * for every encodable code point. The helper escaped() collects the output of writeEscaped in a
 * string, and escapedSize and appendEscaped are held to that same output. The remaining tests
 * cover writers and memory that run out, and the trimming done for text values.
 */
#include "templates/lib/escape.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "markdown/entities.h"
#include "support/utf8.h"
#include "testlib/failing_writer.h"

namespace mk::vimo {
namespace {

// EXPECT is used because ASSERT cannot stand in a function that returns a value: a failed write is
// reported and the text written so far is still returned.
std::string escaped(std::string_view text) {
    StringWriter w;
    EXPECT_TRUE(writeEscaped(w, text).ok());
    return w.out;
}

const std::string kFFFD = "\xEF\xBF\xBD";

// Literals such as "a\xFF" "b" are split because "b" is a hex digit and would otherwise join the
// escape. Each byte that cannot start or continue a valid sequence gives its own U+FFFD: the
// surrogate ED A0 80 gives three, while in C3 followed by "(" only C3 is replaced and the
// parenthesis survives.
TEST(Escape, Cases) {
    struct Case {
        std::string_view in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a<b & c>d", "a&LT;b &AMP; c&GT;d"},
        {"a<b & \"c\"", "a&LT;b &AMP; &QUOT;c&QUOT;"},
        {"\"didn't\"", "&QUOT;didn't&QUOT;"},
        {"\t\n \r", "&Tab;\n \r"},
        {"$;\\^", "&dollar;&semi;&bsol;&Hat;"},
        {"\xC2\xA9\xC3\xA9\xE2\x80\x94\xE2\x80\xA2", "&COPY;&eacute;&mdash;&bull;"},
        {"\xE2\x82\xAC", "&euro;"},
        {"Update \xE2\x96\xB6", "Update \xE2\x96\xB6"},
        {"\xE2\x86\x92", "&RightArrow;"},
        {"\xC2\xA0", "&NonBreakingSpace;"},
        {"\xE2\x80\xA6or create a new repository on the command line",
         "&hellip;or create a new repository on the command line"},
        // No single-code-point name: their own bytes.
        {"~\x7F\x01", "~\x7F\x01"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        // Undecodable bytes.
        {"a\xFF" "b", "a" + kFFFD + "b"},
        {"\x80", kFFFD},
        {"a\xC3(", "a" + kFFFD + "("},
        {"\xC0\xAF", kFFFD + kFFFD},
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        // A sequence cut off by the end of the text: each byte is one
        // undecodable byte, and nothing after it is lost.
        {"\xE2\x82\xAC\xE2\x82", "&euro;" + kFFFD + kFFFD},
        {"A\xE2\x82", "A" + kFFFD + kFFFD},
        {"\xE2\x82", kFFFD + kFFFD},
        {"<\xF0\x9F\x98", "&LT;" + kFFFD + kFFFD + kFFFD},
        {"a\xE2" "A", "a" + kFFFD + "A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.in), c.out) << testing::PrintToString(std::string(c.in));
        // What a page will cost, known before it is written.
        EXPECT_EQ(escapedSize(c.in), c.out.size()) << testing::PrintToString(std::string(c.in));
    }
}

TEST(Escape, PassThroughCharactersAreExactlyTheListedOnes) {
    const std::string_view listed = "\n !#%'()*+,-./:=?@[]_`{|}";
    int count = 0;
    for (int c = 0; c < 128; ++c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool expected = alnum || listed.find(static_cast<char>(c)) != std::string_view::npos;
        EXPECT_EQ(isEscapePassThrough(static_cast<char32_t>(c)), expected) << c;
        count += expected;
    }
    // 62 letters and digits plus the 25 listed characters. The count adds up the expected answers,
    // so it guards the list above against an accidental edit.
    EXPECT_EQ(count, 87);
}

// The first name in table order that ends in ";" and stands for `cp` alone,
// found the slow way.
const Entity* scanTable(char32_t cp) {
    // The loop binds by reference so that the address returned is the table's own element: the
    // caller compares pointers, and a copy would never match.
    for (const Entity& e : entityTable())
        if (e.name.ends_with(";") && !e.hasSecond && e.first == cp) return &e;
    return nullptr;
}

// For every code point the escaper writes what a scan of the table from
// the top gives: the name found, or the character's own bytes.
TEST(Escape, AgreesWithALinearScanForEveryCodePoint) {
    // One flag for each code point up to 0x10FFFF. Entries that stand for two code points set it
    // too, so a set flag only means that a scan is worth doing.
    std::vector<bool> named(0x110000);
    for (const Entity& e : entityTable()) named[e.first] = true;
    size_t replaced = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // not encodable
        // A code point that begins no entry cannot match one: skip the scan.
        const Entity* expected = isEscapePassThrough(cp) || !named[cp] ? nullptr : scanTable(cp);
        // A pass-through character such as "(" must give no entity even where the table has a name
        // for it. ASSERT ends the loop at the first mismatch instead of reporting up to a million.
        ASSERT_EQ(entityForCodepoint(cp), expected) << std::hex << uint32_t(cp);
        std::string text;
        appendUtf8(text, cp);
        ASSERT_EQ(escaped(text), expected ? std::string(expected->name) : text) << std::hex << uint32_t(cp);
        ASSERT_EQ(escapedSize(text), expected ? expected->name.size() : text.size()) << std::hex << uint32_t(cp);
        replaced += expected != nullptr;
    }
    // With an empty table the lookup and the scan would agree on nothing being found; this bound
    // keeps the test from passing that way.
    EXPECT_GT(replaced, 1000u);
}

// The scan follows the table's order, so reordering the table would change both sides of that
// comparison together. These literals catch such a change.
TEST(Escape, PinnedNames) {
    EXPECT_EQ(entityForCodepoint(0xA0)->name, "&NonBreakingSpace;");
    EXPECT_EQ(entityForCodepoint(0x2192)->name, "&RightArrow;");
    EXPECT_EQ(entityForCodepoint('&')->name, "&AMP;");
    EXPECT_EQ(entityForCodepoint('"')->name, "&QUOT;");
    EXPECT_EQ(entityForCodepoint('\t')->name, "&Tab;");
    EXPECT_EQ(entityForCodepoint('a'), nullptr);
    EXPECT_EQ(entityForCodepoint('~'), nullptr);
}

TEST(Escape, AppendEscapedWritesTheSameBytes) {
    std::pmr::string out(std::pmr::new_delete_resource());
    ASSERT_TRUE(appendEscaped("a<b \xE2\x86\x92 \xFF", out).ok());
    ASSERT_TRUE(appendEscaped(" & more", out).ok());
    EXPECT_EQ(std::string_view(out), escaped("a<b \xE2\x86\x92 \xFF") + escaped(" & more"));

    // The 44 characters do not fit in the string's built-in buffer, so it must allocate, and this
    // resource refuses every allocation. The failure has to come back as a Status, not as an
    // exception.
    std::pmr::string none(std::pmr::null_memory_resource());
    Status s = appendEscaped("a text too long to fit without allocating <>", none);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::OutOfMemory);
}

TEST(Escape, AFailedWriteEndsTheTextThere) {
    const std::string text = "x<y \xE2\x86\x92 caf\xC3\xA9 \xFF end";
    const std::string all = escaped(text);
    // Every cut point is tried, including those inside an entity or a multi-byte character. The
    // loop stops before the full size, where nothing would fail.
    for (size_t n = 0; n < all.size(); ++n) {
        test::FailingWriter w(n);
        Status s = writeEscaped(w, text);
        ASSERT_FALSE(s.ok()) << n;
        EXPECT_EQ(s.error(), Error::E_ENOSPC);
        EXPECT_EQ(w.out, all.substr(0, n));
        EXPECT_EQ(w.writesAfterFailure, 0);
    }
}

// Only "\n" is trimmed: "\r\nx\r\n" keeps its start, because "\r" comes first, and loses just the
// last byte. Trimming comes before escaping, so "\n\t<x>\n" is reduced to the tab and the tag
// before any entity is written.
TEST(Escape, TextValuesLoseOnlyTheirOuterLineFeeds) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"\n", ""}, {"\n\nx\n\n", "x"}, {" x \n", " x "}, {"\r\nx\r\n", "\r\nx\r"},
        {"\tx\n", "\tx"}, {"a\nb", "a\nb"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimLineFeeds(c.in), c.out) << testing::PrintToString(std::string(c.in));
    StringWriter w;
    ASSERT_TRUE(writeTextValue(w, "\n\t<x>\n").ok());
    EXPECT_EQ(w.out, "&Tab;&LT;x&GT;");
}

}  // namespace
}  // namespace mk::vimo
