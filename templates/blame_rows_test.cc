// The blame table's rows from hand-made porcelain output: groups, a commit
// seen again, the earlier-blame link, line numbers from 10 on, escaping,
// and output git does not write.
#include "templates/lib/blame_rows.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <regex>
#include <string>
#include <vector>

#include "testlib/failing_writer.h"

namespace mk::vimo {
namespace {

const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string P(40, 'c');

// The rows of `out` through the cursor the page's gather step opens.
Status body(std::pmr::memory_resource& mem, Writer& w, std::string_view out) {
    git::BlameRows rows(&mem, out);
    git::BlameRows* cursor = &rows;
    return blametablebody(mem, w, cursor, "r");
}

std::string details(const std::string& summary, const std::string& time) {
    return "author Ann\nauthor-mail <ann@example.org>\nauthor-time " + time +
           "\nauthor-tz +0000\ncommitter Cy\ncommitter-mail <cy@example.org>\ncommitter-time " + time +
           "\ncommitter-tz +0000\nsummary " + summary + "\n";
}

// The dates in the age cells change with the clock's words beside them:
// each row's first cell is cut to the title that holds the date.
std::string rows(std::string_view out) {
    StringWriter w;
    std::pmr::monotonic_buffer_resource mem;
    Status s = body(mem, w, out);
    EXPECT_TRUE(s.ok()) << errorName(s.error());
    static const std::regex age(R"re(<td><span title="([^"]*)"[^>]*>[^<]*</span></td>)re");
    return std::regex_replace(w.out, age, "<td>$1</td>");
}

TEST(BlameTableBody, Rows) {
    struct Case {
        const char* name;
        std::string out;
        std::string html;
    };
    const std::string noPrev = "<td></td>";
    const std::vector<Case> cases = {
        {"an empty file", "", ""},
        {"three lines of one root commit",
         A + " 1 1 3\n" + details("root", "0") + "boundary\nfilename f.txt\n\tone\n" + A + " 2 2\n\ttwo\n" + A +
             " 3 3\n\tthree\n",
         "<tr class=\"fulldetail\" id=\"L1\"><td>1970-01-01 00:00:00+00:00</td><td><a class=\"usa-link\" "
         "href=\"/r/commit/" + A + "\">root</a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L1\">1</a></td><td>one</td></tr>"
             "<tr id=\"L2\"><td></td><td></td><td></td><td><a class=\"usa-link\" href=\"#L2\">2</a></td><td>two</td></tr>"
             "<tr id=\"L3\"><td></td><td></td><td></td><td><a class=\"usa-link\" href=\"#L3\">3</a></td><td>three</td></tr>"},
        {"a commit seen again takes its details from its first group",
         A + " 1 1 2\n" + details("first", "86400") + "filename f\n\tx\n" + A + " 2 2\n\ty\n" + B + " 3 3 1\n" +
             details("second", "172800") + "previous " + P + " f\nfilename f\n\tz\n" + A + " 3 4 1\nfilename f\n\tw\n",
         "<tr class=\"fulldetail\" id=\"L1\"><td>1970-01-02 00:00:00+00:00</td><td><a class=\"usa-link\" "
         "href=\"/r/commit/" + A + "\">first</a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L1\">1</a></td><td>x</td></tr>"
             "<tr id=\"L2\"><td></td><td></td><td></td><td><a class=\"usa-link\" href=\"#L2\">2</a></td><td>y</td></tr>"
             "<tr class=\"fulldetail\" id=\"L3\"><td>1970-01-03 00:00:00+00:00</td><td><a class=\"usa-link\" "
             "href=\"/r/commit/" + B + "\">second</a></td><td><a href=\"/r/blame/" + P +
             "/f#L3\" class=\"va-middle-childs\"><img src=\"/-/npm/lucide-static@0.577.0/icons/"
             "gallery-horizontal-end.svg\" alt=\"gallery-horizontal-end\" width=\"24\" height=\"24\"></a></td>"
             "<td><a class=\"usa-link\" href=\"#L3\">3</a></td><td>z</td></tr>"
             "<tr class=\"fulldetail\" id=\"L4\"><td>1970-01-02 00:00:00+00:00</td><td><a class=\"usa-link\" "
             "href=\"/r/commit/" + A + "\">first</a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L4\">4</a></td><td>w</td></tr>"},
        // Groups without details (not as git writes them) have no time to
        // show, nor have the commits whose time git could not read.
        {"line numbers from 10 on, no leading zeros", A + " 7 10 1\n\tten\n",
         "<tr class=\"fulldetail\" id=\"L10\"><td></td><td><a class=\"usa-link\" "
         "href=\"/r/commit/" + A + "\"></a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L10\">10</a></td><td>ten</td></tr>"},
        {"a count of 0 is taken as 1", A + " 1 1 0\n\tx\n" + A + " 2 2 1\n\ty\n",
         "<tr class=\"fulldetail\" id=\"L1\"><td></td><td><a class=\"usa-link\" "
         "href=\"/r/commit/" + A + "\"></a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L1\">1</a></td><td>x</td></tr>"
             "<tr class=\"fulldetail\" id=\"L2\"><td></td><td><a class=\"usa-link\" "
             "href=\"/r/commit/" + A + "\"></a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L2\">2</a></td><td>y</td></tr>"},
        {"fewer lines than the group announces end the rows", A + " 1 1 4000000000\n\tx\n",
         "<tr class=\"fulldetail\" id=\"L1\"><td></td><td><a class=\"usa-link\" "
         "href=\"/r/commit/" + A + "\"></a></td>" + noPrev +
             "<td><a class=\"usa-link\" href=\"#L1\">1</a></td><td>x</td></tr>"},
        {"a time git could not read",
         A + " 1 1 1\nauthor Ann\nauthor-mail <a@b>\nauthor-time 0\nauthor-tz (unknown)\ncommitter Cy\n"
             "committer-mail <c@d>\ncommitter-time 0\ncommitter-tz (unknown)\nsummary odd\nfilename f\n\tx\n",
         "<tr class=\"fulldetail\" id=\"L1\"><td></td><td><a class=\"usa-link\" href=\"/r/commit/" + A +
             "\">odd</a></td>" + noPrev + "<td><a class=\"usa-link\" href=\"#L1\">1</a></td><td>x</td></tr>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows(c.out), c.html);
    }
}

TEST(BlameTableBody, TextsAreEscapedAndNamesEncoded) {
    // A quoted previous name with a line feed, a blank and a "#": unquoted,
    // then percent-encoded per segment, so the link names the file and
    // holds no line feed.
    const std::string out = A + " 7 1 1\nsummary <b>&\"x\"</b>\nprevious " + P +
                            " \"old dir/a\\nb #1.txt\"\nfilename new.txt\n\t<b>\ttab</b>\n";
    const std::string html = rows(out);
    EXPECT_NE(html.find("\">&LT;b&GT;&AMP;&QUOT;x&QUOT;&LT;/b&GT;</a>"), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"/r/blame/" + P + "/old%20dir/a%0Ab%20%231.txt#L7\""), std::string::npos) << html;
    EXPECT_NE(html.find("<td>&LT;b&GT;&Tab;tab&LT;/b&GT;</td>"), std::string::npos) << html;
    EXPECT_EQ(html.find('\n'), std::string::npos);
}

TEST(BlameTableBody, OutputGitDoesNotWriteAndFailedWrites) {
    std::pmr::monotonic_buffer_resource mem;
    StringWriter w;
    // A good group, then a group line with a short id: the rows so far stay.
    Status bad = body(mem, w, A + " 1 1 1\n\tx\nabc 2 2 1\n\ty\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), Error::InvalidFormat);
    EXPECT_NE(w.out.find("id=\"L1\""), std::string::npos);
    EXPECT_EQ(w.out.find("id=\"L2\""), std::string::npos);
    // A quoted name that is not well formed.
    StringWriter q;
    EXPECT_FALSE(body(mem, q, A + " 1 1 1\nprevious " + P + " \"a\\q\"\n\tx\n").ok());

    // Every failed write ends the rows with the writer's error.
    const std::string out = A + " 1 1 2\n" + details("s", "0") + "previous " + P + " f\n\tx\n" + A + " 2 2\n\ty\n";
    StringWriter whole;
    ASSERT_TRUE(body(mem, whole, out).ok());
    for (size_t n = 0; n < whole.out.size(); n += 7) {
        test::FailingWriter f(n);
        Status s = body(mem, f, out);
        ASSERT_FALSE(s.ok()) << n;
        EXPECT_EQ(s.error(), Error::E_ENOSPC);
        EXPECT_EQ(f.writesAfterFailure, 0) << n;
    }
}

}  // namespace
}  // namespace mk::vimo
