// Refs whose names hold "/", from outside: every address the pages of a
// branch "feat/x" and of a tag "rel/1" write is followed by the link
// crawler against a running server, and each one answers.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/crawl.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

class RefLinksE2E : public test::OwnedServerSuite<RefLinksE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("f.txt", "hello from main\n");
        w.write("dir/g.txt", "deeper\n");
        w.commit("root");
        w.git({"checkout", "-q", "-b", "feat/x"});
        w.write("f.txt", "hello from feat\nsecond line\n");
        w.write("dir/only-on-feat.txt", "feat\n");
        w.commit("on feat/x");
        w.git({"tag", "-a", "-m", "first release", "rel/1"});
        w.git({"tag", "lw/2"});
        w.git({"checkout", "-q", "main"});
        // The crawl asks for four addresses at once from one address,
        // commit pages among them: room for all four among the places for
        // costly work, whatever the cores.
        serve({{"odd", w.path() + "/.git"}},
              {.args = {"--nproc", "6"}, .env = {{"MK_COSTLY_PLACES", "4"}, {"MK_COSTLY_SHARE", "4"}}});
    }
    void SetUp() override { ASSERT_NE(port(), 0) << "the server did not start"; }
    static std::string base() { return "http://127.0.0.1:" + std::to_string(port()); }
};

// The pages at the branch repeat its segment as the request wrote it: the
// tabs, the file bar, the Go-to-file form and the search links.
TEST_F(RefLinksE2E, PagesAtABranchWithASlashLinkTheBranchAsOneSegment) {
    const test::HttpReply tree = test::httpGet(port(), "/odd/tree/feat%2Fx/");
    ASSERT_EQ(tree.status, 200);
    for (const char* want : {"href=\"/odd/tree/feat%2Fx/\"", "href=\"/odd/search/feat%2Fx/\"",
                             "action=\"/odd/filesearch/feat%2Fx/\"", "hx-get=\"/odd/filesearch/feat%2Fx/\""})
        EXPECT_NE(tree.body.find(want), std::string::npos) << want;
    const test::HttpReply blob = test::httpGet(port(), "/odd/tree/feat%2Fx/f.txt");
    ASSERT_EQ(blob.status, 200);
    for (const char* want : {"href=\"/odd/plain/feat%2Fx/f.txt\"", "href=\"/odd/blame/feat%2Fx/f.txt\"",
                             "href=\"/odd/history/feat%2Fx/f.txt\"", "href=\"/odd/tree/feat%2Fx/f.txt\""})
        EXPECT_NE(blob.body.find(want), std::string::npos) << want;
    for (const test::HttpReply* page : {&tree, &blob}) {
        EXPECT_EQ(page->body.find("/feat/x/"), std::string::npos);
        // What the page shows of the ref is its name.
        EXPECT_NE(page->body.find("at feat/x"), std::string::npos);
    }

    // The redirects that name the branch write it the same way.
    const test::HttpReply blame = test::httpGet(port(), "/odd/blame/feat%2Fx/");
    EXPECT_EQ(blame.status, 303);
    EXPECT_EQ(blame.header("location"), "../../tree/feat%2Fx/");
    const test::HttpReply folder = test::httpGet(port(), "/odd/history/feat%2Fx/dir");
    EXPECT_EQ(folder.status, 303);
    EXPECT_EQ(folder.header("location"), "/odd/tree/feat%2Fx/dir");
    const test::HttpReply found = test::httpGet(port(), "/odd/filesearch/feat%2Fx/?q=only-on");
    EXPECT_EQ(found.status, 303);
    EXPECT_EQ(found.header("location"), "/odd/tree/feat%2Fx/dir/only-on-feat.txt");
}

// Every address the pages write, followed from the pages at the branch and
// the tags: none is missing. (The issues tab, never served, is written only
// for a repository with issues turned on, which this one is not.)
TEST_F(RefLinksE2E, EveryLinkThePagesWriteAnswers) {
    const std::vector<std::string> starts = {
        "/odd/",
        "/odd/tree/feat%2Fx/",
        "/odd/tree/feat%2Fx/dir/",
        "/odd/miller/feat%2Fx/",
        "/odd/search/feat%2Fx/?q=hello",
        "/odd/filesearch/feat%2Fx/?q=txt",
        "/odd/tree/rel%2F1/",
        "/odd/tree/lw%2F2/f.txt",
        "/odd/heads/",
        "/odd/tags/",
    };
    const std::vector<test::CrawledLink> links = test::crawlLinks(base(), "-", 3000, "^/-/logout", starts);

    const std::regex issues("^/odd/issues/.*");
    std::set<std::string> kinds;
    std::set<std::string> atBranch;  // the kinds of page reached at feat%2Fx
    bool tagByName = false;
    for (const test::CrawledLink& link : links) {
        std::string path = link.path;
        const int status = link.status;
        if (path.starts_with("hx:")) path.erase(0, 3);
        if (path.starts_with("/odd/")) {
            const std::string page = path.substr(5, path.find_first_of("/?", 5) - 5);
            kinds.insert(page);
            if (path.find("/feat%2Fx/") != std::string::npos) atBranch.insert(page);
        }
        if (std::regex_match(path, issues)) {
            EXPECT_EQ(status, 404) << path;
            continue;
        }
        // The tag's own page reads the rest of the path as its name.
        tagByName |= path == "/odd/tags/rel/1" && status == 200 && link.hops == 0;
        EXPECT_TRUE(status != 0 && status != 404 && status < 500) << status << " " << path << " linked from " << link.from;
        EXPECT_LE(link.hops, 1) << path << " linked from " << link.from;
    }
    EXPECT_GT(links.size(), 50u);
    for (const char* kind : {"tree", "plain", "log", "commit", "blame", "history", "heads", "tags", "filesearch",
                             "search", "miller"})
        EXPECT_TRUE(kinds.count(kind)) << kind << " was never linked";
    for (const char* kind : {"tree", "plain", "blame", "history", "filesearch", "search", "miller"})
        EXPECT_TRUE(atBranch.count(kind)) << kind << " was never linked at feat%2Fx";
    EXPECT_TRUE(tagByName) << "/odd/tags/rel/1 was not reached directly";
}

}  // namespace
}  // namespace mk
