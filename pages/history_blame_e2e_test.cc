// The history and blame routes from outside: a real server over a
// repository git made, every list and every line compared with what git
// itself says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::escaped;
using test::trimmed;

// Runs a server over clones of one git-made repository and holds its history and blame answers
// against what git prints for the same revision and path. The suite's set-up builds the work
// repository, clones it three times (one private, one missing an object) and starts the server
// that the tests share. The pages are taken apart by regular expressions into HistoryRow and
// BlameRow values, while the expected ids come from running git in the work repository. Since the
// clones are shared, a test that changes one must put it back before it ends.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos) return "";
    const size_t b = text.find(close, a + open.size());
    if (b == std::string::npos) return "";
    return text.substr(a + open.size(), b - a - open.size());
}

// One row of the history table.
struct HistoryRow {
    std::string id;
    std::vector<std::string> labels;  // "HEAD", branches, tags, in page order
};

// A row whose markup does not fit the pattern is passed over without an error, so a caller has to
// compare the number of rows with git's.
std::vector<HistoryRow> historyRows(const std::string& page) {
    std::vector<HistoryRow> rows;
    const std::string body = between(page, "<tbody>", "</tbody>");
    // "." does not match a newline here, so a row has to stand on one line. The second group is
    // what lies between the commit link and the next cell: the label spans, or nothing.
    static const std::regex row(R"re(<tr><td>.*?</td><td><a class="usa-link" href="/open/commit/([0-9a-f]{40})">.*?</a>(.*?)</td><td title=)re");
    static const std::regex label(R"re(<span class="usa-tag (?:head|branch|tag)">(.*?)</span>)re");
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) {
        HistoryRow r;
        r.id = (*it)[1];
        // Copied into a named string because the iterator below refers to its characters while it
        // runs.
        const std::string labels = (*it)[2];
        for (std::sregex_iterator l(labels.begin(), labels.end(), label); l != end; ++l) r.labels.push_back((*l)[1]);
        rows.push_back(r);
    }
    return rows;
}

// One row of the blame table.
struct BlameRow {
    uint64_t line = 0;
    // Set for a row with class "fulldetail", which starts a group of lines from one commit; the
    // rows after it leave the commit's details empty.
    bool full = false;
    // Counted apart from the fields below, which are filled only when a row has exactly five
    // cells.
    size_t cells = 0;
    std::string commit;    // the summary link's commit (full rows)
    std::string summary;   // its text
    std::string earlier;   // the earlier-blame link, "" for none
    std::string age;       // the date of the first cell
    std::string text;      // the fifth cell
};

// Gives no rows both for a page without a table and for an empty table; a test that cares about
// the difference must look at the page itself.
std::vector<BlameRow> blameRows(const std::string& page) {
    std::vector<BlameRow> rows;
    const size_t tbody = page.find("<tbody>");
    const size_t endBody = page.find("</tbody>");
    if (tbody == std::string::npos || endBody == std::string::npos) return rows;
    // 7 is the length of "<tbody>".
    const std::string body = page.substr(tbody + 7, endBody - tbody - 7);
    static const std::regex tr(R"re(<tr( class="fulldetail")? id="L(\d+)">(.*?)</tr>)re");
    static const std::regex td(R"re(<td>(.*?)</td>)re");
    // The greedy group runs to the last "</a>" of the text, which is a single cell here, so it
    // cannot reach into a neighbouring one.
    static const std::regex commit(R"re(<a class="usa-link" href="/open/commit/([0-9a-f]{40})">(.*)</a>)re");
    static const std::regex earlier(R"re(<a href="([^"]*)" class="va-middle-childs">)re");
    for (std::sregex_iterator it(body.begin(), body.end(), tr), end; it != end; ++it) {
        BlameRow r;
        // The class group is optional in the pattern; `matched` tells whether the row had it.
        r.full = (*it)[1].matched;
        r.line = std::stoull((*it)[2]);
        const std::string cells = (*it)[3];
        std::vector<std::string> c;
        for (std::sregex_iterator d(cells.begin(), cells.end(), td); d != end; ++d) c.push_back((*d)[1]);
        r.cells = c.size();
        // With another number of cells the positions would mean nothing, so the fields stay empty
        // and `cells` lets the test report the row.
        if (c.size() == 5) {
            // The date in the age's title: the words beside it follow the
            // clock.
            static const std::regex title(R"re(title="([^"]*)")re");
            std::smatch m;
            if (std::regex_search(c[0], m, title)) r.age = m[1];
            if (std::regex_search(c[1], m, commit)) {
                r.commit = m[1];
                r.summary = m[2];
            }
            if (std::regex_search(c[2], m, earlier)) r.earlier = m[1];
            r.text = c[4];
        }
        rows.push_back(r);
    }
    return rows;
}

// The commit of every line, from git's plain blame form.
std::vector<std::string> gitBlame(const test::FixtureRepo& w, const std::string& rev, const std::string& path) {
    // "-l" prints ids in full and "-s" drops author and date. Without "--root" the root commit's
    // lines would begin with "^", and the first 40 characters would no longer be the id.
    std::istringstream in(w.git({"blame", "-l", "-s", "--root", rev, "--", path}));
    std::vector<std::string> ids;
    std::string line;
    while (std::getline(in, line)) ids.push_back(line.substr(0, 40));
    return ids;
}

// Undoes the ampersand entity in its two spellings and leaves other entities alone, which is
// enough to turn a link's href back into a request target.
std::string unhtml(std::string s) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"&AMP;", "&"}, {"&amp;", "&"}}) {
        // The search goes on after the "&" just written, so one pass decodes once: "&amp;amp;"
        // becomes "&amp;" and not "&".
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, from.size(), to);
    }
    return s;
}

// Gains a line in each of the 40 numbered changes, which gives it the longest history and the most
// blame groups of the fixture.
const std::string kTracked = "tracked.txt";
const std::string kGone = "gone.txt";
// Changes its mode and never its content, so its history has an entry that adds no blame line.
const std::string kMode = "run.sh";
const std::string kMerged = "merged.txt";
// Both folder and file name hold a space, so a request or link has to percent-encode them.
const std::string kRenamed = "my dir/new name.txt";
const std::string kEmpty = "empty.txt";
// Decoding this name once more gives "aA.txt", which the fixture also holds with other content, so
// a path decoded twice would show the wrong file instead of failing.
const std::string kSelf = "a%41.txt";
// The leading dash would read as an option to git if the path were not set apart by "--".
const std::string kDash = "-dash.txt";

class HistoryBlameE2E : public test::OwnedServerSuite<HistoryBlameE2E> {
  protected:
    static void SetUpTestSuite() {
        // Some 45 commits made one git run at a time: made once, copied
        // for each test process.
        test::FixtureValues v;
        // The lambda does not run when a cached repository is copied, so the ids the tests need
        // leave it through `out`, which is kept with the repository, and not through captured
        // variables.
        const bool made = makeCachedWork("HistoryBlameE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
            w.write(kTracked, "line 0\n");
            w.write(kGone, "here\n");
            w.write(kMode, "echo hi\n");
            w.write(kMerged, "one\ntwo\n");
            w.write("my dir/old name.txt", "first\nsecond\nthird\n");
            w.write(kEmpty, "");
            w.write(kSelf, "the file with a percent sign\n");
            w.write("aA.txt", "the file its name decodes to\n");
            w.write(kDash, "dash\n");
            test::writeAwkwardFiles(w, "names/");
            // The markup, ampersand and quotes in the message let the history test see whether
            // messages are escaped.
            const std::string root = w.commit("root <b>&\"quoted\"</b>");
            // 40 commits that change one file, a line each, some touching the
            // middle so that groups of one commit are split.
            std::string tracked = "line 0\n";
            for (int i = 1; i <= 40; ++i) {
                tracked += "line " + std::to_string(i) + "\n";
                if (i % 7 == 0) tracked = "top " + std::to_string(i) + "\n" + tracked;
                w.write(kTracked, tracked);
                // Made under the old name, so blaming the third line after the rename has to lead
                // back to a path that no longer exists at HEAD.
                if (i == 3) w.write("my dir/old name.txt", "first\nsecond\nthird, changed\n");
                if (i == 5) w.git({"rm", "-q", kGone});
                if (i == 9) w.write(kGone, "back\n");
                if (i == 12) w.git({"update-index", "--chmod=+x", kMode});
                // The file moves with its content untouched, which git recognises as a rename; the
                // next edit of it waits for change 16.
                if (i == 15) w.git({"mv", "my dir/old name.txt", kRenamed});
                if (i == 16) w.write(kRenamed, "first\nSECOND\nthird, changed\n");
                if (i == 20) {
                    for (const std::string& name : test::awkwardNames()) w.write("names/" + name, name + "\nmore\n");
                }
                if (i == 22) w.write(kSelf, "the file with a percent sign\nchanged\n");
                const std::string id = w.commit("change " + std::to_string(i));
                // Falls after gone.txt is back and before the rename, so this revision lacks the
                // new name and still has the old one.
                if (i == 10) out.set("middle", id);
            }
            // A change on a side branch merged without fast-forward.
            w.git({"checkout", "-q", "-b", "side"});
            // Edited on the side branch alone, so along the first parents this change appears as
            // the merge commit.
            w.write(kMerged, "one\ntwo aside\n");
            w.commit("side change");
            w.git({"checkout", "-q", "main"});
            // Gives main a commit of its own after the branches part, so the merge joins two lines
            // of work.
            w.write(kTracked, tracked + "after\n");
            w.commit("before the merge");
            w.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
            // Labels: a lightweight and an annotated tag, and a second branch,
            // at the merge.
            w.git({"tag", "light"});
            w.git({"tag", "-a", "-m", "annotated", "heavy"});
            w.git({"branch", "other"});
            out.set("root", root);
        });
        ASSERT_TRUE(made);
        root_ = v.get("root");
        middle_ = v.get("middle");
        const test::FixtureRepo& w = *work_;

        serve({test::bareClone("open", w.path()),
               test::bareClone("closed", w.path(), AccessLevel::Private),
               test::bareClone("damaged", w.path())});
        // Paths of the bare repositories themselves, for tests and set-up that change a store
        // directly beneath the running server.
        damaged_ = server_->gitDir("damaged");
        open_ = server_->gitDir("open");
        // The damaged copy loses the first version of the tracked file:
        // its tree walk still finds the file, git blame cannot.
        const std::string blob = trimmed(w.git({"rev-parse", root_ + ":" + kTracked}));
        // git keeps a loose object under its first two hex digits: an id beginning "ab12" is at
        // objects/ab/12 and the remaining digits.
        const std::string loose = damaged_ + "/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
        ASSERT_TRUE(std::filesystem::exists(loose)) << "the clone keeps loose objects";
        std::filesystem::remove(loose);
    }

    // Each path here has to exist at HEAD, because the blame tests ask for it at "-" and expect
    // 200.
    static std::vector<std::string> files() {
        std::vector<std::string> f = {kTracked, kGone, kMode, kMerged, kRenamed, kEmpty, kSelf, kDash};
        for (const std::string& name : test::awkwardNames()) f.push_back("names/" + name);
        return f;
    }

    static inline std::string root_, middle_, damaged_, open_;
};

TEST_F(HistoryBlameE2E, PlainHistoryIsGitLogFirstParent) {
    const test::FixtureRepo& w = *work_;
    const std::string head = trimmed(w.git({"rev-parse", "HEAD"}));
    for (const std::string& path : files()) {
        for (const std::string& ref : {std::string("-"), std::string("main"), head, middle_}) {
            // The route's "-" is the default revision, which git knows as HEAD.
            const std::string rev = ref == "-" ? "HEAD" : ref;
            // Skips a path the revision does not hold, such as the renamed file at `middle_`;
            // "cat-file -e" reports a missing object through its exit status.
            if (w.gitResult({"cat-file", "-e", rev + ":" + path}).status != 0) continue;
            SCOPED_TRACE(path + " at " + ref);
            test::HttpReply r = test::httpGet(port(), "/open/history/" + test::percentEncodePath(ref) + "/" +
                                                          test::percentEncodePath(path),
                                              "accept: text/plain\r\n");
            ASSERT_EQ(r.status, 200) << r.head;
            EXPECT_EQ(r.body, w.git({"log", "--first-parent", "--format=%H", rev, "--", path}));
            EXPECT_FALSE(r.header("content-type"));
            EXPECT_EQ(r.header("vary"), "accept");
            // Each entry is 40 hex digits and a newline, 41 bytes; a remainder would mean a cut or
            // padded id.
            EXPECT_EQ(r.body.size() % 41, 0u);
        }
    }
    // The cases the fixture is made for, counted.
    auto lines = [&](const std::string& path) {
        // Dividing by 41 counts the ids: 1722 bytes are 42 commits.
        return test::httpGet(port(), "/open/history/-/" + test::percentEncodePath(path), "accept: text/plain\r\n")
                   .body.size() / 41;
    };
    EXPECT_EQ(lines(kTracked), 42u);  // root, 40 changes, one more
    EXPECT_EQ(lines(kGone), 3u);      // root, deleted, back
    EXPECT_EQ(lines(kMode), 2u);      // root, the mode
    EXPECT_EQ(lines(kMerged), 2u);    // root, the merge, not the side commit
    EXPECT_EQ(lines(kEmpty), 1u);
}

TEST_F(HistoryBlameE2E, HistoryPageListsTheSameCommitsWithLabels) {
    const test::FixtureRepo& w = *work_;
    const std::string head = trimmed(w.git({"rev-parse", "HEAD"}));
    for (const std::string& path : {kTracked, kMerged, std::string("names/sp ace.txt")}) {
        SCOPED_TRACE(path);
        test::HttpReply r = test::httpGet(port(), "/open/history/main/" + test::percentEncodePath(path));
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("x-page"), "history");
        EXPECT_EQ(r.header("content-type"), "text/html");
        std::vector<HistoryRow> rows = historyRows(r.body);
        std::istringstream ids(w.git({"log", "--first-parent", "--format=%H", "main", "--", path}));
        std::vector<std::string> want;
        for (std::string id; std::getline(ids, id);) want.push_back(id);
        // Stops the test on a mismatch, since the loop below indexes both lists with one counter.
        ASSERT_EQ(rows.size(), want.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].id, want[i]);
            // Reached through merged.txt: HEAD is the merge commit, which changes neither of the
            // other two files against its first parent and so is not in their histories.
            if (rows[i].id == head) {
                // The annotated tag "heavy" labels nothing.
                EXPECT_EQ(rows[i].labels, (std::vector<std::string>{"HEAD", "main", "other", "light"}));
            } else {
                EXPECT_TRUE(rows[i].labels.empty()) << rows[i].id;
            }
        }
        EXPECT_NE(r.body.find("<span>The start.</span>"), std::string::npos);
        EXPECT_NE(r.body.find("<title>History of /" + escaped(path) + " at main | open | "), std::string::npos);
    }
    // The root's message is escaped wherever it shows.
    test::HttpReply r = test::httpGet(port(), "/open/history/-/" + test::percentEncodePath(kEmpty));
    // The empty file's history is the root commit alone, whose message holds the raw tag that must
    // not come through.
    EXPECT_EQ(r.body.find("<b>"), std::string::npos);
    EXPECT_NE(r.body.find(escaped("root <b>&\"quoted\"</b>")), std::string::npos);
}

TEST_F(HistoryBlameE2E, BlameRowsAgreeWithGitBlame) {
    const test::FixtureRepo& w = *work_;
    for (const std::string& path : files()) {
        SCOPED_TRACE(path);
        test::HttpReply r = test::httpGet(port(), "/open/blame/-/" + test::percentEncodePath(path));
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("x-page"), "blame");
        std::vector<BlameRow> rows = blameRows(r.body);
        std::vector<std::string> want = gitBlame(w, "HEAD", path);
        ASSERT_EQ(rows.size(), want.size());
        // The commit of the latest full row, carried down over the rows that leave it out, so that
        // each line can be compared with git's answer for that line.
        std::string current;
        std::map<std::string, std::pair<std::string, std::string>> shown;  // commit: age, summary
        for (size_t i = 0; i < rows.size(); ++i) {
            const BlameRow& row = rows[i];
            EXPECT_EQ(row.line, i + 1);
            EXPECT_EQ(row.cells, 5u) << "line " << i + 1;
            // Without a full row first, `current` would be empty and the lines after it would have
            // no commit to be compared with.
            ASSERT_TRUE(row.full || i > 0) << "the first row starts a group";
            if (row.full) {
                current = row.commit;
                const std::string summary = trimmed(w.git({"show", "-s", "--format=%s", row.commit}));
                EXPECT_EQ(row.summary, escaped(summary));
                EXPECT_FALSE(row.age.empty());
                // A commit's later groups repeat its age and summary.
                auto [at, first] = shown.try_emplace(row.commit, row.age, row.summary);
                if (!first) {
                    EXPECT_EQ(at->second, std::make_pair(row.age, row.summary));
                }
            }
            if (!row.full) {
                // The joined text is empty exactly when the three fields are, so one comparison
                // checks them together.
                EXPECT_EQ(row.age + row.commit + row.earlier, "") << "line " << i + 1;
            }
            EXPECT_EQ(current, want[i]) << "line " << i + 1;
        }
        // No rows were parsed for this file, which a page without a table would also give, so the
        // empty table is looked for in the page itself.
        if (path == kEmpty) {
            EXPECT_NE(r.body.find("<tbody></tbody>"), std::string::npos);
        }
    }
    // The tracked file has later groups of one commit; every group of
    // 40 changes is not all one commit.
    std::vector<BlameRow> rows = blameRows(test::httpGet(port(), "/open/blame/-/" + kTracked).body);
    std::set<std::string> commits;
    size_t full = 0;
    for (const BlameRow& row : rows) {
        if (!row.full) continue;
        ++full;
        commits.insert(row.commit);
    }
    // In the finished file 42 commits make 47 groups: the five changes that added a top line each
    // appear twice.
    EXPECT_GT(full, commits.size());
    EXPECT_GT(rows.size(), 9u);
    EXPECT_NE(rows[9].text, "");  // line 10 and on
}

TEST_F(HistoryBlameE2E, EveryEarlierBlameLinkOpensABlamePage) {
    size_t links = 0;
    std::set<std::string> renamed;
    for (const std::string& path : files()) {
        test::HttpReply r = test::httpGet(port(), "/open/blame/-/" + test::percentEncodePath(path));
        for (const BlameRow& row : blameRows(r.body)) {
            // Rows that continue a group carry no link.
            if (row.earlier.empty()) continue;
            SCOPED_TRACE(path + ": " + row.earlier);
            // The href is HTML text, so its entity is undone before it is used as a request
            // target.
            std::string target = unhtml(row.earlier);
            ASSERT_EQ(target.find('\n'), std::string::npos);
            const size_t hash = target.find("#L");
            ASSERT_NE(hash, std::string::npos);
            // The part from "#" is for the browser and does not belong in the request.
            target.resize(hash);
            test::HttpReply earlier = test::httpGet(port(), target);
            EXPECT_EQ(earlier.status, 200) << earlier.head;
            EXPECT_EQ(earlier.header("x-page"), "blame");
            if (path == kRenamed) renamed.insert(target);
            ++links;
        }
    }
    // tracked.txt alone has 47 groups, of which 46 come from commits after the root.
    EXPECT_GT(links, 40u);
    // A change made before the rename links to the blame under the old
    // name.
    bool oldName = false;
    // The third line, last changed by change 3, is the one whose earlier blame lies before the
    // rename.
    for (const std::string& t : renamed) oldName |= t.find("/my%20dir/old%20name.txt") != std::string::npos;
    EXPECT_TRUE(oldName);
}

TEST_F(HistoryBlameE2E, PathsAreDecodedOnce) {
    // "a%41.txt" is its own file, not "aA.txt".
    for (const std::string page : {"history", "blame"}) {
        // "%25" is an encoded percent sign, so "a%2541.txt" decodes once to "a%41.txt"; a second
        // decoding would give "aA.txt".
        test::HttpReply self = test::httpGet(port(), "/open/" + page + "/-/a%2541.txt");
        ASSERT_EQ(self.status, 200);
        test::HttpReply other = test::httpGet(port(), "/open/" + page + "/-/aA.txt");
        ASSERT_EQ(other.status, 200);
        EXPECT_NE(self.body, other.body);
    }
    test::HttpReply blame = test::httpGet(port(), "/open/blame/-/a%2541.txt");
    EXPECT_NE(blame.body.find("the file with a percent sign"), std::string::npos);
    EXPECT_EQ(blame.body.find("the file its name decodes to"), std::string::npos);
}

TEST_F(HistoryBlameE2E, RedirectsNotFoundAndAccess) {
    struct Case {
        std::string target;
        int status;
        // Read according to the status: the location for 303, the whole body for 403 and the plain
        // 404, while "404 page" is a marker that asks for an HTML page and is not compared as
        // text.
        std::string expect;  // location, x-page, or the body
    };
    std::vector<Case> cases;
    for (const std::string page : {"history", "blame"}) {
        const std::string p = "/open/" + page;
        // A folder leads to the tree route. A path that runs through a file, ends in a slash or
        // holds a doubled slash names no file and gets the 404 page, while a query string is
        // turned down with the plain text answer.
        const std::vector<Case> each = {
            {p + "/-/", 303, "../../tree/-/"},
            {p + "/main/", 303, "../../tree/main/"},
            {p + "/-/my%20dir", 303, "/open/tree/-/my%20dir"},
            {p + "/-/names", 303, "/open/tree/-/names"},
            {p + "/-/nothing.txt", 404, "404 page"},
            {p + "/no-such-ref/" + kTracked, 404, "404 page"},
            {p + "/-/" + kTracked + "/", 404, "404 page"},
            {p + "/-/" + kTracked + "/more", 404, "404 page"},
            {p + "/-/my%20dir//new%20name.txt", 404, "404 page"},
            {p + "/-/" + kTracked + "?x=1", 404, "404 Not Found\n\n"},
            {"/closed/" + page + "/-/" + kTracked, 403, "403 Forbidden\naccess denied\n"},
        };
        cases.insert(cases.end(), each.begin(), each.end());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        test::HttpReply r = test::httpGet(port(), c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 303) {
            EXPECT_EQ(r.header("location"), c.expect);
        }
        if (c.expect == "404 page") {
            EXPECT_NE(r.body.find("<html"), std::string::npos);
        }
        if (c.status == 403 || c.expect.starts_with("404 Not")) {
            EXPECT_EQ(r.body, c.expect);
        }
    }
}

TEST_F(HistoryBlameE2E, EntityTags) {
    const std::string history = "/open/history/-/" + kTracked;
    test::HttpReply page = test::httpGet(port(), history);
    test::HttpReply text = test::httpGet(port(), history, "accept: text/plain\r\n");
    test::HttpReply blame = test::httpGet(port(), "/open/blame/-/" + kTracked);
    // Also guards the dereferences below, which need the tags to be there.
    ASSERT_TRUE(page.header("etag") && text.header("etag") && blame.header("etag"));
    // The page and the list of one address are different answers.
    EXPECT_NE(page.header("etag"), text.header("etag"));
    // Each tag goes back with the accept header it was given for, because the list's tag differs
    // from the page's.
    for (const auto& [target, reply, extra] :
         {std::tuple{history, page, std::string()}, std::tuple{history, text, std::string("accept: text/plain\r\n")},
          std::tuple{"/open/blame/-/" + kTracked, blame, std::string()}}) {
        test::HttpReply again = test::httpGet(port(), target, extra + "if-none-match: " + *reply.header("etag") + "\r\n");
        EXPECT_EQ(again.status, 304) << target;
    }
    // A new tag changes the labels, so the history's tag: the page is
    // written again with the label, while the blame's stays.
    const std::string empty = "/open/history/-/" + kEmpty;
    // The empty file's history holds just the root commit, so a tag on the root must show on this
    // page.
    test::HttpReply before = test::httpGet(port(), empty);
    test::runCommand({"git", "-C", open_, "tag", "later", root_});
    test::HttpReply after = test::httpGet(port(), empty, "if-none-match: " + *before.header("etag") + "\r\n");
    // Taken away right after the request because the clone is shared: the label test expects none
    // on a commit other than HEAD, and the root is among the commits it lists.
    test::runCommand({"git", "-C", open_, "tag", "-d", "later"});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("<span class=\"usa-tag tag\">later</span>"), std::string::npos);
    test::HttpReply sameBlame =
        test::httpGet(port(), "/open/blame/-/" + kTracked, "if-none-match: " + *blame.header("etag") + "\r\n");
    EXPECT_EQ(sameBlame.status, 304);
}

TEST_F(HistoryBlameE2E, AFailedGitBlameIsAServerError) {
    test::HttpReply r = test::httpGet(port(), "/damaged/blame/-/" + kTracked);
    EXPECT_EQ(r.status, 500) << r.head;
    // With no tag on the failure, a client has nothing from it to send back for a 304.
    EXPECT_FALSE(r.header("etag"));
    EXPECT_TRUE(server_->server().waitForLog("assertion failure: ", std::chrono::seconds(10)));
    // Files git can still blame answer as before.
    EXPECT_EQ(test::httpGet(port(), "/damaged/blame/-/" + kMerged).status, 200);
}

TEST_F(HistoryBlameE2E, PagesPassTheHtmlChecker) {
    const std::string out = std::string(MK_BINARY_DIR) + "/history_blame_e2e_pages";
    std::filesystem::create_directories(out);
    // The paths bring angle brackets, both kinds of quote and spaces into titles and links, along
    // with a blame table that has no rows.
    const std::vector<std::string> paths = {
        "/open/history/-/" + kTracked, "/open/history/main/names/lt%3Cgt%3E.txt", "/open/blame/-/" + kTracked,
        "/open/blame/-/names/quo%22te'.txt", "/open/blame/-/" + kEmpty, "/open/blame/-/" + test::percentEncodePath(kRenamed)};
    std::vector<std::string> pages;
    // A fatal assertion inside savePages returns from that function alone; this wrapper ends the
    // test as well, so the checker is not given an incomplete set.
    ASSERT_NO_FATAL_FAILURE(test::savePages(port(), paths, out, pages));
    const test::NuResult nu = test::nuCheck(pages);
    // Comes before the comparison because a checker that never ran could leave its list of
    // complaints empty too, which would pass for a good result.
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    EXPECT_EQ(nu.avoidable, "");
}

}  // namespace
}  // namespace mk
