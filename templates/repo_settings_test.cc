// The repository settings page against its golden, the access table's
// rows and radio buttons, and a failed write at every step.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pages/settings_data.h"
#include "templates/lib/access_radio.h"
#include "templates/testdata/page_golden.h"
#include "templates/testdata/repo_page_test.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"
#include "vimo/repo_settings3.h"

namespace mk {
namespace {

// The whole tag is compared, so attribute order, the empty `required` value and the upper-case
// references in the last case all count. `checked` appears only where the level's text is the
// current level's name, as with "off" and `AccessLevel::Off`.
TEST(AccessAsRadio, ChecksOnlyTheLevelNamedExactly) {
    struct Case {
        std::string_view field, level;
        AccessLevel current;
        std::string want;
    } cases[] = {
        {"access_git_webui", "private", AccessLevel::Private,
         R"(<input type="radio" required="" name="access_git_webui" value="private" checked="">)"},
        {"access_git_webui", "public", AccessLevel::Private,
         R"(<input type="radio" required="" name="access_git_webui" value="public">)"},
        {"access_readme", "off", AccessLevel::Off, R"(<input type="radio" required="" name="access_readme" value="off" checked="">)"},
        // Letter case and unknown levels never match; the level is
        // compared as given, before its line feeds are cut.
        {"f", "Public", AccessLevel::Public, R"(<input type="radio" required="" name="f" value="Public">)"},
        {"f", "none", AccessLevel::Off, R"(<input type="radio" required="" name="f" value="none">)"},
        {"f", "\nunlisted\n", AccessLevel::Unlisted, R"(<input type="radio" required="" name="f" value="unlisted">)"},
        {"a\"b", "<x>", AccessLevel::Off, R"(<input type="radio" required="" name="a&QUOT;b" value="&LT;x&GT;">)"},
    };
    for (const Case& c : cases) {
        StringWriter w;
        ASSERT_TRUE(vimo::accessasradio(w, c.field, c.level, c.current).ok());
        EXPECT_EQ(w.out, c.want) << c.field << " " << c.level;
    }
}

// Signs in the repository's owner and fills one repository row. `frame` points at `user`, so both
// live in the fixture and stay valid for the whole test body.
class RepoSettingsPage : public test::RepoPageTest {
  protected:
    void SetUp() override {
        RepoPageTest::SetUp();
        // The same id as `repo.owner.id` below, which makes the signed-in user the owner.
        user.id = 7;
        user.name = "owner";
        repo.name = "team/a\"b&<c>";
        repo.owner.id = 7;
        repo.access_git_webui = AccessLevel::Unlisted;
        frame.user = &user;
        frame.visibility = AccessLevel::Unlisted;
        frame.startid_str = "";
        // The line feeds at both ends, and the one inside the description, put line-feed handling
        // into the rendered page along with the characters that need escaping.
        row.name = "\nteam/a\"b&<c>\n";
        row.description = "\nline one\nline two & <more>\n";
        // The counts of checked buttons further down depend on these seven levels. Change one and
        // the sums of 3 and 6 have to be worked out again.
        row.access_readme = AccessLevel::Off;
        row.access_git_webui = AccessLevel::Unlisted;
        row.access_git_proto = AccessLevel::Private;
        row.access_git_proto_push = AccessLevel::Public;
        row.access_issues = AccessLevel::Public;
        row.access_issues_comment = AccessLevel::Private;
        row.access_issues_submit = AccessLevel::Off;
    }
    // Uses EXPECT because a fatal ASSERT can't stand in a function that returns a value. After a
    // failed render the caller still gets whatever was written.
    std::string render(const RepoSettings3Context& ctx) {
        StringWriter w;
        Status s = renderRepoSettingsPage(mem, w, ctx);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }
    // How many times `needle` stands in `text`.
    static size_t count(const std::string& text, std::string_view needle) {
        size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too:
        // "aa" stands twice in "aaa".
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    User user;
    Repository row{std::pmr::new_delete_resource()};
};

TEST_F(RepoSettingsPage, MatchesItsGolden) {
    const std::string page = render(repoSettingsPageContext(frame, row));
    EXPECT_EQ(page, test::pageGoldenOr("repo_settings3_page.html", page));
}

TEST_F(RepoSettingsPage, AnEmptyDescriptionKeepsItsAttribute) {
    // Set before the context is built, so the test holds whether the context copies the row or
    // refers to it.
    row.description = "";
    const std::string page = render(repoSettingsPageContext(frame, row));
    EXPECT_NE(page.find(R"(<input class="usa-input" type="text" id="upd-desc" name="description" value="">)"),
              std::string::npos);
}

TEST_F(RepoSettingsPage, TheIssueRowsStandLastAndOnlyWhenEnabled) {
    RepoSettings3Context ctx = repoSettingsPageContext(frame, row);
    // The context starts with issues off. The test switches them on by hand below and renders the
    // same context again.
    EXPECT_FALSE(ctx.issues_enabled);
    const std::string four = render(ctx);
    // Each body row opens with this text, so the count is the number of rows: four without issues,
    // and three more with them.
    EXPECT_EQ(count(four, "<tr><td>"), 4u);
    ctx.issues_enabled = true;
    const std::string seven = render(ctx);
    EXPECT_EQ(count(seven, "<tr><td>"), 7u);
    EXPECT_NE(seven.find("<tr><td>Git Protocol: Push</td>"), std::string::npos);
    // Positions in the page stand for row order: the last Git row named here has to come before
    // the first issue row.
    EXPECT_LT(seven.find("<tr><td>Git Protocol: Push</td>"), seven.find("<tr><td>Issues</td>"));
    EXPECT_NE(seven.find("<tr><td>Issues: Comment</td><td>"
                         R"(<input type="radio" required="" name="access_issues_comment" value="off"></td><td>)"
                         R"(<input type="radio" required="" name="access_issues_comment" value="private" checked=""></td>)"
                         "<td></td><td>"),
              std::string::npos);
    // An off README and the rows' other levels: exactly one checked
    // button per row, none in the README row.
    EXPECT_EQ(count(four, "checked=\"\""), 3u);
    // The three from before, plus one each for Issues (public), Comment (private) and Submit
    // (off). Off has a button in the Submit row, though not in the README row.
    EXPECT_EQ(count(seven, "checked=\"\""), 6u);
}

TEST_F(RepoSettingsPage, AFailedWriteEndsThePage) {
    const RepoSettings3Context ctx = repoSettingsPageContext(frame, row);
    const std::string whole = render(ctx);
    // Tries the limits 0, 53, 106 and so on. Each is below the page's size, so the writer is
    // certain to run out before the page ends.
    for (size_t n = 0; n < whole.size(); n += 53) {
        test::FailingWriter w(n);
        ASSERT_FALSE(renderRepoSettingsPage(mem, w, ctx).ok()) << n;
        // What was accepted must be exactly the first n bytes of the full page, with nothing
        // skipped or reordered before the failure.
        EXPECT_EQ(w.out, whole.substr(0, n));
        EXPECT_EQ(w.writesAfterFailure, 0);
    }
}

}  // namespace
}  // namespace mk
