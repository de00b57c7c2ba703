// The home, branches, tag list and tag pages against their goldens, a
// failed write at every byte, and the Nu HTML checker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory_resource>
#include <regex>
#include <string>
#include <vector>

#include "accounts/provider.h"
#include "pages/heads_data.h"
#include "pages/home_data.h"
#include "pages/tags_data.h"
#include "support/options.h"
#include "support/process.h"
#include "templates/testdata/nu_check.h"
#include "templates/testdata/page_golden.h"
#include "templates/testdata/repo_page_test.h"
#include "templates/testdata/test_options.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// The age cell depends on the clock: goldens hold "@IDLE@".
std::string maskIdle(std::string page) {
    // Covers the number, the class word and the text up to the end of the cell, because all three
    // can change with the age. The minus sign is optional, so a time ahead of the clock is masked
    // too.
    static const std::regex idle(R"(data-int="-?[0-9]+" class="idleage [a-z]+">[^<]*</td>)");
    return std::regex_replace(page, idle, "data-int=\"@IDLE@\" class=\"idleage @IDLE@\">@IDLE@</td>");
}

using test::at;
using test::hexId;

// Holds the data behind the pages and one helper per page. The helpers build their context anew on
// each call, so a test changes `repo`, `frame`, `heads` or `tags` first and then renders. Names
// and texts hold markup characters, so that a missed escape shows in the output.
class RefsPages : public test::RepoPageTest {
  protected:
    void SetUp() override {
        RepoPageTest::SetUp();
        // The `&` has to be escaped wherever the name is shown or put in an address, where it
        // appears as `demo&AMP;co`.
        repo.name = "team/demo&co";
        frame.startid_str = "";

        Heads3Row main;
        main.name = "main";
        main.message_line = "Add <docs> & \"more\"";
        main.ref.id = hexId('1');
        main.commit.author = {"Ada <A>", "Ada@Example.org", "Ada@Example.org"};
        main.commit.committer.at = at("2001-02-03T04:05:06+01:00");
        // Copied once `main` is complete, so both rows share author and time and differ in name,
        // message and id.
        Heads3Row odd = main;
        odd.name = "feature/<b>&\"x\"";
        odd.message_line = "";
        odd.ref.id = hexId('2');
        heads.rows = {main, odd};

        // The last name tests address encoding: a bare `#` would start a fragment, `%41` left
        // alone would be read back as `A`, and the final two bytes are one UTF-8 letter.
        tags = {{"v1.0"}, {"rel/1.0"}, {"a&b\"c"}, {"x#1%41\xc3\xa9"}};
    }
    // Takes a function and not a finished page, so a context that fails to build is reported here
    // like a failed write. On failure the test goes on with the partial text.
    std::string render(const std::function<Status(Writer&)>& f) {
        StringWriter w;
        Status s = f(w);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }
    std::string headsPage() {
        return render([&](Writer& w) { return renderHeadsPage(mem, w, headsPageContext(frame, heads)); });
    }
    std::string tagsPage() {
        TagsPageData data(&mem);
        data.entries = {tags.begin(), tags.end()};
        return render([&](Writer& w) { return renderTagsPage(mem, w, tagsPageContext(frame, data)); });
    }
    std::string tagPage(std::string_view label, const git::Tag& tag) {
        return render([&](Writer& w) -> Status {
            // TRY either yields the context or returns its error from the lambda, which is why the
            // lambda states its result type.
            return renderTagPage(mem, w, TRY(tagPageContext(mem, frame, label, tag, "team-demo&co")));
        });
    }
    // Only the readme, the push level and the push address vary; the description is fixed, with
    // line feeds around it and markup inside.
    std::string homePage(std::string_view readme, AccessLevel push, PushAddress address = {"http", "localhost"}) {
        return render([&](Writer& w) {
            return renderHomePage(mem, w, homePageContext(frame, readme, "\nA <demo>\n", push, address));
        });
    }
    // Fills everything but the tag's own name, which the page takes from the label. The object id
    // is the same for each type, so a test can look for forty sevens.
    void annotated(git::Tag& tag, git::ObjectType type) {
        tag.type = type;
        tag.object = *git::ObjId::fromHex(std::string(40, '7'));
        tag.tagger = git::UserAndAt{"Tess <T>", "tess@example.org", at("2020-01-01T12:00:00-05:00")};
        tag.message = "\nRelease <1> & \"2\"\n\n-----BEGIN PGP SIGNATURE-----\nx\n-----END PGP SIGNATURE-----\n";
    }

    HeadsPageData heads{std::pmr::new_delete_resource()};
    std::vector<Tags3Entry> tags;
};

TEST_F(RefsPages, BranchesMatchItsGolden) {
    // Masked before the comparison, or the golden would go stale as the commits age.
    const std::string page = maskIdle(headsPage());
    EXPECT_EQ(page, test::pageGoldenOr("heads3_page.html", page));
}

TEST_F(RefsPages, BranchesWithoutAnyBranch) {
    heads.rows.clear();
    const std::string page = headsPage();
    // The table and its header stay when there are no rows. Nothing is masked, as there is no age
    // cell.
    EXPECT_NE(page.find("<th>Age</th></tr></thead><tbody></tbody></table>"), std::string::npos);
}

TEST_F(RefsPages, TagsMatchItsGolden) {
    const std::string page = tagsPage();
    EXPECT_EQ(page, test::pageGoldenOr("tags3_page.html", page));
    // Encoded, then escaped: no name can end the attribute or be a scheme.
    EXPECT_NE(page.find("href=\"/team/demo&AMP;co/tags/a%26b%22c\">a&AMP;b&QUOT;c</a>"), std::string::npos);
    // The slash stays a path separator and is not encoded as `%2F`.
    EXPECT_NE(page.find("href=\"/team/demo&AMP;co/tags/rel/1.0\">rel/1.0</a>"), std::string::npos);
}

TEST_F(RefsPages, TagOfACommitMatchesItsGolden) {
    git::Tag tag(&mem);
    annotated(tag, git::ObjectType::commit);
    const std::string page = tagPage("rel/1.0", tag);
    EXPECT_EQ(page, test::pageGoldenOr("tag3_page.html", page));
}

// One tag is changed in steps: a tree with a tagger, then no tagger, then a tagger with a year out
// of range. The commit and download rows must be missing for a tree, which shows its type and id
// as plain text instead.
TEST_F(RefsPages, TagOfATreeWithoutTagger) {
    git::Tag tag(&mem);
    annotated(tag, git::ObjectType::tree);
    std::string page = tagPage("t", tag);
    EXPECT_NE(page.find("<pre>tree 7777777777777777777777777777777777777777</pre>"), std::string::npos);
    EXPECT_NE(page.find("<td>tagger</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td>commit</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td>download</td>"), std::string::npos);
    // Without a tagger the whole row goes, label included.
    tag.tagger.reset();
    page = tagPage("t", tag);
    EXPECT_EQ(page.find("<td>tagger</td>"), std::string::npos);
    // A year past 9999 keeps the tagger text at its 25 characters.
    tag.tagger = git::UserAndAt{"n", "e", DateTime{}};
    // Only the year is cut, from 12000 to 9999; month, day and time stay at their defaults. Five
    // digits would make the text 26 characters long.
    tag.tagger->at->year = 12000;
    page = tagPage("t", tag);
    EXPECT_NE(page.find("<span>n &LT;e&GT; 9999-01-01 00:00:00+00:00</span>"), std::string::npos);
}

TEST_F(RefsPages, HomeMatchesItsGoldens) {
    const std::string readme = homePage("<div class=\"markdown\"><h1>Hi</h1>\n</div>", AccessLevel::Public);
    EXPECT_EQ(readme, test::pageGoldenOr("repository3_page.html", readme));
    EXPECT_EQ(readme.find("Looks like"), std::string::npos);
    // No head id is what makes the repository empty: the page then shows the "Looks like" text and
    // the push commands in place of a readme.
    repo.headid.reset();
    // The host holds markup, so this golden covers the escaping of the push address as well.
    const std::string empty = homePage("", AccessLevel::Public, {"https", "ex<test>"});
    EXPECT_EQ(empty, test::pageGoldenOr("repository3_empty.html", empty));
}

TEST_F(RefsPages, PushCommandsOnlyWherePushIsShown) {
    repo.headid.reset();
    repo.owner.id = 5;
    User owner;
    owner.id = 5;
    User other;
    other.id = 6;
    // Off hides the commands even from the owner, and Public shows them to a visitor who is not
    // signed in. Private needs the owner: user 5 matches owner id 5, while user 6 and no user do
    // not. Unlisted is tried with the owner only.
    struct Case {
        AccessLevel push;
        const User* user;
        bool shown;
    } cases[] = {
        {AccessLevel::Off, &owner, false},      {AccessLevel::Public, nullptr, true},
        {AccessLevel::Private, nullptr, false}, {AccessLevel::Private, &other, false},
        {AccessLevel::Private, &owner, true},   {AccessLevel::Unlisted, &owner, true},
    };
    for (const Case& c : cases) {
        frame.user = c.user;
        const std::string page = homePage("", c.push);
        // The notice is there in each case; only the commands below it depend on access.
        EXPECT_NE(page.find("<p>Looks like this repository is empty.</p>"), std::string::npos);
        EXPECT_EQ(page.find("git remote add origin http://localhost/team/demo&AMP;co.git") != std::string::npos,
                  c.shown)
            << accessLevelName(c.push) << " " << (c.user ? c.user->id : 0);
    }
}

// The first failed write ends the page where it stands: nothing after it.
TEST_F(RefsPages, AFailedWriteEndsEachPage) {
    git::Tag tag(&mem);
    annotated(tag, git::ObjectType::commit);
    TagsPageData data(&mem);
    data.entries = {tags.begin(), tags.end()};
    // The contexts are built inside the lambdas, so each call starts from fresh ones. The lambdas
    // hold references, so `tag` and `data` must outlive the loop.
    const std::vector<std::function<Status(Writer&)>> pages = {
        [&](Writer& w) { return renderTagsPage(mem, w, tagsPageContext(frame, data)); },
        [&](Writer& w) -> Status { return renderTagPage(mem, w, TRY(tagPageContext(mem, frame, "v", tag, "h"))); },
        [&](Writer& w) { return renderHomePage(mem, w, homePageContext(frame, "<p>x</p>", "", AccessLevel::Public, {})); },
    };
    for (size_t p = 0; p < pages.size(); ++p) {
        const std::string whole = render(pages[p]);
        // Failure points are 0, 97, 194 and so on, and each one renders the page again from its
        // start.
        for (size_t n = 0; n < whole.size(); n += 97) {
            test::FailingWriter w(n);
            ASSERT_FALSE(pages[p](w).ok()) << p << " " << n;
            EXPECT_EQ(w.out, whole.substr(0, n));
            // Zero shows that the error was passed up at once, and not merely noticed at the end
            // after more write calls.
            EXPECT_EQ(w.writesAfterFailure, 0);
        }
    }
}

TEST_F(RefsPages, PagesPassTheNuHtmlChecker) {
    test::TempDir dir;
    git::Tag tag(&mem);
    annotated(tag, git::ObjectType::commit);
    test::writeFile(dir.sub("heads.html"), headsPage());
    test::writeFile(dir.sub("tags.html"), tagsPage());
    test::writeFile(dir.sub("tag.html"), tagPage("rel/1.0", tag));
    test::writeFile(dir.sub("home.html"), homePage("<pre>x</pre>", AccessLevel::Public));
    // The filled home page is written before this, since the reset changes each home page rendered
    // afterwards.
    repo.headid.reset();
    test::writeFile(dir.sub("empty.html"), homePage("", AccessLevel::Public));
    const test::NuResult r = test::nuCheck(
        {dir.sub("heads.html"), dir.sub("tags.html"), dir.sub("tag.html"), dir.sub("home.html"), dir.sub("empty.html")});
    // A checker that could not run fails the test, so an empty result below cannot be mistaken for
    // a pass.
    ASSERT_TRUE(r.ran) << "scripts/setup installs Java and the npm test tools";
    EXPECT_EQ(r.avoidable, "");
}

}  // namespace
}  // namespace mk
