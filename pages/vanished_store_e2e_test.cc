// An object store that a repository borrows from (objects/info/alternates,
// as `git clone --shared` writes it) taken away by the operator while the
// pages are read, then put back: one answer on every page while it is gone,
// a log line naming it, and every page as before once it is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pages/test/every_page.h"
#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

class VanishedStoreE2E : public test::OwnedServerSuite<VanishedStoreE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        head_ = test::writeEveryPageHistory(w);
        store_ = w.path() + "/.git/objects";
        test::OwnedRepoSpec shared = test::bareClone("shared", w.path());
        shared.shared = true;
        serve({shared, {"own", w.path() + "/.git"}});
    }

    static inline std::string head_, store_;
};

TEST_F(VanishedStoreE2E, EveryPageGivesOneAnswerWhileTheStoreIsGone) {
    ASSERT_NE(port(), 0);
    const std::vector<std::string> shared = test::everyPageOf("shared", head_);
    const std::vector<std::string> own = test::everyPageOf("own", head_);
    // Read once whole, so that whatever a page keeps is kept.
    for (const std::string& path : shared) test::get200(port(), path);

    const std::string gone = store_ + ".gone";
    ASSERT_EQ(std::rename(store_.c_str(), gone.c_str()), 0);
    const size_t logBefore = server_->server().log().size();
    for (const std::string& path : shared) {
        const test::HttpReply r = test::httpGet(port(), path);
        EXPECT_EQ(r.status, 500) << path << "\n" << r.head << r.body.substr(0, 300);
        EXPECT_EQ(r.body,
                  "500 Internal Server Error\nthis repository's objects are missing: an object store it names is not "
                  "there\n")
            << path;
        EXPECT_FALSE(r.header("etag")) << path;
    }
    // A repository that keeps its own objects is not touched.
    for (const std::string& path : own) test::get200(port(), path);
    const std::string log = server_->server().log().substr(logBefore);
    // Once a request, naming the store as the alternates file names it.
    EXPECT_EQ(test::count(log, "error: repository shared: the object store '" + store_ +
                                   "' named in objects/info/alternates is not there (ENOENT)"),
              shared.size())
        << log;
    EXPECT_EQ(test::count(log, "caught error"), 0u) << log;
    EXPECT_EQ(test::count(log, "warning: "), 0u) << log;

    ASSERT_EQ(std::rename(gone.c_str(), store_.c_str()), 0);
    for (const std::string& path : shared) test::get200(port(), path);
}

}  // namespace
}  // namespace mk
