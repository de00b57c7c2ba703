// The frame helpers outside the not-found page's golden: the footer with the
// live clock, the counter script, the build version and the CDN origin.
#include "templates/lib/chrome.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <regex>
#include <string>

#include "support/options.h"
#include "support/process.h"
#include "templates/lib/cdn.h"
#include "templates/lib/idleage.h"
#include "templates/lib/pieces.h"
#include "templates/testdata/test_options.h"
#include "testlib/failing_writer.h"

namespace mk::vimo {
namespace {

// Brackets the call between two clock readings, so the test stays exact about a live clock:
// whatever the footer reads must lie between `before` and `after`.
TEST(PageFooter, ReadsTheClockOnceForTheTimeAndTheTimeTaken) {
    test::registerServerOptionsOnce();
    options().set("ci", "");
    process().gitVersion = "2.39.5";
    const uint64_t before = realtimeMillis();
    // Starting the request 250 ms in the past gives the time taken a known lower bound; the upper
    // bound adds however long the call itself took.
    requestStartMs = before - 250;
    StringWriter w;
    ASSERT_TRUE(pagefooter(*std::pmr::new_delete_resource(), w).ok());
    const uint64_t after = realtimeMillis();

    // Group 1 is the time shown and group 2 the milliseconds. The match points into `w.out`, so
    // that string must stay unchanged while `m` is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(w.out, m,
                                  std::regex(R"(\(git 2\.39\.5\) at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\+00:00 in (\d+)ms</div>)")))
        << w.out;
    const uint64_t taken = std::stoull(m[2].str());
    EXPECT_GE(taken, 250u);
    EXPECT_LE(taken, after - before + 250);
    // The time shown is the clock's, in UTC, to the second.
    const DateTime shown = *dateTimeFromText(m[1].str());
    // The text drops the milliseconds, so the time shown may be up to 999 ms before the reading:
    // with `before` at 10,400 it can show 10,000, and 11,000 still passes.
    EXPECT_GE(toUnixMillis(shown) + 1000, before);
    EXPECT_LE(toUnixMillis(shown), after);
    EXPECT_TRUE(w.out.starts_with("<footer class=\"usa-footer usa-footer--slim\">"));
    EXPECT_TRUE(w.out.ends_with("</div></div></div></div></footer>"));

    // A request that began "after" now (the clock was set back) took 0 ms.
    requestStartMs = after + 60'000;
    StringWriter back;
    ASSERT_TRUE(pagefooter(*std::pmr::new_delete_resource(), back).ok());
    // The space before the 0 and the tag after it pin the whole number, so neither 10ms nor a
    // wrapped unsigned difference would match.
    EXPECT_NE(back.out.find(" in 0ms</div>"), std::string::npos) << back.out;

    // With `ci` set the column stays but is empty: no version, time or duration, so the whole
    // output can be compared byte for byte.
    options().set("ci", "1");
    StringWriter ci;
    ASSERT_TRUE(pagefooter(*std::pmr::new_delete_resource(), ci).ok());
    EXPECT_EQ(ci.out,
              "<footer class=\"usa-footer usa-footer--slim\"><div class=\"usa-footer__secondary-section\">"
              "<div class=\"grid-container\"><div class=\"usa-footer__logo grid-row grid-gap-2\">"
              "<div class=\"grid-col-auto\"></div></div></div></div></footer>");
    // The options are shared by the whole process, so the value goes back for tests that run
    // later.
    options().set("ci", "");
}

TEST(PageFooter, ValuesAreEscapedAndTrimmed) {
    StringWriter w;
    const DateTime t = *dateTimeFromText("2025-03-04T05:06:07+00:00");
    // Time and duration are passed in here, so the expected text is fixed. The line breaks around
    // the version go, while its inner space stays.
    ASSERT_TRUE(writePageFooter(*std::pmr::new_delete_resource(), w, false, "\n2.47.1 <x>\n", t, 12).ok());
    EXPECT_NE(w.out.find(" (git 2.47.1 &LT;x&GT;) at 2025-03-04 05:06:07+00:00 in 12ms</div>"), std::string::npos)
        << w.out;
}

TEST(Analytics, OnlyForGoatcounter) {
    StringWriter none;
    ASSERT_TRUE(writeAnalytics(none, AnalyticsKind::None, "ignored").ok());
    EXPECT_EQ(none.out, "");
    StringWriter gc;
    ASSERT_TRUE(writeAnalytics(gc, AnalyticsKind::Goatcounter, "\"x\"").ok());
    // The value after `h=` is left unchecked: this line and the next pin the text on either side
    // of it.
    EXPECT_TRUE(gc.out.starts_with("<script type=\"text/javascript\" src=\"/-/count.goatcounter.js?h=")) << gc.out;
    EXPECT_TRUE(gc.out.ends_with("\" defer=\"\" data-goatcounter=\"https://&QUOT;x&QUOT;.goatcounter.com/count\"></script>"))
        << gc.out;
}

TEST(BuildVersion, NamesTheCommitAndTheCompiler) {
    // The whole string must match, as r12-gabcdef0.gcc13.2 would: a number, at least seven hex
    // digits, then a lowercase name with its version.
    EXPECT_TRUE(std::regex_match(std::string(buildVersion), std::regex(R"(r\d+-g[0-9a-f]{7,}\.[a-z]+[0-9.]+)")))
        << buildVersion;
}

TEST(CdnOrigin, OneOriginForTheHeadAndItsPieces) {
    EXPECT_TRUE(kCdnOrigin.starts_with("https://"));
    EXPECT_EQ(kCdnOrigin.find('/', 8), std::string_view::npos) << "an origin has no path";
    StringWriter helper, piece, font, highlighter;
    ASSERT_TRUE(cdn_origin(helper).ok());
    ASSERT_TRUE(attr_href_cdnOrigin(piece).ok());
    ASSERT_TRUE(attr_href_monospaceFont(font).ok());
    ASSERT_TRUE(attr_href_highlighterJs(highlighter).ok());
    EXPECT_EQ(helper.out, kCdnOrigin);
    EXPECT_EQ(piece.out, " href=\"" + std::string(kCdnOrigin) + "\"");
    EXPECT_TRUE(font.out.starts_with(" href=\"" + std::string(kCdnOrigin) + "/fontsource/"));
    EXPECT_TRUE(highlighter.out.starts_with(" href=\"" + std::string(kCdnOrigin) + "/npm/"));
}

}  // namespace
}  // namespace mk::vimo
