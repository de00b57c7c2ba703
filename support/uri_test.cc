#include "support/uri.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(Uri, ComponentsOfAFullUri) {
    auto uri = parseUri("https://user:pa%20ss@collector.example:4318/v1/traces?x=1&y#frag");
    ASSERT_TRUE(uri.ok());
    EXPECT_EQ(uri->scheme, "https");
    EXPECT_EQ(uri->user, "user");
    EXPECT_EQ(uri->password, "pa%20ss");
    EXPECT_EQ(uri->host, "collector.example");
    EXPECT_EQ(uri->port, 4318);
    EXPECT_EQ(uri->path, "/v1/traces");
    EXPECT_EQ(uri->query, "x=1&y");
    EXPECT_EQ(uri->fragment, "frag");

    // The views stay valid when the record moves.
    Uri moved = std::move(*uri);
    EXPECT_EQ(moved.host, "collector.example");
}

TEST(Uri, HostForms) {
    auto v6 = parseUri("http://[::1]:8080/x");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 8080);

    auto noPort = parseUri("file:///srv/repo.git");
    ASSERT_TRUE(noPort.ok());
    EXPECT_EQ(noPort->host, "");
    EXPECT_EQ(noPort->path, "/srv/repo.git");
    EXPECT_FALSE(noPort->port.has_value());

    auto noAuthority = parseUri("mailto:a@b");
    ASSERT_TRUE(noAuthority.ok());
    EXPECT_FALSE(noAuthority->host.has_value());
    EXPECT_EQ(noAuthority->path, "a@b");
}

TEST(Uri, SchemeThenPathIsAbsolute) {
    // A host and port without a scheme read as scheme "localhost", path "4318".
    auto r = parseUri("localhost:4318");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->scheme, "localhost");
    EXPECT_EQ(r->path, "4318");
}

TEST(Uri, Errors) {
    struct {
        const char* input;
        const char* error;
    } cases[] = {
        {"", "InvalidFormat"},
        {"/v1/traces", "InvalidFormat"},
        {"1http://x", "InvalidFormat"},
        {"http://x:99999/", "InvalidPort"},
        {"http://x:8o/", "InvalidPort"},
        {"http://[::1/", "InvalidFormat"},
        {"http://x/a b", "UnexpectedCharacter"},
        {"http://x/\xc3\xa9", "UnexpectedCharacter"},
        {"http://x/<", "UnexpectedCharacter"},
    };
    for (const auto& c : cases) {
        auto r = parseUri(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(errorName(r.error()), c.error) << c.input;
    }
}

}  // namespace
}  // namespace mk
