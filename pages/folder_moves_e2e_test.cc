// A repository's folder changed behind the servers by the operator while
// its pages are read: swapped for a copy (a restore from a backup), moved
// away, removed, then put back. Two servers share the data, each with one
// worker, so that the folders a worker keeps open between requests are the
// ones every request of the test meets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pages/test/every_page.h"
#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

constexpr char kMissing[] = "500 Internal Server Error\nthis repository is missing: its folder is not there\n";

class FolderMovesE2E : public test::OwnedServerSuite<FolderMovesE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        head_ = test::writeEveryPageHistory(w);
        const std::string source = w.path();
        auto spec = [&](const std::string& name, AccessLevel web) {
            test::OwnedRepoSpec s = test::bareClone(name, source, web);
            s.pull = web;
            return s;
        };
        test::OwnedServerOptions options;
        options.args = {"--nproc", "1"};
        serve({spec("swapped", AccessLevel::Public), spec("moved", AccessLevel::Public),
               spec("removed", AccessLevel::Public), spec("hidden", AccessLevel::Private),
               spec("other", AccessLevel::Public)},
              options);
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir",  dir_->sub("data"), "--mirrordir", dir_->sub("mirrors"),
                    "--owneddir", dir_->sub("owned"), "--nproc", "1"};
        other_ = new test::Server(cfg);
    }
    static void TearDownTestSuite() {
        delete other_;
        other_ = nullptr;
        OwnedServerSuite::TearDownTestSuite();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "A:\n" << server_->server().log() << "\nB:\n" << other_->log();
    }

    static std::string logA() { return server_->server().log(); }
    static const std::string& folder(const std::string& name) { return server_->gitDir(name); }

    static inline std::string head_;
    static inline test::Server* other_ = nullptr;  // B, beside the suite's A
};

// The lists' rows dated ahead of now: only a commit made for the test is.
size_t datedAhead(uint16_t port, const std::string& page) {
    const test::HttpReply r = test::httpGet(port, page);
    EXPECT_EQ(r.status, 200) << page;
    return test::count(r.body, "\">in ");
}

// The operator moves the served folder aside and puts a copy with one more
// commit in its place. The worker that kept the old folder open serves the
// copy from its next request on, and the change of HEAD reaches the lists
// of both servers.
TEST_F(FolderMovesE2E, ASwappedFolderIsServedAsItNowIs) {
    ASSERT_TRUE(other_->running());
    const std::string served = folder("swapped");
    for (const char* page : {"/swapped/heads/", "/swapped/log/"}) {
        EXPECT_NE(test::get200(port(), page).find(head_), std::string::npos) << page;
    }
    const size_t aheadA = datedAhead(port(), "/"), aheadB = datedAhead(other_->port(), "/~alice");

    // The restored copy: one commit more, dated in 2099.
    const std::string copy = served + ".restored";
    ASSERT_EQ(test::runCommand({"cp", "-a", served, copy}).status, 0);
    auto env = test::FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "4070908800 +0000";
    const test::CommandResult made =
        test::runCommand({"git", "--git-dir", copy, "commit-tree", "-p", "HEAD", "-m", "restored", "HEAD^{tree}"}, "",
                         env);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string restored = test::trimmed(made.out);
    ASSERT_EQ(test::runCommand({"git", "--git-dir", copy, "update-ref", "HEAD", restored}).status, 0);
    ASSERT_EQ(std::rename(served.c_str(), (served + ".old").c_str()), 0);
    ASSERT_EQ(std::rename(copy.c_str(), served.c_str()), 0);

    // The branches page compares HEAD itself too: the change is stored once.
    const size_t logBefore = logA().size();
    EXPECT_NE(test::get200(port(), "/swapped/heads/").find(restored), std::string::npos);
    const std::string log = test::get200(port(), "/swapped/log/");
    EXPECT_NE(log.find(restored), std::string::npos);
    EXPECT_NE(log.find(">restored<"), std::string::npos);
    const std::string lines = logA().substr(logBefore);
    EXPECT_EQ(test::count(lines, "info(repo): repository 'swapped': its folder '" + served +
                                     "' is another than the one this worker kept open"),
              1u)
        << lines;
    EXPECT_EQ(test::count(lines, "repository 'swapped': HEAD moved to " + restored + " without the lists"), 1u) << lines;
    EXPECT_EQ(test::count(lines, "error"), 0u) << lines;

    EXPECT_EQ(datedAhead(port(), "/"), aheadA + 1);
    EXPECT_EQ(datedAhead(other_->port(), "/~alice"), aheadB + 1);
    EXPECT_EQ(datedAhead(other_->port(), "/"), datedAhead(port(), "/"));
    // B's own first views read the copy too.
    EXPECT_NE(test::get200(other_->port(), "/swapped/log/").find(restored), std::string::npos);
}

// The folder taken away, by a move (to take the repository down) or by
// hand: every page gives one answer that says so, and the log names the
// repository and its folder once a request; put back, every page is as it
// was, byte for byte.
TEST_F(FolderMovesE2E, AFolderTakenAwayGetsOneAnswerUntilItIsBack) {
    struct Case {
        std::string repo;
        bool removed;  // by hand, put back from a copy; else moved, and back
    } cases[] = {{"moved", false}, {"removed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo);
        const std::string served = folder(c.repo), aside = served + ".aside";
        const std::vector<std::string> pages = test::everyPageAndRefsOf(c.repo, head_);
        std::vector<std::string> before;
        for (const std::string& page : pages) before.push_back(test::get200(port(), page));

        if (c.removed) {
            ASSERT_EQ(test::runCommand({"cp", "-a", served, aside}).status, 0);
            std::filesystem::remove_all(served);
        } else {
            ASSERT_EQ(std::rename(served.c_str(), aside.c_str()), 0);
        }
        const size_t logBefore = logA().size();
        for (const std::string& page : pages) {
            const test::HttpReply r = test::httpGet(port(), page);
            EXPECT_EQ(r.status, 500) << page << "\n" << r.head << r.body.substr(0, 300);
            EXPECT_EQ(r.body, kMissing) << page;
            EXPECT_FALSE(r.header("etag")) << page;
        }
        // Another repository is not touched.
        for (const std::string& page : test::everyPageAndRefsOf("other", head_)) test::get200(port(), page);
        const std::string lines = logA().substr(logBefore);
        EXPECT_EQ(test::count(lines, "error: repository " + c.repo + ": its folder '" + served +
                                         "' is not there (ENOENT): its pages answer 500 until it is back"),
                  pages.size())
            << lines;
        EXPECT_EQ(test::count(lines, "caught error"), 0u) << lines;
        EXPECT_EQ(test::count(lines, "warning"), 0u) << lines;

        ASSERT_EQ(std::rename(aside.c_str(), served.c_str()), 0);
        for (size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(test::comparablePage(test::get200(port(), pages[i])), test::comparablePage(before[i])) << pages[i];
    }
}

// A private repository's missing folder is no visitor's business: the
// refusals come first, as they would with the folder there.
TEST_F(FolderMovesE2E, APrivateRepositorysMissingFolderIsRefusedAsBefore) {
    const std::string served = folder("hidden"), aside = served + ".aside";
    const std::vector<std::string> pages = {"/hidden/", "/hidden/log/", "/hidden/tree/-/",
                                            "/hidden.git/info/refs?service=git-upload-pack"};
    std::vector<test::HttpReply> before;
    for (const std::string& page : pages) before.push_back(test::httpGet(port(), page));
    ASSERT_EQ(std::rename(served.c_str(), aside.c_str()), 0);
    for (size_t i = 0; i < pages.size(); ++i) {
        const test::HttpReply r = test::httpGet(port(), pages[i]);
        EXPECT_NE(before[i].status, 200) << pages[i];
        EXPECT_EQ(r.status, before[i].status) << pages[i];
        EXPECT_EQ(r.body, before[i].body) << pages[i];
    }
    ASSERT_EQ(std::rename(aside.c_str(), served.c_str()), 0);
}

}  // namespace
}  // namespace mk
