// Who may see a repository's pages: every access level with visitors, the
// owner, the administrator and other users, through the real request frame;
// a refused page is 403, a refused home page looks like no repository. And
// which refusal a request gets when several apply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pages/repo.h"
#include "pages/test/repo_serving.h"
#include "server/frame_testing.h"
#include "storage/records.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::get;
using test::is404Page;
using test::served;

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


// When several of a page's refusals apply, the one a request gets is part of
// the page: a missing "/" is added before anything is refused, a query or a
// deeper segment is refused before access is looked at, access before the
// HEAD, the {ref} or the page's own checks; the miller page and the
// settings keep orders of their own. A visitor, against a private
// repository and a public one, each with commits and with none.
TEST_F(Access, WhichRefusalWins) {
    test::TempDir tmp;
    const test::FixtureRepo empty = test::FixtureRepo::init(tmp.sub("empty"));
    const std::string denied = "403 Forbidden\naccess denied\n";
    const std::string notFound = "404 Not Found\n\n";
    const std::string notAllowed = "405 Method Not Allowed\n\n";
    const std::string badRequest = "400 Bad Request\n\n";
    constexpr AccessLevel P = AccessLevel::Private;
    constexpr AccessLevel U = AccessLevel::Public;
    struct Case {
        std::string request;  // method and target
        AccessLevel level;
        bool emptyRepo;
        int status;
        std::string want;  // the body; for a 303 its location; for the 404 page "404 page"
    } cases[] = {
        {"GET /grp/proj", P, false, 303, "/grp/proj/"},
        {"GET /grp/proj/?x", P, false, 404, notFound},
        {"GET /grp/proj/", P, true, 404, notFound},
        {"GET /grp/proj/heads", P, false, 303, "/grp/proj/heads/"},
        {"GET /grp/proj/heads?x", P, false, 404, notFound},
        {"GET /grp/proj/heads/x", P, false, 303, "/grp/proj/heads/x/"},
        {"GET /grp/proj/heads/x/", P, false, 404, notFound},
        {"GET /grp/proj/heads/", P, true, 403, denied},
        {"GET /grp/proj/heads/", U, true, 404, "404 page"},
        {"GET /grp/proj/tags?x", P, false, 404, notFound},
        {"GET /grp/proj/tags", P, false, 403, denied},
        {"GET /grp/proj/tags", U, true, 404, "404 page"},
        {"GET /grp/proj/tags", U, false, 303, "/grp/proj/tags/"},
        {"GET /grp/proj/tags/x/y/", P, false, 403, denied},
        {"GET /grp/proj/log?from=zz", P, false, 303, "/grp/proj/log/"},
        {"GET /grp/proj/log/x/", P, false, 404, notFound},
        {"GET /grp/proj/log/?from=zz", P, false, 403, denied},
        {"GET /grp/proj/log/?from=zz", U, false, 400, badRequest},
        {"GET /grp/proj/tree/nothing/?x", P, false, 404, notFound},
        {"GET /grp/proj/tree/nothing/", P, false, 403, denied},
        {"GET /grp/proj/tree/nothing/?x", U, false, 404, notFound},
        {"GET /grp/proj/tree/nothing/", U, false, 404, "404 page"},
        {"GET /grp/proj/tree/-/", P, true, 403, denied},
        {"GET /grp/proj/tree/-/", U, true, 404, "404 page"},
        {"GET /grp/proj/tree", U, false, 303, "/grp/proj/tree/-/"},
        {"GET /grp/proj/plain/-/README.md?x", U, false, 404, notFound},
        {"GET /grp/proj/plain/nothing/x", P, false, 403, denied},
        {"GET /grp/proj/miller/-/?x", P, false, 403, denied},
        {"GET /grp/proj/miller/-/?x", U, false, 404, notFound},
        {"GET /grp/proj/miller/nothing/?x", U, false, 404, "404 page"},
        {"GET /grp/proj/commit/x", P, false, 403, denied},
        {"GET /grp/proj/commit/x", U, true, 404, "404 page"},
        {"GET /grp/proj/commit/x", U, false, 400, badRequest},
        {"POST /grp/proj/search/nothing/", P, false, 405, notAllowed},
        {"POST /grp/proj/filesearch/-/?q=x", P, true, 405, notAllowed},
        {"GET /grp/proj/search/nothing/?q=x", P, false, 403, denied},
        {"GET /grp/proj/filesearch/-/", U, true, 404, "404 page"},
        {"GET /grp/proj/blame/-/?x", P, false, 404, notFound},
        {"GET /grp/proj/history/-/", P, false, 403, denied},
        {"GET /grp/proj/history/-/", U, false, 303, "../../tree/-/"},
        {"GET /grp/proj/blame/-/README.md/", U, false, 404, "404 page"},
        {"GET /grp/proj/history/-/README.md", U, true, 404, "404 page"},
        {"GET /grp/proj/settings/", P, false, 404, notFound},
        {"GET /grp/proj/settings?x", P, false, 404, notFound},
        {"POST /grp/proj/settings", P, false, 303, "/-/login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        SCOPED_TRACE(accessLevelName(c.level));
        SCOPED_TRACE(c.emptyRepo ? "nothing pushed" : "with commits");
        Repository row;
        row.owner = 5;
        row.access_git_webui = c.level;
        row.access_readme = c.level;
        served.row = row;
        served.gitDir = c.emptyRepo ? empty.path() + "/.git" : repo_->path() + "/.git";
        const test::HttpReply r = test::parseHttpReply(test::serveOnce(
            test::serveRepository, c.request + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 303)
            EXPECT_EQ(r.header("location"), c.want);
        else if (c.want == "404 page")
            EXPECT_TRUE(is404Page(r)) << r.head;
        else
            EXPECT_EQ(r.body, c.want);
    }
}

}  // namespace
}  // namespace mk
