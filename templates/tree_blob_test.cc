// The tree and blob pages against their goldens, the size text, the failing
// body, addresses of awkward names, and the Nu HTML checker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory_resource>
#include <regex>
#include <string>
#include <vector>

#include "accounts/provider.h"
#include "pages/blob_data.h"
#include "pages/tree_data.h"
#include "support/options.h"
#include "support/process.h"
#include "templates/lib/bytes.h"
#include "templates/lib/chrome.h"
#include "templates/lib/idleage.h"
#include "templates/testdata/nu_check.h"
#include "templates/testdata/page_golden.h"
#include "templates/testdata/repo_page_test.h"
#include "templates/testdata/test_options.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"
#include "vimo/blob3.h"
#include "vimo/tree3.h"

namespace mk {
namespace {

// The idle cell's phrase depends on the clock: goldens hold "@IDLE@".
std::string maskIdle(std::string page) {
    // Matches from the class attribute to the end of the span, so a title holding the exact time
    // stays in the compared text. `[^<]*` stops at the next tag, which keeps one match from
    // running into the following row.
    static const std::regex idle(R"(class="idleage [a-z]+">[^<]*</span>)");
    return std::regex_replace(page, idle, "class=\"idleage @IDLE@\">@IDLE@</span>");
}

using test::at;
using test::hexId;
using PageTest = test::RepoPageTest;

// ---- tree page ----

class TreePage : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        // Row by row these reach a different icon name, size or flag. 1088 is written as 1.063 KiB
        // and 1073741823 as 1024.000 MiB; the last two names bring characters that need escaping
        // and a byte that is not UTF-8.
        data.files = {
            {"folder", "docs", hexId('1'), 96, false, true, false, false},
            {"book-marked", "lib", hexId('2'), 0, false, false, true, false},
            {"file", "README.md", hexId('3'), 1088, true, false, false, false},
            {"file-symlink", "link", hexId('4'), 9, false, false, false, true},
            {"file", "we \"ird\" #1 ?&<%.txt", hexId('5'), 1073741823, true, false, false, false},
            {"file", "caf\xc3\xa9 \xff.txt", hexId('6'), 0, true, false, false, false},
        };
        // Entries pair with `data.files` by position, so both lists hold six. The fourth and sixth
        // have neither an id nor a time, and the second has an id but an empty title.
        data.commits = {
            {{hexId('c')}, "Add <docs> & more", at("2001-02-03T04:05:06+01:00")},
            {{hexId('d')}, "", at("2001-02-03T04:05:06-05:30")},
            {{hexId('e')}, "Initial", at("1999-12-31T23:59:59+00:00")},
            {{}, "", DateTime{}},  // not reached by the search
            {{hexId('f')}, "Odd names", at("2001-02-03T04:05:06+00:00")},
            {{}, "", DateTime{}},
        };
        // The crumbs are derived from `obj_path` here; a test that changes the path later has to
        // build them again.
        crumbs = makeCrumbs(&mem, repo.name, obj_path);
    }

    // The context is built anew on each call, so a test can change `data`, `crumbs` or `obj_path`
    // after SetUp and simply render.
    std::string render() {
        StringWriter w;
        Status s = renderTreePage(mem, w, treePageContext(frame, obj_path, crumbs, data));
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }

    std::string obj_path = "src/lib/";
    TreePageData data{std::pmr::new_delete_resource()};
    std::pmr::vector<RepoPageCrumb> crumbs{std::pmr::new_delete_resource()};
};

TEST_F(TreePage, MatchesItsGolden) {
    const std::string page = render();
    // The masked text stands in both arguments, as the unmasked phrases would differ from one day
    // to another.
    EXPECT_EQ(maskIdle(page), test::pageGoldenOr("tree3_page.html", maskIdle(page)));
}

TEST_F(TreePage, RootOfHeadOfAnEmptyFolder) {
    // With an empty path the title shows only "/". The start id "-" reads as HEAD in the title,
    // but stays "-" in the meta tag and in the links.
    obj_path = "";
    crumbs = makeCrumbs(&mem, repo.name, obj_path);
    data.files.clear();
    data.commits.clear();
    const std::string page = render();
    EXPECT_NE(page.find("<title>/ at HEAD | demo&AMP;co | Kevra</title>"), std::string::npos);
    EXPECT_NE(page.find("<meta name=\"morvane.kevra.view.rev\" content=\"-\">"), std::string::npos);
    // Two plain crumbs: the repository and the empty one.
    EXPECT_NE(page.find("<ol class=\"usa-breadcrumb__list\"><li class=\"usa-breadcrumb__list-item\"><span>"
                        "demo&AMP;co</span></li><li class=\"usa-breadcrumb__list-item\"><span></span></li></ol>"),
              std::string::npos);
    EXPECT_NE(page.find("href=\"/demo&AMP;co/tree/-/\">tree</a>"), std::string::npos);
    EXPECT_NE(page.find("<th>Idle</th></tr></thead><tbody></tbody></table>"), std::string::npos);
}

TEST_F(TreePage, IdleCellOfAKnownTime) {
    // Two hours ago in a zone west of Greenwich.
    const uint64_t ms = vimo::realtimeMillis() - 2 * 3600 * 1000 - 5000;
    // The age is 7205 seconds at this point, and the time that passes until the render only adds
    // to it. The spare five seconds keep it clear of the two-hour boundary.
    DateTime t = vimo::dateTimeFromUnixMillis(ms);
    // Element 2 of a commit entry is its time; entry 0 belongs to the "docs" row.
    std::get<2>(data.commits[0]) = t;
    const std::string page = render();
    EXPECT_NE(page.find("class=\"idleage hours\">2 hours ago</span>"), std::string::npos);
}

TEST_F(TreePage, CommitTimesOutsideTheUsualRangeStillWrite) {
    // Local times before 1970 (a zone west of Greenwich at the epoch) and the
    // largest year the text holds.
    DateTime before;
    // Month and day count from 0, so 11 and 30 mean December 31. The zone is in minutes: -60 is
    // -01:00, which makes 23:00 local time exactly the epoch in UTC.
    before.year = 1969, before.month = 11, before.day = 30, before.hour = 23, before.zone = -60;
    DateTime late;
    // 840 minutes are +14:00. The date lies in the future, so its phrase begins with "in " and
    // does not end in "ago".
    late.year = 9999, late.month = 11, late.day = 30, late.hour = 23, late.minute = 59, late.second = 59,
    late.zone = 840;
    std::get<2>(data.commits[0]) = before;
    std::get<2>(data.commits[1]) = late;
    const std::string page = render();
    EXPECT_NE(page.find("<span title=\"1969-12-31 23:00:00-01:00\" class=\"idleage years\">"), std::string::npos);
    EXPECT_NE(page.find("<span title=\"9999-12-31 23:59:59+14:00\" class=\"idleage years\">in "),
              std::string::npos);
    EXPECT_NE(page.find("</footer></body></html>"), std::string::npos);
}

TEST_F(TreePage, ListsOfDifferentLengthsStopAtTheShorter) {
    // Six files against two commits: "docs" and "lib" get rows, and README.md, the third file,
    // must not appear.
    data.commits.resize(2);
    const std::string page = render();
    EXPECT_NE(page.find(">lib @ 2222222222222222222222222222222222222222</td>"), std::string::npos);
    EXPECT_EQ(page.find("README.md"), std::string::npos);
}

TEST_F(TreePage, AFailedWriteEndsThePageWhereItStands) {
    const std::string page = render();
    // `n` is the number of bytes the writer takes before it fails. It stops short of the page's
    // size, because with room for the whole page no write would fail.
    for (size_t n = 0; n < page.size(); ++n) {
        test::FailingWriter w(n);
        Status s = renderTreePage(mem, w, treePageContext(frame, obj_path, crumbs, data));
        ASSERT_FALSE(s.ok()) << n;
        // The times are years away: the phrases do not change between renders.
        ASSERT_EQ(w.out, page.substr(0, n)) << n;
        // The first failed write has to end the render at once; a result that was ignored would
        // show up here as a further write.
        ASSERT_EQ(w.writesAfterFailure, 0) << n;
    }
}

// ---- blob page ----

class BlobPage : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        frame.startid_str = "-";
        // Four lines: one ending in CRLF, one with a tab, quotes and markup characters, an empty
        // one, and one that starts with two bytes that are not UTF-8.
        content = "{\"a\": 1,\r\n\t\"b\": \"<x> & y;\"}\n\n\xff\xfe end\n";
        remake();
    }
    // The lines and crumbs are derived from `content` and `obj_path`, so this must run after
    // either changes and before the next render. Otherwise the page would mix old and new values.
    void remake() {
        data.content = content;
        data.lines = blobLines(content);
        crumbs = makeCrumbs(&mem, repo.name, obj_path);
    }
    Blob3Context context() {
        // `fromHex` gives an optional that is dereferenced unchecked; forty hex digits make a full
        // id.
        return blobPageContext(frame, *git::ObjId::fromHex(std::string(40, '9')), obj_path, crumbs, data);
    }
    std::string render() {
        StringWriter w;
        Status s = renderBlobPage(mem, w, context());
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }

    std::string obj_path = "a/b/c.json";
    std::string content;
    BlobPageData data;
    std::pmr::vector<RepoPageCrumb> crumbs{std::pmr::new_delete_resource()};
};

TEST_F(BlobPage, MatchesItsGolden) {
    const std::string page = render();
    EXPECT_EQ(page, test::pageGoldenOr("blob3_page.html", page));
}

TEST_F(BlobPage, LinesAndCounts) {
    // A newline ends a line and does not open another, so "x\ny\n" and "x\ny" both have two lines.
    // A blank line in between counts, "\n" alone is one empty line, and an empty text has none. A
    // carriage return stays part of its line.
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"x\ny\n", {"x", "y"}},
        {"x\ny", {"x", "y"}},
        {"x\n\ny", {"x", "", "y"}},
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
    };
    for (const Case& c : cases) {
        content = c.content;
        remake();
        ASSERT_EQ(data.lines.size(), c.lines.size()) << c.content;
        // Walking the range has to yield as many lines as `size()` promises; copying them first
        // lets the loop below check numbers, which start at 1, by index.
        std::vector<Blob3Line> lines;
        for (const Blob3Line& l : data.lines) lines.push_back(l);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.content;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].number, i + 1);
            EXPECT_EQ(lines[i].content, c.lines[i]) << c.content;
        }
        const std::string page = render();
        // The count has no singular form: the texts "\n" and "one" both give "1 lines".
        EXPECT_NE(page.find("<span>" + std::to_string(c.lines.size()) + " lines</span>"), std::string::npos);
    }
    // An empty file still gets its table, with no row in the body, and a size of 0 B.
    content = "";
    remake();
    const std::string page = render();
    EXPECT_NE(page.find("<table class=\"usa-table\"><tbody></tbody></table>"), std::string::npos);
    EXPECT_NE(page.find("<span title=\"0\">0 B</span>"), std::string::npos);
}

TEST_F(BlobPage, FileAtTheRootWithoutALanguage) {
    // A name without an extension leaves the language attribute empty, and the word "grammar" must
    // then be nowhere in the page.
    obj_path = "README";
    frame.startid_str = "main";
    remake();
    const std::string page = render();
    EXPECT_NE(page.find("<body id=\"page-blob\" data-language=\"\" data-repo-mirror=\"false\""), std::string::npos);
    EXPECT_EQ(page.find("grammar"), std::string::npos);
    EXPECT_NE(page.find("<title>/README at main | "), std::string::npos);
    // The repository crumb links to "./" because the file lies directly in the root; the last
    // crumb is the file itself and has no link.
    EXPECT_NE(page.find("<ol class=\"usa-breadcrumb__list\"><li class=\"usa-breadcrumb__list-item\"><a href=\"./\" "
                        "class=\"usa-breadcrumb__link\"><span>demo&AMP;co</span></a></li><li "
                        "class=\"usa-breadcrumb__list-item\"><span>README</span></li></ol>"),
              std::string::npos);
}

TEST_F(BlobPage, TheSizeSpanIsTheFirstSpanWithATitle) {
    const std::string page = render();
    const std::string size = std::to_string(content.size());
    const size_t first = page.find("<span title=");
    ASSERT_NE(first, std::string::npos);
    // The fixture's content is 36 bytes, below 1024, so the exact number and the readable size are
    // the same: `<span title="36">36 B</span>`.
    const std::string expected = "<span title=\"" + size + "\">" + size + " B</span>";
    EXPECT_EQ(page.substr(first, expected.size()), expected);
    // If the line count were missing, `find` would return `npos`, the largest `size_t`, and the
    // comparison would fail as well.
    EXPECT_GT(first, page.find(" lines</span>"));
}

TEST_F(BlobPage, AwkwardNamesAreEncodedInLinksAndEscapedInText) {
    obj_path = "dir #1/we \"ird\" ?&<%\xc3\xa9.md";
    // The slash of a start id is encoded as %2F, so that the id stays one segment of the address,
    // while the slashes of the path are kept.
    frame.startid_str = "feature/x y";
    remake();
    const std::string page = render();
    EXPECT_NE(page.find("href=\"/demo&AMP;co/tree/feature%2Fx%20y/dir%20%231/we%20%22ird%22%20%3F%26%3C%25%C3%A9.md\">"
                        "pretty</a>"),
              std::string::npos);
    EXPECT_NE(page.find("href=\"/demo&AMP;co/plain/feature%2Fx%20y/dir%20%231/"), std::string::npos);
    // In text only the markup characters and the accented letter become entities. "%" and "?" stay
    // as they are, though both are encoded in the links.
    EXPECT_NE(page.find("<span>we &QUOT;ird&QUOT; ?&AMP;&LT;%&eacute;.md</span>"), std::string::npos);
    EXPECT_NE(page.find("<title>/dir #1/we &QUOT;ird&QUOT; ?&AMP;&LT;%&eacute;.md at feature/x y |"),
              std::string::npos);
    EXPECT_NE(page.find("data-language=\"markdown\""), std::string::npos);
}

TEST_F(BlobPage, AFailedWriteEndsThePageWhereItStands) {
    const std::string page = render();
    // Cutting at each byte offset covers failures in fixed markup as well as inside escaped values
    // and line contents.
    for (size_t n = 0; n < page.size(); ++n) {
        test::FailingWriter w(n);
        Status s = renderBlobPage(mem, w, context());
        ASSERT_FALSE(s.ok()) << n;
        ASSERT_EQ(w.out, page.substr(0, n)) << n;
        ASSERT_EQ(w.writesAfterFailure, 0) << n;
    }
}

// ---- both pages through the Nu HTML checker ----

TEST_F(TreePage, BothPagesPassTheNuHtmlChecker) {
    test::TempDir dir;
    test::writeFile(dir.sub("tree.html"), render());
    // This local hides the fixture's tree data; the tree page has already been rendered above.
    BlobPageData data;
    data.content = "line <1>\n\xff\n";
    data.lines = blobLines(data.content);
    auto blobCrumbs = makeCrumbs(&mem, repo.name, "a b/c#.rs");
    StringWriter blob;
    ASSERT_TRUE(renderBlobPage(mem, blob,
                               blobPageContext(frame, *git::ObjId::fromHex(std::string(40, '9')), "a b/c#.rs",
                                               blobCrumbs, data))
                    .ok());
    test::writeFile(dir.sub("blob.html"), blob.out);
    const test::NuResult r = test::nuCheck({dir.sub("tree.html"), dir.sub("blob.html")});
    // Whether the checker ran is asserted apart from its findings, because an empty list of
    // findings alone would also fit a checker that never started.
    ASSERT_TRUE(r.ran) << "scripts/setup installs Java and the npm test tools";
    EXPECT_EQ(r.avoidable, "");
}

// ---- the size text ----

TEST(Bytes, SizeTexts) {
    // The unit is chosen before rounding, so 1073741823 stays in MiB and reads 1024.000. Three
    // decimals are rounded by the fourth: 1025 / 1024 = 1.00097... gives 1.001, while 2047 / 1024
    // = 1.99902... gives 1.999.
    struct Case {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.000 KiB"},
        {1025, "1.001 KiB"},
        {1088, "1.063 KiB"},  // 1.0625: the half rounds up
        {1536, "1.500 KiB"},
        {2047, "1.999 KiB"},
        {1024000, "1000.000 KiB"},
        {1048575, "1023.999 KiB"},
        {1048576, "1.000 MiB"},
        {1073741300, "1024.000 MiB"},
        {1073741823, "1024.000 MiB"},
        {1073741824, "1.000 GiB"},
        {uint64_t{1} << 40, "1.000 TiB"},
        {uint64_t{1} << 50, "1.000 PiB"},
        {uint64_t{1} << 60, "1.000 EiB"},
        {UINT64_MAX, "16.000 EiB"},
        {1126, "1.100 KiB"},    // 1.099609375
        {10751, "10.499 KiB"},  // 10.4990234375: the fourth decimal is 0
        {1048064, "1023.500 KiB"},
        {3145727, "3.000 MiB"},  // 2.99999904...: the fourth decimal 9 carries into the units
    };
    for (const Case& c : cases) {
        StringWriter w;
        ASSERT_TRUE(vimo::bytes(w, c.n).ok());
        // The title keeps the exact byte count, which the rounded text loses.
        EXPECT_EQ(w.out, "<span title=\"" + std::to_string(c.n) + "\">" + c.text + "</span>") << c.n;
    }
}

}  // namespace
}  // namespace mk
