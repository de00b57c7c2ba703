// The log route from outside: a real server over an owned repository whose
// history git made, every page compared with what git itself lists.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::lines;
using test::trimmed;

// One row of the log table: the commit and its labels in page order.
struct LogRow {
    std::string id;
    std::vector<std::string> labels;  // "head:HEAD", "branch:x", "tag:y"
};

// Reads the rows back out of the HTML by matching the whole markup of each one. A row whose markup
// differs is skipped without a message, so callers notice a template change as missing rows when
// they compare with git's list.
std::vector<LogRow> logRows(const std::string& page) {
    std::vector<LogRow> rows;
    // Group 1 is the commit id, group 2 the whole run of label spans after the subject link, empty
    // for a commit without labels. The signature cell may be empty or hold one image.
    static const std::regex row(R"re(<tr><td><span[^>]*>[^<]*</span></td><td title=[^>]*><img [^>]*><span>[^<]*</span></td><td>(?:<img [^>]*>)?</td><td><a class="usa-link" href="/[^"]*/commit/([0-9a-f]{40})">.*?</a>((?:<span class="usa-tag \w+">[^<]*</span>)*)</td></tr>)re");
    static const std::regex label(R"re(<span class="usa-tag (\w+)">([^<]*)</span>)re");
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) {
        LogRow r;
        r.id = (*it)[1];
        // A named copy is needed: the inner iterator keeps pointers into the string it searches,
        // so a temporary would be gone before the loop reads it. The label texts stay as the page
        // escapes them.
        const std::string labels = (*it)[2];
        for (std::sregex_iterator l(labels.begin(), labels.end(), label); l != end; ++l)
            r.labels.push_back(std::string((*l)[1]) + ":" + std::string((*l)[2]));
        rows.push_back(r);
    }
    return rows;
}

// The next-page row's "from", or "" when there is none.
std::string nextFrom(const std::string& page) {
    static const std::regex next(
        R"re(<tr hx-trigger="intersect once" hx-get="\./\?from=([0-9a-f]{40})" hx-select="tr" hx-swap="afterend"></tr>)re");
    std::smatch m;
    return std::regex_search(page, m, next) ? std::string(m[1]) : "";
}

// Escapes a label the way the page does, with upper-case entity names, so that git's raw names can
// be compared with scraped ones: "<b>&" becomes "&LT;b&GT;&AMP;".
std::string htmlEscaped(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&AMP;";
        else if (c == '<') out += "&LT;";
        else if (c == '>') out += "&GT;";
        else if (c == '"') out += "&QUOT;";
        else out += c;
    }
    return out;
}

// The repository and server are set up once and shared by all the tests here, so a test that
// changes a ref has to put it back before it ends.
class LogE2E : public test::OwnedServerSuite<LogE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        test::HistoryStream h;
        long long when = 1704067200;
        // Adds a commit to main one minute after the previous one. The file holds the number i, so
        // each of these commits has a change of its own.
        auto change = [&](int i, const std::string& message) {
            return h.commit("main", message, when += 60, {{"a.txt", std::to_string(i) + "\n"}});
        };
        change(0, "root <em>&amp;\n");
        // Ends as the handle of change 69, the commit the side branch forks from while main goes
        // on with change 70.
        int last = 0;
        for (int i = 1; i < 70; ++i) last = change(i, "change " + std::to_string(i) + "\n\nbody line\n");
        // A side branch merged without fast-forward: its commit is on no
        // first-parent page.
        const int side = h.commit("side", "side only\n", when += 60, {{"side.txt", "side\n"}}, last);
        for (int i = 70; i < 100; ++i) change(i, "change " + std::to_string(i) + "\n");
        h.commit("main", "merge side\n", when += 60, {{"side.txt", "side\n"}}, 0, side);
        for (int i = 100; i < 124; ++i) change(i, i == 110 ? "" : "change " + std::to_string(i) + "\n");
        // The first-parent chain is now 126 commits long: changes 0 to 99, the merge, changes 100
        // to 123 and this one. That makes pages of 50, 50 and 26 rows. This tip and change 110
        // have empty messages.
        h.commit("main", "", when += 60);
        h.run(w);
        side_ = trimmed(w.git({"rev-parse", "side"}));
        // Refs: some packed, some loose; names with "/", "&" and "<".
        const std::string tip = w.head();
        // Sixty commits behind the tip lies on the second page, so the labels put here show that
        // later pages carry them too.
        const std::string older = trimmed(w.git({"rev-parse", "HEAD~60"}));
        w.git({"branch", "feature/x", older});
        w.git({"branch", "also-tip"});
        w.git({"tag", "light", older});
        w.git({"tag", "-a", "-m", "annotated", "ann", older});
        w.git({"tag", "rel/1.0", tip});
        // Tags of a tree, one lightweight and one annotated, must label no row.
        w.git({"tag", "tree-light", "HEAD^{tree}"});
        w.git({"tag", "-a", "-m", "of a tree", "tree-ann", "HEAD^{tree}"});
        // Everything made so far is packed, which records the peeled id of annotated tags such as
        // "ann". The refs made below stay loose, so "a&b" can only be traced to its commit through
        // its tag object.
        w.git({"pack-refs", "--all"});
        w.git({"tag", "-a", "-m", "loose & annotated", "a&b", tip});
        w.git({"tag", "loose-light", tip});
        w.git({"branch", "<b>&", older});

        // "open" and "closed" serve the same directory, so a different answer from "closed" can
        // only come from its access level.
        serve({{"open", w.path() + "/.git"}, {"closed", w.path() + "/.git", AccessLevel::Private}, {"bare", ""}});
    }
    std::string git(const std::vector<std::string>& args) const { return server_->git("open", args); }

    static inline std::string side_;
};

TEST_F(LogE2E, PagesFollowFirstParentsFiftyAtATime) {
    const std::vector<std::string> expected = lines(git({"rev-list", "--first-parent", "HEAD"}));
    ASSERT_GT(expected.size(), 120u);
    std::vector<std::string> seen;
    std::string from;
    // Three pages are expected; the limit of ten keeps a next link that leads in circles from
    // looping forever.
    for (int page = 0; page < 10; ++page) {
        SCOPED_TRACE(page);
        // The first page is fetched as a browser would and the later ones as htmx does when the
        // next-page row scrolls into view.
        const bool hx = page > 0;
        test::HttpReply r = test::httpGet(port(), "/open/log/" + (from.empty() ? "" : "?from=" + from),
                                          hx ? "hx-request: true\r\n" : "");
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("x-page"), "log");
        EXPECT_EQ(r.header("vary"), "hx-request");
        if (hx) EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>\n<tbody>")) << r.body.substr(0, 100);
        else EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
        std::vector<LogRow> rows = logRows(r.body);
        ASSERT_FALSE(rows.empty()) << r.body;
        EXPECT_LE(rows.size(), 50u);
        for (const LogRow& row : rows) seen.push_back(row.id);
        from = nextFrom(r.body);
        // "The start." only on a full page; a partial never has it.
        EXPECT_EQ(r.body.find("The start.") != std::string::npos, !hx && from.empty());
        if (from.empty()) break;
        EXPECT_EQ(rows.size(), 50u);
        ASSERT_LT(seen.size(), expected.size());
        // The link must name the first commit not yet seen: after 50 rows that is expected[50]. A
        // wrong parent or an off-by-one shows here, before the lists are compared as a whole.
        EXPECT_EQ(from, expected[seen.size()]);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), side_), 0);

    // The last page as a full page ends with the start of history.
    const std::string last = expected[expected.size() - expected.size() % 50];
    // With 126 commits, last is expected[126 - 26], the first row of the third page. The loop
    // fetched that page only as a partial, so the closing text needs this full request. The
    // history's length must not be a multiple of 50, or the index would be one past the end.
    test::HttpReply full = test::httpGet(port(), "/open/log/?from=" + last);
    EXPECT_NE(full.body.find("The start."), std::string::npos);
    EXPECT_EQ(nextFrom(full.body), "");
    // "True" is not htmx: the full page, under another entity tag.
    test::HttpReply upper = test::httpGet(port(), "/open/log/?from=" + last, "hx-request: True\r\n");
    test::HttpReply lower = test::httpGet(port(), "/open/log/?from=" + last, "hx-request: true\r\n");
    EXPECT_TRUE(upper.body.starts_with("<!DOCTYPE html>\n<html"));
    EXPECT_TRUE(lower.body.starts_with("<!DOCTYPE html>\n<tbody>"));
    EXPECT_NE(upper.header("etag"), lower.header("etag"));
    // An id in upper case names the same commit.
    std::string shouting = last;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(logRows(test::httpGet(port(), "/open/log/?from=" + shouting).body).front().id, last);
}

TEST_F(LogE2E, RowsCarryHeadBranchAndTagLabels) {
    // What git says names each commit: branches, and tags peeled to a commit.
    std::map<std::string, std::multiset<std::string>> want;
    want[trimmed(git({"rev-parse", "HEAD"}))].insert("head:HEAD");
    // lstrip=2 drops "refs/heads/" and keeps the slash in "feature/x". The id takes 40 characters
    // and a space, so the name starts at 41.
    for (const std::string& line : lines(git({"for-each-ref", "--format=%(objectname) %(refname:lstrip=2)", "refs/heads"})))
        want[line.substr(0, 40)].insert("branch:" + line.substr(41));
    for (const std::string& line :
         lines(git({"for-each-ref", "--format=%(objectname) %(*objectname) %(*objecttype)%(objecttype) %(refname:lstrip=2)", "refs/tags"}))) {
        std::vector<std::string> f;
        size_t start = 0;
        // Only the first three fields are split off; the rest is the name. A lightweight tag has
        // no peeled id, which leaves two spaces in a row and an empty f[1]. f[2] joins the peeled
        // type and the tag's own: "commit" for "light", "committag" for "ann", "treetag" for
        // "tree-ann", which matches neither case below.
        for (int i = 0; i < 3; ++i) {
            size_t sp = line.find(' ', start);
            f.push_back(line.substr(start, sp - start));
            start = sp + 1;
        }
        f.push_back(line.substr(start));
        if (f[2] == "commit") want[f[0]].insert("tag:" + f[3]);               // lightweight
        else if (f[2] == "committag") want[f[1]].insert("tag:" + f[3]);       // annotated of a commit
    }
    // Multisets, so a label shown twice on a row fails the comparison instead of merging with the
    // first.
    std::map<std::string, std::multiset<std::string>> got;
    std::string from;
    for (int page = 0; page < 10; ++page) {
        test::HttpReply r = test::httpGet(port(), "/open/log/" + (from.empty() ? "" : "?from=" + from));
        ASSERT_EQ(r.status, 200);
        for (const LogRow& row : logRows(r.body)) {
            // HEAD first, then branches, then tags.
            int rank = 0;
            // The rank may stay or grow along a row but never fall, so a branch after a tag fails.
            for (const std::string& l : row.labels) {
                const int now = l.starts_with("head:") ? 0 : l.starts_with("branch:") ? 1 : 2;
                EXPECT_LE(rank, now) << row.id;
                rank = now;
                got[row.id].insert(l);
            }
        }
        from = nextFrom(r.body);
        if (from.empty()) break;
    }
    // Only commits of the first-parent chain are rows.
    const std::vector<std::string> chain = lines(git({"rev-list", "--first-parent", "HEAD"}));
    // Drops what the log cannot show, such as the "side" branch on its unlisted commit, and
    // escapes the rest to match the scraped text.
    std::map<std::string, std::multiset<std::string>> escapedWant;
    for (auto& [id, labels] : want)
        if (std::find(chain.begin(), chain.end(), id) != chain.end())
            for (const std::string& l : labels) escapedWant[id].insert(htmlEscaped(l));
    EXPECT_EQ(got, escapedWant);
    EXPECT_EQ(escapedWant.size(), 2u);  // the tip and the older commit
}

TEST_F(LogE2E, AnswersForBadAndMissingStarts) {
    const std::string head = trimmed(git({"rev-parse", "HEAD"}));
    struct Case {
        std::string target;
        int status;
        std::string page;  // x-page, the location, or the body
    } cases[] = {
        {"/open/log", 303, "/open/log/"},
        {"/open/log?from=" + head, 303, "/open/log/"},
        {"/open/log/?from=" + head.substr(0, 39), 400, "400 Bad Request\n\n"},
        {"/open/log/?from=" + head + "0", 400, "400 Bad Request\n\n"},
        {"/open/log/?from=", 400, "400 Bad Request\n\n"},
        {"/open/log/?from=" + head.substr(0, 39) + "g", 400, "400 Bad Request\n\n"},
        {"/open/log/?from=" + std::string(40, '0'), 404, "404"},
        {"/open/log/?from=" + trimmed(git({"rev-parse", "HEAD^{tree}"})), 404, "404"},
        {"/open/log/x", 303, "/open/log/x/"},
        {"/open/log/x/", 404, "404 Not Found\n\n"},
        {"/bare/log/", 404, "404"},
        {"/closed/log/", 403, "403 Forbidden\naccess denied\n"},
    };
    // A malformed id (39 or 41 digits, none, or a "g") is refused with 400, while the well-formed
    // id of a tree is looked up and gives 404. How c.page is compared depends on the case: the
    // location for a redirect, the x-page header for "404", otherwise the exact body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        test::HttpReply r = test::httpGet(port(), c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 303) EXPECT_EQ(r.header("location"), c.page);
        else if (c.page == "404") EXPECT_EQ(r.header("x-page"), "404");
        else EXPECT_EQ(r.body, c.page);
    }
}

TEST_F(LogE2E, RevalidationKeepsLabelsCurrent) {
    test::HttpReply first = test::httpGet(port(), "/open/log/");
    const std::optional<std::string> etag = first.header("etag");
    ASSERT_TRUE(etag);
    test::HttpReply same = test::httpGet(port(), "/open/log/", "if-none-match: " + *etag + "\r\n");
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("vary"), "hx-request");
    EXPECT_EQ(same.body, "");
    // A new tag on a commit of the page: the old tag no longer matches.
    git({"tag", "fresh", "HEAD~3"});
    test::HttpReply after = test::httpGet(port(), "/open/log/", "if-none-match: " + *etag + "\r\n");
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("<span class=\"usa-tag tag\">fresh</span>"), std::string::npos);
    // Deleting the tag restores the same set of refs and so the same digest: the first entity tag
    // is valid again, and the shared repository is as the other tests expect it.
    git({"tag", "-d", "fresh"});
    test::HttpReply back = test::httpGet(port(), "/open/log/", "if-none-match: " + *etag + "\r\n");
    EXPECT_EQ(back.status, 304);
}

TEST_F(LogE2E, HostileTextIsEscapedAndEmptyMessagesShowAsSuch) {
    const std::vector<std::string> ids = lines(git({"rev-list", "--first-parent", "HEAD"}));
    // The oldest id is the root, so this page has a single row. Its subject holds a literal
    // "&amp;", whose "&" must be escaped again and not passed through as an entity.
    test::HttpReply last = test::httpGet(port(), "/open/log/?from=" + ids[ids.size() - 1]);
    EXPECT_NE(last.body.find(">root &LT;em&GT;&AMP;amp&semi;</a>"), std::string::npos) << last.body;
    EXPECT_EQ(last.body.find("<em>"), std::string::npos);
    test::HttpReply top = test::httpGet(port(), "/open/log/");
    // ids[0] is the tip with the empty message. The full page shows a placeholder in its link,
    // while the htmx rows requested below leave the link empty.
    const std::string empty = "href=\"/open/commit/" + ids[0] + "\"><code>(empty)</code></a>";
    EXPECT_NE(top.body.find(empty), std::string::npos);
    test::HttpReply rows = test::httpGet(port(), "/open/log/?from=" + ids[0], "hx-request: true\r\n");
    EXPECT_NE(rows.body.find("href=\"/open/commit/" + ids[0] + "\"></a>"), std::string::npos);
    test::HttpReply older = test::httpGet(port(), "/open/log/?from=" + trimmed(git({"rev-parse", "HEAD~60"})));
    EXPECT_NE(older.body.find("<span class=\"usa-tag branch\">&LT;b&GT;&AMP;</span>"), std::string::npos);
    EXPECT_NE(top.body.find("<span class=\"usa-tag tag\">a&AMP;b</span>"), std::string::npos);
}

}  // namespace
}  // namespace mk
