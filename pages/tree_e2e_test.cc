// The tree route from outside: a real server over an owned repository whose
// content git made, every answer compared with what git itself says.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages/highlight.h"
#include "pages/repo.h"
#include "pages/test/owned_server.h"
#include "pages/tree_data.h"
#include "server/frame_testing.h"
#include "server/guards.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;
using test::escaped;
using test::trimmed;

// One row of a tree page's table.
struct Row {
    // The strings come straight from the HTML. The cell keeps its escapes and a folder's trailing
    // slash, href stays empty when the name is not a link, and commit stays empty when a
    // placeholder stands in its column.
    std::string icon, cell, href, commit;
    uint64_t size = 0;
    bool skeleton = false;
};

// Reads the first table body with one regular expression. A row of another shape is skipped
// without an error, and a page without a table gives no rows, so callers have to compare the
// number of rows with what they expect before trusting the content.
std::vector<Row> pageRows(const std::string& page) {
    std::vector<Row> rows;
    size_t tbody = page.find("<tbody>");
    size_t endBody = page.find("</tbody>");
    if (tbody == std::string::npos || endBody == std::string::npos) return rows;
    const std::string table = page.substr(tbody, endBody - tbody);
    // The groups, in order: icon text, link, name cell, commit hash, placeholder, size in bytes. A
    // change to the row's markup has to be followed here, or the rows no longer match and the
    // tests see too few of them.
    static const std::regex row(
        R"re(<tr><td><img src="[^"]*" alt="([^"]*)"[^>]*></td><td(?: class="obj\w+")?>(?:<a class="usa-link" href="([^"]*)">)?(.*?)(?:</a>)?</td><td>(?:<a class="usa-link" href="/[^"]*/commit/([0-9a-f]{40})">.*?</a>|(<div class="skeleton"></div>))</td><td><span title="(\d+)">.*?</span></td><td>.*?</td></tr>)re");
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
        Row r;
        r.icon = (*it)[1];
        r.href = (*it)[2];
        r.cell = (*it)[3];
        r.commit = (*it)[4];
        // The commit link and the placeholder are two branches of one alternative, so a matched
        // row has exactly one of commit and skeleton set.
        r.skeleton = (*it)[5].matched;
        r.size = std::stoull((*it)[6]);
        rows.push_back(r);
    }
    return rows;
}

class TreeE2E : public test::OwnedServerSuite<TreeE2E> {
  protected:
    // Runs once for the suite, so the tests share one repository and one server. A test that
    // changes either has to put it back before it ends.
    static void SetUpTestSuite() {
        test::FixtureValues v;
        ASSERT_TRUE(makeCachedWork("TreeE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
            w.write("README.md", "# hello\n");
            w.write("src/main.py", "print(1)\n");
            w.write("docs/guide.txt", "guide\n");
            // "a-b" beside "a" is there for the sort order: git compares folder names as if they
            // ended in "/", and "-" comes before "/", so "a-b" is stored before "a". The end of
            // the folder test checks this.
            w.write("a-b/x.txt", "x\n");
            w.write("a/y.txt", "y\n");
            const std::string root = w.commit("root");
            out.set("root", root);
            w.write("b.txt", "b\n");
            w.write("src/main.py", "print(2)\n");
            w.commit("second");
            // A side branch merged without fast-forward: the merge, not the
            // side commit, is the last first-parent commit of docs/guide.txt.
            w.git({"checkout", "-q", "-b", "side"});
            w.write("docs/guide.txt", "guide, changed aside\n");
            w.commit("side change");
            w.git({"checkout", "-q", "main"});
            w.write("README.md", "# hello again\n");
            w.commit("third");
            w.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
            test::writeAwkwardFiles(w, "names/");
            // Three lines: an empty one in the middle and a last one with no newline. Together
            // with the empty file below, these are the edges of the line splitting checked in the
            // blob test.
            w.write("lines.txt", "a\n\nb");
            w.write("empty.txt", "");
            // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so each must be replaced when
            // the page is made.
            w.write("bad.bin", "ok\xff\xfe\nend\n");
            w.write("new/deep/z.c", "int z;\n");
            w.link("link", "README.md");
            // The submodule points at the root commit, whose full hash the folder page has to show
            // after "module @ ".
            w.gitlink("module", root);
            w.commit("names and kinds");
            // A branch name with a slash has to travel as one path segment, "feat%2Fx"; the file
            // search test starts from it.
            w.git({"branch", "feat/x"});
        }));
        rootCommit_ = v.get("root");
        const test::FixtureRepo& w = *work_;

        // "open" and "closed" hold the work repository; "bare" has no commit.
        serve({test::bareClone("open", w.path()),
               test::bareClone("closed", w.path(), AccessLevel::Private),
               {"bare", ""}});
    }

    // Set once in SetUpTestSuite; the moved branch test uses it as the older commit to go back to.
    static inline std::string rootCommit_;
};

TEST_F(TreeE2E, FoldersListEveryEntryWithSizeIconAndLastCommit) {
    const test::FixtureRepo& w = *work_;
    // Keyed by git's object type. A symbolic link is also a blob to git, so it is told apart by
    // its mode, 120000, where the icon is compared.
    const std::map<std::string, std::string> icons = {
        {"blob", "file"}, {"tree", "folder"}, {"commit", "book-marked"}};
    // Each folder is empty or ends in "/", so the same string works as the end of the URL, as the
    // tree name after "HEAD:" (empty means the root tree) and as the prefix of a path for git log.
    for (const std::string folder : {"", "src/", "docs/", "a/", "a-b/", "names/", "new/", "new/deep/"}) {
        SCOPED_TRACE(folder);
        test::HttpReply r = test::httpGet(port(), "/open/tree/-/" + folder);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("x-page"), "tree");
        EXPECT_TRUE(r.header("etag"));
        std::vector<test::LsTreeEntry> entries = test::lsTree(w, "HEAD:" + folder);
        std::vector<Row> rows = pageRows(r.body);
        // Equal counts matter for the matching below: as each row claims an entry not yet seen,
        // equal numbers mean that no entry is left without a row.
        ASSERT_EQ(rows.size(), entries.size()) << r.body;

        // Every listed entry once, folders and submodules before files.
        std::vector<bool> seen(entries.size());
        bool filesBegan = false;
        for (const Row& row : rows) {
            size_t i = 0;
            // Looks for an unclaimed entry whose displayed form equals the cell: "src/" for a
            // folder, the name, " @ " and the hash for a submodule, the bare name for a file.
            // Without a match i ends at entries.size(), and the assertion after the loop stops the
            // test before seen[i] is touched.
            for (; i < entries.size(); ++i) {
                const test::LsTreeEntry& e = entries[i];
                const std::string shown =
                    e.type == "tree" ? escaped(e.name) + "/" : e.type == "commit" ? escaped(e.name) + " @ " + e.id
                                                                                  : escaped(e.name);
                if (!seen[i] && row.cell == shown) break;
            }
            ASSERT_LT(i, entries.size()) << "unexpected row " << row.cell;
            seen[i] = true;
            const test::LsTreeEntry& e = entries[i];
            SCOPED_TRACE(e.name);
            const bool isFolderish = e.type != "blob";
            if (!isFolderish) filesBegan = true;
            // Once a file has been seen, a later folder or submodule fails. The order within each
            // group is not checked here.
            EXPECT_FALSE(isFolderish && filesBegan) << "a folder after a file";
            EXPECT_EQ(row.icon, e.mode == "120000" ? "file-symlink" : icons.at(e.type));
            // A folder's size is that of its tree object, as cat-file reports it, not the sum of
            // its files. A submodule must show 0, although its commit does exist in this
            // repository and would have a size of its own.
            const uint64_t size = e.type == "commit" ? 0 : std::stoull(w.git({"cat-file", "-s", e.id}));
            EXPECT_EQ(row.size, size);
            EXPECT_FALSE(row.skeleton);
            // Following first parents only, docs/guide.txt and the docs folder both resolve to the
            // commit "merge side", never to "side change", which is reachable only through the
            // merge's second parent.
            EXPECT_EQ(row.commit,
                      trimmed(w.git({"log", "--first-parent", "-1", "--format=%H", "--", folder + e.name})));
        }
    }
    // Stored order among folders whose names agree over the shorter length.
    test::HttpReply root = test::httpGet(port(), "/open/tree/-/");
    // The loop above accepts folders in whatever order they come, so this one pair is checked by
    // its position in the page. The ">" and "<" around the names keep the search to whole cell
    // texts.
    EXPECT_LT(root.body.find(">a-b/<"), root.body.find(">a/<"));
}

TEST_F(TreeE2E, PathsRedirectFailOrShowFiles) {
    struct Case {
        std::string target;
        int status;
        std::string page;  // x-page, or the location of a redirect
    } cases[] = {
        {"/open/tree/-/src", 303, "/open/tree/-/src/"},
        {"/open/tree/-", 303, "/open/tree/-/"},
        {"/open/tree/", 303, "./-/"},
        {"/open/tree/main/new/deep", 303, "/open/tree/main/new/deep/"},
        {"/open/tree/-/src/main.py", 200, "blob"},
        // Only a folder's path ends in "/" on the pages that show a file
        // with its crumbs and links. The plain page, bytes alone, serves a
        // file whatever follows its name.
        {"/open/tree/-/src/main.py/", 404, "404"},
        {"/open/tree/-/link/", 404, "404"},
        {"/open/blame/-/src/main.py/", 404, "404"},
        {"/open/history/-/src/main.py/", 404, "404"},
        {"/open/plain/-/src/main.py/", 200, "plain"},
        {"/open/tree/main/src/", 200, "tree"},
        {"/open/tree/" + trimmed(work_->head()) + "/src/", 200, "tree"},
        {"/open/tree/-/README.md/x", 404, "404"},
        {"/open/tree/-/nothing", 404, "404"},
        {"/open/tree/-/nothing/", 404, "404"},
        {"/open/tree/-/src%2Fmain.py", 404, "404"},
        {"/open/tree/-/src//main.py", 404, "404"},
        {"/open/tree/-/module", 404, "404"},
        {"/open/tree/-/module/x", 404, "404"},
        {"/open/tree/nobranch/", 404, "404"},
        {"/open/tree/-/" + std::string(300, 'a'), 404, "404"},
        {"/open/tree/-/names/sp%20ace.txt", 200, "blob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        test::HttpReply r = test::httpGet(port(), c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 303) {
            // The header is compared as sent, not resolved, so a relative location such as "./-/"
            // has to appear in exactly that form.
            EXPECT_EQ(r.header("location"), c.page);
        } else {
            EXPECT_EQ(r.header("x-page"), c.page);
        }
    }
    // For a visitor without a session the private repository answers with this short plain text
    // instead of a page.
    test::HttpReply closed = test::httpGet(port(), "/closed/tree/-/");
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(closed.body, "403 Forbidden\naccess denied\n");
    // With no commit there is no tree for "-" to show, yet the answer is still the 404 page, named
    // by x-page, and not a server error.
    test::HttpReply bare = test::httpGet(port(), "/bare/tree/-/");
    EXPECT_EQ(bare.status, 404);
    EXPECT_EQ(bare.header("x-page"), "404");

    // The same path answers 200 without the query. With one, the whole request is refused in plain
    // text, where the cases above expect the 404 page.
    test::HttpReply query = test::httpGet(port(), "/open/tree/-/?x=1");
    EXPECT_EQ(query.status, 404);
    EXPECT_EQ(query.body, "404 Not Found\n\n");
}

// Where a browser goes with a "location": an absolute path as it stands, a
// relative one against the folder of the path it came from.
std::string followLocation(const std::string& from, const std::string& location) {
    if (location.starts_with("/")) return location;
    std::string rel = location.starts_with("./") ? location.substr(2) : location;
    // Keeps everything up to the last slash and appends the rest: from "/open/tree/" the location
    // "./-/" leads to "/open/tree/-/", while from "/open/tree" it would lead to "/open/-/". That
    // is why the trailing slash of the starting path matters.
    return from.substr(0, from.rfind('/') + 1) + rel;
}

TEST_F(TreeE2E, EveryPathAnswersWithinOneRedirect) {
    const std::string head = trimmed(work_->head());
    const std::string paths[] = {
        "/open", "/open/", "/open/tree", "/open/tree/", "/open/tree//", "/open/tree//-/", "/open/tree//-",
        "/open/tree///", "/open/tree//-/src/", "/open/tree//main/", "/open/tree/-", "/open/tree/-/",
        "/open/tree/-//", "/open/tree/-/src", "/open/tree/-/src//", "/open/tree/-/src/main.py",
        "/open/tree/-/src/main.py/", "/open/tree/main", "/open/tree/" + head, "/open/tree/nobranch",
        "/open/tree/%2D/", "/open/tree/./", "/open/tree/-/./src/", "/open/plain", "/open/plain/",
        "/open/plain//", "/open/plain//-/README.md", "/open/plain//-/src", "/open/plain/-",
        "/open/plain/-/src", "/open/plain/-/src/", "/open/plain/-//README.md", "/open//tree/-/",
        "/open/tree/-/new/deep", "/open/tree/-/new//deep", "/closed/tree", "/closed/tree//-/",
        "/bare/tree", "/bare/tree//-/"};
    for (const std::string& start : paths) {
        SCOPED_TRACE(start);
        std::string at = start;
        std::vector<std::string> hops;
        test::HttpReply r = test::httpGet(port(), at);
        // Three hops at most are followed: a chain or a loop shows as hops.
        while (r.status / 100 == 3 && hops.size() < 3) {
            // Checked before the value is used on the next line. A redirect without a location
            // ends the test here.
            ASSERT_TRUE(r.header("location").has_value()) << r.head;
            // The new address becomes the base for the next hop, as in a browser, so a second
            // relative redirect resolves against where the first one led.
            at = followLocation(at, *r.header("location"));
            hops.push_back(at);
            r = test::httpGet(port(), at);
        }
        EXPECT_LE(hops.size(), 1u) << "redirected through " << ::testing::PrintToString(hops);
        EXPECT_TRUE(r.status == 200 || r.status == 403 || r.status == 404)
            << r.status << " at " << at << "\n" << r.head;
    }
}

TEST_F(TreeE2E, EveryBlobShowsAsNumberedLines) {
    const test::FixtureRepo& w = *work_;
    // The recursive listing gives paths from the root, such as "new/deep/z.c", which go into the
    // URL once encoded. The submodule is skipped as it is not a blob; the symbolic link stays, and
    // its content is the path it points to, shown as one line.
    for (const test::LsTreeEntry& e : test::lsTree(w, "HEAD", {.recursive = true})) {
        if (e.type != "blob") continue;
        SCOPED_TRACE(e.name);
        test::HttpReply r = test::httpGet(port(), "/open/tree/-/" + test::percentEncodePath(e.name));
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("x-page"), "blob");
        const std::string content = w.git({"cat-file", "blob", e.id});

        std::smatch language;
        ASSERT_TRUE(std::regex_search(r.body, language, std::regex(R"re(<body id="page-blob" data-language="([^"]*)")re")));
        // The expected language comes from the same function the project offers for highlighting,
        // so the loop checks that page and function agree. The literal "python" after the loop
        // pins down one actual value.
        EXPECT_EQ(language[1].str(), std::string(highlightLanguageOrEmpty(e.name)));
        std::smatch size;
        ASSERT_TRUE(std::regex_search(r.body, size, std::regex(R"re(<span title="(\d+)">)re")));
        EXPECT_EQ(size[1].str(), std::to_string(content.size()));

        std::vector<std::string> lines;
        // Splits without counting a final newline as one more line. For "a\n\nb": start 0 gives
        // "a", start 2 gives an empty line, start 3 finds no newline and takes "b" up to the end,
        // and start 5 ends the loop. Empty content gives no lines.
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            lines.push_back(content.substr(start, end - start));
            start = end + 1;
        }
        // The search below would not notice surplus rows, so the number of rows is compared as
        // well.
        EXPECT_EQ(count(r.body, "<tr id=\"L"), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            // The entire row is compared, so the served cell has to hold the escaped text alone.
            // Colouring tags inside the cell would make this fail.
            EXPECT_NE(r.body.find("<tr id=\"L" + n + "\"><td><a href=\"#L" + n + "\">" + n + "</a></td><td>" +
                                  escaped(lines[i]) + "</td></tr>"),
                      std::string::npos)
                << "line " << n;
        }
    }
    test::HttpReply python = test::httpGet(port(), "/open/tree/-/src/main.py");
    EXPECT_NE(python.body.find("data-language=\"python\""), std::string::npos);
    // Bytes that are not UTF-8 show as U+FFFD, never raw.
    test::HttpReply bad = test::httpGet(port(), "/open/tree/-/bad.bin");
    // The bytes ef bf bd are U+FFFD in UTF-8. They appear twice since each of the two bad bytes
    // gets a replacement of its own.
    EXPECT_NE(bad.body.find("<td>ok\xef\xbf\xbd\xef\xbf\xbd</td>"), std::string::npos);
    EXPECT_EQ(bad.body.find('\xff'), std::string::npos);
    test::HttpReply lines = test::httpGet(port(), "/open/tree/-/lines.txt");
    EXPECT_EQ(count(lines.body, "<tr id=\"L"), 3u);
    EXPECT_EQ(count(test::httpGet(port(), "/open/tree/-/empty.txt").body, "<tr id=\"L"), 0u);
}

TEST_F(TreeE2E, RepeatsAnswer304AndTagsDifferByPage) {
    std::map<std::string, std::string> tags;
    for (const std::string target : {"/open/tree/-/", "/open/tree/-/src/", "/open/tree/-/README.md",
                                      "/open/tree/-/docs/guide.txt"}) {
        SCOPED_TRACE(target);
        test::HttpReply first = test::httpGet(port(), target);
        ASSERT_EQ(first.status, 200);
        std::optional<std::string> etag = first.header("etag");
        ASSERT_TRUE(etag);
        EXPECT_EQ(first.header("cache-control"), "private, max-age=60");
        // The tag goes back exactly as received, with its quotes. The request after this one sends
        // a tag that does not match and must get the full page again.
        test::HttpReply again = test::httpGet(port(), target, "If-None-Match: " + *etag + "\r\n");
        EXPECT_EQ(again.status, 304);
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(test::httpGet(port(), target, "If-None-Match: \"0\"\r\n").status, 200);
        // Keyed by tag, so two pages with the same tag would overwrite each other and leave fewer
        // than four entries.
        tags[*etag] = target;
    }
    EXPECT_EQ(tags.size(), 4u);
}

// The answer to a revalidation follows the branch at once: moved to an
// older commit, the page is new; moved back, the first tag holds again.
TEST_F(TreeE2E, AMovedBranchGivesAFreshPage) {
    // The branch is moved in the server's own copy, not in the work repository, since the pages
    // are read from that copy.
    const test::FixtureRepo open(server_->gitDir("open"));
    const std::string tip = test::trimmed(open.git({"rev-parse", "refs/heads/main"}));
    // Each target differs between the two commits. For the src folder the difference is in the
    // commit column: main.py has nine bytes in both versions, but its last commit changes from
    // "second" to "root".
    for (const std::string target : {"/open/tree/-/README.md", "/open/tree/-/", "/open/tree/-/src/"}) {
        SCOPED_TRACE(target);
        test::HttpReply first = test::httpGet(port(), target);
        ASSERT_EQ(first.status, 200);
        const std::optional<std::string> etag = first.header("etag");
        ASSERT_TRUE(etag);
        EXPECT_EQ(test::httpGet(port(), target, "if-none-match: " + *etag + "\r\n").status, 304);

        open.git({"update-ref", "refs/heads/main", rootCommit_});
        test::HttpReply moved = test::httpGet(port(), target, "if-none-match: " + *etag + "\r\n");
        // Put back before the answer is checked. A failed assertion below returns from the test at
        // once and would otherwise leave the shared server on the old commit for the tests that
        // follow.
        open.git({"update-ref", "refs/heads/main", tip});
        EXPECT_EQ(moved.status, 200);
        ASSERT_TRUE(moved.header("etag"));
        EXPECT_NE(*moved.header("etag"), *etag);
        EXPECT_NE(moved.body, first.body);
        if (target.ends_with("README.md")) {
            EXPECT_EQ(moved.body.find("hello again"), std::string::npos);
        }

        test::HttpReply back = test::httpGet(port(), target, "if-none-match: " + *etag + "\r\n");
        // The first tag is valid again because the branch points at the same commit as before;
        // having passed through another one leaves no trace.
        EXPECT_EQ(back.status, 304);
    }
}

TEST_F(TreeE2E, AwkwardNamesAreEscapedAndTheirLinksReachTheirFiles) {
    test::HttpReply page = test::httpGet(port(), "/open/tree/-/names/");
    ASSERT_EQ(page.status, 200);
    // These are pieces of the awkward names in raw form. Finding one would mean that a name
    // reached the page without being escaped.
    EXPECT_EQ(page.body.find("lt<gt"), std::string::npos);
    EXPECT_EQ(page.body.find("quo\"te"), std::string::npos);
    EXPECT_EQ(page.body.find('\xff'), std::string::npos);
    std::vector<Row> rows = pageRows(page.body);
    ASSERT_EQ(rows.size(), test::awkwardNames().size());
    std::set<std::string> reached;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.href);
        ASSERT_TRUE(row.href.starts_with("./"));
        // The href as the browser reads it: the attribute's own escapes
        // undone (the encoded names hold none).
        EXPECT_EQ(row.href.find_first_of(" #?\"<>&"), std::string::npos);
        test::HttpReply file = test::httpGet(port(), "/open/tree/-/names/" + row.href.substr(2));
        ASSERT_EQ(file.status, 200) << file.head;
        EXPECT_EQ(file.header("x-page"), "blob");
        // Each file holds its own name: the page shows which one it is.
        for (const std::string& name : test::awkwardNames()) {
            // The name in the row and the content behind its link must agree. A link to the wrong
            // file would still answer 200, but its name would be missing from the set, and the
            // count at the end would fall short.
            if (file.body.find("<td>" + escaped(name) + "</td>") != std::string::npos &&
                row.cell == escaped(name))
                reached.insert(name);
        }
    }
    EXPECT_EQ(reached.size(), test::awkwardNames().size());
}

// Both pages as the running server sends them: valid HTML for the Nu
// checker, and clean renders in a real browser.
TEST_F(TreeE2E, PagesPassTheHtmlCheckerAndRenderInABrowser) {
    const std::string out = std::string(MK_BINARY_DIR) + "/tree_e2e_pages";
    std::filesystem::create_directories(out);
    const std::vector<std::string> paths = {"/open/tree/-/", "/open/tree/-/names/", "/open/tree/-/src/main.py",
                                            "/open/tree/-/bad.bin", "/open/tree/main/docs/guide.txt"};
    std::vector<std::string> files;
    // A fatal assertion inside a helper returns only from the helper. This wrapper stops the test
    // as well, so the checker is not run on an incomplete list of files.
    ASSERT_NO_FATAL_FAILURE(test::savePages(port(), paths, out, files));
    const test::NuResult nu = test::nuCheck(files);
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    EXPECT_EQ(nu.avoidable, "");

    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    // The script gets the server's address, the output folder and then the paths. The loop at the
    // end expects one picture for each path, numbered from 0 in the same order.
    std::vector<std::string> args = {"node", std::string(MK_SOURCE_DIR) + "/pages/test/tree_browser.mjs",
                                     "http://127.0.0.1:" + std::to_string(port()), out};
    args.insert(args.end(), paths.begin(), paths.end());
    test::CommandResult run = test::runCommand(args, MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("done\n"), std::string::npos) << run.out << run.err;
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(std::filesystem::exists(out + "/page-" + std::to_string(i) + ".png")) << paths[i];
}

// "t" at a branch whose name holds "/" opens that branch's file search.
TEST_F(TreeE2E, TheFileSearchKeyWorksAtABranchWithASlash) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    struct Case {
        std::string start, landed;
    } cases[] = {
        {"/open/tree/feat%2Fx/", "/open/filesearch/feat%2Fx/"},
        {"/open/tree/feat%2Fx/src/main.py", "/open/filesearch/feat%2Fx/"},
        {"/open/tree/-/", "/open/filesearch/-/"},
    };
    // The whole output is compared, so the address reached, its status and the kind of page must
    // all be right. In the expected address the slash of the branch stays encoded, as a plain one
    // would split the name into two segments.
    for (const Case& c : cases) {
        test::CommandResult run =
            test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/pages/test/shortcut_browser.mjs",
                              "http://127.0.0.1:" + std::to_string(port()), c.start},
                             MK_SOURCE_DIR, {}, false);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "{\"landed\":\"" + c.landed + "\",\"status\":200,\"page\":\"filesearch\"}\n")
            << c.start;
    }
}

// The long history's bare repository, served in process so that the test
// can bound the tree page's search by commits rather than by a second.
std::string gLongHistoryDir;

Status longHistoryHandler(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                          Response& response) {
    // The path starts with "/", so the first step consumes the empty part before it and the next
    // one yields the repository's name.
    PathIterator it{request.path()};
    (void)it.next();
    std::optional<std::string_view> seg = TRY(it.nextDecoded(mem));
    if (!seg || *seg != "long") return respond404(body, mem, response, nullptr);
    RepoEntry entry;
    entry.name = "long";
    entry.dir_name = gLongHistoryDir;
    // Declared before the directory is looked up and before the repository object, so it outlives
    // both uses and is released last.
    RepoMapHold hold;
    Result<int> dir = repoDir(entry);
    MK_ASSERT(dir.ok());
    git::GitRepo repo(&mem, *dir);
    TRY(repo.loadMailmap());
    // The iterator is passed on where it stands, just after the repository's name, so the handler
    // reads the route, the revision and the folder from there.
    return handler_repo(request, body, mem, response, entry, repo, it, nullptr, std::nullopt);
}

// Each header in extra has to end in "\r\n" itself; the last "\r\n" added here is the empty line
// that closes the request.
test::HttpReply getLong(const std::string& target, const std::string& extra = "") {
    return test::parseHttpReply(
        test::serveOnce(longHistoryHandler, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"));
}

// A history longer than one request's share of the last-commit search: the
// rows it did not reach show placeholders and the page is not cacheable;
// later visits go on where the one before stopped until the folder is
// complete, and from then on the page carries its ETag.
TEST(TreeE2ELongHistory, ACutShortSearchDropsTheCacheHeaders) {
    test::TempDir t;
    auto bare = test::FixtureRepo::init(t.sub("long.git"), true);
    // A deep folder that never changes after the first commit, and many
    // commits that change a file beside it: its last commit is the oldest.
    std::string folder;
    for (int i = 0; i < 40; ++i) folder += "d" + std::to_string(i) + "/";
    constexpr int kCommits = 3000;
    std::string stream;
    stream.reserve(kCommits * 160);
    for (int i = 0; i < kCommits; ++i) {
        const std::string message = "c" + std::to_string(i);
        const std::string content = std::to_string(i);
        // Builds input for git fast-import, where each data line states the exact byte count of
        // what follows: message "c12" needs 3, and "old" with its newline needs 4. No parent is
        // named, as each commit on a branch continues from the one before it in the stream. The
        // times rise by one second, so order by date and order by parent agree.
        stream += "commit refs/heads/main\ncommitter A <a@example.com> " + std::to_string(1000000000 + i) +
                  " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
        if (i == 0) stream += "M 644 inline " + folder + "old.txt\ndata 4\nold\n";
        stream += "M 644 inline churn.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n\n";
    }
    test::writeFile(t.sub("stream"), stream);
    // The shell receives the stream's path as "$0" rather than as part of the script, so no
    // character in the path can be read as shell syntax.
    test::runCommand({"sh", "-c", "git fast-import --quiet < \"$0\"", t.sub("stream")}, bare.path(),
                     test::FixtureRepo::gitEnv());
    // The handler reads this global on each request, so it has to be set before the first getLong.
    gLongHistoryDir = bare.path();

    // Each request walks at most a thousand commits, whatever the clock says.
    struct Bound {
        // The limit is shared by the whole process. The member is initialized before the
        // constructor's body sets the new limit, so it holds the old one, and the destructor
        // restores that even when an assertion leaves the test early.
        TreeCommitsLimit saved = treePageSearchLimit();
        Bound() { treePageSearchLimit() = TreeCommitsLimit::commits(1000); }
        ~Bound() { treePageSearchLimit() = saved; }
    } bound;

    // The search starts at the newest commit. This visit covers c2999 down to c2000, while old.txt
    // was last touched in c0, so its row is still open.
    test::HttpReply r = getLong("/long/tree/-/" + folder);
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("x-page"), "tree");
    std::vector<Row> rows = pageRows(r.body);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].skeleton) << rows[0].commit;
    EXPECT_FALSE(r.header("etag"));
    EXPECT_FALSE(r.header("cache-control"));

    // The file beside changed in the newest commit: found at once.
    test::HttpReply top = getLong("/long/tree/-/");
    std::vector<Row> topRows = pageRows(top.body);
    ASSERT_EQ(topRows.size(), 2u);
    // The two rows are the folder d0 and churn.txt. Folders come first, so index 1 is the file,
    // and its last commit is the branch tip.
    EXPECT_EQ(topRows[1].commit, trimmed(bare.git({"rev-parse", "HEAD"})));

    // Three thousand commits at a thousand a visit: the second visit is
    // still cut short, the third reaches the first commit.
    test::HttpReply second = getLong("/long/tree/-/" + folder);
    // By now the search has covered c2999 down to c1000. The third visit takes the remaining
    // thousand and reaches c0.
    EXPECT_TRUE(pageRows(second.body).at(0).skeleton);
    EXPECT_FALSE(second.header("etag"));
    // Lists commits without a parent. The history is one straight line, so this gives exactly one
    // hash.
    const std::string first = trimmed(bare.git({"rev-list", "--max-parents=0", "HEAD"}));
    test::HttpReply done = getLong("/long/tree/-/" + folder);
    ASSERT_EQ(done.status, 200);
    ASSERT_TRUE(done.header("etag"));
    rows = pageRows(done.body);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].skeleton);
    EXPECT_EQ(rows[0].commit, first);
    // The footer tells the time; the table is the same.
    auto table = [](const std::string& page) {
        const size_t from = page.find("<tbody>");
        return page.substr(from, page.find("</tbody>") - from);
    };
    test::HttpReply again = getLong("/long/tree/-/" + folder);
    // Comparing inside EXPECT_TRUE keeps two whole tables out of the failure message. The tag must
    // also be unchanged, so a completed search gives a stable answer that the last request can
    // revalidate with a 304.
    EXPECT_TRUE(table(again.body) == table(done.body));
    EXPECT_EQ(again.header("etag"), done.header("etag"));
    EXPECT_EQ(getLong("/long/tree/-/" + folder, "If-None-Match: " + *done.header("etag") + "\r\n").status, 304);
}

}  // namespace
}  // namespace mk
