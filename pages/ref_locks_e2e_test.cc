// The lock files git keeps beside its refs, seen from outside. git opens
// "refs/heads/main.lock" empty at every update of main, fills it, and
// renames it over "main"; a git killed meanwhile leaves it, empty or whole.
// Neither is a branch, and every page answers as without it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::branchNames;
using test::trimmed;

class RefLocksE2E : public test::OwnedServerSuite<RefLocksE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("a.txt", "0\n");
        first_ = w.commit("first");
        w.write("a.txt", "1\n");
        second_ = w.commit("second");
        w.git({"tag", "-a", "-m", "first", "v1", first_});
        serve({{"emptylock", w.path() + "/.git"}, {"wholelock", w.path() + "/.git"}});

        // As git leaves them: an update opened (empty), and one killed after
        // it wrote the new id (whole, here naming the other commit so that
        // a page that took it for a branch would show it). A tag's lock and
        // a lock folder's ref beside them.
        const std::string empty = server_->gitDir("emptylock"), whole = server_->gitDir("wholelock");
        test::writeFile(empty + "/refs/heads/main.lock", "");
        test::writeFile(empty + "/refs/tags/v1.lock", "");
        test::writeFile(whole + "/refs/heads/main.lock", first_ + "\n");
        test::writeFile(whole + "/refs/tags/v2.lock", first_ + "\n");
        ASSERT_EQ(::mkdir((whole + "/refs/heads/topic.lock").c_str(), 0755), 0);
        test::writeFile(whole + "/refs/heads/topic.lock/x", first_ + "\n");
        ASSERT_EQ(trimmed(server_->git("wholelock", {"for-each-ref", "--format=%(refname)", "refs/heads"})),
                  "refs/heads/main");
    }

    static inline std::string first_, second_;
};

TEST_F(RefLocksE2E, PagesAnswerAsWithoutTheLock) {
    for (const std::string repo : {"emptylock", "wholelock"}) {
        SCOPED_TRACE(repo);
        const std::string paths[] = {
            "/", "/heads/", "/tags/", "/tags/v1", "/log/", "/log/?from=" + second_, "/tree/-/", "/tree/main/",
            "/tree/main/a.txt", "/plain/main/a.txt", "/blame/main/a.txt", "/history/main/a.txt",
            "/commit/" + second_, "/commit/" + second_ + ".json", "/miller/main/",
        };
        for (const std::string& path : paths) {
            const test::HttpReply r = test::httpGet(port(), "/" + repo + path);
            EXPECT_EQ(r.status, 200) << path << "\n" << r.head << r.body.substr(0, 400);
            EXPECT_EQ(r.body.find(".lock"), std::string::npos) << path;
        }
        const test::HttpReply heads = test::httpGet(port(), "/" + repo + "/heads/");
        EXPECT_EQ(branchNames(heads.body), std::set<std::string>{"main"});
        // The branch is where "main" says, not where the lock would take it.
        EXPECT_EQ(test::httpGet(port(), "/" + repo + "/plain/main/a.txt").body, "1\n");

        for (const std::string path : {"/tree/main.lock/", "/tree/topic.lock/", "/plain/main.lock/a.txt",
                                       "/blame/main.lock/a.txt", "/tags/v1.lock", "/tags/v2.lock"}) {
            const test::HttpReply r = test::httpGet(port(), "/" + repo + path);
            EXPECT_EQ(r.status, 404) << path << "\n" << r.head;
            EXPECT_EQ(r.header("x-page"), "404") << path;
        }
    }
}

}  // namespace
}  // namespace mk
