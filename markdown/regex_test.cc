// The PCRE wrapper, and the scanners that replace patterns whose nested
// repeats recursed once per byte (overflowing a worker's stack on long
// lines) or backtracked exponentially: each is compared with the pattern it
// replaces, run by PCRE, over every short string of a small alphabet and
// over random longer ones.
#include "markdown/regex.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "markdown/html.h"
#include "markdown/parser.h"

namespace mk {
namespace {

// --- The wrapper ------------------------------------------------------------------

TEST(Regex, CompileErrorIsLoggedAndReturned) {
    // The open parenthesis in "a(b" is never closed, so PCRE refuses the pattern. The warning goes
    // to stderr, so capturing must start before the compile call.
    testing::internal::CaptureStderr();
    Result<Regex> re = regexCompile("a(b");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(re);
    EXPECT_EQ(re.error(), Error::CompileError);
    EXPECT_NE(log.find("pcre_compile (at "), std::string::npos) << log;
}

TEST(Regex, ExecAndGroupEnd) {
    Regex re = *regexCompile("#{1,6}[ \\t\\r\\n]");
    RegexLog log;
    // The result has two layers: the outer Result says whether PCRE ran without error, the inner
    // optional whether it matched. An empty subject is an ordinary no match, so the outer layer
    // holds and the inner one is empty.
    auto none = regexExec(re, "", log);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto m = regexExec(re, "### x", log);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->start, 0u);
    // Three hashes and the one space after them make 4; the "x" is outside the match.
    EXPECT_EQ((*m)->end, 4u);
    regexFree(re);

    // Each alternative has its own group, and only one of them takes part in a match. For the
    // tildes, group 1 stays unset with a negative offset, so regexGroupEnd passes over it to group
    // 2 and returns 4, although the whole match is 7 bytes long.
    Regex fence = *regexCompile("(?:(`{3,})[^`\\r\\n\\x00]*|(~{3,})[^\\r\\n\\x00]*)[\\r\\n]");
    auto tilde = regexGroupEnd(fence, "~~~~ x\n", log);
    ASSERT_TRUE(tilde && *tilde);
    EXPECT_EQ(**tilde, 4u);  // the second group took part
    auto ticks = regexGroupEnd(fence, "```\n", log);
    ASSERT_TRUE(ticks && *ticks);
    EXPECT_EQ(**ticks, 3u);
    regexFree(fence);
}

// The default options leave PCRE's UTF-8 check on. The byte 0xFF is ill-formed anywhere in UTF-8,
// so the call fails before matching, even though the leading "a" alone would satisfy the pattern.
// Both calls must share one RegexLog, since the flag that silences the second warning lives there.
TEST(Regex, InvalidUtf8IsAnErrorLoggedOncePerLog) {
    Regex re = *regexCompile("a");
    RegexLog log;
    testing::internal::CaptureStderr();
    auto first = regexExec(re, "a\xFF", log);
    auto second = regexExec(re, "a\xFF", log);
    std::string text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), Error::ExecError);
    ASSERT_FALSE(second);
    EXPECT_NE(text.find("pcre_exec: -10"), std::string::npos) << text;
    // The first and last positions are equal only if the text occurs once; the check above has
    // already ruled out that it is absent.
    EXPECT_EQ(text.find("pcre_exec"), text.rfind("pcre_exec")) << "logged twice: " << text;
    regexFree(re);
}

// The processing-instruction pattern as first written: nested repeats that
// backtrack exponentially when no "?>" closes it.
const char* const kOldProcessingInstruction = "\\?(?:[^?>\\x00]+|\\?[^>\\x00]|>)*\\?>";

// The subject opens with "?" but holds no "?>", so the match must fail, and PCRE first tries the
// many ways of splitting each plain run between the inner "+" and the outer "*".
TEST(Regex, BacktrackingHitsTheMatchLimitAndCountsAsNoMatch) {
    Regex re = *regexCompile(kOldProcessingInstruction);
    std::string subject = "?";
    for (int i = 0; i < 100; ++i) subject += " a>b ";  // exponential without a limit
    RegexLog log;
    testing::internal::CaptureStderr();
    auto plain = regexExec(re, subject, log);
    auto again = regexExec(re, subject, log);
    std::string text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_value());
    ASSERT_TRUE(again);
    EXPECT_NE(text.find("limit reached"), std::string::npos) << text;
    EXPECT_EQ(text.find("pcre_exec"), text.rfind("pcre_exec")) << "logged twice: " << text;
    EXPECT_TRUE(log.limitLogged);
    RegexOptions strict;
    strict.limitIsError = true;
    // This call also sets a different flag, execErrorLogged, and so writes one more "pcre_exec"
    // line. It has to stay after the capture has ended, or the logged-once check above would see
    // two lines.
    EXPECT_FALSE(regexExec(re, subject, log, strict));
    regexFree(re);
}

TEST(Regex, DeepRecursionHitsTheRecursionLimitNotTheStack) {
    // One recursion per byte of a 1 MB subject would need far more than a
    // worker's 16 MiB stack.
    Regex re = *regexCompile("(?:(\\\\.|[^|\\r\\n])*)x");
    // No "x" follows the run of "a", so the pattern cannot match. The limit is reached long before
    // the end: a frame counts as at least 64 bytes, which allows at most 16384 levels in the 1 MiB
    // budget, against 1048576 bytes here.
    std::string subject(1 << 20, 'a');
    RegexLog log;
    testing::internal::CaptureStderr();
    auto m = regexExec(re, subject, log);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has_value());
    EXPECT_TRUE(log.limitLogged);
    // Holds as long as PCRE's stack frame is at most 2092 bytes, since 1048576 / 2092 gives 501.
    // The fallback frame of 1024 bytes gives 1024.
    EXPECT_GT(regexRecursionLimit(), 500u);
    regexFree(re);
}

TEST(Regex, SlotsAreFilledOnceForConcurrentFirstUsers) {
    static PatternSlot slot{"x+y"};
    std::vector<const Regex*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The slot is static, so the lambda reaches it without a capture, while the index is
        // copied because the loop goes on changing it. Each thread writes only its own element of
        // a vector sized beforehand, so no lock is needed.
        threads.emplace_back([&seen, i] {
            auto re = slotRegex(slot);
            seen[i] = re ? *re : nullptr;
            RegexLog log;
            auto m = regexExec(**re, "xxy", log);
            if (!m || !*m || (*m)->end != 3) seen[i] = nullptr;
        });
    }
    for (auto& t : threads) t.join();
    // Equal pointers alone would also pass if all the threads had failed and left null, hence the
    // separate null check after the loop.
    for (const Regex* r : seen) EXPECT_EQ(r, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST(Regex, DangerousUrlTestFailsClosed) {
    RegexLog log;
    EXPECT_TRUE(*isDangerousUrl("javascript:x", log));
    EXPECT_TRUE(*isDangerousUrl("JaVaScRiPt:x", log));
    // Only "png", "gif", "jpeg" or "webp" straight after "data:" is exempt, as in the pattern
    // compiled below. Here "image/" comes first, so the URL is dangerous, while "data:png,x" is
    // not.
    EXPECT_TRUE(*isDangerousUrl("data:image/png;base64,", log));
    EXPECT_FALSE(*isDangerousUrl("data:png,x", log));
    EXPECT_FALSE(*isDangerousUrl("https://example.com/javascript:", log));
    EXPECT_FALSE(*isDangerousUrl("", log));
    // A match that cannot be made is no verdict of safety: an ill-formed
    // subject (PCRE error) and a limit hit both count as dangerous.
    Regex re = *regexCompile("(?i:data:(?!png|gif|jpeg|webp)|javascript:|vbscript:|file:)");
    testing::internal::CaptureStderr();
    // The options must leave trustedUtf8 off: PCRE then reports the ill-formed byte as an error,
    // whereas skipping the check would make the behaviour undefined.
    EXPECT_TRUE(*matchDangerousUrl(re, "safe\xFF", log, RegexOptions{}));
    Regex slow = *regexCompile(kOldProcessingInstruction);
    std::string subject = "?";
    for (int i = 0; i < 100; ++i) subject += " a>b ";
    EXPECT_TRUE(*matchDangerousUrl(slow, subject, log, RegexOptions{}));
    testing::internal::GetCapturedStderr();
    regexFree(re);
    regexFree(slow);
}

// --- Old and new forms --------------------------------------------------------------

// Runs `fn` on every string over `alphabet` of length 0 to `maxLength`, and
// on `random` strings of 1 to `randomLength` symbols.
void forStrings(const std::vector<std::string>& alphabet, int maxLength, int random,
                const std::function<void(const std::string&)>& fn, int randomLength = 40) {
    // The indices work like an odometer whose first wheel turns fastest: two symbols at length 2
    // give 00, 10, 01, 11. Seven symbols up to length 7 make 960800 strings, so raising maxLength
    // by one multiplies the work by about the alphabet's size.
    std::vector<size_t> digits;
    for (int len = 0; len <= maxLength; ++len) {
        digits.assign(static_cast<size_t>(len), 0);
        for (;;) {
            std::string s;
            for (size_t d : digits) s += alphabet[d];
            fn(s);
            size_t k = 0;
            while (k < digits.size() && ++digits[k] == alphabet.size()) digits[k++] = 0;
            // The carry ran past the last index, so this length is done. At length 0 this holds at
            // once, after one call with the empty string.
            if (k == digits.size()) break;
        }
    }
    // The fixed seed yields the same strings on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < random; ++i) {
        std::string s;
        int len = 1 + static_cast<int>(rng() % static_cast<uint32_t>(randomLength));
        for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
        fn(s);
    }
}

// The length PCRE matches with the old pattern, anchored; absent on no match.
class OldForm {
  public:
    explicit OldForm(const char* pattern) : re_(*regexCompile(pattern)) {}
    ~OldForm() { regexFree(re_); }
    std::optional<size_t> match(const std::string& s) {
        // With the ordinary limits, a hit would come back as no match and could agree by accident
        // with a scanner that found nothing. Raised limits make hits rarer, and limitIsError turns
        // the remaining ones into a test failure.
        RegexOptions o;
        o.unlimited = true;
        o.limitIsError = true;
        auto m = regexExec(re_, s, log_, o);
        EXPECT_TRUE(m) << "the old pattern failed on " << testing::PrintToString(s);
        if (!m || !*m) return std::nullopt;
        return (*m)->end;
    }
    // Whether PCRE answers within its default limits (the exponential
    // patterns do not always, which is why they were replaced).
    bool answers(const std::string& s) {
        RegexOptions o;
        o.unlimited = true;
        o.limitIsError = true;
        // True for a match and for no match alike; only an error makes it false. Ask this before
        // match(), which records a test failure on such a string.
        return regexExec(re_, s, log_, o).ok();
    }

  private:
    Regex re_;
    RegexLog log_;
};

// Maps a scanner's 0 to absent. This is unambiguous for the two patterns compared this way, since
// one needs a "|" and the other a line feed, so neither can match zero bytes.
std::optional<size_t> nonZero(size_t n) {
    if (n == 0) return std::nullopt;
    return n;
}

TEST(RegexOldForms, ThematicBreak) {
    OldForm old("(?:(?:\\*[ \\t]*){3,}|(?:_[ \\t]*){3,}|(?:-[ \\t]*){3,})[ \\t]*[\\r\\n]");
    forStrings({"*", "-", "_", " ", "\t", "\n", "x"}, 7, 20000, [&](const std::string& s) {
        EXPECT_EQ(old.match(s).has_value(), scanThematicBreak(s)) << testing::PrintToString(s);
    });
}

TEST(RegexOldForms, TableCellCellEndRowEnd) {
    OldForm cell("(?:(\\\\.|[^|\\r\\n])*)");
    OldForm cellEnd("\\|[ \\t\\x0b\\x0c]*(?:\\r?\\n)?");
    OldForm rowEnd("[ \\t\\x0b\\x0c]*(?:\\r?\\n)");
    forStrings({"|", "\\", "x", "\n", "\r", " ", "\t"}, 6, 20000, [&](const std::string& s) {
        // The cell pattern can match zero bytes, so 0 is a genuine length here and nonZero would
        // be wrong.
        EXPECT_EQ(cell.match(s).value_or(0), scanTableCell(s)) << testing::PrintToString(s);
        EXPECT_EQ(cellEnd.match(s), nonZero(scanTableCellEnd(s))) << testing::PrintToString(s);
        EXPECT_EQ(rowEnd.match(s), nonZero(scanTableRowEnd(s))) << testing::PrintToString(s);
    });
}

TEST(RegexOldForms, TableDelimiterRow) {
    OldForm old(
        "\\|?(?:[ \\t\\x0b\\x0c]*:?-+:?[ \\t\\x0b\\x0c]*)(?:\\|(?:[ \\t\\x0b\\x0c]*:?-+:?[ \\t\\x0b\\x0c]*))*\\|?[ "
        "\\t\\x0b\\x0c]*(?:\\r?\\n)");
    forStrings({"|", "-", ":", " ", "\n", "x", "\r"}, 7, 20000, [&](const std::string& s) {
        EXPECT_EQ(old.match(s).has_value(), scanTableDelimiterRow(s)) << testing::PrintToString(s);
    });
}

TEST(RegexOldForms, LinkTitle) {
    OldForm old("(?:\\x22(?:\\\\.|[^\\x22\\x00])*\\x22|'(?:\\\\.|[^'\\x00])*'|\\((?:\\\\.|[^()\\x00])*\\))");
    forStrings({"\"", "'", "(", ")", "\\", "x", "\n"}, 7, 50000, [&](const std::string& s) {
        // Compares lengths, not just success. For the four bytes "x\" with both quotes, PCRE first
        // takes the last quote as escaped, finds no other, then backtracks and closes there; the
        // scanner gets the same 4 from its fallback.
        EXPECT_EQ(old.match(s), scanLinkTitle(s)) << testing::PrintToString(s);
    });
}

TEST(RegexOldForms, EmailAutolink) {
    OldForm old(
        "[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-"
        "9-]{0,61}[a-zA-Z0-9])?)*>");
    forStrings({"a", "@", ".", "-", ">", "_", "1"}, 7, 20000, [&](const std::string& s) {
        EXPECT_EQ(old.match(s), scanEmailAutolink(s)) << testing::PrintToString(s);
    });
    // Labels of 63 and 64 characters.
    for (size_t len : {62u, 63u, 64u}) {
        // The generated strings have at most 40 symbols, too few for this bound. The pattern
        // allows a label of 1 + 61 + 1 = 63 characters, so 62 and 63 match and 64 does not.
        std::string s = "a@" + std::string(len, 'b') + ".c>";
        EXPECT_EQ(old.match(s), scanEmailAutolink(s)) << len;
        // The "x-" prefix adds two, making labels of 64, 65 and 66 characters, all over the bound.
        s = "a@x-" + std::string(len, 'b') + ">";
        EXPECT_EQ(old.match(s), scanEmailAutolink(s)) << len;
    }
}

// The subject begins just after the "<". The alternatives are told apart by their first two bytes:
// open tag, closing tag, comment, processing instruction, declaration and CDATA section.
const char* const kOldRawHtml =
    "(?:[A-Za-z][A-Za-z0-9-]*(?:[ \\t\\x0b\\x0c\\r\\n]+[a-zA-Z_:][a-zA-Z0-9:._-]*(?:[ \\t\\x0b\\x0c\\r\\n]*=[ "
    "\\t\\x0b\\x0c\\r\\n]*(?:[^ \\t\\r\\n\\x0b\\x0c\\x22'=<>`\\x00]+|'[^\\x00']*'|\\x22[^\\x00\\x22]*\\x22))?)*[ "
    "\\t\\x0b\\x0c\\r\\n]*/?>"
    "|/[A-Za-z][A-Za-z0-9-]*[ \\t\\x0b\\x0c\\r\\n]*>"
    "|(?:!---->|(?:!---?[^\\x00>-](?:-?[^\\x00-])*-->))"
    "|\\?(?:[^?>\\x00]+|\\?[^>\\x00]|>)*\\?>"
    "|![A-Z]+[ \\t\\x0b\\x0c\\r\\n]+[^>\\x00]*>"
    "|!\\[CDATA\\[(?:[^\\]\\x00]+|\\][^\\]\\x00]|\\]\\][^>\\x00])*]]>)";

// Pieces from which tag-like strings are drawn.
const std::vector<std::string> kHtmlPieces = {"a", "b1", "/", "!", "-", "--", "?", ">", " ", "\n", "=", "\"", "'",
                                              "x", "A", "D", "[CDATA[", "]", "]]", "<", "`", "_", ":", "\t"};

TEST(RegexOldForms, RawInlineHtml) {
    OldForm old(kOldRawHtml);
    int compared = 0;
    int unanswered = 0;
    testing::internal::CaptureStderr();
    // Random strings stop at 12 pieces instead of the default 40, as longer unclosed processing
    // instructions give PCRE far more to backtrack through.
    forStrings(
        kHtmlPieces, 4, 200000,
        [&](const std::string& s) {
            if (!old.answers(s)) {
                ++unanswered;
                return;
            }
            ++compared;
            EXPECT_EQ(old.match(s), scanRawHtml(s)) << testing::PrintToString(s);
        },
        12);
    testing::internal::GetCapturedStderr();
    // Only processing instructions with long runs of plain bytes and no "?>"
    // take PCRE past its limits; they are a sliver of the strings.
    EXPECT_LT(unanswered, compared / 200);
}

TEST(RegexOldForms, HtmlBlockType7) {
    OldForm old(
        "<(?:(?:(?:[A-Za-z][A-Za-z0-9-]*)(?:[ \\t\\x0b\\x0c\\r\\n]+(?:[a-zA-Z_:][a-zA-Z0-9:._-]*)(?:[ "
        "\\t\\x0b\\x0c\\r\\n]*=[ \\t\\x0b\\x0c\\r\\n]*(?:(?:[^ \\t\\r\\n\\x0b\\x0c\\x22'=<>`\\x00]+)|(?:'[^\\x00']*')|(?:"
        "\\x22[^\\x00\\x22]*\\x22)))?)*[ \\t\\x0b\\x0c\\r\\n]*/?>)|(?:/(?:[A-Za-z][A-Za-z0-9-]*)[ "
        "\\t\\x0b\\x0c\\r\\n]*>))[\\t\\x0c ]*[\\r\\n]");
    std::vector<std::string> pieces = kHtmlPieces;
    forStrings(pieces, 4, 100000, [&](const std::string& s) {
        // The pattern covers the "<" and the line end too, so both are added around the pieces:
        // "a" and ">" become a complete "<a>" line. A piece may itself be a line feed, which also
        // tests whitespace inside a tag that spans lines.
        std::string line = "<" + s + "\n";
        EXPECT_EQ(old.match(line).has_value(), scanHtmlBlockType7(line)) << testing::PrintToString(line);
    });
}

}  // namespace
}  // namespace mk
