// The repository tab bar's visibility rules, the file navigation, the
// breadcrumbs and the "Go to file" form.
#include "templates/lib/tabs.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "templates/lib/chrome.h"
#include "templates/lib/pieces.h"
#include "templates/testdata/nu_check.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"

namespace mk::vimo {
namespace {

// What the tab bar reads of a repository entry.
struct Owner {
    int64_t id;
};
// The writers under test are templates, so this local type will do as long as it has the members
// they read. By default everything is public and there is a commit, and each test changes only
// what it is about.
struct Repo {
    std::string name = "r";
    // Only the presence of an id matters to the tab bar tests. The default holds forty NUL
    // characters, and `reset()` makes a repository without a commit.
    std::optional<std::array<char, 40>> headid = std::array<char, 40>{};
    Owner owner{5};
    AccessLevel access_readme = AccessLevel::Public;
    AccessLevel access_git_webui = AccessLevel::Public;
    AccessLevel access_issues = AccessLevel::Public;
};

constexpr auto Off = AccessLevel::Off, Private = AccessLevel::Private, Unlisted = AccessLevel::Unlisted,
               Public = AccessLevel::Public;

User userWithId(uint64_t id) {
    User u;
    u.id = id;
    return u;
}
// Id 5 matches the default owner in `Repo`, id 1 is the one the visibility rules treat as
// administrator, and 9 is neither.
const User kOwner = userWithId(5), kAdmin = userWithId(1), kOther = userWithId(9);

// The tab words in order, the current one in brackets.
std::string words(std::string_view html) {
    std::string out;
    // The searched text stops before the closing quote of the class, so it finds plain links and
    // those that also have `usa-current`.
    for (size_t at = 0; (at = html.find("<a class=\"usa-nav-link", at)) != std::string_view::npos;) {
        const bool current = html.substr(at).starts_with("<a class=\"usa-nav-link usa-current\"");
        // Steps past the seven characters of ` href="`, then past the `">` that ends the tag. In
        // `href="/r/tree/">tree</a>` this lands on the "t" of the word.
        const size_t text = html.find("\">", html.find(" href=\"", at) + 7) + 2;
        const std::string_view word = html.substr(text, html.find("</a>", text) - text);
        if (!out.empty()) out += ' ';
        out += current ? "[" + std::string(word) + "]" : std::string(word);
        // Resuming inside the link's text keeps the same link from being found again.
        at = text;
    }
    return out;
}

// Checks the enclosing list on every call, so the tests that use it need only compare words. An
// empty `current` marks no tab.
std::string tabs(const Repo& repo, const User* user, bool mirror, std::string_view current = "") {
    StringWriter w;
    EXPECT_TRUE(repo_tabs(w, repo, user, mirror, current).ok());
    EXPECT_TRUE(w.out.starts_with("<ul class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\">"));
    EXPECT_TRUE(w.out.ends_with("</ul>"));
    return words(w.out);
}

// Off hides from everybody, private and unlisted show to the owner and the administrator, and
// public shows to all, including a visitor without a user.
TEST(CanShow, ByLevelAndUser) {
    Repo repo;
    const std::optional<User> none, owner = kOwner, admin = kAdmin, other = kOther;
    struct Case {
        AccessLevel level;
        bool anon, other, owner, admin;
    } cases[] = {
        {Off, false, false, false, false},
        {Private, false, false, true, true},
        {Unlisted, false, false, true, true},
        {Public, true, true, true, true},
    };
    for (const Case& c : cases) {
        const int level = static_cast<int>(c.level);
        EXPECT_EQ(can_show(c.level, none, repo), c.anon) << level;
        EXPECT_EQ(can_show(c.level, other, repo), c.other) << level;
        EXPECT_EQ(can_show(c.level, owner, repo), c.owner) << level;
        EXPECT_EQ(can_show(c.level, admin, repo), c.admin) << level;
        // A pointer or an optional user decide alike.
        EXPECT_EQ(can_show(c.level, &kOwner, repo), c.owner) << level;
        // The cast gives the null its `User` pointer type, which a bare `nullptr` would not have
        // when the template works out its argument.
        EXPECT_EQ(can_show(c.level, static_cast<const User*>(nullptr), repo), c.anon) << level;
    }
}

// Three rules meet in this table. A repository without HEAD loses heads, tags, log, tree and
// search; a mirror loses issues and settings; and settings shows to the owner alone, not to the
// administrator.
TEST(TabBar, WhoSeesWhichTabs) {
    Repo open;
    Repo empty;  // no commit yet
    empty.headid.reset();
    // Three different levels, so a tab that read the wrong field would change the result. The
    // owner keeps settings here even though the README is off, and the five Git tabs follow
    // `access_git_webui`.
    Repo mixed;
    mixed.access_readme = Off;
    mixed.access_git_webui = Private;
    mixed.access_issues = Unlisted;
    Repo readmePrivate;
    readmePrivate.access_readme = Private;

    struct Case {
        const char* what;
        // The cases refer to the repositories above instead of copying them, so those must be
        // declared first and outlive the table.
        const Repo& repo;
        const User* user;
        bool mirror;
        std::string_view want;
    } cases[] = {
        {"public, anonymous", open, nullptr, false, "about heads tags log tree search issues"},
        {"public, another user", open, &kOther, false, "about heads tags log tree search issues"},
        {"public, owner", open, &kOwner, false, "about heads tags log tree search issues settings"},
        {"public, administrator", open, &kAdmin, false, "about heads tags log tree search issues"},
        {"no HEAD, anonymous", empty, nullptr, false, "about issues"},
        {"no HEAD, owner", empty, &kOwner, false, "about issues settings"},
        {"mirror, anonymous", open, nullptr, true, "about heads tags log tree search"},
        {"mirror, owner", open, &kOwner, true, "about heads tags log tree search"},
        {"mirror, administrator", open, &kAdmin, true, "about heads tags log tree search"},
        {"mixed, anonymous", mixed, nullptr, false, ""},
        {"mixed, another user", mixed, &kOther, false, ""},
        {"mixed, owner", mixed, &kOwner, false, "heads tags log tree search issues settings"},
        {"mixed, administrator", mixed, &kAdmin, false, "heads tags log tree search issues"},
        {"readme private, anonymous", readmePrivate, nullptr, false, "heads tags log tree search issues"},
        {"readme private, administrator", readmePrivate, &kAdmin, false,
         "about heads tags log tree search issues"},
    };
    for (const Case& c : cases) EXPECT_EQ(tabs(c.repo, c.user, c.mirror), c.want) << c.what;

    // Each level on its own: off hides for everybody, the owner included.
    for (AccessLevel level : {Off, Private, Unlisted, Public}) {
        // Only the README level varies, and the other tabs stay public. "about" is the first word
        // whenever it is shown, so looking at the start of the result is enough.
        Repo r;
        r.access_readme = level;
        const bool privileged = level != Off, everyone = level == Public;
        for (const User* u : {static_cast<const User*>(nullptr), &kOther, &kOwner, &kAdmin}) {
            // Compares addresses, not ids, which works because the loop takes its pointers from
            // these same constants.
            const bool want = (u == &kOwner || u == &kAdmin) ? privileged : everyone;
            EXPECT_EQ(tabs(r, u, false).starts_with("about"), want) << static_cast<int>(level);
        }
    }
}

TEST(TabBar, CurrentTabOnlyWhenShown) {
    Repo open;
    EXPECT_EQ(tabs(open, nullptr, false, "search"), "about heads tags log tree [search] issues");
    EXPECT_EQ(tabs(open, &kOwner, false, "settings"), "about heads tags log tree search issues [settings]");
    EXPECT_EQ(tabs(open, nullptr, false, ""), "about heads tags log tree search issues");
    // The page's own tab hidden: nothing is marked.
    EXPECT_EQ(tabs(open, nullptr, false, "settings"), "about heads tags log tree search issues");
    Repo empty;
    empty.headid.reset();
    // The tree tab is asked for as current but needs a commit, so neither the tab nor a mark
    // appears.
    EXPECT_EQ(tabs(empty, nullptr, false, "tree"), "about issues");
}

TEST(TabBar, Addresses) {
    Repo repo;
    repo.name = "team/r&d";
    StringWriter at, bare;
    // In the repository name the slash stays a path separator. In the revision it becomes `%2F`,
    // because a revision fills a single path segment; the space and "#" become `%20` and `%23`.
    ASSERT_TRUE(repo_tabs_at(at, repo, &kOwner, false, "feature/a b#1", "search").ok());
    ASSERT_TRUE(repo_tabs(bare, repo, &kOwner, false, "").ok());
    // Ends in the middle of the `href`, so each item below adds only the rest of its address. The
    // current tab is spelled out in full because its class differs.
    const std::string li = "<li class=\"usa-nav__primary-item\"><a class=\"usa-nav-link\" href=\"/team/r&AMP;d";
    EXPECT_EQ(at.out,
              "<ul class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\">" +
                  li + "/\">about</a></li>" +
                  li + "/heads/\">heads</a></li>" +
                  li + "/tags/\">tags</a></li>" +
                  li + "/log/\">log</a></li>" +
                  li + "/tree/feature%2Fa%20b%231/\">tree</a></li>"
                  "<li class=\"usa-nav__primary-item\"><a class=\"usa-nav-link usa-current\" "
                  "href=\"/team/r&AMP;d/search/feature%2Fa%20b%231/\">search</a></li>" +
                  li + "/issues/\">issues</a></li>" +
                  li + "/settings\">settings</a></li></ul>");
    // Without the revision the tree and search tabs name the bare addresses.
    EXPECT_NE(bare.out.find("href=\"/team/r&AMP;d/tree/\">tree<"), std::string::npos);
    EXPECT_NE(bare.out.find("href=\"/team/r&AMP;d/search/\">search<"), std::string::npos);
}

TEST(FileNav, FiveItemsThePermalinkAtTheCommit) {
    // The sixteen hex digits twice and then 0 to 7, forty in all. A cut or shifted id would show
    // in the permalink.
    const std::array<char, 40> id = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd',
                                      'e', 'f', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                      'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5', '6', '7'};
    StringWriter w;
    // The file path keeps its slash while "%", the space and "?" are percent-encoded. The "%"
    // becomes `%25`, so a name that contains one survives decoding. Four links carry the revision
    // "main", and only the permalink carries the id.
    ASSERT_TRUE(file_nav_items(w, "r&d", "main", id, "dir/a%b c?.txt", "blame").ok());
    const std::string li = "<li class=\"usa-nav__primary-item\"><a class=\"usa-nav-link\" href=\"/r&AMP;d";
    EXPECT_EQ(w.out, li + "/tree/main/dir/a%25b%20c%3F.txt\">pretty</a></li>" +
                         li + "/plain/main/dir/a%25b%20c%3F.txt\">plain</a></li>" +
                         li + "/tree/0123456789abcdef0123456789abcdef01234567/dir/a%25b%20c%3F.txt\">permalink</a></li>"
                         "<li class=\"usa-nav__primary-item\"><a class=\"usa-nav-link usa-current\" "
                         "href=\"/r&AMP;d/blame/main/dir/a%25b%20c%3F.txt\">blame</a></li>" +
                         li + "/history/main/dir/a%25b%20c%3F.txt\">history</a></li>");
    StringWriter h;
    // Here only the words and the mark are compared, with the last item as the current one.
    ASSERT_TRUE(file_nav_items(h, "r", "-", id, "x", "history").ok());
    EXPECT_EQ(words(h.out), "pretty plain permalink blame [history]");
}

// `depth` is the number of "../" steps that follow "./" in the link, so 2 gives "./../../" and 0
// gives "./".
struct Crumb {
    std::string title;
    uint64_t depth;
};

TEST(Breadcrumbs, LinksClimbOneFolderPerLevel) {
    // The history of a/b/c.txt in r.
    const std::vector<Crumb> crumbs = {{"r", 2}, {"a", 1}, {"b&c", 0}};
    StringWriter w;
    // The last crumb is passed apart from the list and written without a link, so its depth has no
    // effect on the output.
    ASSERT_TRUE(breadcrumbs(w, crumbs, Crumb{"c.txt", 0}).ok());
    const std::string li = "<li class=\"usa-breadcrumb__list-item\">";
    EXPECT_EQ(w.out, "<nav class=\"usa-breadcrumb\"><ol class=\"usa-breadcrumb__list\">" + li +
                         "<a href=\"./../../\" class=\"usa-breadcrumb__link\"><span>r</span></a></li>" + li +
                         "<a href=\"./../\" class=\"usa-breadcrumb__link\"><span>a</span></a></li>" + li +
                         "<a href=\"./\" class=\"usa-breadcrumb__link\"><span>b&AMP;c</span></a></li>" + li +
                         "<span>c.txt</span></li></ol></nav>");

    // A file at the top: the repository's crumb links to "./".
    StringWriter top;
    // The same argument given as an optional, to show that the writer takes a plain crumb or an
    // optional one.
    const std::optional<Crumb> last = Crumb{"README", 0};
    ASSERT_TRUE(breadcrumbs(top, std::vector<Crumb>{{"r", 0}}, last).ok());
    EXPECT_EQ(top.out, "<nav class=\"usa-breadcrumb\"><ol class=\"usa-breadcrumb__list\">" + li +
                           "<a href=\"./\" class=\"usa-breadcrumb__link\"><span>r</span></a></li>" + li +
                           "<span>README</span></li></ol></nav>");

    // A folder: the folder itself is not linked.
    StringWriter folder;
    // Unlike `breadcrumbs`, this takes one list and leaves its last entry unlinked. The
    // repository's depth is therefore 1: from inside "src" it is one level up.
    ASSERT_TRUE(breadcrumbs_folder(folder, std::vector<Crumb>{{"r", 1}, {"src", 0}}).ok());
    EXPECT_EQ(folder.out, "<nav class=\"usa-breadcrumb\"><ol class=\"usa-breadcrumb__list\">" + li +
                              "<a href=\"./../\" class=\"usa-breadcrumb__link\"><span>r</span></a></li>" + li +
                              "<span>src</span></li></ol></nav>");
}

// The plain form submission uses `action` and the live search uses `hx-get`, so both must carry
// the same encoded address. The swap replaces the `datalist` itself, so the answer needs an
// element with the same id for the next search to find its target.
TEST(GotoFileForm, ActionAndLiveSearchNameTheSameAddress) {
    StringWriter w;
    ASSERT_TRUE(goto_file_form(w, "r&d", "v1.0#x").ok());
    EXPECT_EQ(w.out,
              "<form class=\"usa-search usa-search--small\" role=\"search\" action=\"/r&AMP;d/filesearch/v1.0%23x/\" "
              "method=\"get\"><label class=\"usa-sr-only\" for=\"search-field\">Search</label>"
              "<input class=\"usa-input\" id=\"search-field\" type=\"search\" name=\"q\" required=\"\" minlength=\"3\" "
              "placeholder=\"Go to file\" list=\"filesearch-results\" hx-validate=\"true\" "
              "hx-trigger=\"input changed delay:250ms\" hx-get=\"/r&AMP;d/filesearch/v1.0%23x/\" hx-swap=\"outerHTML\" "
              "hx-target=\"#filesearch-results\"><button class=\"usa-button\" type=\"submit\">"
              "<img class=\"usa-search__submit-icon\" alt=\"Search\" width=\"24\" height=\"24\"></button>"
              "<datalist id=\"filesearch-results\"></datalist></form>");
}

// Every writer here stops at the first failed write and keeps what it wrote.
TEST(TabsAndNavigation, AFailedWriteEndsThem) {
    Repo repo;
    const std::vector<Crumb> crumbs = {{"r", 1}, {"a", 0}};
    // Wraps four writers with different arguments in one signature, so a single loop can test
    // them. The lambdas hold references to `repo` and `crumbs`, which live until the test ends.
    const std::function<Status(Writer&)> writers[] = {
        [&](Writer& w) { return repo_tabs_at(w, repo, &kOwner, false, "main", "tree"); },
        [&](Writer& w) { return file_nav_items(w, "r", "main", std::string("abc"), "a/b", "pretty"); },
        [&](Writer& w) { return breadcrumbs(w, crumbs, Crumb{"b", 0}); },
        [&](Writer& w) { return goto_file_form(w, "r", "main"); },
    };
    for (const auto& write : writers) {
        StringWriter whole;
        ASSERT_TRUE(write(whole).ok());
        // Tries every byte as the failing point. The limit stays below the full length, because at
        // the full length the write would succeed.
        for (size_t n = 0; n < whole.out.size(); ++n) {
            test::FailingWriter w(n);
            Status s = write(w);
            ASSERT_FALSE(s.ok()) << n;
            // The error that comes out must be the one the failing writer gave, passed up
            // unchanged.
            EXPECT_EQ(s.error(), Error::E_ENOSPC);
            ASSERT_EQ(w.out, whole.out.substr(0, n)) << n;
            ASSERT_EQ(w.writesAfterFailure, 0) << n;
        }
    }
}

// The pieces of a file page put together, through the Nu HTML checker.
TEST(TabsAndNavigation, MarkupPassesTheNuHtmlChecker) {
    Repo repo;
    repo.name = "team/r&d";
    StringWriter w;
    // The pieces are fragments, and the checker judges whole documents, so the test supplies the
    // doctype, the title and the surrounding elements itself.
    ASSERT_TRUE(w.write("<!DOCTYPE html>\n<html lang=\"en\"><head><title>t</title></head><body>"
                        "<header class=\"usa-header usa-header--extended\"><nav class=\"usa-nav\">"
                        "<div class=\"usa-nav__inner\">").ok());
    ASSERT_TRUE(repo_tabs_at(w, repo, &kOwner, false, "a b", "tree").ok());
    ASSERT_TRUE(goto_file_form(w, repo.name, "a b").ok());
    ASSERT_TRUE(w.write("</div></nav></header>").ok());
    // The ampersand, spaces and double quote put escaped text and encoded addresses in front of
    // the checker.
    ASSERT_TRUE(breadcrumbs(w, std::vector<Crumb>{{"team/r&d", 1}, {"d i r", 0}}, Crumb{"f\"x", 0}).ok());
    // `file_nav_items` writes bare `li` elements and needs a list around it, while `repo_tabs_at`
    // brings its own.
    ASSERT_TRUE(w.write("<ul class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\">").ok());
    ASSERT_TRUE(file_nav_items(w, repo.name, "a b", std::string(40, 'f'), "d i r/f\"x", "").ok());
    ASSERT_TRUE(w.write("</ul></body></html>").ok());

    test::TempDir dir;
    test::writeFile(dir.sub("page.html"), w.out);
    const test::NuResult r = test::nuCheck({dir.sub("page.html")});
    // False when the jar is not installed or the checker ends with a status other than 0 or 1, so
    // the test fails then instead of passing without a check.
    ASSERT_TRUE(r.ran);
    // Compared with an empty string rather than counted, so a failure prints the offending lines.
    EXPECT_EQ(r.avoidable, "");
    EXPECT_GT(r.findings, 0u) << "the htmx attributes are reported: the checker looked";
}

}  // namespace
}  // namespace mk::vimo
