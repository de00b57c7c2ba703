// The identity-provider selection page: its whole text, the escaping of
// hostile provider values, a write failure at every byte, style sheets of
// the server's own only, and the HTML checker.
#include <gtest/gtest.h>

#include <memory_resource>
#include <regex>
#include <string>
#include <vector>

#include "public/href.h"
#include "testlib/failing_writer.h"
#include "templates/testdata/nu_check.h"
#include "vimo/provider_select.h"

namespace mk {
namespace {

// A built-in file's address as every page writes it, with its content
// hash.
std::string own(std::string_view path) {
    StringWriter w;
    EXPECT_TRUE(vimo__href(w, path).ok()) << path;
    return w.out;
}

// Read after start-up: the built-in files' table is not there while
// globals are made.
std::string head() {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Select An Identity Provider</title>"
           "<meta charset=\"UTF-8\"><meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><link rel=\"icon\" href=\"data:,\">"
           "<link rel=\"stylesheet\" href=\"" +
           own("/-/gov.css/uswds.css") + "\"><link rel=\"stylesheet\" href=\"" + own("/-/gov.css/system-tokens.css") +
           "\"><link rel=\"stylesheet\" href=\"" + own("/-/gov.css/theme-tokens.css") +
           "\"><link rel=\"stylesheet\" href=\"" + own("/-/style3.css") + "\"><link rel=\"stylesheet\" href=\"" +
           own("/-/theme.css") + "\"></head>";
}

Status write(Writer& w, const std::vector<ProviderChoice>& list) {
    return vimo::compile(*std::pmr::new_delete_resource(), w, ProviderSelectContext{list});
}

std::string render(const std::vector<ProviderChoice>& list) {
    StringWriter w;
    EXPECT_TRUE(write(w, list).ok());
    return w.out;
}

// The key is what accounts/ derives from the id: the domain of KIND,DOMAIN.
ProviderChoice provider(std::string_view id, std::string_view logo) {
    const size_t comma = id.find(',');
    return {id, logo, comma == std::string_view::npos ? id : id.substr(comma + 1)};
}

TEST(ProviderSelect, NoProviderIsAnEmptyFieldset) {
    EXPECT_EQ(render({}), head() +
                              "<body id=\"page-provider-select\"><div class=\"ui main menu\"><div class=\"right item\"><span>Powered by</span>"
                              "<a href=\"https://kevra.dev/keyrelay/\">Keyrelay</a></div></div><div>"
                              "<form action=\"login\" method=\"get\"><fieldset><legend>Select a Provider:</legend>"
                              "</fieldset><button class=\"usa-button\" type=\"submit\">Login</button></form></div>"
                              "</body></html>");
}

TEST(ProviderSelect, OneEntryPerProviderInOrder) {
    const std::string page = render({provider("github", "https://x/github.svg"),
                                     provider("gitlab,git.example.org", "\nhttps://x/gitlab.svg\n")});
    EXPECT_NE(page.find("<legend>Select a Provider:</legend>"
                        "<div class=\"prov\"><input type=\"radio\" name=\"with\" value=\"github\" id=\"p-github\">"
                        "<label for=\"p-github\"><object type=\"image/svg+xml\" height=\"48\" "
                        "data=\"https://x/github.svg\"></object><div>github</div></label></div>"
                        "<div class=\"prov\"><input type=\"radio\" name=\"with\" value=\"gitlab,git.example.org\" "
                        "id=\"p-gitlab,git.example.org\"><label for=\"p-gitlab,git.example.org\">"
                        "<object type=\"image/svg+xml\" height=\"48\" data=\"https://x/gitlab.svg\"></object>"
                        "<div>git.example.org</div></label></div></fieldset>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("checked"), std::string::npos);
}

TEST(ProviderSelect, HostileValuesAreEscaped) {
    const std::string page = render({provider("gitea,a&b<c\"d>", "https://x/\"><script>")});
    EXPECT_NE(page.find("value=\"gitea,a&AMP;b&LT;c&QUOT;d&GT;\" id=\"p-gitea,a&AMP;b&LT;c&QUOT;d&GT;\"><label "
                        "for=\"p-gitea,a&AMP;b&LT;c&QUOT;d&GT;\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("data=\"https://x/&QUOT;&GT;&LT;script&GT;\""), std::string::npos) << page;
    EXPECT_NE(page.find("<div>a&AMP;b&LT;c&QUOT;d&GT;</div>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(ProviderSelect, AFailedWriteEndsThePageWhereItStands) {
    const std::vector<ProviderChoice> list = {provider("github", "https://x/github.svg")};
    const std::string page = render(list);
    for (size_t n = 0; n < page.size(); ++n) {
        test::FailingWriter w(n);
        ASSERT_FALSE(write(w, list).ok()) << n;
        ASSERT_EQ(w.out, page.substr(0, n)) << n;
        ASSERT_EQ(w.writesAfterFailure, 0) << n;
    }
}

// The page's look comes from this server alone: under the site's
// content-security-policy (and offline) a sheet of another origin or an
// inline style would leave it unstyled. Every sheet is a built-in file by
// its content-hash address, and the server answers that address.
TEST(ProviderSelect, StylesComeOnlyFromTheServersOwnFiles) {
    const std::string page = render({provider("github", "https://x/github.svg")});
    EXPECT_EQ(page.find("<style"), std::string::npos) << page;
    EXPECT_EQ(page.find(" style="), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    static const std::regex link("<link rel=\"([^\"]*)\" href=\"([^\"]*)\"[^>]*>");
    size_t sheets = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
        const std::string rel = (*it)[1], href = (*it)[2];
        if (rel == "icon") {
            EXPECT_EQ(href, "data:,");
            continue;
        }
        ++sheets;
        EXPECT_EQ(rel, "stylesheet") << it->str();
        EXPECT_TRUE(std::regex_match(href, std::regex("/-/[a-z0-9./-]+\\?h=[0-9a-f]{16}"))) << href;
    }
    EXPECT_EQ(sheets, 5u) << page;
    EXPECT_NE(page.find("href=\"" + own("/-/style3.css") + "\""), std::string::npos) << page;
}

// The page as the server shows it (start-up configures at most one
// provider, so the list is empty whenever the page is shown) passes whole.
// With entries, the one finding left is the layout's own: the name under
// each icon is a div inside the label.
TEST(ProviderSelect, PassesTheNuHtmlChecker) {
    test::TempDir dir;
    test::writeFile(dir.sub("none.html"), render({}));
    const test::NuResult none = test::nuCheck({dir.sub("none.html")});
    ASSERT_TRUE(none.ran) << "scripts/setup installs Java and the npm test tools";
    EXPECT_EQ(none.findings, 0u);
    EXPECT_EQ(none.avoidable, "");

    test::writeFile(dir.sub("two.html"),
                    render({provider("github", "https://x/g.svg"), provider("gitea,a&b", "https://x/t.svg")}));
    const test::NuResult two = test::nuCheck({dir.sub("two.html")});
    ASSERT_TRUE(two.ran);
    std::string left;
    for (size_t start = 0; start < two.avoidable.size();) {
        size_t end = two.avoidable.find('\n', start);
        const std::string line = two.avoidable.substr(start, end - start);
        start = end + 1;
        if (line.find("Element \xe2\x80\x9c"
                      "div\xe2\x80\x9d not allowed as child of element \xe2\x80\x9c"
                      "label\xe2\x80\x9d") == std::string::npos)
            left += line + "\n";
    }
    EXPECT_EQ(two.findings, 2u);
    EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace mk
