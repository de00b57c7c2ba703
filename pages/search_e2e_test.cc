// The file and code searches from outside: a real server over an owned
// repository that git made, every answer compared with what git says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "support/encode.h"
#include "support/utf8.h"
#include "templates/testdata/nu_check.h"
#include "testlib/commit_fixture.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;
using test::escaped;

// Escapes a text for use after "?q=". Patterns such as "x<needle>" or paths holding a line feed
// would otherwise break the request line or be read as query syntax.
std::string queryEncoded(std::string_view text) {
    std::string out;
    appendUrlencodedComponent(out, text);
    return out;
}

// The texts of the result list's links, as the page writes them.
std::vector<std::string> listedPaths(const std::string& page) {
    // The text group takes everything up to the next "<", so the paths come back still
    // HTML-escaped, and callers must compare them with escaped() names. The "...and N more" item
    // holds no link and is therefore not counted as a path.
    std::vector<std::string> out;
    static const std::regex item(R"re(<li><a class="usa-link" href="[^"]*">([^<]*)</a></li>)re");
    for (std::sregex_iterator it(page.begin(), page.end(), item), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// One server and one work repository serve all the tests of the suite. The tests only send
// requests and read git's answers, so they don't depend on the order they run in.
class SearchE2E : public test::OwnedServerSuite<SearchE2E> {
  protected:
    static void SetUpTestSuite() {
        // Some 300 files: made once, copied for each test process.
        test::FixtureValues v;
        // The callback builds the repository in two commits. The counts asserted further down
        // depend on what it writes: another path holding "hit", for one, changes the 14 that
        // overflow.
        ASSERT_TRUE(makeCachedWork("SearchE2E", v, [](const test::FixtureRepo& w, test::FixtureValues&) {
            w.write("README.md", "# hello\nsearch me\n");
            // The first commit's id is kept because a submodule entry must name some commit, and
            // both gitlinks below use this one.
            const std::string root = w.commit("root");
            // 263 paths holding "hit" in three folders, of varying lengths, so
            // that the walk's first 250 and their order by length both show.
            std::filesystem::create_directories(w.path() + "/many/deeper");
            std::filesystem::create_directories(w.path() + "/z-last");
            // The remainders 0, 1 and 2 put 88, 88 and 87 files into many/, many/deeper/ and
            // z-last/. git walks many/deeper/ first, then the files of many/, then z-last/.
            for (int i = 0; i < 263; ++i) {
                const std::string folder = i % 3 == 0 ? "many/" : i % 3 == 1 ? "many/deeper/" : "z-last/";
                // The run of x's makes lengths differ from the numeric order: 7 gives "hit-7", 8
                // gives "hit-x8" and 13 gives "hit-xxxxxx13".
                const std::string name = "hit-" + std::string(static_cast<size_t>(i % 7), 'x') + std::to_string(i);
                test::writeFile(w.path() + "/" + folder + name + ".txt", "line one\nneedle " + std::to_string(i) + "\n");
            }
            // Stages the loop's files in one git run; they were written straight into the work
            // folder.
            w.git({"add", "-A"});
            test::writeAwkwardFiles(w, "names/");
            w.write("onlyfolder/z", "z\n");
            w.write("unique-one.txt", "one\n");
            // The line feed is part of the file's name. It shows whether the redirect encodes it
            // as %0A and whether git's output is parsed without splitting at line feeds.
            w.write("crlf/nl\nname-solo.txt", "lf\n");
            // The second line is plain text that matches "needle", but the bytes 0xff 0xfe make
            // the whole file invalid UTF-8, so neither line may be listed.
            w.write("bad.bin", "needle\xff\xfe\nneedle\n");
            w.write("long.txt", "needle short\n" + std::string(1025, 'n') + "needle\nneedle after\n" +
                                    std::string(1024 - 6, 'm') + "needle\n");
            w.write("multi.txt", "x<needle> & \"needle\"\n\xc3\xa9\xf0\x9f\x98\x80needle\n");
            w.link("link", "README.md");
            w.gitlink("module-hit", root);
            w.gitlink("sub/module-solo", root);
            w.commit("many");
        }));
        const test::FixtureRepo& w = *work_;

        // Both clones hold the same content, so a different answer from "closed" can come only
        // from its access level.
        serve({test::bareClone("open", w.path()), test::bareClone("closed", w.path(), AccessLevel::Private)});
    }

    // What the file search must list for `search`: the first `limit`
    // matches of `git ls-tree -r` (files, links, submodules), by length.
    static std::vector<std::string> expectedPaths(const std::string& search, size_t limit, size_t& overflow) {
        // With -z git prints names raw and ends them with NUL; without it, names with unusual
        // bytes would come quoted. With -r, folders are replaced by what they hold, so no folder
        // is an entry of its own.
        std::vector<std::string> all = test::splitNul(work_->git({"ls-tree", "-r", "-z", "--name-only", "HEAD"}));
        std::vector<std::string> out;
        overflow = 0;
        for (const std::string& p : all) {
            if (p.find(search) == std::string::npos) continue;
            // The limit applies in walk order, before the sort. Sorting first would choose the
            // shortest paths of the whole tree, which is a different set.
            if (out.size() < limit) {
                out.push_back(p);
            } else {
                ++overflow;
            }
        }
        // The sort must be stable: paths of equal length keep their walk order, and the page is
        // compared item by item. Lengths are in bytes.
        std::stable_sort(out.begin(), out.end(),
                         [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        return out;
    }
};

// ---- file search ----

TEST_F(SearchE2E, FileSearchListsTheWalksFirstMatchesByLength) {
    size_t overflow = 0;
    // The walk meets 88 + 88 files under many/, then "module-hit" as number 177, then z-last/. 73
    // of the 87 files there fill the list up to 250, and the other 14 are counted.
    const std::vector<std::string> want = expectedPaths("hit", 250, overflow);
    ASSERT_EQ(want.size(), 250u);
    ASSERT_EQ(overflow, 14u);  // 263 files and the submodule "module-hit"
    test::HttpReply r = test::httpGet(port(), "/open/filesearch/-/?q=hit");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-page"), "filesearch");
    std::vector<std::string> wantEscaped;
    for (const std::string& p : want) wantEscaped.push_back(escaped(p));
    EXPECT_EQ(listedPaths(r.body), wantEscaped);
    EXPECT_NE(r.body.find("<li>...and 14 more</li>"), std::string::npos);
    EXPECT_EQ(r.header("etag"), std::nullopt);
    // Every listed link answers: a file's reaches the file, a submodule's
    // (it has no page of its own) the folder that lists it.
    static const std::regex link(R"re(<li><a class="usa-link" href="([^"]*)">)re");
    std::vector<std::string> hrefs;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), link), end; it != end; ++it) hrefs.push_back((*it)[1]);
    // hrefs and want are used below as parallel lists, so their sizes must agree before either is
    // indexed.
    ASSERT_EQ(hrefs.size(), want.size());
    EXPECT_EQ(want[0], "module-hit");  // the shortest
    EXPECT_EQ(hrefs[0], "/open/tree/-/");
    // The submodule's path has 10 bytes; the next shortest is "many/hit-0.txt" with 14.
    EXPECT_EQ(hrefs[1], "/open/tree/-/" + test::percentEncodePath(want[1]));
    for (const std::string& href : {hrefs[0], hrefs[1], hrefs.back()}) {
        test::HttpReply page = test::httpGet(port(), href);
        EXPECT_EQ(page.status, 200) << href;
    }
}

TEST_F(SearchE2E, FileSearchNormalisesSlashesBackslashesAndSpaces) {
    test::HttpReply plain = test::httpGet(port(), "/open/filesearch/-/?q=many/deeper/hit-x");
    ASSERT_EQ(plain.status, 200);
    const std::vector<std::string> want = listedPaths(plain.body);
    // An empty list would make the comparisons below pass without proving anything, and a single
    // hit would be answered by a redirect instead of a list.
    ASSERT_GT(want.size(), 1u);
    // Between them the spellings cover "+" and %20 as spaces at the ends, backslashes both encoded
    // and raw, and runs of separators that shrink to one slash.
    for (const std::string q : {"+many%5Cdeeper%5C%5Chit-x++", "many%2F%2F%2Fdeeper//hit-x", "%20many\\deeper/hit-x"}) {
        test::HttpReply r = test::httpGet(port(), "/open/filesearch/-/?q=" + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_EQ(listedPaths(r.body), want) << q;
        EXPECT_NE(r.body.find("value=\"many/deeper/hit-x\""), std::string::npos) << q;
    }
    // Only spaces and slashes: nothing is searched, the form asks again.
    for (const std::string q : {"", "+++", "%20+%20", "q-missing"}) {
        // "q-missing" is a marker of this loop: it asks for the page without any q parameter,
        // which must look the same as an empty one.
        test::HttpReply r =
            test::httpGet(port(), q == "q-missing" ? "/open/filesearch/-/" : "/open/filesearch/-/?q=" + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_EQ(listedPaths(r.body).size(), 0u) << q;
        EXPECT_EQ(r.body.find("Oops"), std::string::npos) << q;
        EXPECT_NE(r.body.find("autofocus"), std::string::npos) << q;
    }
    // A search that ran and found nothing says so and doesn't take the focus, unlike the empty
    // form above.
    test::HttpReply none = test::httpGet(port(), "/open/filesearch/-/?q=no-such-thing");
    EXPECT_NE(none.body.find("Oops, didn't find anything!"), std::string::npos);
    EXPECT_EQ(none.body.find("autofocus"), std::string::npos);
}

TEST_F(SearchE2E, OneHitRedirectsToTheFileWithItsNameEncoded) {
    struct Case {
        std::string q, location;
    };
    // The queries are parts of paths, each chosen to match exactly one entry of the tree.
    const std::vector<Case> cases = {
        {"unique-one", "/open/tree/-/unique-one.txt"},
        // A folder is never a hit of its own: only its file matches.
        {"onlyfolder", "/open/tree/-/onlyfolder/z"},
        {"name-solo", "/open/tree/-/crlf/nl%0Aname-solo.txt"},
        // A submodule has no page of its own: the folder that lists it.
        {"module-h", "/open/tree/-/"},
        {"module-solo", "/open/tree/-/sub/"},
    };
    for (const Case& c : cases) {
        test::HttpReply r = test::httpGet(port(), "/open/filesearch/-/?q=" + queryEncoded(c.q));
        EXPECT_EQ(r.status, 303) << c.q;
        EXPECT_EQ(r.header("location"), c.location) << c.q;
        EXPECT_EQ(test::httpGet(port(), c.location).status, 200) << c.q;
    }
    // The redirect keeps the ref as the visitor wrote it: "main" here, "-" in the cases above.
    test::HttpReply r = test::httpGet(port(), "/open/filesearch/main/?q=unique-one");
    EXPECT_EQ(r.header("location"), "/open/tree/main/unique-one.txt");
    // Every awkward name is found alone and its location reaches it.
    for (const std::string& name : test::awkwardNames()) {
        const std::string path = "names/" + name;
        size_t overflow = 0;
        // The search matches substrings, so a name that is also the beginning of another gives two
        // hits and a list, not a redirect. Such names are passed over.
        if (expectedPaths(path, 250, overflow).size() != 1) continue;
        test::HttpReply hit = test::httpGet(port(), "/open/filesearch/-/?q=" + queryEncoded(path));
        ASSERT_EQ(hit.status, 303) << name;
        EXPECT_EQ(hit.header("location"), "/open/tree/-/" + test::percentEncodePath(path)) << name;
        test::HttpReply file = test::httpGet(port(), *hit.header("location"));
        EXPECT_EQ(file.status, 200) << name;
        EXPECT_NE(file.body.find(escaped(name)), std::string::npos) << name;
    }
}

TEST_F(SearchE2E, HtmxGetsADatalistOfAtMost25Suggestions) {
    struct Case {
        std::string q, hx;
        size_t options;
    };
    // With the htmx header a single hit gives one option and status 200, where the plain page
    // would redirect. A query of spaces gives an empty datalist.
    for (const Case& c : std::vector<Case>{{"hit", "true", 25}, {"hit", "1", 25}, {"unique-one", "true", 1},
                                           {"nothing-here", "true", 0}, {"++", "true", 0}}) {
        test::HttpReply r = test::httpGet(port(), "/open/filesearch/-/?q=" + c.q, "hx-request: " + c.hx + "\r\n");
        EXPECT_EQ(r.status, 200) << c.q;
        EXPECT_EQ(r.header("x-page"), "filesearch_hx") << c.q;
        EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>\n<datalist id=\"filesearch-results\">")) << r.body;
        EXPECT_TRUE(r.body.ends_with("</datalist>")) << r.body;
        EXPECT_EQ(count(r.body, "<option value=\""), c.options) << c.q;
    }
    size_t overflow = 0;
    // The limit of 25 again cuts the walk before the sort, so all the suggestions come from
    // many/deeper/, and "module-hit", though shorter, is not among them.
    const std::vector<std::string> want = expectedPaths("hit", 25, overflow);
    test::HttpReply r = test::httpGet(port(), "/open/filesearch/-/?q=hit", "hx-request: true\r\n");
    std::string options;
    for (const std::string& p : want) options += "<option value=\"" + escaped(p) + "\"></option>";
    // The options are looked for as one unbroken string, which checks their order as well as their
    // presence.
    EXPECT_NE(r.body.find(options), std::string::npos);
}

TEST_F(SearchE2E, FileSearchRefusesPostsAndStrangers) {
    const std::string post = test::rawExchange(
        port(), "POST /open/filesearch/-/?q=hit HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(test::parseHttpReply(post).status, 405) << post;
    EXPECT_EQ(test::httpGet(port(), "/closed/filesearch/-/?q=hit").status, 403);
    EXPECT_EQ(test::httpGet(port(), "/open/filesearch/no-such-branch/?q=hit").status, 404);
    test::HttpReply bare = test::httpGet(port(), "/open/filesearch");
    EXPECT_EQ(bare.status, 303);
}

TEST_F(SearchE2E, FileSearchEscapesHostileTexts) {
    const std::string hostile = "<b>&\"x'";
    test::HttpReply r = test::httpGet(port(), "/open/filesearch/-/?q=" + queryEncoded(hostile));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(hostile), std::string::npos);
    // The escaped text must be there too: its absence in raw form would also hold for a page that
    // dropped the query.
    EXPECT_NE(r.body.find("value=\"" + escaped(hostile) + "\""), std::string::npos);
    test::HttpReply names = test::httpGet(port(), "/open/filesearch/-/?q=names/");
    ASSERT_EQ(names.status, 200);
    for (const std::string& name : test::awkwardNames()) {
        // Names without "<" may rightly appear unchanged in the page, so their raw form proves
        // nothing.
        if (name.find('<') == std::string::npos) continue;
        EXPECT_EQ(names.body.find(name), std::string::npos) << name;
    }
}


// ---- code search ----

struct GrepLine {
    std::string path;
    uint64_t line;
    bool operator==(const GrepLine&) const = default;
};

// `git grep -n -I -P -e <q> <commit>` less the lines the page never
// searches: files that are not UTF-8 and lines over 1024 bytes.
std::vector<GrepLine> gitGrep(const test::FixtureRepo& w, const std::string& q) {
    const std::string commit = test::trimmed(w.git({"rev-parse", "HEAD"}));
    // With -z a record reads "commit:path", NUL, line number, NUL, text, line feed. git grep exits
    // with 1 when nothing matches, which shows here as an empty output.
    test::CommandResult run = w.gitResult({"grep", "-z", "-n", "-I", "-P", "-e", q, commit});
    std::vector<GrepLine> out;
    // Whether each blob is UTF-8, read in one run of git.
    static std::map<std::string, bool> utf8;
    // Filled on the first call and kept for the process, keyed by path alone. It therefore holds
    // for one repository at one commit; callers must keep passing the suite's work_.
    if (utf8.empty()) {
        const std::map<std::string, test::GitObject> objects = test::allObjects(w);
        for (const test::LsTreeEntry& e : test::lsTree(w, commit, {.recursive = true})) {
            if (e.type == "blob") utf8[e.name] = isValidUtf8(objects.at(e.id).content);
        }
    }
    const std::string& o = run.out;
    for (size_t at = 0; at < o.size();) {
        // The two NULs are found before the line feed, because a path may itself hold a line feed.
        const size_t z1 = o.find('\0', at), z2 = o.find('\0', z1 + 1), nl = o.find('\n', z2 + 1);
        // Drops the commit id and its colon, 41 bytes for a 40-digit id.
        std::string path = o.substr(at, z1 - at).substr(commit.size() + 1);
        const uint64_t line = std::stoull(o.substr(z1 + 1, z2 - z1 - 1));
        const std::string text = o.substr(z2 + 1, nl - z2 - 1);
        at = nl + 1;
        if (!utf8.at(path) || text.size() > 1024) continue;
        out.push_back({path, line});
    }
    return out;
}

// The files and line numbers a code search page lists, in its order.
std::vector<GrepLine> pageLines(const std::string& page) {
    std::vector<GrepLine> out;
    // In this regex syntax "." doesn't match a line feed, so a block is found only if its rows
    // stand on one line of the page.
    static const std::regex block(R"re(<summary class="m-usa-accordion__heading"><code>([^<]*)</code></summary>(.*?)</details>)re");
    static const std::regex row(R"re(<tr><td>(\d+):</td>)re");
    for (std::sregex_iterator it(page.begin(), page.end(), block), end; it != end; ++it) {
        // The inner iterator points into this string, so it needs a named copy that outlives the
        // loop over the rows.
        const std::string rows = (*it)[2];
        for (std::sregex_iterator r(rows.begin(), rows.end(), row); r != end; ++r)
            out.push_back({(*it)[1], std::stoull((*r)[1])});
    }
    return out;
}

TEST_F(SearchE2E, CodeSearchFindsWhatGitGrepFinds) {
    for (const std::string q : {"needle", "ne+dle [0-9]+5", "^line", "x<needle>", "search me"}) {
        std::vector<GrepLine> want = gitGrep(*work_, q);
        // The page's paths are read back escaped, so git's are escaped before the two are
        // compared.
        for (GrepLine& g : want) g.path = escaped(g.path);
        ASSERT_FALSE(want.empty()) << q;
        test::HttpReply r = test::httpGet(port(), "/open/search/-/?q=" + queryEncoded(q));
        ASSERT_EQ(r.status, 200) << q << r.body;
        EXPECT_EQ(r.header("x-page"), "search");
        const std::vector<GrepLine> got = pageLines(r.body);
        std::set<std::string> files;
        for (const GrepLine& g : want) files.insert(g.path);
        // Past 250 files the page lists fewer lines than git finds, so a full comparison works
        // only up to there. "^line" already matches 263 files; the totals of a capped search are
        // checked below with "needle".
        if (files.size() <= 250) {
            EXPECT_EQ(got, want) << q;
            EXPECT_NE(r.body.find("<p>" + std::to_string(want.size()) + " results in " + std::to_string(files.size()) +
                                  " files</p>"),
                      std::string::npos)
                << q;
        }
    }
    // More than 250 files match "needle": 250 listed, the rest counted.
    test::HttpReply r = test::httpGet(port(), "/open/search/-/?q=needle");
    std::vector<GrepLine> want = gitGrep(*work_, "needle");
    std::set<std::string> files;
    for (const GrepLine& g : want) files.insert(g.path);
    EXPECT_NE(r.body.find("<p>...and " + std::to_string(files.size() - 250) + " more</p>"), std::string::npos);
    EXPECT_NE(r.body.find(" results in " + std::to_string(files.size()) + " files"), std::string::npos);
    EXPECT_EQ(count(r.body, "<details "), 250u);
    // The long line is skipped but the lines after it keep their numbers.
    test::HttpReply longer = test::httpGet(port(), "/open/search/-/?q=needle+after");
    EXPECT_NE(longer.body.find("<p>1 results in 1 files</p>"), std::string::npos) << longer.body;
    EXPECT_NE(longer.body.find("<tr><td>3:</td>"), std::string::npos);
}

TEST_F(SearchE2E, CodeSearchMarksTheFirstMatchInUtf16Units) {
    // The offsets count the line as it stands in the file: "<" is one unit, although the page
    // writes it as four characters.
    test::HttpReply r = test::httpGet(port(), "/open/search/-/?q=needle");
    // "x<needle> & \"needle\"": the first match, at bytes 2 to 8.
    EXPECT_NE(r.body.find("#L1\" data-start=\"2\" data-end=\"8\">x&LT;needle&GT; &AMP; &QUOT;needle&QUOT;</a>"),
              std::string::npos);
    // "é😀needle": bytes 6 to 12, UTF-16 units 3 to 9.
    EXPECT_NE(r.body.find("#L2\" data-start=\"3\" data-end=\"9\">"), std::string::npos);
}

TEST_F(SearchE2E, CodeSearchAnswersPatternFaultsAndRepeats) {
    test::HttpReply bad = test::httpGet(port(), "/open/search/-/?q=(");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "400 Bad Request\npcre_compile failed (at 1): missing )\n");
    EXPECT_EQ(bad.header("etag"), std::nullopt);

    test::HttpReply first = test::httpGet(port(), "/open/search/-/?q=needle");
    ASSERT_TRUE(first.header("etag").has_value());
    test::HttpReply again = test::httpGet(port(), "/open/search/-/?q=needle", "if-none-match: " + *first.header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304);
    // The same commit with another pattern must give a fresh page, so the etag has to depend on
    // the query and not just on the commit.
    test::HttpReply other = test::httpGet(port(), "/open/search/-/?q=needle2", "if-none-match: " + *first.header("etag") + "\r\n");
    EXPECT_EQ(other.status, 200);

    for (const std::string q : {"", "+++", "q-missing"}) {
        test::HttpReply r = test::httpGet(port(), q == "q-missing" ? "/open/search/-/" : "/open/search/-/?q=" + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_EQ(r.body.find("Oops"), std::string::npos) << q;
        EXPECT_EQ(r.body.find("<details"), std::string::npos) << q;
        EXPECT_NE(r.body.find("autofocus"), std::string::npos) << q;
    }
    EXPECT_NE(test::httpGet(port(), "/open/search/-/?q=nothing-at-all").body.find("Oops, didn't find anything!"),
              std::string::npos);
    const std::string post = test::rawExchange(port(), "POST /open/search/-/?q=x HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(test::parseHttpReply(post).status, 405);
    EXPECT_EQ(test::httpGet(port(), "/closed/search/-/?q=needle").status, 403);
}

// Both pages as the running server sends them, hostile texts included:
// valid HTML for the Nu checker.
TEST_F(SearchE2E, PagesPassTheHtmlChecker) {
    const std::string out = std::string(MK_BINARY_DIR) + "/search_e2e_pages";
    std::filesystem::create_directories(out);
    // Covers the empty forms, full and capped lists, awkward file names and a query of markup
    // characters. The pattern "." matches every searched line that isn't empty.
    const std::vector<std::string> paths = {
        "/open/filesearch/-/",       "/open/filesearch/-/?q=hit",      "/open/filesearch/-/?q=names/",
        "/open/filesearch/-/?q=%3Cb%3E%26%22", "/open/search/-/",  "/open/search/-/?q=needle",
        "/open/search/-/?q=%3Cb%3E%26%22",     "/open/search/main/?q=.",
    };
    std::vector<std::string> files;
    // A fatal failure inside a helper ends just the helper; this wrapper ends the test too, before
    // the checker runs on an incomplete set of pages.
    ASSERT_NO_FATAL_FAILURE(test::savePages(port(), paths, out, files));
    const test::NuResult nu = test::nuCheck(files);
    // A checker that could not run fails the test, so missing tools are not mistaken for valid
    // pages.
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    EXPECT_EQ(nu.avoidable, "");
}

}  // namespace
}  // namespace mk
