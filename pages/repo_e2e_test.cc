// Plain files and access from outside: owned repositories made as rows
// before the server starts, their bare repositories at owneddir/<uuid>.
#include <gtest/gtest.h>

#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

TEST(PlainE2E, OwnedRepositoriesServeFilesByAccessLevel) {
    test::TempDir t;
    auto work = test::FixtureRepo::init(t.sub("work"));
    work.write("README.md", "# hello\n");
    work.write("a%41.txt", "percent\n");
    work.commit("first");

    test::OwnedServer server(t, {test::bareClone("open", work.path()),
                                 test::bareClone("closed", work.path(), AccessLevel::Private),
                                 test::bareClone("shut", work.path(), AccessLevel::Off),
                                 // In a folder: its row is "grp/inner", and no row "grp"
                                 // makes it a mirror open to everybody.
                                 test::bareClone("grp/inner", work.path(), AccessLevel::Private)});

    test::HttpReply open = test::httpGet(server.port(), "/open/plain/-/README.md");
    EXPECT_EQ(open.status, 200) << open.head;
    EXPECT_EQ(open.body, "# hello\n");
    EXPECT_EQ(open.header("content-type"), "text/markdown");
    EXPECT_EQ(test::httpGet(server.port(), "/open/plain/main/a%2541.txt").body, "percent\n");

    for (const char* name : {"closed", "shut", "grp/inner"}) {
        test::HttpReply r = test::httpGet(server.port(), "/" + std::string(name) + "/plain/-/README.md");
        EXPECT_EQ(r.status, 403) << name;
        EXPECT_EQ(r.body, "403 Forbidden\naccess denied\n") << name;
    }

    std::optional<std::string> etag = open.header("etag");
    ASSERT_TRUE(etag);
    EXPECT_EQ(test::httpGet(server.port(), "/open/plain/-/README.md", "If-None-Match: " + *etag + "\r\n").status, 304);
}

}  // namespace
}  // namespace mk
