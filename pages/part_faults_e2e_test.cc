// A part of a repository's folder refused to the server by the operator
// (`chmod 000` on HEAD, on objects/ or on objects/pack), the folder itself
// readable: the repository keeps its address and its place in the lists,
// on the server that was running and on one started meanwhile; each
// request for it leaves one log line naming the repository, the part and
// the errno; every page and the ref listing a git client reads answer
// that the repository cannot be read; made readable again, it is served at
// once. A push whose pack cannot be written is told to the operator, and to
// the client in git's own words.
//
// The servers are held to the files' modes (ServerConfig::heldToModes), so
// that a mode holds for them run as root, as CI runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "pages/test/every_page.h"
#include "pages/test/front_list.h"
#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;

constexpr char kPartUnreadable[] =
    "500 Internal Server Error\nthis repository cannot be read: part of its folder is not readable by the server\n";

class PartFaultsE2E : public test::OwnedServerSuite<PartFaultsE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        head_ = test::writeEveryPageHistory(w);
        auto spec = [&](const std::string& name) { return test::publicBareClone(name, w.path()); };
        test::OwnedRepoSpec pushed = spec("pushed");
        pushed.push = AccessLevel::Public;
        test::OwnedServerOptions options;
        options.args = {"--nproc", "1"};
        options.heldToModes = true;
        serve({spec("head"), spec("objects"), spec("packs"), pushed, spec("other")}, options);
        if (port() != 0) server_->git("pushed", {"config", "http.receivepack", "true"});
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "A:\n" << server_->server().log();
    }

    // Another server on the suite's folders and database, started now: as
    // the suite's would be, restarted.
    static std::unique_ptr<test::Server> startAnother() {
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.heldToModes = true;
        cfg.args = {"--datadir", dir_->sub("data"), "--mirrordir", dir_->sub("mirrors"), "--owneddir",
                    dir_->sub("owned"), "--nproc", "1"};
        return std::make_unique<test::Server>(cfg);
    }
    static const std::string& folder(const std::string& name) { return server_->gitDir(name); }

    static inline std::string head_;
};

using test::listed;
using test::toldLines;

// Each part refused: both the server that was running and one started
// since keep the repository listed, answer every page and the ref listing
// with the one message, and log one line a request naming the repository,
// the part and EACCES, and no other; a clone is refused with the message
// shown by git. Made readable again, every page is served at once, as it
// was, by both, and the lists show the head again.
TEST_F(PartFaultsE2E, APartRefusedIsNamedEachRequestAndServedOnceMended) {
    struct Case {
        std::string repo, part;
        mode_t mode;  // the part's mode to give back
    } cases[] = {
        {"head", "HEAD", 0644},
        {"objects", "objects", 0755},
        {"packs", "objects/pack", 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo);
        std::vector<std::string> pages = test::everyPageAndRefsOf(c.repo, head_);
        // The tags page of a repository without tags reads refs alone: with
        // its objects refused it has nothing to fail on, and is answered.
        if (c.part != "HEAD") std::erase(pages, "/" + c.repo + "/tags/");
        // Read whole first, so that the running server keeps the folder
        // open and holds the head in its lists.
        std::vector<std::string> before;
        for (const std::string& page : pages) before.push_back(test::get200(port(), page));
        EXPECT_EQ(listed(port(), c.repo), "idle");

        const std::string part = folder(c.repo) + "/" + c.part;
        ASSERT_EQ(::chmod(part.c_str(), 0), 0);
        std::unique_ptr<test::Server> b = startAnother();
        ASSERT_TRUE(b->running()) << b->log();
        const std::string line =
            "error: repository " + c.repo + ": '" + c.part + "' in its folder '" + folder(c.repo) +
            "' is not readable by the server (EACCES): its pages answer 500 until the server may read it\n";
        // The start keeps it: no repository skipped; a HEAD it could not
        // read is named once, as a folder at fault is.
        EXPECT_EQ(test::count(b->log(), "skipping repository"), 0u) << b->log();
        EXPECT_EQ(test::count(b->log(), line), c.part == "HEAD" ? 1u : 0u) << b->log();
        for (test::Server* s : {&server_->server(), b.get()}) {
            EXPECT_NE(listed(s->port(), c.repo), "absent") << s->port();
            const size_t logBefore = s->log().size();
            for (const std::string& page : pages) {
                const HttpReply r = test::httpGet(s->port(), page);
                EXPECT_EQ(r.status, 500) << page << "\n" << r.head << r.body.substr(0, 300);
                EXPECT_EQ(r.body, kPartUnreadable) << page;
                EXPECT_FALSE(r.header("etag")) << page;
            }
            const test::CommandResult clone =
                test::runGitClient({"clone", "-q", "http://127.0.0.1:" + std::to_string(s->port()) + "/" + c.repo +
                                                       ".git",
                                    dir_->sub("clone-" + c.repo + "-" + std::to_string(s->port()))});
            EXPECT_NE(clone.status, 0);
            EXPECT_NE(clone.err.find("this repository cannot be read"), std::string::npos) << clone.err;
            // One line a request, the clone's one, those and no other.
            const std::string lines = s->log().substr(logBefore);
            EXPECT_EQ(test::count(lines, line), pages.size() + 1) << lines;
            EXPECT_EQ(toldLines(lines), pages.size() + 1) << lines;
            // Another repository is not touched.
            test::get200(s->port(), "/other/log/");
        }

        ASSERT_EQ(::chmod(part.c_str(), c.mode), 0);
        for (test::Server* s : {&server_->server(), b.get()}) {
            for (size_t i = 0; i < pages.size(); ++i)
                EXPECT_EQ(test::comparablePage(test::get200(s->port(), pages[i])), test::comparablePage(before[i]))
                    << pages[i];
            // The pages read the head the started server's lists lacked.
            EXPECT_EQ(listed(s->port(), c.repo), "idle") << s->port();
            const test::CommandResult clone = test::runGitClient(
                {"clone", "-q", "http://127.0.0.1:" + std::to_string(s->port()) + "/" + c.repo + ".git",
                 dir_->sub("mended-" + c.repo + "-" + std::to_string(s->port()))});
            EXPECT_EQ(clone.status, 0) << clone.err;
        }
        EXPECT_EQ(b->stop(SIGTERM), 0);
    }
}

// A push whose pack the server may not write into the objects folder is
// refused by git, which tells its client why, and the operator hears of
// it in one line naming the repository, git's reason and the errno; the
// repository is as it was, and takes the same push once writable again.
TEST_F(PartFaultsE2E, APushThatCannotBeWrittenIsTold) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/pushed.git";
    const std::string objects = folder("pushed") + "/objects";
    work_->write("pushed.txt", "pushed\n");
    const std::string pushedHead = work_->commit("pushed");
    const std::string headBefore = server_->git("pushed", {"rev-parse", "main"});

    ASSERT_EQ(::chmod(objects.c_str(), 0555), 0);
    const size_t logBefore = server_->server().log().size();
    const test::CommandResult refused = test::runGitClient({"push", url, "main"}, work_->path());
    ASSERT_EQ(::chmod(objects.c_str(), 0755), 0);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("unable to create temporary object directory"), std::string::npos) << refused.err;
    const std::string lines = server_->server().log().substr(logBefore);
    EXPECT_EQ(test::count(lines, "error: repository pushed: a push was refused: unpack unable to create temporary "
                                 "object directory ('objects' in its folder '" +
                                     folder("pushed") + "' is not writable by the server: EACCES)"),
              1u)
        << lines;
    EXPECT_EQ(server_->git("pushed", {"rev-parse", "main"}), headBefore);

    const test::CommandResult taken = test::runGitClient({"push", url, "main"}, work_->path());
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(server_->git("pushed", {"rev-parse", "main"}), pushedHead + "\n");
}

}  // namespace
}  // namespace mk
