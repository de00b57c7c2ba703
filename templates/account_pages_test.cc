// The index, user, settings and new-repository pages against their
// goldens (the footer is the "ci" one, without times; idle ages are
// masked), the settings page's branches, a failing body, and the Nu HTML
// checker with hostile titles, names, descriptions and labels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/provider.h"
#include "support/options.h"
#include "support/process.h"
#include "templates/testdata/nu_check.h"
#include "templates/testdata/page_golden.h"
#include "templates/testdata/test_options.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"
#include "vimo/index3.h"
#include "vimo/new_repo3.h"
#include "vimo/user3.h"
#include "vimo/user_settings3.h"

namespace mk {
namespace {

// Idle phrases and ages depend on the clock: goldens hold "@IDLE@".
std::string maskIdle(std::string page) {
    static const std::regex span(R"(class="idleage [a-z]+">[^<]*</span>)");
    static const std::regex cell(R"(data-int="-?[0-9]+" class="idleage [a-z]+">[^<]*</td>)");
    page = std::regex_replace(page, span, "class=\"idleage @IDLE@\">@IDLE@</span>");
    return std::regex_replace(page, cell, "data-int=\"@IDLE@\" class=\"idleage @IDLE@\">@IDLE@</td>");
}

// Set MK_WRITE_GOLDEN=1 to write a missing golden for review; the
// content-hashed addresses are written as their placeholders, so that a
// changed style sheet does not change the goldens.
std::string goldenOr(const char* name, std::string page) {
    const std::string path = std::string(MK_SOURCE_DIR) + "/templates/testdata/" + name;
    if (std::getenv("MK_WRITE_GOLDEN") != nullptr && !std::filesystem::exists(path)) {
        for (const char* file : {"/-/gov.css/uswds.css", "/-/gov.css/system-tokens.css", "/-/gov.css/theme-tokens.css",
                                 "/-/style3.css", "/-/theme.css", "/-/script.js"}) {
            StringWriter href;
            EXPECT_TRUE(vimo__href(href, file).ok());
            for (size_t at; (at = page.find("\"" + href.out + "\"")) != std::string::npos;)
                page.replace(at + 1, href.out.size(), std::string("@href:") + file + "@");
        }
        test::writeFile(path, page);
    }
    return test::pageGolden(name);
}

DateTime at(const char* text) { return *dateTimeFromText(text); }

template <class Ctx>
std::string render(const Ctx& ctx) {
    StringWriter w;
    EXPECT_TRUE(vimo::compile(*std::pmr::new_delete_resource(), w, ctx).ok());
    return w.out;
}

class AccountPages : public ::testing::Test {
  protected:
    void SetUp() override {
        test::registerServerOptionsOnce();
        options().set("ci", "true");
        providers().clear();
        providers().emplace_back();
        process().analyticsKind = AnalyticsKind::None;
        viewer.id = 2;
        viewer.name = "al<i>ce & \"co\"";
        viewer.uuid = makeUlid(1700000000000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        owner.id = 1;
        owner.name = "admin";
        repos = {
            {&owner, "a/b", "first <b>bold</b> & more", RepoListHead{{at("2020-01-02T03:04:05+05:30")}},
             AccessLevel::Public},
            {&owner, "empty", "", std::nullopt, AccessLevel::Unlisted},
            {&owner, "secret", "private one", std::nullopt, AccessLevel::Private},
            {&owner, "closed", "off one", std::nullopt, AccessLevel::Off},
            {nullptr, "mirror&x", "a \"mirror\" <i>", std::nullopt, AccessLevel::Public},
        };
        tokens = {
            {{1}, "laptop <&> \"x\"", {at("2021-01-01T00:00:00+00:00")}, {at("2022-01-01T00:00:00+05:30")}},
            {{12}, "\nphone\n", {at("2021-06-01T00:00:00+00:00")}, {at("2021-06-01T00:00:00+00:00")}},
        };
    }
    void TearDown() override {
        options().set("ci", "");
        providers().clear();
    }

    UserSettings3Context settings(std::span<const TokenRow> list, std::string_view secret,
                                  std::string_view type) const {
        return UserSettings3Context{kTitle, &viewer, list, secret, type};
    }

    static constexpr std::string_view kTitle = "\nKevra & <Co> \"x\"\n";
    User viewer, owner;
    std::vector<RepoListEntry> repos;
    std::vector<TokenRow> tokens;
};

TEST_F(AccountPages, IndexPage) {
    const std::string page = maskIdle(render(Index3Context{kTitle, nullptr, repos}));
    EXPECT_EQ(page, goldenOr("index3_page.html", page));
    // An empty list keeps the table's head and an empty body.
    const std::string empty = render(Index3Context{kTitle, nullptr, {}});
    EXPECT_NE(empty.find("<tbody></tbody>"), std::string::npos);
}

TEST_F(AccountPages, UserPage) {
    std::vector<RepoListEntry> own(repos.begin(), repos.begin() + 4);
    const std::string page = maskIdle(render(User3Context{kTitle, &viewer, &viewer, own}));
    EXPECT_EQ(page, goldenOr("user3_page.html", page));
    const std::string none = render(User3Context{kTitle, nullptr, &owner, {}});
    EXPECT_NE(none.find("<h3>Repositories (0)</h3><p>No repositories found.</p>"), std::string::npos);
    EXPECT_EQ(none.find("<table"), std::string::npos);
}

TEST_F(AccountPages, NewRepositoryPage) {
    const std::string page = render(NewRepo3Context{kTitle, &owner});
    EXPECT_EQ(page, goldenOr("new_repo3_page.html", page));
    EXPECT_NE(page.find("Create repository \xe2\x96\xb6</button>"), std::string::npos);
}

// The four branches of the settings page: no tokens, tokens, a new secret
// shown, and a secret type that is not exactly "text".
TEST_F(AccountPages, SettingsPageBranches) {
    const std::string secret = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        const char* golden;
        bool withTokens;
        std::string_view type;
    };
    const Case cases[] = {
        {"user_settings3_none.html", false, "password"},
        {"user_settings3_tokens.html", true, "password"},
        {"user_settings3_secret.html", true, "text"},
        {"user_settings3_text_blank.html", true, "text "},
    };
    for (const Case& c : cases) {
        std::span<const TokenRow> list = c.withTokens ? std::span<const TokenRow>(tokens) : std::span<const TokenRow>();
        const std::string page = maskIdle(render(settings(list, secret, c.type)));
        EXPECT_EQ(page, goldenOr(c.golden, page)) << c.golden;
        EXPECT_EQ(page.find(secret) != std::string::npos, c.type == "text") << c.golden;
    }
    // "text" without tokens: the display belongs to the list, so nothing.
    const std::string noList = render(settings({}, secret, "text"));
    EXPECT_EQ(noList.find(secret), std::string::npos);
    EXPECT_NE(noList.find("Looks like you have no tokens yet."), std::string::npos);
    // A hostile secret cannot leave its attribute.
    const std::string hostile = render(settings(tokens, "\"><script>", "text"));
    EXPECT_EQ(hostile.find("\"><script>"), std::string::npos);
    EXPECT_NE(hostile.find("value=\"&QUOT;&GT;&LT;script&GT;\""), std::string::npos);
}

TEST_F(AccountPages, AFailedWriteEndsThePageWhereItStands) {
    const std::string page = render(settings(tokens, "x", "password"));
    for (size_t n = 0; n < page.size(); n += 7) {
        test::FailingWriter w(n);
        ASSERT_FALSE(vimo::compile(*std::pmr::new_delete_resource(), w, settings(tokens, "x", "password")).ok());
        ASSERT_EQ(w.out, page.substr(0, n)) << n;
        ASSERT_EQ(w.writesAfterFailure, 0) << n;
    }
}

TEST_F(AccountPages, PassTheNuHtmlChecker) {
    test::TempDir dir;
    const std::string secret = "0123456789abcdef0123456789abcdef01234567";
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"index.html", render(Index3Context{kTitle, &viewer, repos})},
        {"index-empty.html", render(Index3Context{kTitle, nullptr, {}})},
        {"user.html", render(User3Context{kTitle, &viewer, &viewer, repos})},
        {"user-empty.html", render(User3Context{kTitle, nullptr, &owner, {}})},
        {"new.html", render(NewRepo3Context{kTitle, &owner})},
        {"settings-none.html", render(settings({}, secret, "password"))},
        {"settings-secret.html", render(settings(tokens, secret, "text"))},
    };
    std::vector<std::string> files;
    for (const auto& [name, html] : pages) {
        files.push_back(dir.sub(name));
        test::writeFile(files.back(), html);
    }
    const test::NuResult r = test::nuCheck(files);
    ASSERT_TRUE(r.ran) << "scripts/setup installs Java and the npm test tools";
    // The user page's headings are h1 then h3 by design; the checker's
    // advice against the skipped level is the only finding let through.
    std::string left;
    std::istringstream lines(r.avoidable);
    for (std::string line; std::getline(lines, line);)
        if (line.find("skipping 1 heading level") == std::string::npos) left += line + "\n";
    EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace mk
