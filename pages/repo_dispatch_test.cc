// Which page answers which address under a repository: every sub-page's
// segment, near misses, the home page's slash and query, the settings, the
// mirrors' differences and Git clients; and the repository's own address.
#include <gtest/gtest.h>

#include <string>

#include "pages/repo.h"
#include "pages/test/repo_serving.h"
#include "storage/records.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::get;
using test::is404Page;
using test::served;

class Dispatch : public test::Plain {};

TEST_F(Dispatch, EverySegment) {
    Repository row;
    row.owner = 5;
    row.access_git_webui = AccessLevel::Public;
    row.access_readme = AccessLevel::Public;
    served.row = row;
    // Pages not built yet, tree paths that name nothing, unknown and
    // near-miss segments: the 404 page, never a 500.
    for (const char* seg : {"tags/nothing", "tree/nothing/", "tree/-/nothing", "miller/nothing/",
                            "blame/-/nothing", "history/-/nothing", "issues/",
                            "Heads/", "headsx/", "nothing", "plain%20/"}) {
        test::HttpReply r = get("/grp/proj/" + std::string(seg));
        EXPECT_TRUE(is404Page(r)) << seg << "\n" << r.head;
    }
    // The searches, the branches, the tags, the blame and the history
    // answer their own pages.
    EXPECT_EQ(get("/grp/proj/heads/").header("x-page"), "heads");
    EXPECT_EQ(get("/grp/proj/tags/").header("x-page"), "tags");
    EXPECT_EQ(get("/grp/proj/").header("x-page"), "repository");
    EXPECT_EQ(get("/grp/proj/filesearch/-/").header("x-page"), "filesearch");
    EXPECT_EQ(get("/grp/proj/miller/-/").header("x-page"), "miller");
    EXPECT_EQ(get("/grp/proj/search/-/").header("x-page"), "search");
    EXPECT_EQ(get("/grp/proj/blame/-/README.md").header("x-page"), "blame");
    EXPECT_EQ(get("/grp/proj/history/-/README.md").header("x-page"), "history");
    // The commit route reads its own {hash}: too short is a bad request.
    EXPECT_EQ(get("/grp/proj/commit/x").status, 400);
    // The home page: its slash, and any query but a lone "?".
    test::HttpReply bare = get("/grp/proj");
    EXPECT_EQ(bare.status, 303);
    EXPECT_EQ(bare.header("location"), "/grp/proj/");
    EXPECT_EQ(get("/grp/proj/?x").body, "404 Not Found\n\n");
    EXPECT_EQ(get("/grp/proj/?").header("x-page"), "repository");
    // The settings ask a visitor to sign in; the owner gets the form.
    test::HttpReply signIn = get("/grp/proj/settings");
    EXPECT_EQ(signIn.status, 303);
    EXPECT_EQ(signIn.header("location"), "/-/login");
    User owner;
    owner.id = 5;
    served.user = &owner;
    EXPECT_EQ(get("/grp/proj/settings").header("x-page"), "repo_settings");

    // Mirrors: the issues page all the same, and no settings.
    served.row.reset();
    EXPECT_TRUE(is404Page(get("/grp/proj/issues/")));
    test::HttpReply settings = get("/grp/proj/settings");
    EXPECT_EQ(settings.status, 404);
    EXPECT_EQ(settings.body, "404 Not Found\nmirrors do not have settings\n");
    served.user = nullptr;

    // Git clients are handed to Git over HTTP at any path, before the page
    // is chosen; "git" must be followed by "/" and is case-sensitive.
    EXPECT_EQ(get("/grp/proj/plain/-/README.md", "User-Agent: Git/2.39\r\n").status, 200);
    EXPECT_EQ(get("/grp/proj/plain/-/README.md", "User-Agent: git\r\n").status, 200);
    test::HttpReply git = get("/grp/proj/plain/-/README.md", "User-Agent: git/2.39.2\r\n");
    EXPECT_NE(git.status, 200);
    EXPECT_NE(git.body, "# proj\n");
}

// The repository's own address comes from its name, segment by segment,
// also for a name that needs escaping in a URL: the bare address gets its
// slash, and the pages answer under it.
TEST_F(Dispatch, ANameWithASpaceBetweenSlashes) {
    served.name = "grp/my proj";
    Repository row;
    row.access_git_webui = AccessLevel::Public;
    row.access_readme = AccessLevel::Public;
    served.row = row;
    test::HttpReply bare = get("/grp/my%20proj");
    EXPECT_EQ(bare.status, 303) << bare.head;
    EXPECT_EQ(bare.header("location"), "/grp/my%20proj/");
    test::HttpReply home = get("/grp/my%20proj/");
    EXPECT_EQ(home.status, 200) << home.head;
    EXPECT_EQ(home.header("x-page"), "repository");
    EXPECT_EQ(get("/grp/my%20proj/plain/-/README.md").body, "# proj\n");
    // The name's own segments, not a prefix of them.
    EXPECT_EQ(get("/grp/my/").status, 404);
    EXPECT_EQ(get("/grp/my%20proj2/").status, 404);
}

}  // namespace
}  // namespace mk
