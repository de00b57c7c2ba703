// The site page frame (templates/src/frames/account.vimo), written from
// one test page per row of its table, each against the whole page put
// together here from the table.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "accounts/provider.h"
#include "public/href.h"
#include "support/options.h"
#include "support/process.h"
#include "testlib/failing_writer.h"
#include "templates/testdata/nu_check.h"
#include "templates/testdata/test_options.h"
#include "vimo/account_frame_404.h"
#include "vimo/account_frame_index3.h"
#include "vimo/account_frame_new_repo3.h"
#include "vimo/account_frame_user3.h"
#include "vimo/account_frame_user_settings3.h"

namespace mk::test {
namespace {

// What differs between the test pages. The strings are pasted into the expected page as they
// stand, so the two attribute strings bring their own leading blank and their quotes, and an empty
// one leaves a bare tag. `page` also selects the context in render() and names the file given to
// the HTML checker.
struct Row {
    const char* page;
    bool preloadScript;
    std::string bodyAttributes;
    std::string tabClass;
    std::string indexHref;
    std::string gridClass;
    std::string rowClass;
    std::string colClass;
    std::string mainAttributes;
    std::string titlePrefix;
};

// "./" resolves against the address of the page being shown, while the "/" of the 404 row is the
// site's root at any depth. A new row needs its own branch in render(), because a name not found
// there renders the 404 page.
const Row kRows[] = {
    {"index3", true, " id=\"page-index\" hx-ext=\"preload\"", "usa-nav-link usa-current", "./", "grid-container",
     "grid-row grid-gap", "grid-col-12", " preload=\"mouseover\"", ""},
    {"user3", true, " id=\"page-user\"", "usa-nav-link usa-current", "./", "grid-container", "grid-row grid-gap",
     "grid-col-12", "", ""},
    {"user_settings3", false, " id=\"page-user-settings\"", "usa-nav-link", "./", "grid-container",
     "grid-row grid-gap", "grid-col-12", "", "Account settings | "},
    {"new_repo3", false, " id=\"page-newrepo\"", "usa-nav-link", "./", "grid", "grid-row grid-gap", "grid-col-12", "",
     "New project | "},
    {"404", true, " id=\"page-404\" hx-ext=\"preload\"", "usa-nav-link usa-current", "/", "grid-nav", "grid-row",
     "grid-col-nav", "", "404 Not Found | "},
};

// Takes the address of a built-in file from vimo__href instead of spelling it out, so a changed
// style sheet, which changes its content hash, does not break the expected pages.
std::string href(std::string_view path) {
    StringWriter w;
    EXPECT_TRUE(vimo__href(w, path).ok());
    return w.out;
}

// The page the frame must write for `row`, from the table above.
std::string expectedPage(const Row& row, const std::string& escapedTitle, const std::string& nav) {
    // `escapedTitle` must arrive already escaped, since nothing here escapes it. The prefix comes
    // first, as in "404 Not Found | " and then the title.
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><title>" + row.titlePrefix + escapedTitle +
                       "</title><meta charset=\"UTF-8\"><meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                       "<meta name=\"htmx-config\" content='{\"includeIndicatorStyles\":false}'>"
                       "<link rel=\"icon\" href=\"data:,\"><link rel=\"preconnect\" href=\"https://cdn.jsdelivr.net\">";
    // The whole page is compared as one string, so the order of the sheets counts as much as their
    // presence.
    for (const char* sheet : {"/-/gov.css/uswds.css", "/-/gov.css/system-tokens.css", "/-/gov.css/theme-tokens.css",
                              "/-/style3.css", "/-/theme.css"})
        page += "<link rel=\"stylesheet\" href=\"" + href(sheet) + "\">";
    page += "<script type=\"text/javascript\" src=\"/-/npm/htmx.org@2.0.4/dist/htmx.js\" "
            "integrity=\"sha384-oeUn82QNXPuVkGCkcrInrS1twIxKhkZiFfr2TdiuObZ3n3yIeMiqcRzkIcguaof1\" "
            "crossorigin=\"anonymous\"></script>";
    // The extension registers itself with the global htmx object, so its script has to follow the
    // one that loads htmx.
    if (row.preloadScript)
        page += "<script type=\"text/javascript\" src=\"/-/npm/htmx-ext-preload@2.1.2/dist/preload.js\" "
                "integrity=\"sha384-SLqel/pyyaU7coDOuaKSlNonkG9cv55D1hlaTIZCnrEIDljcJRCwtP9VY3yl4tRS\" "
                "crossorigin=\"anonymous\"></script>";
    page += "<script type=\"text/javascript\" src=\"" + href("/-/script.js") + "\" defer=\"\"></script></head>";
    page += "<body" + row.bodyAttributes + ">";
    page += "<header class=\"usa-header usa-header--extended\"><div class=\"usa-navbar\"><div class=\"usa-logo\">"
            "<em class=\"usa-logo__text\"><a href=\"/\" title=\"" +
            escapedTitle + "\">" + escapedTitle + "</a></em></div></div></header>";
    // `nav` is a complete list or an empty string; when it is empty, the list with the "index" tab
    // stands alone.
    page += "<header class=\"usa-header usa-header--extended\"><nav class=\"usa-nav\"><div class=\"usa-nav__inner\">"
            "<ul class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\"><li "
            "class=\"usa-nav__primary-item\"><a class=\"" +
            row.tabClass + "\" href=\"" + row.indexHref + "\">index</a></li></ul>" + nav + "</div></nav></header>";
    page += "<div" + row.mainAttributes + "><div class=\"" + row.gridClass + "\"><div class=\"" + row.rowClass +
            "\"><div class=\"" + row.colClass + "\"><h1>Stand-in content of " + escapedTitle +
            "</h1><p>The page's own part goes here.</p></div></div></div></div>";
    page += "<footer class=\"usa-footer usa-footer--slim\"><div class=\"usa-footer__secondary-section\">"
            "<div class=\"grid-container\"><div class=\"usa-footer__logo grid-row grid-gap-2\">"
            "<div class=\"grid-col-auto\"></div></div></div></div></footer></body></html>";
    return page;
}

// Both pieces are left open on purpose of joining: kNavList lacks its closing tag, and kItem stops
// inside the href value. A caller appends, for example, /-/login, the closing quote, the link text
// and the end tags.
const std::string kNavList = "<ul class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\">";
const std::string kItem = "<li class=\"usa-nav__primary-item\"><a class=\"usa-nav-link\" href=\"";

// GoogleTest builds a new fixture for each test, so a change to `ctx` ends with its test. The
// options, the providers and the process settings are shared by the whole program and must be set
// up each time.
class AccountFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        registerServerOptionsOnce();
        options().set("ci", "true");
        providers().clear();
        // One default provider is enough for the frame to offer the login link; the navigation
        // test clears the list again to see the link go.
        providers().emplace_back();
        process().analyticsKind = AnalyticsKind::None;
        // Holds an ampersand, both angle brackets and double quotes, because the title is written
        // both as text and inside a title attribute. kTitle is its escaped form, so the two must
        // change together.
        ctx.server_title = "Kevra & <Co> \"x\"";
        admin.id = 1;
    }
    // Puts back what later tests in the same program would otherwise inherit.
    void TearDown() override {
        options().set("ci", "");
        providers().clear();
    }

    // The row's test page for the context; Status kept for failure tests.
    Status render(const Row& row, Writer& w) {
        std::pmr::memory_resource& mem = *std::pmr::new_delete_resource();
        const std::string_view page = row.page;
        if (page == "index3") return vimo::compile(mem, w, AccountFrameIndex3Context{ctx});
        if (page == "user3") return vimo::compile(mem, w, AccountFrameUser3Context{ctx});
        if (page == "user_settings3") return vimo::compile(mem, w, AccountFrameUserSettings3Context{ctx});
        if (page == "new_repo3") return vimo::compile(mem, w, AccountFrameNewRepo3Context{ctx});
        // Takes the 404 row and any name not matched above. This context also needs a version and
        // a time, but neither appears in the expected page, whose footer is the "ci" one.
        return vimo::compile(mem, w, AccountFrame404Context{ctx, "2.47.1", *dateTimeFromText("2025-03-04T05:06:07+00:00")});
    }
    // Returns the whole page for comparison. The check is an EXPECT because GoogleTest's ASSERT
    // macros cannot be used in a function that returns a value; after a failure the caller gets
    // the text written so far.
    std::string render(const Row& row) {
        StringWriter w;
        EXPECT_TRUE(render(row, w).ok()) << row.page;
        return w.out;
    }

    AccountFrameContext ctx;
    User admin;
};

const std::string kTitle = "Kevra &AMP; &LT;Co&GT; &QUOT;x&QUOT;";

// `ctx.user` is left as the fixture made it, and the navigation then holds the login link alone.
TEST_F(AccountFrame, EachRowOfTheTable) {
    const std::string visitor = kNavList + kItem + "/-/login\">login</a></li></ul>";
    for (const Row& row : kRows) EXPECT_EQ(render(row), expectedPage(row, kTitle, visitor)) << row.page;
}

TEST_F(AccountFrame, TheUserNavigationFollowsTheViewer) {
    // With a user set, the login link gives way to the links for new, settings and logout.
    ctx.user = &admin;
    const std::string forAdmin = kNavList + kItem + "/-/new\">new</a></li>" + kItem + "/-/settings\">settings</a></li>" +
                                 kItem + "/-/logout\">logout</a></li></ul>";
    for (const Row& row : kRows) EXPECT_EQ(render(row), expectedPage(row, kTitle, forAdmin)) << row.page;
    // Without a provider there is nobody to sign in with: no user links at
    // all, and the "index" tab stays.
    providers().clear();
    // The user has to be unset as well, so that this part shows a visitor without any provider and
    // not the signed-in viewer from above.
    ctx.user = nullptr;
    for (const Row& row : kRows) EXPECT_EQ(render(row), expectedPage(row, kTitle, "")) << row.page;
}

TEST_F(AccountFrame, AFailedWriteEndsThePageWhereItStands) {
    for (const Row& row : kRows) {
        const std::string page = render(row);
        // Tries every cut, from no bytes at all to one byte short of the page, so failures fall
        // inside writes as well as between them. At page.size() the writer would have room for
        // everything and nothing would fail.
        for (size_t n = 0; n < page.size(); ++n) {
            FailingWriter w(n);
            // Three things must hold for each cut: the error comes back from the render, the
            // output is exactly the first n bytes, and nothing more is written after the failure.
            // ASSERT stops at the first bad cut instead of reporting thousands that follow from
            // it.
            ASSERT_FALSE(render(row, w).ok()) << row.page << " " << n;
            ASSERT_EQ(w.out, page.substr(0, n)) << row.page << " " << n;
            ASSERT_EQ(w.writesAfterFailure, 0) << row.page << " " << n;
        }
    }
}

TEST_F(AccountFrame, PassesTheNuHtmlChecker) {
    TempDir dir;
    std::vector<std::string> files;
    for (const Row& row : kRows) {
        // The page name becomes the file name, so names in the table must be unique or one page
        // would overwrite another.
        files.push_back(dir.sub(std::string(row.page) + ".html"));
        writeFile(files.back(), render(row));
    }
    // All the pages go to the checker in a single call, after the last one has been written.
    const NuResult r = nuCheck(files);
    // Must come before the comparison below: a checker that did not run could leave no findings,
    // and the empty result would pass.
    ASSERT_TRUE(r.ran) << "scripts/setup installs Java and the npm test tools";
    EXPECT_EQ(r.avoidable, "");
}

}  // namespace
}  // namespace mk::test
