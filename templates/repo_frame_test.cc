// A repository page's frame, from a template source that calls every shared
// piece of a repository page, against its golden and the Nu HTML checker.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "accounts/provider.h"
#include "support/options.h"
#include "support/process.h"
#include "templates/testdata/nu_check.h"
#include "templates/testdata/page_golden.h"
#include "templates/testdata/test_options.h"
#include "testlib/failing_writer.h"
#include "vimo/repo_frame.h"

namespace mk::test {
namespace {

// Renders one context that describes the repository's owner looking at a file. `c` points to
// `repo` and `owner`, which live in the same fixture, so a test can change any of the three and
// render again.
class RepoFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        registerServerOptionsOnce();
        options().set("ci", "true");
        // The provider list is shared by the whole process; clearing it first leaves exactly one
        // entry whatever ran before.
        providers().clear();
        providers().emplace_back();
        process().analyticsKind = AnalyticsKind::None;
        owner.id = 5;
        repo.name = "team/r&d";
        repo.headid = std::array<char, 40>{};
        // Equal to the signed-in user's id, which makes that user the owner; the private issues
        // set below depend on it.
        repo.owner.id = 5;
        repo.access_issues = AccessLevel::Private;
        c.server_title = "Kevra";
        c.repo = &repo;
        c.user = &owner;
        c.visibility = AccessLevel::Unlisted;
        // The space here and in the path, like the `&` in the repository name, needs different
        // treatment in an address and in visible text.
        c.startid_str = "feature/a b";
        c.startid_title = "feature/a b";
        c.startid_commit.id.fill('a');
        c.obj_path = "src/x y.c";
        c.crumbs = {{"team/r&d", 1}, {"src", 0}};
        c.crumbs_last = {"x y.c", 0};
    }
    // Undoes the option and the provider list, which would otherwise carry over into other tests
    // in the same process.
    void TearDown() override {
        options().set("ci", "");
        providers().clear();
    }

    std::string render() {
        StringWriter w;
        Status s = vimo::compile(*std::pmr::new_delete_resource(), w, c);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }

    User owner;
    FrameRepo repo;
    RepoFrameContext c;
};

TEST_F(RepoFrame, MatchesItsGolden) {
    EXPECT_EQ(render(), pageGolden("repo_frame.html"));
}

// Each writer gets its own output, which must appear unchanged in the golden: the tab bar right
// before the search form, the file navigation right before the tags that close the header.
TEST_F(RepoFrame, TabBarAndFileNavAreWritersOfTheirOwn) {
    StringWriter tabs, nav;
    ASSERT_TRUE(vimo::repo_frame_navPrimary(tabs, c).ok());
    ASSERT_TRUE(vimo::repo_frame_fileNav(nav, c).ok());
    const std::string page = pageGolden("repo_frame.html");
    EXPECT_NE(page.find(tabs.out + "<form class=\"usa-search"), std::string::npos) << tabs.out;
    EXPECT_NE(page.find(nav.out + "</div></nav></header></div></div>"), std::string::npos) << nav.out;
}

TEST_F(RepoFrame, AnonymousVisitor) {
    // Only the visitor changes; the repository keeps its owner and its private issues, so the
    // differences below come from not being signed in.
    c.user = nullptr;
    const std::string page = render();
    // Login instead of the user's links; no settings tab; the private
    // issues are not offered.
    EXPECT_NE(page.find("<nav class=\"usa-nav\"><ul class=\"usa-nav__primary usa-nav__primary--desktop "
                        "usa-accordion\"><li class=\"usa-nav__primary-item\"><a class=\"usa-nav-link\" "
                        "href=\"/-/login\">login</a></li></ul></nav>"),
              std::string::npos);
    EXPECT_EQ(page.find(">settings</a>"), std::string::npos);
    EXPECT_EQ(page.find(">issues</a>"), std::string::npos);
    EXPECT_NE(page.find("<p>No issues</p>"), std::string::npos);
}

TEST_F(RepoFrame, AFailedWriteEndsThePageWhereItStands) {
    const std::string page = render();
    // Tries each length short of the full page, so every byte is once the first to be refused.
    for (size_t n = 0; n < page.size(); ++n) {
        FailingWriter w(n);
        Status s = vimo::compile(*std::pmr::new_delete_resource(), w, c);
        ASSERT_FALSE(s.ok()) << n;
        ASSERT_EQ(w.out, page.substr(0, n)) << n;
        ASSERT_EQ(w.writesAfterFailure, 0) << n;
    }
}

TEST_F(RepoFrame, PassesTheNuHtmlChecker) {
    TempDir dir;
    writeFile(dir.sub("frame.html"), render());
    const NuResult r = nuCheck({dir.sub("frame.html")});
    ASSERT_TRUE(r.ran) << "scripts/setup installs Java and the npm test tools";
    EXPECT_EQ(r.avoidable, "");
    // Some findings are expected to remain, which also shows that the checker examined the page. A
    // change that removes the last of them makes this line fail.
    EXPECT_GT(r.findings, 0u);
}

}  // namespace
}  // namespace mk::test
