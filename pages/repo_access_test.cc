// Who may see a repository's pages: every access level with visitors, the
// owner, the administrator and other users, through the real request frame;
// a refused page is 403, a refused home page looks like no repository.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pages/repo.h"
#include "pages/test/repo_serving.h"
#include "storage/records.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::get;
using test::is404Page;
using test::runCommand;
using test::served;
using test::Served;
using test::trimmed;

class Access : public test::Plain {};

TEST_F(Access, LevelsUsersAndPages) {
    User owner;
    owner.id = 5;
    User admin;
    admin.id = 1;
    User other;
    other.id = 6;
    const std::string denied = "403 Forbidden\naccess denied\n";
    struct Case {
        std::optional<AccessLevel> level;  // none: a mirror
        const User* user;
        bool allowed;
        uint64_t rowOwner = 5;
    } cases[] = {
        {AccessLevel::Public, nullptr, true},      {AccessLevel::Unlisted, nullptr, true},
        {AccessLevel::Private, nullptr, false},    {AccessLevel::Private, &other, false},
        {AccessLevel::Private, &owner, true},      {AccessLevel::Private, &admin, true},
        {AccessLevel::Off, &owner, false},         {AccessLevel::Off, &admin, false},
        {AccessLevel::Off, nullptr, false},        {std::nullopt, nullptr, true},
        // The administrator sees a private repository whoever owns it; a
        // visitor never passes for the owner, not even of a row whose owner
        // is 0; the owner of another repository is anybody else here.
        {AccessLevel::Private, &admin, true, 99},  {AccessLevel::Private, nullptr, false, 0},
        {AccessLevel::Private, &owner, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? std::string(accessLevelName(*c.level)) : "mirror");
        SCOPED_TRACE(c.user ? c.user->id : 0);
        SCOPED_TRACE(c.rowOwner);
        served.row.reset();
        if (c.level) {
            Repository row;
            row.owner = c.rowOwner;
            row.access_git_webui = *c.level;
            row.access_readme = *c.level;
            served.row = row;
        }
        served.user = c.user;

        EXPECT_EQ(can_access(c.level.value_or(AccessLevel::Off), c.user, served.row), c.allowed);
        test::HttpReply plain = get("/grp/proj/plain/-/README.md");
        test::HttpReply log = get("/grp/proj/log/");
        test::HttpReply home = get("/grp/proj/");
        if (c.allowed) {
            EXPECT_EQ(plain.status, 200);
            EXPECT_EQ(log.status, 200);
            EXPECT_EQ(log.header("x-page"), "log");
            EXPECT_EQ(home.status, 200);
            EXPECT_EQ(home.header("x-page"), "repository");
        } else {
            EXPECT_EQ(plain.status, 403);
            EXPECT_EQ(plain.body, denied);
            EXPECT_EQ(log.status, 403);
            EXPECT_EQ(log.body, denied);
            // A refused home page looks like no repository at all.
            EXPECT_EQ(home.status, 404);
            EXPECT_EQ(home.body, "404 Not Found\n\n");
        }
    }
}

}  // namespace
}  // namespace mk
