// The site from outside: who sees, lists, clones and pushes which
// repository; the index, folder and user pages; the new-repository form;
// personal access tokens made on the settings page and used by the real
// git client over HTTP. Users, sessions and the first repositories are
// rows made before the server starts; sessions are signed with the secret
// the server is given, as a sign-in would sign them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/parse.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::FixtureRepo;
using test::HttpReply;
using test::Server;
using test::ServerConfig;
using test::TempDir;

// This one value signs the cookies in SetUpTestSuite and is handed to the server as
// --session-secret. Both uses must stay on the same constant, or the server would refuse the
// prepared sessions.
constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One repository row to prepare. SetUpTestSuite copies `level` into three access fields and `push`
// into a fourth, which is how "pub" can be open for reading and still closed for pushing.
struct RepoSpec {
    std::string name;
    // The id of a user row. It relies on the order in which SetUpTestSuite creates the users, so
    // inserting a user before the end of that list shifts the owners here.
    uint64_t owner;
    AccessLevel level;  // web, pull and README
    AccessLevel push;
};

// Users: 1 the administrator, 2 alice, 3 bob, 4 a second "alice" (names
// come from providers and repeat), 5 carol, whose tokens only the browser
// test makes and counts. Repositories of alice at each level,
// one of the second alice, and some of the administrator for the lists.
const RepoSpec kRepos[] = {
    {"pub", 2, AccessLevel::Public, AccessLevel::Private},
    {"unl", 2, AccessLevel::Unlisted, AccessLevel::Private},
    {"priv", 2, AccessLevel::Private, AccessLevel::Private},
    {"off", 2, AccessLevel::Off, AccessLevel::Off},
    {"alice2", 4, AccessLevel::Private, AccessLevel::Private},
    {"toolbox", 1, AccessLevel::Public, AccessLevel::Private},
    {"tool", 1, AccessLevel::Public, AccessLevel::Private},
    {"a/x", 1, AccessLevel::Public, AccessLevel::Private},
    {"a/sub/y", 1, AccessLevel::Public, AccessLevel::Private},
    {"<b>&amp;", 1, AccessLevel::Public, AccessLevel::Private},
};

// The tests share one server, one database and one set of sessions, and the rows a test adds stay
// for the tests after it. A new test should therefore make its own tokens and compare counts
// before and after, or against the current table, instead of expecting fixed totals.
class Site : public ::testing::Test {
  protected:
    // The order matters: the directories and tables come first, then users, repositories and
    // sessions, and the server starts last, on data that is complete. The repositories need the
    // user ids and the cookies need the stored session rows.
    static void SetUpTestSuite() {
        temp = new TempDir();
        data = temp->sub("data");
        owned = temp->sub("owned");
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(temp->sub("mirrors").c_str(), 0755);
        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        // The suite takes the ids from this order: admin is 1, the first alice 2, bob 3, the
        // second alice 4, carol 5. The literals in kRepos, in `cookies` and in the tests depend on
        // it.
        for (const char* name : {"admin", "alice", "bob", "alice", "carol"}) ASSERT_TRUE(createUser("test", name, name));

        // This work tree serves two ends: its commit is pushed into each prepared bare repository,
        // and its path is the source of the mirror configured below.
        FixtureRepo work = FixtureRepo::init(temp->sub("work"));
        work.write("README", "hello\n");
        head = work.commit("first");
        for (const RepoSpec& r : kRepos) {
            Repository fields;
            fields.owner = r.owner;
            fields.name = r.name;
            fields.description = "about " + r.name;
            // Page, pull and README share one level here, so a test can name a repository by its
            // level alone. The issue fields keep the defaults of Repository.
            fields.access_git_webui = fields.access_git_proto = fields.access_readme = r.level;
            fields.access_git_proto_push = r.push;
            auto made = createRepository(fields);
            ASSERT_TRUE(made);
            std::array<char, 26> uuid = formatUlid(made->uuid);
            // The directory is named by the row's ULID and not by the repository's name, so a name
            // such as "<b>&amp;" or "a/sub/y" needs no matching path on disk. The array holds just
            // the 26 characters with no terminating zero, hence the explicit size.
            std::string dir = owned + "/" + std::string(uuid.data(), uuid.size());
            FixtureRepo bare = FixtureRepo::init(dir, true);
            // Git's switch for accepting pushes over HTTP. The server sets the same value on the
            // repositories it creates, which NewRepositoryIsMadeListedClonedAndPushed checks;
            // these are made by hand and need it too.
            bare.git({"config", "http.receivepack", "true"});
            work.git({"push", "-q", dir, "main"});
        }
        // The cookie is the session's id, a dot and the HMAC of the stored row in lower-case hex.
        // The row has to exist before it can be signed, so createSession comes first.
        for (uint64_t user = 1; user <= 5; ++user) {
            auto s = createSession(user, "x");
            ASSERT_TRUE(s);
            cookies[user] = "SessionID=" + std::to_string(s->id) + "." + hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s));
        }
        // The setup gives up its own connection before the server opens the same database. Tests
        // that look into the tables later open it again and close their thread's connection when
        // done.
        closeDatabase();
        ServerConfig cfg;
        cfg.addDirs = false;
        // The title holds markup characters and a quote on purpose, for
        // HostileTitleAndNamesAreEscaped. The mirror argument has three parts separated by commas:
        // the name it is listed under, the source URL and a text.
        cfg.args = {"--datadir", data, "--mirrordir", temp->sub("mirrors"), "--owneddir", owned,
                    "--session-secret", kSecretHex, "--server-title", "<Title> & \"co\"",
                    "--mirror", "mirrors/up,file://" + work.path() + ",the mirror"};
        server = new Server(cfg);
    }
    // The server goes first because its data, mirror and repository directories all lie inside the
    // temporary directory that is deleted next.
    static void TearDownTestSuite() {
        delete server;
        delete temp;
        server = nullptr;
        temp = nullptr;
    }
    // Checked before each test, so a server that died in an earlier one is reported with its log
    // here and not as a row of puzzling replies.
    void SetUp() override { ASSERT_TRUE(server->running()) << server->log(); }
    // A failed ASSERT leaves the test body early and skips the close written there. Closing here
    // as well keeps an open connection from reaching the next test.
    void TearDown() override {
        closeThreadConnection();
        if (HasFailure()) std::cerr << server->log();
    }

    static uint16_t port() { return server->port(); }
    // The cookie header of user `u`'s session (none for 0) and `more`
    // cookies, in one field as browsers send them.
    static std::string cookie(uint64_t u, const std::string& more = "") {
        // For user 3 and "secret=abc" this gives "cookie: SessionID=...; secret=abc". For user 0
        // only `more` remains, and when both are empty the result is an empty string, so no cookie
        // field is sent at all.
        std::string value = u ? cookies[u] : "";
        if (!more.empty()) value += (value.empty() ? "" : "; ") + more;
        return value.empty() ? "" : "cookie: " + value + "\r\n";
    }

    static HttpReply request(const std::string& method, const std::string& target, const std::string& extra = "",
                             const std::string& body = "") {
        std::string head = method + " " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + extra;
        // A POST carries its length even for an empty body, as "content-length: 0". Other methods
        // send neither field, so a body passed with them would not be announced to the server.
        if (method == "POST")
            head += "content-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n";
        return test::parseHttpReply(test::rawExchange(port(), head + "\r\n" + body));
    }
    static HttpReply get(const std::string& target, uint64_t user = 0, const std::string& extra = "") {
        return request("GET", target, cookie(user) + extra);
    }
    // `body` goes out as it stands, so callers must write it already form-encoded: "%2B" for a
    // plus sign, "%2F" for a slash.
    static HttpReply post(const std::string& target, uint64_t user, const std::string& body,
                          const std::string& extra = "") {
        return request("POST", target, cookie(user) + extra, body);
    }

    // A token made through the settings form by `user`: the 40 digits of
    // the one-time cookie.
    static std::string makeToken(uint64_t user, const std::string& label, const std::string& tz = "") {
        // `tz` is expected in encoded form, for example "%2B05%3A30" for +05:30. The default
        // leaves the offset empty, which the form accepts as well.
        HttpReply r = post("/-/settings", user, "tzoffset=" + tz + "&timezone=x&t=token_new&label=" + label);
        EXPECT_EQ(r.status, 303) << r.head << r.body;
        EXPECT_EQ(r.header("location"), "./settings");
        std::smatch m;
        // The header is kept in a named string because the match results point into it; they would
        // dangle if it were a temporary. A missing header becomes "" and then fails the match
        // below.
        std::string setCookie = r.header("set-cookie").value_or("");
        EXPECT_TRUE(std::regex_match(setCookie, m,
                                     std::regex("secret=([0-9a-f]{40}); HttpOnly; Secure; SameSite=Strict; "
                                                "Path=/-/settings; Max-Age=600")))
            << setCookie;
        // The checks above do not stop the test, so after a mismatch the caller gets an empty
        // token and its own expectations fail in turn.
        return m.size() > 1 ? m[1].str() : "";
    }

    static std::string url(const std::string& user, const std::string& token, const std::string& repo) {
        std::string cred = user.empty() ? "" : user + ":" + token + "@";
        return "http://" + cred + "127.0.0.1:" + std::to_string(port()) + "/" + repo + ".git";
    }
    // Runs the real client with each way of asking for a password turned off. The empty
    // credential.helper clears helpers configured on the machine, and the other settings stop
    // prompts, so refused credentials end in an error and not in a test that waits for input.
    static CommandResult git(const std::vector<std::string>& args, const std::string& cwd = "") {
        auto env = FixtureRepo::gitEnv();
        env["GIT_TERMINAL_PROMPT"] = "0";
        env["GIT_ASKPASS"] = "";
        std::vector<std::string> argv = {"git", "-c", "credential.helper=", "-c", "core.askPass="};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runCommand(argv, cwd, env, false);
    }
    // A clone of `repo` with the given credentials into a fresh directory:
    // git's exit status and its error text.
    static CommandResult clone(const std::string& user, const std::string& token, const std::string& repo) {
        // The counter is raised before use, so right after a clone the value of `clones` names its
        // directory. Tests rebuild the path as "c" plus that number and must do so before the next
        // clone.
        return git({"clone", "-q", url(user, token, repo), temp->sub("c" + std::to_string(++clones))});
    }
    // Builds the header in the exact spelling the server accepts: the scheme as "Basic" and padded
    // base64. BasicCredentialsThatNeverPass departs from this form one detail at a time.
    static std::string basic(const std::string& user, const std::string& token) {
        return "authorization: Basic " + base64Encode(user + ":" + token) + "\r\n";
    }

    static TempDir* temp;
    // `data` and `owned` are directories inside `temp`; `head` is the id of the first commit,
    // which a clone of a prepared repository is compared with.
    static std::string data, owned, head;
    static std::map<uint64_t, std::string> cookies;
    static Server* server;
    static int clones;
};
TempDir* Site::temp = nullptr;
std::string Site::data, Site::owned, Site::head;
std::map<uint64_t, std::string> Site::cookies;
Server* Site::server = nullptr;
int Site::clones = 0;


// Compares whole names, so "tool" is not found merely because "toolbox" is listed.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Follows the two visibility rules of the gather functions: the index goes by the viewer's right
// to see a repository in lists, while the user page drops that filter for the account's owner and
// the administrator.
TEST_F(Site, IndexAndUserPageListsPerViewer) {
    struct Viewer {
        uint64_t id;
        bool unl, priv;  // the lists show alice's unlisted and private ones
    };
    for (Viewer v : {Viewer{0, false, false}, Viewer{2, true, true}, Viewer{1, true, true}, Viewer{3, false, false}}) {
        SCOPED_TRACE("viewer " + std::to_string(v.id));
        HttpReply index = get("/", v.id);
        EXPECT_EQ(index.status, 200);
        EXPECT_EQ(index.header("x-page"), "index");
        std::vector<std::string> names = test::listedRepos(index.body);
        EXPECT_TRUE(has(names, "pub"));
        EXPECT_EQ(has(names, "unl"), v.unl);
        EXPECT_EQ(has(names, "priv"), v.priv);
        EXPECT_FALSE(has(names, "off"));
        // "alice2" belongs to the second alice and is private, so of these four viewers the
        // administrator alone finds it. User 2 does not, although she bears the same name.
        EXPECT_EQ(has(names, "alice2"), v.id == 1);

        HttpReply user = get("/~alice", v.id);
        EXPECT_EQ(user.status, 200) << user.body;
        EXPECT_EQ(user.header("x-page"), "user");
        EXPECT_EQ(user.header("x-route"), "/~{username}");
        std::vector<std::string> mine = test::listedRepos(user.body);
        EXPECT_TRUE(has(mine, "pub"));
        // The owner and the administrator see every repository of the
        // account, "off" included; others see what the lists show.
        EXPECT_EQ(has(mine, "unl"), v.unl);
        EXPECT_EQ(has(mine, "priv"), v.priv);
        // The index hides "off" even from its owner, as checked above, but on the user page
        // gatherUserPage skips listVisible for viewers 1 and 2, and the row appears.
        EXPECT_EQ(has(mine, "off"), v.id == 1 || v.id == 2);
        // Descriptions are looked for as well as names, because a hidden repository must not show
        // through its text either.
        EXPECT_EQ(user.body.find("about priv") != std::string::npos, v.priv);
        // The heading has to count the rows this viewer gets and not those of the account: a
        // visitor sees "Repositories (1)" for "pub", alice sees "Repositories (4)".
        EXPECT_NE(user.body.find("Repositories (" + std::to_string(mine.size()) + ")"), std::string::npos);
    }
    // Icons by level, on the owner's view of the page.
    std::string page = get("/~alice", 2).body;
    // Alice has one repository at each of the four levels and sees them all on her page, so the
    // four icons must all occur there.
    for (const char* icon : {"book.svg", "book-dashed.svg", "book-lock.svg", "book-x.svg"})
        EXPECT_NE(page.find(std::string("/icons/") + icon), std::string::npos) << icon;
    // The user page lists in creation order, the index by name.
    EXPECT_EQ(test::listedRepos(get("/~alice", 2).body), (std::vector<std::string>{"pub", "unl", "priv", "off"}));
    std::vector<std::string> all = test::listedRepos(get("/", 1).body);
    // Gives the position of a name in the administrator's index, or the length of the list when
    // the name is not in it.
    auto pos = [&](const std::string& n) { return std::find(all.begin(), all.end(), n) - all.begin(); };
    // The list puts a longer name before its own prefix. Plain string order would put "tool"
    // first, so replacing the comparison behind sortRepoList with the ordinary one fails here.
    EXPECT_LT(pos("toolbox"), pos("tool"));
    EXPECT_LT(pos("a/sub/y"), pos("a/x"));
    // The slash sorts below the letter "l", so what lies in folder "a" comes before the top-level
    // name "alice2".
    EXPECT_LT(pos("a/x"), pos("alice2"));
}

// A mirror has no owner: listed for everybody, with the mirror icon.
TEST_F(Site, MirrorsAreListedForEverybody) {
    for (uint64_t viewer : {0, 1, 2, 3}) {
        HttpReply index = get("/", viewer);
        EXPECT_TRUE(has(test::listedRepos(index.body), "mirrors/up")) << viewer;
        // Icon and link are matched as one piece of markup, which ties the icon to this very
        // repository. Finding the icon alone could be due to another row.
        EXPECT_NE(index.body.find("icons/flip-horizontal-2.svg\" alt=\"flip-horizontal-2\" width=\"24\" height=\"24\">"
                                  "<a class=\"usa-link\" href=\"./mirrors/up/\">"),
                  std::string::npos)
            << viewer;
        // The folder's prefix "mirrors/" is cut from the full name, which leaves "up". The
        // comparison is with the whole list, so a second repository in that folder would fail it.
        EXPECT_EQ(test::listedRepos(get("/mirrors/", viewer).body), std::vector<std::string>{"up"});
    }
    EXPECT_EQ(clone("", "", "mirrors/up").status, 0);
}

// Two creations of one name at once: the name is checked again inside the
// write transaction that inserts, so exactly one row and one repository
// result.
TEST_F(Site, OneNameCreatedAtOnceMakesOneRepository) {
    constexpr int kRacers = 6;
    // Each thread writes its own element and the vector is read after all joins, so no lock is
    // needed. The size must be fixed before the threads start.
    std::vector<int> statuses(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&, i] { statuses[i] = post("/-/new", 1, "name=raced&access=public").status; });
    for (std::thread& t : racers) t.join();
    // One request gets the redirect to the new repository and the other five get 400, the status a
    // taken name has in an unhurried request too.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 303), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), kRacers - 1);
    ASSERT_TRUE(openDatabase(data));
    auto rows = allRepositories();
    ASSERT_TRUE(rows);
    EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const Repository& r) { return r.name == "raced"; }), 1);
    closeThreadConnection();
    // No directory is left behind by the ones that lost.
    size_t dirs = 0;
    // Adding a bool counts the directories. The total is compared with the number of rows in the
    // table, whatever other tests have created, since each row has one directory here and mirrors
    // have no row.
    for (const auto& d : std::filesystem::directory_iterator(owned)) dirs += d.is_directory();
    EXPECT_EQ(dirs, rows->size());
}

TEST_F(Site, FolderPagesAndTheirFailures) {
    HttpReply folder = get("/a/");
    EXPECT_EQ(folder.status, 200);
    // A folder page reaches into subfolders: "a/sub/y" and "a/x" appear as "sub/y" and "x" once
    // the prefix "a/" is cut. The description next to them still holds the full name.
    EXPECT_EQ(test::listedRepos(folder.body), (std::vector<std::string>{"sub/y", "x"}));
    EXPECT_NE(folder.body.find("about a/x"), std::string::npos);
    HttpReply redirect = get("/a");
    EXPECT_EQ(redirect.status, 303);
    EXPECT_EQ(redirect.header("location"), "/a/");
    EXPECT_EQ(get("/a/sub").header("location"), "/a/sub/");
    // A query that has content makes the address name nothing, while a bare question mark with
    // nothing after it still gets the page, as the third request shows.
    EXPECT_EQ(get("/?x").status, 404);
    EXPECT_EQ(get("/a/?x=1").status, 404);
    EXPECT_EQ(get("/?").status, 200);
    // Every method gets the page.
    EXPECT_EQ(request("HEAD", "/").status, 200);
    // An idle cell for a repository with commits.
    EXPECT_NE(folder.body.find("data-int="), std::string::npos);
}

TEST_F(Site, UserPageFailures) {
    EXPECT_EQ(get("/~alice/").status, 404);
    EXPECT_EQ(get("/~alice/x").status, 404);
    EXPECT_EQ(get("/~alice?x").status, 404);
    // Unlike the index, which answers HEAD with 200, the user page refuses other methods than GET.
    EXPECT_EQ(request("HEAD", "/~alice").status, 405);
    EXPECT_EQ(request("POST", "/~alice", "", "").status, 405);
    // Names match byte for byte: a different case, an empty name and a trailing space each name no
    // account, and gatherUserPage returns an empty optional for them.
    for (const char* missing : {"/~Alice", "/~nobody", "/~", "/~alice%20"}) {
        HttpReply r = get(missing);
        EXPECT_EQ(r.status, 404) << missing;
        EXPECT_EQ(r.header("x-page"), "404") << missing;
    }
    // bob owns nothing.
    HttpReply bob = get("/~bob");
    // An account without repositories differs from a missing one: the gather step returns a value
    // with an empty list, so the page is served with 200 and says that it is empty.
    EXPECT_EQ(bob.status, 200);
    EXPECT_NE(bob.body.find("Repositories (0)"), std::string::npos);
    EXPECT_NE(bob.body.find("<p>No repositories found.</p>"), std::string::npos);
}

TEST_F(Site, HostileTitleAndNamesAreEscaped) {
    HttpReply index = get("/");
    EXPECT_EQ(index.body.find("<Title>"), std::string::npos);
    EXPECT_NE(index.body.find("<title>&LT;Title&GT; &AMP; &QUOT;co&QUOT;</title>"), std::string::npos);
    // This repository's name already contains something that looks like an entity. It must be
    // escaped again, so that "&amp;" is sent as "&AMP;amp&semi;" and the reader sees the name as
    // it was typed.
    EXPECT_EQ(index.body.find("<b>&amp;"), std::string::npos);
    EXPECT_NE(index.body.find("&LT;b&GT;&AMP;amp&semi;"), std::string::npos);
}

TEST_F(Site, PagesAndGitInfoRefsPerViewerAndLevel) {
    const std::string alice = makeToken(2, "matrix");
    const std::string bob = makeToken(3, "matrix");
    const std::string admin = makeToken(1, "matrix");
    // The expected statuses for one repository. The page columns are fetched with session cookies
    // and the pull and push columns with Basic credentials, as a browser and a Git client would do
    // it.
    struct Case {
        std::string repo;
        int anonPage, ownerPage, otherPage, adminPage;
        int anonPull, ownerPull, otherPull, adminPull;
        int anonPush, ownerPush;
    };
    // On "priv" a visitor gets 403 for the page but 401 for the pull, since a Git client can
    // answer a challenge with a token; bob, whose token is valid, gets 403. "pub" asks for
    // credentials to push although pulling is open. "off" answers Git with 404 even for its owner
    // and the administrator.
    const Case cases[] = {
        {"pub", 200, 200, 200, 200, 200, 200, 200, 200, 401, 200},
        {"unl", 200, 200, 200, 200, 200, 200, 200, 200, 401, 200},
        {"priv", 403, 200, 403, 200, 401, 200, 403, 200, 401, 200},
        {"off", 403, 403, 403, 403, 404, 404, 404, 404, 404, 404},
    };
    // These are the first requests that Git sends for a clone and for a push, so their status
    // already decides whether the client may go on.
    const std::string pull = "/info/refs?service=git-upload-pack";
    const std::string push = "/info/refs?service=git-receive-pack";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo);
        const std::string tree = "/" + c.repo + "/tree/-/";
        EXPECT_EQ(get(tree).status, c.anonPage);
        EXPECT_EQ(get(tree, 2).status, c.ownerPage);
        EXPECT_EQ(get(tree, 3).status, c.otherPage);
        EXPECT_EQ(get(tree, 1).status, c.adminPage);
        EXPECT_EQ(get("/" + c.repo + ".git" + pull).status, c.anonPull);
        EXPECT_EQ(get("/" + c.repo + ".git" + pull, 0, basic("alice", alice)).status, c.ownerPull);
        EXPECT_EQ(get("/" + c.repo + ".git" + pull, 0, basic("bob", bob)).status, c.otherPull);
        EXPECT_EQ(get("/" + c.repo + ".git" + pull, 0, basic("admin", admin)).status, c.adminPull);
        HttpReply anonPush = get("/" + c.repo + ".git" + push);
        EXPECT_EQ(anonPush.status, c.anonPush);
        // A 401 needs the challenge next to it: Git holds credentials back until the server asks
        // for them.
        if (c.anonPush == 401) {
            EXPECT_EQ(anonPush.header("www-authenticate"), "Basic");
        }
        EXPECT_EQ(get("/" + c.repo + ".git" + push, 0, basic("alice", alice)).status, c.ownerPush);
    }
}

TEST_F(Site, BasicCredentialsThatNeverPass) {
    const std::string token = makeToken(2, "basic");
    const std::string target = "/priv.git/info/refs?service=git-upload-pack";
    // The entries depart from the accepted header in the user, the token, the scheme or the
    // encoding. Leaving out the padding really changes the text: "alice:" and 40 digits make 46
    // bytes, one more than a multiple of three, so the padded form ends in two equals signs.
    const std::vector<std::string> bad = {
        "",
        basic("alice", ""),
        basic("alice", token.substr(1)),
        basic("alice", "0000000000000000000000000000000000000000"),
        basic("Alice", token),
        basic("nobody", token),
        "authorization: basic " + base64Encode("alice:" + token) + "\r\n",
        "authorization: Basic " + base64Encode("alice" + token) + "\r\n",
        "authorization: Basic " + base64Encode("alice:" + token, Base64Padding::Unpadded) + "\r\n",
        "authorization: Bearer " + token + "\r\n",
        basic("bob", token),  // a user without tokens
    };
    for (const std::string& h : bad) {
        HttpReply r = get(target, 0, h);
        // The same status and challenge come back for an unknown name, a wrong token and a
        // malformed header, so these replies do not tell which part was wrong.
        EXPECT_EQ(r.status, 401) << h;
        EXPECT_EQ(r.header("www-authenticate"), "Basic") << h;
    }
    // What follows a second colon is not part of the token.
    EXPECT_EQ(get(target, 0, basic("alice", token + ":whatever")).status, 200);
}

TEST_F(Site, CloneAndPushWithTokensThenRevoke) {
    const std::string alice = makeToken(2, "laptop");
    const std::string other = makeToken(3, "bobs");
    const std::string alice4 = makeToken(4, "second alice");

    EXPECT_EQ(clone("", "", "pub").status, 0);
    EXPECT_NE(clone("", "", "priv").status, 0);
    // A token of the right length that belongs to nobody: the server answers 401 again and Git
    // reports failed authentication. Bob's token below is genuine but lacks the right, which ends
    // in 403.
    CommandResult wrong = clone("alice", "0123456789abcdef0123456789abcdef01234567", "priv");
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.err.find("Authentication failed"), std::string::npos) << wrong.err;
    CommandResult bobs = clone("bob", other, "priv");
    EXPECT_NE(bobs.status, 0);
    EXPECT_NE(bobs.err.find("403"), std::string::npos) << bobs.err;

    CommandResult ok = clone("alice", alice, "priv");
    ASSERT_EQ(ok.status, 0) << ok.err;
    const std::string dir = temp->sub("c" + std::to_string(clones));
    // This holds as long as no earlier test pushes to "priv". The push further down moves its main
    // branch, so a test that needs the first commit should use another repository.
    EXPECT_EQ(test::trimmed(git({"rev-parse", "HEAD"}, dir).out), head);

    // Push with the token.
    FixtureRepo work(dir);
    work.write("new.txt", "pushed\n");
    const std::string pushed = work.commit("second");
    // No credentials are given here because "origin" still holds the URL of the clone, with
    // alice's name and token in it.
    CommandResult push = git({"push", "-q", "origin", "HEAD:main"}, dir);
    ASSERT_EQ(push.status, 0) << push.err;
    HttpReply file = get("/priv/tree/main/new.txt", 2);
    EXPECT_EQ(file.status, 200);
    EXPECT_NE(file.body.find("pushed"), std::string::npos);
    // Bob's right token may not push to alice's repository.
    CommandResult bobPush = git({"push", "-q", url("bob", other, "priv"), "HEAD:other"}, dir);
    EXPECT_NE(bobPush.status, 0);

    // The two users named alice: each one's token opens what that user owns.
    EXPECT_EQ(clone("alice", alice4, "alice2").status, 0);
    // The name alone does not decide who is asking. The token settles which of the two users named
    // alice this is, and the second one has no right to the first one's private repository.
    EXPECT_NE(clone("alice", alice4, "priv").status, 0);
    EXPECT_EQ(clone("alice", alice, "priv").status, 0);

    // Revoking: the token's own row id, from the owner's settings page.
    std::smatch m;
    std::string page = get("/-/settings", 2).body;
    // Takes the first revoke button on alice's page. Which of her tokens that is does not matter
    // for the next check, since none of them is bob's to revoke.
    ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"id\" value=\"([0-9]+)\"><button class=\"usa-link\">")));
    const uint64_t id = std::stoull(m[1].str());
    // Not bob's to revoke.
    HttpReply denied = post("/-/settings", 3, "t=token_revoke&id=" + std::to_string(id));
    EXPECT_EQ(denied.status, 403);
    EXPECT_NE(denied.body.find("you may only delete your own"), std::string::npos);
    // The refused request must have left alice's tokens alone, so hers still opens the repository.
    EXPECT_EQ(clone("alice", alice, "priv").status, 0);
    EXPECT_EQ(post("/-/settings", 2, "t=token_revoke&id=999999").status, 404);
    // alice's first token in this suite may be another test's: revoke every
    // token of hers and see the clone refused.
    const std::regex idField("name=\"id\" value=\"([0-9]+)\"");
    // Walks over the ids in the page fetched earlier. The iterator points into `page`, so that
    // string must stay unchanged during the loop. Afterwards tokens made for alice by earlier
    // tests are gone too, which is why each test makes its own.
    std::sregex_iterator it(page.begin(), page.end(), idField);
    for (; it != std::sregex_iterator(); ++it) {
        HttpReply r = post("/-/settings", 2, "t=token_revoke&id=" + (*it)[1].str());
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("location"), "./settings");
    }
    CommandResult revoked = clone("alice", alice, "priv");
    EXPECT_NE(revoked.status, 0);
    EXPECT_NE(revoked.err.find("Authentication failed"), std::string::npos) << revoked.err;
}

TEST_F(Site, SecretShownOnceAndStoredOnlyHashed) {
    // The offset decodes to +05:30. It differs from UTC so that the checks below can tell a time
    // written with the form's zone from one written without.
    const std::string token = makeToken(3, "once", "%2B05%3A30");
    // The next view shows it and clears the cookie; the one after does not.
    HttpReply shown = request("GET", "/-/settings", cookie(3, "secret=" + token));
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.header("cache-control"), "no-store");
    // To remove a cookie the browser must be sent one with the same name and path, already
    // expired. A different path here would leave the secret in the browser.
    EXPECT_EQ(shown.header("set-cookie"),
              "secret=; HttpOnly; Secure; SameSite=Strict; Path=/-/settings; Max-Age=0; Expires=Thu, 01 Jan 1970 "
              "00:00:00 GMT");
    EXPECT_NE(shown.body.find("id=\"pat-display\" disabled=\"\" value=\"" + token + "\""), std::string::npos);
    EXPECT_NE(shown.body.find("only showed once"), std::string::npos);
    HttpReply later = get("/-/settings", 3);
    EXPECT_EQ(later.body.find(token), std::string::npos);
    EXPECT_EQ(later.body.find("pat-display"), std::string::npos);
    EXPECT_EQ(later.header("set-cookie"), std::nullopt);
    // A cookie with no value: the page, no secret.
    HttpReply empty = request("GET", "/-/settings", cookie(3, "secret="));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body.find("pat-display"), std::string::npos);
    // A hostile cookie is escaped, never markup.
    HttpReply hostile = request("GET", "/-/settings", cookie(3, "secret=\"><script>"));
    EXPECT_EQ(hostile.body.find("\"><script>"), std::string::npos);

    ASSERT_TRUE(openDatabase(data));
    auto tokens = byKeyAllPersonalTokens(3);
    ASSERT_TRUE(tokens);
    ASSERT_FALSE(tokens->empty());
    // Tokens come in id order, so the last one of user 3 is the one just made, whatever other
    // tests have added for bob.
    const PersonalToken& t = tokens->back();
    EXPECT_EQ(t.label, "once");
    // The stored form is an Argon2id string with its version and costs, then salt and hash. Each
    // of these is 43 characters of base64 without padding, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(std::string(t.secret),
                                 std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{43}\$[A-Za-z0-9+/]{43})")));
    // The text has 25 characters: 19 for the date and time and then 6 for the offset, so cutting
    // after 19 leaves "+05:30".
    EXPECT_EQ(std::string_view(formatDateTime(t.created_on).data(), 25).substr(19), "+05:30");
    closeThreadConnection();
    // The token is nowhere in the data directory.
    for (const auto& f : std::filesystem::recursive_directory_iterator(data))
        if (f.is_regular_file()) {
            // Searches the raw bytes of each regular file below the data directory, so a copy of
            // the token outside the table's own column would be found as well.
            EXPECT_EQ(test::readFile(f.path()).find(token), std::string::npos) << f.path();
        }

    // A Git request right after, on its own connection without a form,
    // writes UTC.
    EXPECT_EQ(get("/priv.git/info/refs?service=git-upload-pack", 0, basic("bob", token)).status, 403);
    ASSERT_TRUE(openDatabase(data));
    // Reads the row again by its id. The request just before was refused with 403, but its token
    // was recognised, and that use is recorded in last_updated.
    auto used = byKeyPersonalTokens(t.id);
    ASSERT_TRUE(used && *used);
    EXPECT_EQ(std::string_view(formatDateTime((*used)->last_updated).data(), 25).substr(19), "+00:00");
    // The two texts differ even if both times fall within the same second, because the offsets
    // differ.
    EXPECT_NE(formatDateTime((*used)->last_updated), formatDateTime(t.last_updated));
}

TEST_F(Site, MalformedTimeZonesWriteUtc) {
    // Decoded, these are an offset beyond the accepted range, one without a sign, one with a
    // single hour digit and one without the colon. In the last the bare plus sign decodes to a
    // space, so it does not begin with a sign either.
    for (const char* tz : {"%2B13%3A00", "12%3A00", "%2B5%3A30", "%2B05-30", "+05%3A30"}) {
        // makeToken expects the usual redirect, so a bad offset is no error for the user: the
        // token is made and its time is written in UTC.
        makeToken(3, "tz", tz);
        ASSERT_TRUE(openDatabase(data));
        auto tokens = byKeyAllPersonalTokens(3);
        ASSERT_TRUE(tokens && !tokens->empty());
        EXPECT_EQ(std::string_view(formatDateTime(tokens->back().created_on).data(), 25).substr(19), "+00:00") << tz;
        closeThreadConnection();
    }
}

// When several refusals apply to the two form pages: a path below them or
// a query names nothing, before a visitor is sent to sign in; the sign-in
// comes before the method; and a signed-in user who is not the
// administrator is refused the new-repository form before its method.
TEST_F(Site, FormPagesRefusalOrder) {
    const std::string notFound = "404 Not Found\n\n";
    // In most rows more than one refusal would fit, and the expected status shows which comes
    // first. For example PUT on the settings page without a session is sent to sign in and not
    // answered with 405.
    struct Case {
        std::string method, target;
        uint64_t user;
        int status;
        std::string want;  // the body; for a 303 its location
    } cases[] = {
        {"GET", "/-/settings/", 0, 404, notFound},
        {"GET", "/-/settings/x", 0, 404, notFound},
        {"GET", "/-/settings?x", 0, 404, notFound},
        {"PUT", "/-/settings", 0, 303, "/-/login"},
        {"GET", "/-/new/", 0, 404, notFound},
        {"PUT", "/-/new?x", 0, 404, notFound},
        {"PUT", "/-/new", 0, 303, "./login"},
        {"PUT", "/-/new", 3, 403, "403 Forbidden\ncreate new repository: access denied\n"},
        {"PUT", "/-/new", 1, 405, "405 Method Not Allowed\n\n"},
    };
    for (const Case& c : cases) {
        HttpReply r = request(c.method, c.target, cookie(c.user));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.status == 303)
            EXPECT_EQ(r.header("location"), c.want) << c.method << " " << c.target;
        else
            EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
    }
}

TEST_F(Site, SettingsFailures) {
    HttpReply anon = get("/-/settings");
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.header("location"), "/-/login");
    // HEAD is refused here, whereas the new-repository form answers it with 200.
    EXPECT_EQ(request("HEAD", "/-/settings", cookie(3)).status, 405);
    EXPECT_EQ(request("PUT", "/-/settings", cookie(3)).status, 405);
    EXPECT_EQ(get("/-/settings/", 3).status, 404);
    EXPECT_EQ(get("/-/settings?x", 3).status, 404);
    struct Case {
        std::string body;
        int status;
        std::string text;
    };
    // A field that is present but empty counts as missing, as "t=" and "label=" show. Ids are
    // unsigned, which rules out -1, and the last one has more digits than the 20 that a 64-bit
    // number can reach.
    const Case cases[] = {
        {"", 400, "mising required form field 't'"},
        {"t=", 400, "mising required form field 't'"},
        {"t=token_old", 400, "invalid form field 't' value: token_old"},
        {"t=token_new", 400, "mising required form field 'label'"},
        {"t=token_new&label=", 400, "mising required form field 'label'"},
        {"t=token_revoke", 400, "mising required form field 'id'"},
        {"t=token_revoke&id=999999", 404, "personal access token by that ID not found"},
        // An id that is no number is the client's error, not the server's.
        {"t=token_revoke&id=abc", 400, "invalid form field 'id' value: abc"},
        {"t=token_revoke&id=x", 400, "invalid form field 'id' value: x"},
        {"t=token_revoke&id=-1", 400, "invalid form field 'id' value: -1"},
        {"t=token_revoke&id=99999999999999999999999", 400, "invalid form field 'id' value: 99999999999999999999999"},
    };
    for (const Case& c : cases) {
        HttpReply r = post("/-/settings", 3, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << c.body << "\n" << r.body;
    }
}

// Cookies sent in several fields (as HTTP/2 clients may send them) are one
// list: the session is seen in whichever field holds it.
TEST_F(Site, CookiesInSeveralFieldsAreOneList) {
    const std::string session = cookies[3];
    for (const std::string& fields : {"cookie: diffstyle=split\r\ncookie: " + session + "\r\n",
                                      "cookie: " + session + "\r\ncookie: diffstyle=split\r\n",
                                      "cookie: a=1\r\ncookie: b=2; " + session + "\r\ncookie: c=3\r\n"}) {
        HttpReply r = request("GET", "/-/settings", fields);
        EXPECT_EQ(r.status, 200) << fields << r.head;
        EXPECT_NE(r.body.find("Your username is: <kbd>bob</kbd>"), std::string::npos) << fields;
    }
    // The counterpart: several cookie fields without a session among them still send the visitor
    // to sign in.
    HttpReply none = request("GET", "/-/settings", "cookie: a=1\r\ncookie: b=2\r\n");
    EXPECT_EQ(none.status, 303);
    EXPECT_EQ(none.header("location"), "/-/login");
}

// A head as full of cookies as the server takes, in 120 fields of some 660
// distinct names each: the session is found wherever it stands, and of two
// session cookies the first decides. (The work of finding them is counted
// in server/forms_test.cc.)
TEST_F(Site, AHeadFullOfDistinctCookiesStillFindsTheSession) {
    // Builds 120 cookie fields. `first` opens the first field and `last` closes the final one, so
    // a session can stand at either end of the whole list.
    auto fields = [](const std::string& first, const std::string& last) {
        std::string head;
        for (int line = 0; line < 120; ++line) {
            std::string value = line == 0 ? first : "";
            // The names differ by the field's number and the length reached so far: "k0x0", then
            // "k0x6", because "k0x0=v" is six characters long. The "x" keeps the two numbers
            // apart; without it field 1 at length 12 and field 11 at length 2 would both give
            // "k112".
            while (value.size() < 7900)
                value += (value.empty() ? "k" : "; k") + std::to_string(line) + "x" + std::to_string(value.size()) + "=v";
            if (line == 119 && !last.empty()) value += "; " + last;
            head += "cookie: " + value + "\r\n";
        }
        return head;
    };
    // In the third case the good session stands last and is still not used: the forged one comes
    // first, fails its signature check, and the visitor is sent to sign in.
    struct Case {
        const char* what;
        std::string first, last;
        int status;
        const char* stage;
    } cases[] = {
        {"the session last", "", cookies[3], 200, "good"},
        {"the session first", cookies[3], "", 200, "good"},
        {"a forged session first, the good one last", "SessionID=3.00", cookies[3], 303, "hmac"},
    };
    for (const Case& c : cases) {
        const std::string head = "GET /-/settings HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + fields(c.first, c.last);
        // Makes sure the test stays as large as it claims: 120 fields of at least 7,900 bytes are
        // 948,000 bytes, above the 921,600 asked for here.
        ASSERT_GT(head.size(), size_t(900) << 10);
        // A bound against a hang only.
        HttpReply r = test::parseHttpReply(test::rawExchange(port(), head + "\r\n", std::chrono::minutes(2)));
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
        EXPECT_EQ(r.header("x-sess"), c.stage) << c.what;
        if (c.status == 200) {
            EXPECT_NE(r.body.find("Your username is: <kbd>bob</kbd>"), std::string::npos) << c.what;
        }
    }
}

TEST_F(Site, CrossSiteFormsAreRefusedAndStoreNothing) {
    ASSERT_TRUE(openDatabase(data));
    // The database is shared with the other tests, so the sizes are noted first and only the
    // difference is judged at the end.
    const uint64_t tokensBefore = *sizeTable("personal_tokens");
    const uint64_t reposBefore = *sizeTable("repositories");
    closeThreadConnection();
    // Each of these marks a form sent from elsewhere. A neighbouring host ("same-site") and an
    // origin the browser withholds ("null") are refused just like a foreign site.
    for (const std::string& h : {std::string("origin: http://evil.example\r\n"),
                                 std::string("sec-fetch-site: cross-site\r\n"),
                                 std::string("sec-fetch-site: same-site\r\n"), std::string("origin: null\r\n")}) {
        // Apart from the added header this is a request that would succeed, so the 403 can be put
        // down to that header.
        HttpReply t = post("/-/settings", 3, "t=token_new&label=evil", h);
        EXPECT_EQ(t.status, 403) << h;
        EXPECT_EQ(t.header("set-cookie"), std::nullopt);
        EXPECT_EQ(post("/-/new", 1, "name=evil&access=public", h).status, 403) << h;
    }
    // The site's own page passes.
    EXPECT_EQ(post("/-/settings", 3, "t=token_new&label=ok", "origin: http://x\r\n").status, 303);
    EXPECT_EQ(post("/-/settings", 3, "t=token_new&label=ok", "sec-fetch-site: same-origin\r\n").status, 303);
    ASSERT_TRUE(openDatabase(data));
    // The two accepted forms just above add one token each; the refused ones add none, and the
    // repository count does not move.
    EXPECT_EQ(*sizeTable("personal_tokens"), tokensBefore + 2);
    EXPECT_EQ(*sizeTable("repositories"), reposBefore);
    closeThreadConnection();
}

TEST_F(Site, NewRepositoryGuardsAndNames) {
    HttpReply anon = get("/-/new");
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.header("location"), "./login");
    // Bob is signed in but is not the administrator, so he is refused both the form and its
    // submission.
    for (const char* method : {"GET", "POST"}) {
        HttpReply r = request(method, "/-/new", cookie(3), "");
        EXPECT_EQ(r.status, 403) << method;
        EXPECT_NE(r.body.find("create new repository: access denied"), std::string::npos);
    }
    EXPECT_EQ(get("/-/new/", 1).status, 404);
    EXPECT_EQ(get("/-/new?x", 1).status, 404);
    EXPECT_EQ(request("PUT", "/-/new", cookie(1)).status, 405);
    HttpReply form = get("/-/new", 1);
    EXPECT_EQ(form.status, 200);
    EXPECT_EQ(form.header("x-page"), "new_repo");
    EXPECT_EQ(request("HEAD", "/-/new", cookie(1)).status, 200);

    const std::string invalid = "invalid repository name", taken = "repository by that name is already taken";
    // The names are written form-encoded. "a" is taken because it is a folder of other
    // repositories, and "pub/deeper" because it would lie below one. Empty path parts, as in
    // "/lead" or "dou//ble", get the same text. Names the site serves itself, such as "robots.txt"
    // and "theme.css", are refused as a first part too, even with more after them.
    const std::pair<std::string, std::string> names[] = {
        {"..", invalid},          {"a%2F..%2Fx", invalid},  {"x%2F..", invalid},       {".", invalid},
        {"-", invalid},           {"-%2Fx", invalid},       {"robots.txt", invalid},  {"robots.txt%2Fa", invalid},
        {".well-known", invalid}, {".well-knownx", invalid}, {"with+space", invalid}, {"til~de", invalid},
        {"caf%C3%A9", invalid},   {"pub", taken},           {"a", taken},             {"a%2Fx", taken},
        {"pub%2Fdeeper", taken},  {"%2Flead", taken},       {"trail%2F", taken},      {"dou%2F%2Fble", taken},
        {"theme.css", invalid},   {"theme.css%2Fa", invalid},
    };
    for (const auto& [name, text] : names) {
        HttpReply r = post("/-/new", 1, "name=" + name + "&access=public");
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_NE(r.body.find(text), std::string::npos) << name << "\n" << r.body;
    }
    EXPECT_NE(post("/-/new", 1, "access=public").body.find("mising required form field 'name'"), std::string::npos);
    EXPECT_NE(post("/-/new", 1, "name=q").body.find("mising required form field 'access'"), std::string::npos);
    EXPECT_NE(post("/-/new", 1, "name=q&access=secret").body.find("invalid form field 'access' value: secret"),
              std::string::npos);
}

TEST_F(Site, NewRepositoryIsMadeListedClonedAndPushed) {
    // Decoded, the form asks for "fresh/one" with the description "new one", unlisted, made at an
    // offset of +05:30. The slash also creates the folder "fresh", which is opened below.
    HttpReply made = post("/-/new", 1, "tzoffset=%2B05%3A30&timezone=Asia%2FKolkata&name=fresh%2Fone&description=new+one&access=unlisted");
    ASSERT_EQ(made.status, 303) << made.body;
    EXPECT_EQ(made.header("location"), "/fresh/one/");

    ASSERT_TRUE(openDatabase(data));
    auto row = byKeyRepositories("fresh/one");
    ASSERT_TRUE(row && *row);
    const Repository& r = **row;
    EXPECT_EQ(r.owner, 1u);
    EXPECT_EQ(r.description, "new one");
    // The chosen level applies to the pages and to pulling. The README level, the push level and
    // the three issue levels do not follow it and have fixed starting values.
    EXPECT_EQ(r.access_git_webui, AccessLevel::Unlisted);
    EXPECT_EQ(r.access_git_proto, AccessLevel::Unlisted);
    EXPECT_EQ(r.access_readme, AccessLevel::Public);
    EXPECT_EQ(r.access_git_proto_push, AccessLevel::Private);
    EXPECT_EQ(r.access_issues, AccessLevel::Off);
    EXPECT_EQ(r.access_issues_submit, AccessLevel::Off);
    EXPECT_EQ(r.access_issues_comment, AccessLevel::Off);
    EXPECT_EQ(std::string_view(formatDateTime(r.created_on).data(), 25).substr(19), "+05:30");
    EXPECT_EQ(r.created_on, r.last_updated);
    closeThreadConnection();
    std::array<char, 26> uuid = formatUlid(r.uuid);
    FixtureRepo bare(owned + "/" + std::string(uuid.data(), uuid.size()));
    EXPECT_EQ(test::trimmed(bare.git({"rev-parse", "--is-bare-repository"})), "true");
    EXPECT_EQ(test::trimmed(bare.git({"config", "http.receivepack"})), "true");

    // Listed at once (unlisted: for the administrator), taken as a name.
    EXPECT_TRUE(has(test::listedRepos(get("/", 1).body), "fresh/one"));
    // Unlisted means left out of lists and not closed: the visitor does not see the name here, yet
    // the clone without credentials further down succeeds.
    EXPECT_FALSE(has(test::listedRepos(get("/").body), "fresh/one"));
    EXPECT_TRUE(has(test::listedRepos(get("/fresh/", 1).body), "one"));
    EXPECT_EQ(post("/-/new", 1, "name=fresh%2Fone&access=public").status, 400);

    // An empty clone, then a push with the administrator's token.
    const std::string admin = makeToken(1, "push");
    CommandResult c = clone("", "", "fresh/one");
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string dir = temp->sub("c" + std::to_string(clones));
    FixtureRepo work(dir);
    work.write("f", "x\n");
    const std::string id = work.commit("first");
    // This clone was made without a user, so "origin" carries no token and the push must fail. The
    // next push names a URL with the administrator's token.
    EXPECT_NE(git({"push", "-q", "origin", "HEAD:main"}, dir).status, 0);  // no credentials
    CommandResult push = git({"push", "-q", url("admin", admin, "fresh/one"), "HEAD:main"}, dir);
    ASSERT_EQ(push.status, 0) << push.err;
    // Asks the bare repository on disk directly, which proves that the commit arrived without
    // relying on the server's own pages.
    EXPECT_EQ(test::trimmed(bare.git({"rev-parse", "main"})), id);
}

// The page in a browser: the form makes a token (the site script fills in
// the browser's zone), the secret shows once, and every revoke asks first.
TEST_F(Site, SettingsInChromium) {
    // The script wants the bare cookie value, so the leading "SessionID=" is cut off.
    const std::string value = cookies[5].substr(std::string("SessionID=").size());
    CommandResult run = test::runCommand(
        {"node", std::string(MK_SOURCE_DIR) + "/site/test/settings_browser.mjs",
         "http://127.0.0.1:" + std::to_string(port()), value},
        "", {}, false);
    ASSERT_EQ(run.status, 0) << run.err;
    // The script's report is searched as text, so the checks depend on its exact spelling and
    // spacing. The comma after 23 below keeps a longer number such as 230 from matching.
    const std::string& r = run.out;
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"errors\":[]"), std::string::npos) << r;
    EXPECT_NE(r.find("\"tzoffset\":\"+05:30\""), std::string::npos) << r;
    EXPECT_TRUE(std::regex_search(r, std::regex("\"secret\":\"[0-9a-f]{40}\""))) << r;
    EXPECT_NE(r.find("\"secretMaxWidthRem\":23,"), std::string::npos) << r;
    EXPECT_NE(r.find("\"rowsAfterCreate\":2"), std::string::npos) << r;  // the header row and the token
    EXPECT_NE(r.find("\"secretAfterReload\":0"), std::string::npos) << r;
    // The question appears twice, once for the revoke that is declined and once for the one that
    // is accepted. Declining keeps both rows; accepting leaves none, so the header row goes with
    // the last token.
    EXPECT_NE(r.find("\"dialogs\":[\"Are you sure?\",\"Are you sure?\"]"), std::string::npos) << r;
    EXPECT_NE(r.find("\"rowsAfterDecline\":2"), std::string::npos) << r;
    EXPECT_NE(r.find("\"rowsAfterAccept\":0"), std::string::npos) << r;
    // The token was made in the browser's zone.
    ASSERT_TRUE(openDatabase(data));
    // Carol's list must be empty again, which confirms the accepted revoke in the table itself.
    // This works because no other test makes tokens for user 5.
    auto tokens = byKeyAllPersonalTokens(5);
    ASSERT_TRUE(tokens);
    EXPECT_TRUE(tokens->empty());
    closeThreadConnection();
}

}  // namespace
}  // namespace mk
