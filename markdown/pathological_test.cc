// Hostile shapes of input, 50,000 to 100,000 units each: every one renders
// with the shape it should have and without running out of stack. How the
// time grows with the size is measured in bench/markdown_bench.cc; here
// CTest's time-out is the only guard against a hang.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "markdown/markdown_testing.h"
#include "markdown/parser.h"

namespace mk {
namespace {

using mdtest::render;

// Grows the result from one reservation of s.size() * n bytes, so no copy reallocates. It takes a
// view, so a unit may hold NUL bytes if the caller gives its length explicitly; a plain literal
// would stop at its first NUL.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Counts matches that do not overlap, since each search resumes just after the previous match:
// "]]" occurs once in "]]]". `needle` must not be empty, because the search position would then
// never advance and the loop would not end.
size_t count(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

constexpr size_t kN = 50000;

// `input` is a function rather than a string so that a document is built only when its case runs,
// instead of all of them at start-up. `check` gets the rendered HTML and reports through EXPECT
// macros, so one case can report several mismatches.
struct Case {
    const char* name;
    std::function<std::string()> input;
    std::function<void(const std::string& html)> check;
};

const Case kCases[] = {
    {"nested strong emphasis", [] { return repeat("*a **a ", kN) + "b" + repeat(" a** a*", kN); },
     [](const std::string& h) {
         // Each opening unit "*a **a " starts one <em> and one <strong>, and the closing units end
         // them in reverse order, so both counts equal the number of units.
         EXPECT_EQ(count(h, "<strong>"), kN);
         EXPECT_EQ(count(h, "<em>"), kN);
     }},
    {"emphasis closers without openers", [] { return repeat("a_ ", kN); },
     [](const std::string& h) {
         EXPECT_EQ(count(h, "<em>"), 0u);
         // The underscores must survive as text, one per unit, which shows that unmatched closers
         // are neither dropped nor consumed.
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
         // With no destination and no definition for the label, every bracket stays literal on
         // both sides.
         EXPECT_EQ(count(h, "["), kN);
         EXPECT_EQ(count(h, "]"), kN);
     }},
    {"nested brackets with a link inside", [] { return repeat("[", kN) + "[a](b)" + repeat("](c)", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"b\">"), 1u); }},
    {"nested block quotes", [] { return repeat("> ", kN) + "a\n"; },
     [](const std::string& h) {
         // Past the nesting cap the markers are the innermost paragraph's text.
         EXPECT_EQ(count(h, "<blockquote>"), kMaxNesting);
         EXPECT_EQ(count(h, "</blockquote>"), kMaxNesting);
         // The innermost paragraph starts with the first marker past the cap, so this prefix
         // appears once, however many markers follow.
         EXPECT_EQ(count(h, "<p>&gt; &gt;"), 1u);
         // 50,000 markers less the 32 that opened quotes leaves 49,968 escaped ones. The ">" of
         // real tags is not escaped and so is not counted.
         EXPECT_EQ(count(h, "&gt;"), kN - kMaxNesting);
     }},
    {"nested emphasis", [] { return repeat("*a ", kN) + "b" + repeat(" a*", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<em>"), kN); }},
    {"deeply nested lists", [] {
         std::string s;
         // Line i is indented by 2 * i spaces, the content column of the item before it, so each
         // line asks for one more level. The indentation makes the text grow with the square of
         // the line count: 2,000 lines are already about 4 MB, and kN lines would be about 2.5 GB.
         for (size_t i = 0; i < 2000; ++i) s += std::string(i * 2, ' ') + "* a\n";
         return s;
     },
     [](const std::string& h) {
         EXPECT_EQ(count(h, "<ul>"), kMaxNesting);
         // The first 32 lines lose their marker to a list item; the other 1,968 keep "* a" as
         // text.
         EXPECT_EQ(count(h, "* a"), 2000u - kMaxNesting);
     }},
    {"nested list items and many blank lines", [] { return repeat("+ ", 8000) + "x\n" + std::string(80000, '\n'); },
     [](const std::string& h) {
         // Only 32 of the 8,000 markers may become items. As a blank line continues every open
         // item, the 80,000 blank lines would otherwise cost 8,000 steps each.
         EXPECT_EQ(count(h, "<li>"), kMaxNesting);
         // The innermost item of a tight list holds the rest as text.
         EXPECT_EQ(count(h, "<li>+ + "), 1u);
     }},
    {"block quotes and list items interleaved", [] { return repeat("> - ", kN) + "a\n"; },
     [](const std::string& h) { EXPECT_EQ(count(h, "<blockquote>") + count(h, "<li>"), kMaxNesting); }},
    {"NUL bytes", [] { return repeat(std::string_view("abc\0de\0", 7), kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "\xEF\xBF\xBD"), 2 * kN); }},
    {"backtick runs of growing length", [] {
         std::string s;
         // A code span closes only at a run of the same length as its opener, and here no length
         // occurs twice. The "e" keeps neighbouring runs from merging into one. The text comes to
         // 501,500 bytes.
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
         // No blank line separates the uses from the definitions, so they are what remains of the
         // same paragraph once its leading definitions are removed. The links copy 338,890 bytes
         // of URL in all, so a flat budget of 100,000 bytes would fail this case.
         for (size_t i = 0; i < kN; ++i) s += "[a" + std::to_string(i) + "] ";
         return s;
     },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"/u"), kN); }},
    {"reference expansion beyond the budget", [] {
         // Nineteen copies take 95,019 bytes; a twentieth would reach 100,020 and pass the budget.
         // The remaining uses must not become links.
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
         // Pins down which candidate is linked, and that the underscore before it stays outside
         // the link as text.
         EXPECT_TRUE(h.ends_with("_<a href=\"http://www.a\">www.a</a></p>\n"));
     }},
    {"many autolinks in one text", [] { return repeat("www.a.b ", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"http://www.a.b\">"), kN); }},
    {"a link with many closing parentheses", [] { return "www.a.b/" + repeat(")", kN); },
     [](const std::string& h) { EXPECT_EQ(count(h, "<a href=\"http://www.a.b/\">"), 1u); }},
    {"ill-formed UTF-8 throughout", [] { return repeat("*a\xFF\xC3*b\x80 ", kN / 4); },
     [](const std::string& h) {
         EXPECT_TRUE(isValidUtf8(h));
         // Each unit has three ill-formed bytes: 0xFF, the lead byte 0xC3 followed by "*" instead
         // of a continuation byte, and a lone 0x80. Each becomes one replacement character, 37,500
         // in all.
         EXPECT_EQ(count(h, "\xEF\xBF\xBD"), 3 * (kN / 4));
     }},
};

TEST(MarkdownPathological, RenderWithTheExpectedShape) {
    for (const Case& c : kCases) {
        // The checks are lambdas that do not know their case, so this trace is what names it in a
        // failure message.
        SCOPED_TRACE(c.name);
        std::string html = render(c.input());
        // An error result ends the whole test here, so the cases after it do not run; a mismatch
        // inside `check` lets the loop go on.
        ASSERT_FALSE(html.starts_with("ERROR")) << html;
        c.check(html);
    }
}

// Wide tables with one-cell rows: the empty cells that pad short rows are
// bounded for the whole document, not per table (ten tables would have ten
// budgets), and a short row past the bound ends its table instead.
TEST(MarkdownPathological, ShortRowsOfWideTablesArePaddedUpToABoundPerDocument) {
    // Every body row is a single "x", so it lacks columns - 1 cells. The closing blank line ends
    // the table, or the paragraph that follows it, so that copies can be joined into one document.
    auto table = [](size_t columns, size_t rows) {
        return repeat("a|", columns) + "\n" + repeat("-|", columns) + "\n" + repeat("x\n", rows) + "\n";
    };
    struct Case {
        const char* name;
        std::string doc;
        size_t budget;  // one padded cell per input byte, at least 65536
    } cases[] = {
        {"one table", table(3000, 3000), size_t(1) << 16},
        {"ten tables of 600 columns", repeat(table(600, 850), 10), size_t(1) << 16},
        {"a larger document buys more", repeat(table(600, 850), 10) + repeat("filler ", 20000),
         repeat(table(600, 850), 10).size() + 7 * 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string html = render(c.doc);
        // Prints only the start of the output, which can run to hundreds of kilobytes.
        ASSERT_FALSE(html.starts_with("ERROR")) << html.substr(0, 100);
        size_t padded = count(html, "<td></td>");
        EXPECT_LE(padded, c.budget);
        // The bound must be nearly used up, not just respected. The slack covers one row of the
        // widest table: at 2,999 empty cells a row, 21 rows make 62,979, and a 22nd would pass
        // 65,536.
        EXPECT_GT(padded, c.budget - 3000);
        // The rows past the bound are a paragraph after their table.
        EXPECT_GE(count(html, "</table>\n<p>x\nx"), 1u);
        // Ties the output to the budget plus the input, so padding cannot multiply the page by
        // rows times columns.
        EXPECT_LT(html.size(), 16 * (c.budget + c.doc.size()));
    }
    // Short rows of a table within the bound are padded as usual.
    std::string small = render("a|b|c\n-|-|-\nx\ny\n");
    // Two rows lack two cells each.
    EXPECT_EQ(count(small, "<td></td>"), 4u);
}

// The block pass's work, counted: the open blocks each line examines.
uint64_t blocksVisited(std::string_view text) {
    // Declared before the parser because the parser's containers allocate from it and must be
    // destroyed first.
    std::pmr::monotonic_buffer_resource mem;
    BlockParser p(&mem);
    // `root` and `current` start out null, so both must point at a document node before the first
    // line is parsed.
    p.root = newNode(&mem, MarkdownNodeKind::Document);
    p.current = p.root;
    p.totalSize = text.size();
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Keeps the line feed with its line; a last line without one runs to the end of the text.
        // For "x\n\n" the pieces are "x\n" and "\n".
        end = end == std::string_view::npos ? text.size() : end + 1;
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has
        // one to return.
        EXPECT_TRUE(parseBlocks(p, text.substr(0, end)).ok());
        text.remove_prefix(end);
    }
    return p.blocksVisited;
}

// Hostile shapes at a size and four times it: the work grows with the input
// (about four times), never with its square (sixteen times). Counted, not
// timed; bench/markdown_bench.cc has the times.
TEST(MarkdownPathological, WorkGrowsLinearlyWithTheInput) {
    struct Shape {
        const char* name;
        std::function<std::string(size_t n)> make;
    } shapes[] = {
        {"nested items then blank lines", [](size_t n) { return repeat("+ ", n / 10) + "x\n" + std::string(n, '\n'); }},
        {"ordered items then blank lines", [](size_t n) { return repeat("1. ", n / 10) + "x\n" + std::string(n, '\n'); }},
        {"a fence in nested items then blank lines",
         [](size_t n) { return repeat("- ", n / 10) + "```\n" + std::string(n, '\n'); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Gives 2,000 markers in the small input and 8,000 in the large one, both far past
        // kMaxNesting. Uncapped, markers times blank lines would go from 40 million to 640
        // million.
        const size_t n = 20000;
        const std::string small = shape.make(n);
        const std::string large = shape.make(4 * n);
        const uint64_t a = blocksVisited(small);
        const uint64_t b = blocksVisited(large);
        // Without this, a counter that is never incremented would pass the comparison below as 0
        // <= 0.
        EXPECT_GT(a, 0u);
        // Compares work per input byte, which stays level when work is linear. Quadratic growth
        // would make it about four times larger, well beyond the 25% allowed for fixed costs and
        // rounding.
        EXPECT_LE(double(b) / double(large.size()), 1.25 * double(a) / double(small.size())) << a << " " << b;
    }
}

}  // namespace
}  // namespace mk
