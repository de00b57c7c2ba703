// Repository names as start-up meets them: configured mirrors beside stored
// owned rows whose names clash with theirs, pairs of rows an earlier build
// stored where one takes the other's Git address, rows it stored under a
// path the site answers itself, and the user pages over them. The built
// server on 127.0.0.1, its rows made in its database before it starts, its
// mirrors cloned by its own start-up, the real git client.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// Users: 1 alice, the administrator, 2 bob, 3 carol.
constexpr uint64_t kAlice = 1, kBob = 2, kCarol = 3;

constexpr char kSkipped[] = "': the name is already taken in the map\n";
constexpr char kPairWarning[] = "' takes the Git address of repository '";

class RepoNamesE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        // Two histories, so that an address tells which repository it reached.
        upstream_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("upstream")));
        upstream_->write("a.txt", "mirrored\n");
        upstream_->commit("mirrored");
        own_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("own")));
        own_->write("b.txt", "owned\n");
        own_->commit("owned");

        const std::string url = "file://" + upstream_->path(), src = own_->path() + "/.git";
        const AccessLevel pub = AccessLevel::Public, off = AccessLevel::Off, priv = AccessLevel::Private;
        test::OwnedServerOptions options;
        options.users = {"bob", "carol"};
        options.args = {"--mirror", "newm," + url + ",the mirror", "--mirror", "mm.git," + url + ",the mirror",
                        "--mirror", "hid," + url + ",the mirror"};
        server_ = new test::OwnedServer(*dir_,
                                        {
                                            // Beside the mirrors: each would split a name with one.
                                            {"newm.git", src, pub, off, "", pub, kCarol},
                                            {"mm", src, pub, off, "", pub, kCarol},
                                            {"hid", src, priv, off, "", priv, kCarol},
                                            {"carolpub", src, pub, off, "", pub, kCarol},
                                            // Pairs an earlier build let through.
                                            {"pair", src, pub, off, "", pub, kBob},
                                            {"pair.git", src, pub, off, "", pub, kCarol},
                                            {"grp/x", src, pub, off, "", pub, kBob},
                                            {"grp/x.git/y", src, pub, off, "", pub, kBob},
                                            {"lone.git", src, pub, off, "", pub, kBob},
                                            // Under paths the site answers itself.
                                            {"theme.css", src, pub, off, "", pub, kAlice},
                                            {"robots.txt/r", src, pub, off, "", pub, kAlice},
                                            {"-/x", src, pub, off, "", pub, kAlice},
                                            {"theme.cssx", src, pub, off, "", pub, kAlice},
                                            {"themes/theme.css", src, pub, off, "", pub, kAlice},
                                        },
                                        options);
        // What start-up said, before any request: every rebuild after it
        // (each Git request makes one) says its skips again.
        if (server_->server().running()) startLog_ = new std::string(server_->server().log());
    }
    static void TearDownTestSuite() {
        delete startLog_;
        delete server_;
        delete own_;
        delete upstream_;
        delete dir_;
        startLog_ = nullptr;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_ && server_->server().running() && startLog_); }
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->server().log();
    }

    static test::HttpReply get(const std::string& target) { return test::httpGet(server_->port(), target); }
    // The main branch that `repo`'s Git address gives a client.
    static std::string lsRemoteMain(const std::string& repo) {
        const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + repo;
        test::CommandResult ls =
            test::runCommand({"git", "ls-remote", url, "refs/heads/main"}, "", test::FixtureRepo::gitEnv(), false);
        return ls.status == 0 ? ls.out : "exit " + std::to_string(ls.status) + ": " + ls.err;
    }
    static std::string mainLine(const test::FixtureRepo& repo) { return repo.head() + "\trefs/heads/main\n"; }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* upstream_ = nullptr;
    static inline test::FixtureRepo* own_ = nullptr;
    static inline test::OwnedServer* server_ = nullptr;
    static inline std::string* startLog_ = nullptr;
};

// A mirror keeps its name over an owned row, and its Git address with it:
// a row that would take the mirror's address, or whose own address the
// mirror takes, is left out as a row of the mirror's exact name is.
TEST_F(RepoNamesE2E, AnOwnedRowBesideAMirrorsAddressIsLeftOutAndTheMirrorKeepsIt) {
    struct Case {
        std::string row;
        size_t skips;
    } cases[] = {
        {"newm.git", 1}, {"mm", 1}, {"hid", 1},
        {"carolpub", 0}, {"pair", 0}, {"pair.git", 0}, {"grp/x", 0}, {"grp/x.git/y", 0}, {"lone.git", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test::count(*startLog_, "warning(repo): skipping repository '" + c.row + kSkipped), c.skips)
            << c.row;

    // Each mirror's printed address gives the mirror's history, and no page
    // of a row left out is served.
    for (const char* mirror : {"newm.git", "mm.git", "hid.git"})
        EXPECT_EQ(lsRemoteMain(mirror), mainLine(*upstream_)) << mirror;
    for (const char* mirror : {"/newm/", "/mm.git/", "/hid/"}) {
        test::HttpReply home = get(mirror);
        EXPECT_EQ(home.status, 200) << mirror;
        EXPECT_NE(home.body.find(R"(data-repo-mirror="true")"), std::string::npos) << mirror;
    }
    EXPECT_EQ(get("/mm/").status, 404);
    EXPECT_EQ(lsRemoteMain("carolpub.git"), mainLine(*own_));
}

// Rows stored before the forms refused such pairs keep being served as they
// were; start-up names each pair once, for the operator to mend.
TEST_F(RepoNamesE2E, StoredPairsOfOneGitAddressAreNamedOnceAtStartUp) {
    EXPECT_EQ(test::count(*startLog_, kPairWarning), 2u) << *startLog_;
    for (const std::string& line : {
             std::string("warning(repo): repository 'pair.git' takes the Git address of repository 'pair' "
                         "(/pair.git): rename one of them\n"),
             std::string("warning(repo): repository 'grp/x.git/y' takes the Git address of repository 'grp/x' "
                         "(/grp/x.git): rename one of them\n"),
         })
        EXPECT_EQ(test::count(*startLog_, line), 1u) << line;
    for (const char* page : {"/pair/", "/pair.git/", "/grp/x/", "/grp/x.git/y/", "/lone.git/"})
        EXPECT_EQ(get(page).status, 200) << page;
}

// A row stored under a path the site answers ahead of any repository (its
// style sheet, its robots text, its own pages) stays served as it was, and
// start-up names it once, for the operator to mend; a name that only holds
// such a path further on is no such row.
TEST_F(RepoNamesE2E, StoredRowsUnderPathsTheSiteAnswersAreNamedOnceAtStartUp) {
    const struct {
        std::string row;
        std::string first;  // its first segment, when the site answers it
    } cases[] = {
        {"theme.css", "theme.css"}, {"robots.txt/r", "robots.txt"}, {"-/x", "-"},
        {"theme.cssx", ""},         {"themes/theme.css", ""},      {"pair", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const std::string named = "warning(repo): repository '" + c.row + "' begins with '";
        if (c.first.empty()) {
            EXPECT_EQ(test::count(*startLog_, named), 0u);
            continue;
        }
        EXPECT_EQ(test::count(*startLog_, named), 1u);
        EXPECT_EQ(test::count(*startLog_, named + c.first + "', a path the site answers itself ahead of any "
                                           "repository (/" + c.first + "): rename it\n"),
                  1u);
    }
    // The style sheet keeps its address; the repository, its pages.
    test::HttpReply sheet = get("/theme.css");
    EXPECT_EQ(sheet.status, 200);
    EXPECT_NE(sheet.head.find("content-type: text/css"), std::string::npos) << sheet.head;
    EXPECT_EQ(get("/theme.css/").status, 200);
    EXPECT_EQ(lsRemoteMain("theme.css.git"), mainLine(*own_));
}

// A user page lists a row only where the map serves that row: not the
// mirror that keeps the row's name (with the mirror's description), nor a
// row left out beside a mirror's address.
TEST_F(RepoNamesE2E, AUserPageListsOnlyWhatIsServedAsTheUsersRows) {
    test::HttpReply carol = get("/~carol");
    ASSERT_EQ(carol.status, 200) << carol.head;
    EXPECT_EQ(test::listedRepos(carol.body), (std::vector<std::string>{"carolpub", "pair.git"}));
    EXPECT_EQ(carol.body.find("the mirror"), std::string::npos);
    test::HttpReply bob = get("/~bob");
    ASSERT_EQ(bob.status, 200) << bob.head;
    EXPECT_EQ(test::listedRepos(bob.body), (std::vector<std::string>{"pair", "grp/x", "grp/x.git/y", "lone.git"}));
}

}  // namespace
}  // namespace mk
