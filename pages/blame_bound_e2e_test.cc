// The blame page of a file whose lines alternate between two commits with
// subjects of kilobytes of "<" and "&": the subject stands on every group's
// first row, so written whole it made the page the subject's escaped size
// times the lines. Each row shows the subject cut as a row of a list shows
// it, and past what the page may write the rows stop and the page says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pages/commit_text.h"
#include "pages/file_page.h"
#include "pages/test/owned_server.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

// The bound on the files shown, set small so that the rows' budget is
// reached by a few dozen rows: 65,536 + 400 * 128 bytes.
constexpr ShownFileBound kBound{65536, 400};

std::string subject(const std::string& who) {
    std::string s = who + " ";
    while (s.size() < (size_t(16) << 10)) s += "<&";
    return s;
}

// `lines` lines: the first commit writes them all, the second changes every
// other one, so that the groups alternate, one line each.
std::pair<std::string, std::string> alternating(int lines) {
    std::string before, after;
    for (int i = 1; i <= lines; ++i) {
        before += "line " + std::to_string(i) + "\n";
        after += (i % 2 == 0 ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    return {before, after};
}

class BlameBoundE2E : public test::OwnedServerSuite<BlameBoundE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        const auto [fewBefore, fewAfter] = alternating(6);
        const auto [manyBefore, manyAfter] = alternating(300);
        test::HistoryStream h;
        h.commit("main", subject("first"), 1704067200, {{"few.txt", fewBefore}, {"many.txt", manyBefore}});
        h.commit("main", subject("second"), 1704067260, {{"few.txt", fewAfter}, {"many.txt", manyAfter}});
        h.run(w);
        serve({{"open", w.path() + "/.git"}},
              {.env = {{"MK_SHOWN_FILE_BOUND", std::to_string(kBound.bytes) + "," + std::to_string(kBound.lines)}}});
    }
};

// What a row shows of a subject: its start and "…", escaped, the start
// counted as it is written.
std::string shownSubject(const std::string& who) {
    return test::escaped(std::string(writtenPrefix(subject(who), kRowSubjectBytes)) + "…");
}

TEST_F(BlameBoundE2E, EveryGroupShowsItsSubjectCut) {
    const std::string page = test::get200(port(), "/open/blame/main/few.txt");
    EXPECT_EQ(count(page, "<tr class=\"fulldetail\" id=\"L"), 6u);
    EXPECT_EQ(count(page, "\">" + shownSubject("first") + "</a></td>"), 3u);
    EXPECT_EQ(count(page, "\">" + shownSubject("second") + "</a></td>"), 3u);
    EXPECT_EQ(page.find("blame is longer than one page shows"), std::string::npos);
    // Each group's row writes about a kilobyte: its subject's start is
    // counted as written, where 512 of its bytes wrote 2.3 KB.
    EXPECT_LE(test::escaped(std::string(writtenPrefix(subject("first"), kRowSubjectBytes))).size(), kRowSubjectBytes);
    size_t groups = 0;
    for (const std::string& row : test::tableRows(page)) {
        if (row.find("class=\"fulldetail\"") == std::string::npos) continue;
        ++groups;
        EXPECT_LT(row.size(), 1100u) << row;
    }
    EXPECT_EQ(groups, 6u);
    EXPECT_LT(page.size(), size_t(6) * 1100 + 24000);
}

TEST_F(BlameBoundE2E, RowsStopWhereThePageIsFull) {
    const std::string page = test::get200(port(), "/open/blame/main/many.txt");
    const size_t rows = count(page, " id=\"L");
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, 300u);
    // The start of the file, in order, then the notice that counts them.
    for (size_t i = 1; i <= rows; ++i) EXPECT_NE(page.find(" id=\"L" + std::to_string(i) + "\">"), std::string::npos) << i;
    EXPECT_NE(page.find("This file's blame is longer than one page shows: the first " + std::to_string(rows) +
                        " lines are above, and the whole file is <a class=\"usa-link\" href=\"/open/plain/main/many.txt\">plain</a>."),
              std::string::npos);
    // The rows within what the page may write, with the page's frame.
    EXPECT_LT(page.size(), filePageBytes(kBound) + (size_t(64) << 10));
}

TEST_F(BlameBoundE2E, TheCutPagePassesTheHtmlChecker) {
    const std::string out = std::string(MK_BINARY_DIR) + "/blame_bound_e2e_pages";
    std::filesystem::create_directories(out);
    std::vector<std::string> pages;
    ASSERT_NO_FATAL_FAILURE(test::savePages(port(), {"/open/blame/main/many.txt"}, out, pages));
    const test::NuResult nu = test::nuCheck(pages);
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    EXPECT_EQ(nu.avoidable, "");
}

}  // namespace
}  // namespace mk
