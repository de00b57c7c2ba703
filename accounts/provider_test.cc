#include "accounts/provider.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(ProviderUrls, EachBuilderPutsItsPathAfterTheDomainAsGiven) {
    struct Case {
        std::string (*build)(std::string_view);
        std::string_view path;
    } cases[] = {
        {providerUrlLoginOauthAuthorize, "/login/oauth/authorize"},
        {providerUrlLoginOauthAccessToken, "/login/oauth/access_token"},
        {providerUrlApiV1User, "/api/v1/user"},
        {providerUrlOauthAuthorize, "/oauth/authorize"},
        {providerUrlOauthToken, "/oauth/token"},
        {providerUrlApiV4User, "/api/v4/user"},
        {providerUrlVerifyCredentials, "/api/v1/accounts/verify_credentials"},
        {providerUrlOpenidConfiguration, "/.well-known/openid-configuration"},
        {providerUrlAuthorize, "/authorize"},
        {providerUrlApiToken, "/api/token"},
        {providerUrlApiUserinfo, "/api/userinfo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.build("git.example.org"), "https://git.example.org" + std::string(c.path));
        // A port and a path prefix stay where they are; nothing is escaped.
        EXPECT_EQ(c.build("h.example:8443/sub"), "https://h.example:8443/sub" + std::string(c.path));
        EXPECT_EQ(c.build("a,b c"), "https://a,b c" + std::string(c.path));
        EXPECT_EQ(c.build(""), "https://" + std::string(c.path));
    }
}

TEST(ProviderLog, ReplyTextIsOneBoundedLine) {
    EXPECT_EQ(oauthLogSafe("plain text, \xc3\xa9 kept"), "plain text, \xc3\xa9 kept");
    EXPECT_EQ(oauthLogSafe("a\nb\r\x1b[31m\x7f\t"), "a\\x0ab\\x0d\\x1b[31m\\x7f\\x09");
    EXPECT_EQ(oauthLogSafe(std::string_view("\0z", 2)), "\\x00z");
    EXPECT_EQ(oauthLogSafe(std::string(10000, 'x')), std::string(4096, 'x'));
    // The cut is made on the text as received, before escaping.
    EXPECT_EQ(oauthLogSafe(std::string(4095, 'x') + "\n\n"), std::string(4095, 'x') + "\\x0a");
}

// An operator's typo: status 1 like every other bad option, no abort.
TEST(ProviderDeathTest, UnknownProviderStopsWithItsId) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(failUnknownProvider("gitea"), testing::ExitedWithCode(1),
                "^error: --oauth2-client: could not find provider by id: gitea\n$");
    EXPECT_EXIT(failUnknownProvider("oidc,x", "GET 'u': 404"), testing::ExitedWithCode(1),
                "could not find provider by id: oidc,x \\(GET 'u': 404\\)\n$");
    // A huge id is cut, the message stays at most 4096 bytes.
    std::string id(10000, 'i');
    EXPECT_EXIT(failUnknownProvider(id), testing::ExitedWithCode(1), "by id: i{4065}\n$");
}

}  // namespace
}  // namespace mk
