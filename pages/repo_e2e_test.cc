// Plain files and access from outside: owned repositories made as rows
// before the server starts, their bare repositories at owneddir/<uuid>.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/ulid.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

TEST(PlainE2E, OwnedRepositoriesServeFilesByAccessLevel) {
    test::TempDir t;
    const std::string data = t.sub("data"), owned = t.sub("owned"), mirrors = t.sub("mirrors");
    for (const std::string& d : {data, owned, mirrors}) ::mkdir(d.c_str(), 0755);

    auto work = test::FixtureRepo::init(t.sub("work"));
    work.write("README.md", "# hello\n");
    work.write("a%41.txt", "percent\n");
    work.commit("first");

    ASSERT_TRUE(openDatabase(data).ok());
    ASSERT_TRUE(createAllTables().ok());
    auto user = createUser("test", "1", "alice");
    ASSERT_TRUE(user.ok());
    struct Made {
        std::string name;
        AccessLevel web;
    } made[] = {{"open", AccessLevel::Public},
                {"closed", AccessLevel::Private},
                {"shut", AccessLevel::Off},
                // In a folder: its row is "grp/inner", and no row "grp"
                // makes it a mirror open to everybody.
                {"grp/inner", AccessLevel::Private}};
    for (const Made& m : made) {
        Repository fields;
        fields.owner = user->id;
        fields.name = m.name;
        fields.access_git_webui = m.web;
        fields.access_readme = m.web;
        auto row = createRepository(fields);
        ASSERT_TRUE(row.ok());
        auto uuid = formatUlid(row->uuid);
        test::runCommand({"git", "clone", "-q", "--bare", work.path(), owned + "/" + std::string(uuid.data(), 26)});
    }

    test::ServerConfig config;
    config.addDirs = false;
    config.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
    test::Server server(config);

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
