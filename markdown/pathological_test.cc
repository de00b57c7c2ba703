// Hostile shapes of input, 50,000 to 100,000 units each: every one renders
// with the shape it should have and without running out of stack. How the
// time grows with the size is measured in bench/markdown_bench.cc; here
// CTest's time-out is the only guard against a hang.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "markdown/markdown_testing.h"

namespace mk {
namespace {

using mdtest::render;

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

size_t count(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

constexpr size_t kN = 50000;

struct Case {
    const char* name;
    std::function<std::string()> input;
    std::function<void(const std::string& html)> check;
};

const Case kCases[] = {
    {"nested strong emphasis", [] { return repeat("*a **a ", kN) + "b" + repeat(" a** a*", kN); },
     [](const std::string& h) {
         EXPECT_EQ(count(h, "<strong>"), kN);
         EXPECT_EQ(count(h, "<em>"), kN);
     }},
    {"emphasis closers without openers", [] { return repeat("a_ ", kN); },
     [](const std::string& h) {
         EXPECT_EQ(count(h, "<em>"), 0u);
         EXPECT_EQ(count(h, "_"), kN);
     }},
    {"emphasis openers without closers", [] { return repeat("_a ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<em>"), 0u); }},
    {"openers and closers in threes", [] { return "a**b" + repeat("c* ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<em>"), 0u); }},
    {"mismatched openers and closers", [] { return repeat("*a_ ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<em>"), 0u); }},
    {"link closers without openers", [] { return repeat("a]", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "]"), kN); }},
    {"link openers without closers", [] { return repeat("[a", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "["), kN); }},
    {"link openers and emphasis closers", [] { return repeat("[ a_", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<em>"), 0u); }},
    {"nested brackets", [] { return repeat("[", kN) + "a" + repeat("]", kN); },
     [](const std::string& h) {
         EXPECT_EQ(count(h, "["), kN);
         EXPECT_EQ(count(h, "]"), kN);
     }},
    {"nested brackets with a link inside", [] { return repeat("[", kN) + "[a](b)" + repeat("](c)", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"b\">"), 1u); }},
    {"nested block quotes", [] { return repeat("> ", kN) + "a\n"; },
     [](const std::string& h) {
         EXPECT_EQ(count(h, "<blockquote>"), kN);
         EXPECT_EQ(count(h, "</blockquote>"), kN);
     }},
    {"nested emphasis", [] { return repeat("*a ", kN) + "b" + repeat(" a*", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<em>"), kN); }},
    {"deeply nested lists", [] {
         std::string s;
         for (size_t i = 0; i < 2000; ++i) s += std::string(i * 2, ' ') + "* a\n";
         return s;
     },
     [](const std::string& h) { EXPECT_EQ(count(h, "<ul>"), 2000u); }},
    {"NUL bytes", [] { return repeat(std::string_view("abc\0de\0", 7), kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "\xEF\xBF\xBD"), 2 * kN); }},
    {"backtick runs of growing length", [] {
         std::string s;
         for (size_t i = 1; i <= 1000; ++i) s += "e" + std::string(i, '`');
         return s;
     },
     [](const std::string& h) { EXPECT_EQ(count(h, "<code>"), 0u); }},
    {"many unmatched backticks", [] { return repeat("`a``", kN); },
     [](const std::string& h) { EXPECT_GT(h.size(), kN); }},
    {"unclosed links with pointed destinations", [] { return repeat("[a](<b", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a "), 0u); }},
    {"unclosed links", [] { return repeat("[a](b", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a "), 0u); }},
    {"unclosed link titles", [] { return repeat("[a](b \"", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a "), 0u); }},
    {"unclosed parenthesised titles with escapes", [] { return repeat("[a](b (\\\\(", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a "), 0u); }},
    {"many references", [] {
         std::string s;
         for (size_t i = 0; i < kN; ++i) s += "[a" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
         for (size_t i = 0; i < kN; ++i) s += "[a" + std::to_string(i) + "] ";
         return s;
     },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"/u"), kN); }},
    {"reference expansion beyond the budget", [] {
         return "[a]: /" + std::string(5000, 'u') + "\n\n" + repeat("[a] ", 1000);
     },
     [](const std::string& h) {
         // 100,000 bytes of budget (the input is smaller) buy 19 copies of
         // the 5,001-byte URL.
         EXPECT_EQ(count(h, "<a href="), 19u);
     }},
    {"unclosed comments", [] { return "x " + repeat("<!-- a ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 0u); }},
    {"unclosed processing instructions", [] { return "x " + repeat("<? a>b ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 0u); }},
    {"unclosed CDATA sections", [] { return "x " + repeat("<![CDATA[ a]b ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 0u); }},
    {"unclosed declarations", [] { return "x " + repeat("<!A b ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 0u); }},
    {"unclosed quoted attributes", [] { return "x " + repeat("<a b='", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 0u); }},
    {"a closed processing instruction after many openers", [] { return "x " + repeat("<? ", kN) + "?>"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 1u); }},
    {"a long comment", [] { return "x <!--" + repeat("a - b ", kN) + "-->"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 1u); }},
    {"a long CDATA section", [] { return "x <![CDATA[" + repeat("a ] b ", kN) + "]]>"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "omitted"), 1u); }},
    {"a long link title", [] { return "[a](b \"" + repeat("t \\\" ", kN) + "\")"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"b\" title="), 1u); }},
    {"a table and a long line", [] { return "a|b\n-|-\n" + repeat("x\\|y ", kN) + "|z\n"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "<td>"), 2u); }},
    {"a long delimiter row", [] { return repeat("a|", kN) + "\n" + repeat("-|", kN) + "\n"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "<th>"), kN); }},
    {"a long thematic break", [] { return repeat("- ", kN) + "\n"; },
     [](const std::string& h) { EXPECT_EQ(h, "<hr />\n"); }},
    {"a long tag line", [] { return "<a" + repeat(" b='c'", kN) + ">\n"; },
     [](const std::string& h) { EXPECT_EQ(h, "<!-- raw HTML omitted -->\n"); }},
    {"many www candidates in one domain", [] { return repeat("_www.a", kN); },
     [](const std::string& h) {
         // Only the last candidate's domain holds no underscore.
         EXPECT_EQ(count(h, "<a "), 1u);
         EXPECT_TRUE(h.ends_with("_<a href=\"http://www.a\">www.a</a></p>\n"));
     }},
    {"many autolinks in one text", [] { return repeat("www.a.b ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"http://www.a.b\">"), kN); }},
    {"a link with many closing parentheses", [] { return "www.a.b/" + repeat(")", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"http://www.a.b/\">"), 1u); }},
    {"ill-formed UTF-8 throughout", [] { return repeat("*a\xFF\xC3*b\x80 ", kN / 4); },
     [](const std::string& h) {
         EXPECT_TRUE(isValidUtf8(h));
         EXPECT_EQ(count(h, "\xEF\xBF\xBD"), 3 * (kN / 4));
     }},
};

TEST(MarkdownPathological, RenderWithTheExpectedShape) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string html = render(c.input());
        ASSERT_FALSE(html.starts_with("ERROR")) << html;
        c.check(html);
    }
}

// A wide table with one-cell rows: padding is bounded per table, and the
// short row past the bound ends the table instead.
TEST(MarkdownPathological, ShortRowsOfAWideTableArePaddedUpToABound) {
    const size_t columns = 3000;
    std::string doc = repeat("a|", columns) + "\n" + repeat("-|", columns) + "\n" + repeat("x\n", columns);
    std::string html = render(doc);
    size_t padded = count(html, "<td></td>");
    EXPECT_LE(padded, size_t(1) << 19);
    EXPECT_GT(padded, (size_t(1) << 19) - columns);
    // The rows past the bound are a paragraph after the table.
    EXPECT_EQ(count(html, "</table>\n<p>x\nx"), 1u);
    EXPECT_LT(html.size(), size_t(16) << 20);
    // Short rows of a table within the bound are padded as usual.
    std::string small = render("a|b|c\n-|-|-\nx\ny\n");
    EXPECT_EQ(count(small, "<td></td>"), 4u);
}

}  // namespace
}  // namespace mk
