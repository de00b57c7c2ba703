// The repository settings from outside: a real server, owners signed in as
// a completed sign-in leaves them (a users row, a sessions row and the
// "SessionID" cookie signed under the secret the server is given), the
// form posted as a browser posts it, the rows read back from the database
// and the access levels tried with the real git client.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "storage/test/raw_db.h"
#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "support/encode.h"
#include "support/parse.h"
#include "templates/lib/escape.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;

constexpr char kSecretHex[] = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

// Users: 1 the administrator, 2 the owner of every repository, 3 another.
constexpr uint64_t kAdmin = 1, kOwner = 2, kOther = 3;

// A settings form as the page posts it, the owner's own levels by default.
struct Form {
    std::map<std::string, std::string> fields = {{"tzoffset", ""},
                                                 {"timezone", ""},
                                                 {"description", "about"},
                                                 {"access_readme", "public"},
                                                 {"access_git_webui", "public"},
                                                 {"access_git_proto", "public"},
                                                 {"access_git_proto_push", "off"}};
    Form(const std::string& name) { fields["name"] = name; }
    Form& set(const std::string& k, const std::string& v) {
        fields[k] = v;
        return *this;
    }
    Form& drop(const std::string& k) {
        fields.erase(k);
        return *this;
    }
    std::string body() const {
        std::string out;
        for (const auto& [k, v] : fields) {
            if (!out.empty()) out += "&";
            out += k + "=";
            for (unsigned char c : v) {
                if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
                    out += static_cast<char>(c);
                } else {
                    static const char* hex = "0123456789ABCDEF";
                    out += '%';
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
            }
        }
        return out;
    }
};

class SettingsE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        work_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("work")));
        work_->write("README.md", "# hello\n");
        work_->commit("first");
        const std::string src = work_->path() + "/.git";
        const AccessLevel pub = AccessLevel::Public, off = AccessLevel::Off;
        test::OwnedServerOptions options;
        options.users = {"bob", "carol"};
        const std::string mirrored = "file://" + work_->path();
        // "ghost" cannot be cloned: start-up leaves it out of the map.
        options.args = {"--session-secret", kSecretHex,           "--mirror", "mirrors/up," + mirrored + ",m",
                        "--mirror",         "fx," + mirrored,     "--mirror", "hid," + mirrored + ",the mirror",
                        "--mirror",         "ghost,file://" + dir_->sub("nowhere")};
        options.withDatabase = [] {
            for (uint64_t user : {kAdmin, kOwner, kOther}) {
                auto s = createSession(user, "x");
                ASSERT_TRUE(s.ok());
                cookies_[user] = "SessionID=" + std::to_string(s->id) + "." +
                                 hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s));
            }
        };
        // Each test that stores changes works on a repository of its own.
        server_ = new test::OwnedServer(*dir_,
                                        {{"proj", src, pub, off, "first", pub, kOwner},
                                         {"refused", src, pub, off, "keep me", pub, kOwner},
                                         // Holds what Form("counted") posts.
                                         {"counted", src, pub, off, "about", pub, kOwner},
                                         {"moving", src, pub, off, "", pub, kOwner},
                                         {"acc", src, pub, off, "", pub, kOwner},
                                         {"taken", src, pub, off, "", pub, kOwner},
                                         {"grp/inner", src, pub, off, "", pub, kOwner},
                                         {"e&\"<>", src, AccessLevel::Unlisted, off, "\"<x>&amp;", pub, kOwner},
                                         {"q&a", src, pub, off, "<d> & \"q\"", pub, kOwner},
                                         {"admins", src, pub, off, "", pub, kAdmin},
                                         // The names a renamed or new repository must not take.
                                         {"demo", src, pub, off, "", pub, kAdmin},
                                         {"zz.git", src, pub, off, "", pub, kAdmin},
                                         {"grp/a", src, pub, off, "", pub, kAdmin},
                                         {"thief", "", pub, pub, "", pub, kOwner},
                                         // Left out of the map: the mirror "hid" has the name.
                                         {"hid", "", AccessLevel::Private, off, "", AccessLevel::Private, kOwner}},
                                        options);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete work_;
        delete dir_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_ && server_->server().running()); }
    void TearDown() override {
        closeThreadConnection();
        if (HasFailure()) std::cerr << server_->server().log();
    }

    static uint16_t port() { return server_->port(); }
    static std::string cookie(uint64_t user) { return user ? "cookie: " + cookies_[user] + "\r\n" : ""; }
    static HttpReply request(const std::string& method, const std::string& target, uint64_t user,
                             const std::string& body = "", const std::string& extra = "") {
        std::string head = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                           cookie(user) + extra;
        if (method == "POST")
            head += "content-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n";
        return test::parseHttpReply(test::rawExchange(port(), head + "\r\n" + body));
    }
    static HttpReply post(const std::string& repo, uint64_t user, const Form& form, const std::string& extra = "") {
        return request("POST", "/" + repo + "/settings", user, form.body(), extra);
    }
    // The row of `name` as the database holds it now.
    static std::optional<Repository> row(const std::string& name) {
        EXPECT_TRUE(openDatabase(server_->dataDir()).ok());
        auto r = byKeyRepositories(name);
        EXPECT_TRUE(r.ok());
        std::optional<Repository> out = r.ok() ? *r : std::nullopt;
        closeThreadConnection();
        return out;
    }
    static test::CommandResult git(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runCommand(argv, "", test::FixtureRepo::gitEnv(), false);
    }
    static std::string url(const std::string& repo) {
        return "http://127.0.0.1:" + std::to_string(port()) + "/" + repo;
    }
    static bool clones(const std::string& repo) {
        return git({"clone", "-q", url(repo), dir_->sub("clone" + std::to_string(++clones_))}).status == 0;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* work_ = nullptr;
    static inline test::OwnedServer* server_ = nullptr;
    static inline std::map<uint64_t, std::string> cookies_;
    static inline int clones_ = 0;
};

TEST_F(SettingsE2E, RefusesEveryoneButTheOwner) {
    const std::string mustOwn = "403 Forbidden\nmust be repository owner to edit settings\n";
    const std::string notFound = "404 Not Found\n\n";
    struct Case {
        std::string method, target;
        uint64_t user;
        int status;
        std::string body;  // or the location of a 303
    } cases[] = {
        {"GET", "/proj/settings", 0, 303, "/-/login"},
        {"POST", "/proj/settings", 0, 303, "/-/login"},
        {"GET", "/proj/settings", kOther, 403, mustOwn},
        {"POST", "/proj/settings", kOther, 403, mustOwn},
        // The administrator gets no exception.
        {"GET", "/proj/settings", kAdmin, 403, mustOwn},
        {"GET", "/proj/settings/", kOwner, 404, notFound},
        {"GET", "/proj/settings/", 0, 404, notFound},
        {"GET", "/proj/settings/x", kOwner, 404, notFound},
        {"GET", "/proj/settings?a=1", kOwner, 404, notFound},
        {"GET", "/proj/settings?x", 0, 404, notFound},
        {"GET", "/mirrors/up/settings", kAdmin, 404, "404 Not Found\nmirrors do not have settings\n"},
        {"POST", "/mirrors/up/settings", kOwner, 404, "404 Not Found\nmirrors do not have settings\n"},
        {"PUT", "/proj/settings", kOwner, 405, "405 Method Not Allowed\n\n"},
        {"DELETE", "/proj/settings", kOwner, 405, "405 Method Not Allowed\n\n"},
    };
    for (const Case& c : cases) {
        HttpReply r = request(c.method, c.target, c.user, c.method == "POST" ? Form("stolen").body() : "");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.user << "\n" << r.head;
        if (c.status == 303) {
            EXPECT_EQ(r.header("location"), c.body) << c.target;
        } else {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.target << " as " << c.user;
        }
    }
    // Nothing of the refused POSTs was stored.
    ASSERT_TRUE(row("proj").has_value());
    EXPECT_EQ(row("proj")->description, "first");
    EXPECT_FALSE(row("stolen").has_value());
    // The owner's own, "?" alone being no query.
    EXPECT_EQ(request("GET", "/proj/settings?", kOwner).status, 200);
}

// The radio buttons of each row of the form, by their name, in page order:
// {value, checked}.
std::map<std::string, std::vector<std::pair<std::string, bool>>> radios(const std::string& page) {
    std::map<std::string, std::vector<std::pair<std::string, bool>>> out;
    static const std::regex input(R"re(<input type="radio" required="" name="(\w+)" value="(\w+)"( checked="")?>)re");
    for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it)
        out[(*it)[1]].push_back({(*it)[2], (*it)[3].matched});
    return out;
}

TEST_F(SettingsE2E, OwnerSeesTheFormWithTheRowsLevelsAndEscapedValues) {
    const std::string target = "/" + test::percentEncodePath("e&\"<>") + "/settings";
    HttpReply r = request("GET", target, kOwner);
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.header("x-page"), "repo_settings");
    EXPECT_EQ(r.header("content-type"), "text/html");
    const std::string& page = r.body;
    EXPECT_NE(page.find("<title>Settings | e&AMP;&QUOT;&LT;&GT; | "), std::string::npos);
    EXPECT_NE(page.find(R"(id="upd-name" name="name" value="e&AMP;&QUOT;&LT;&GT;">)"), std::string::npos);
    std::pmr::string description;
    ASSERT_TRUE(vimo::appendEscaped("\"<x>&amp;", description).ok());
    EXPECT_EQ(description, "&QUOT;&LT;x&GT;&AMP;amp&semi;");
    EXPECT_NE(page.find(R"(id="upd-desc" name="description" value=")" + std::string(description) + "\">"),
              std::string::npos);
    EXPECT_NE(page.find(R"(<body id="page-reposettings" data-repo-mirror="false" data-repo-visibility="unlisted">)"),
              std::string::npos);
    EXPECT_NE(page.find(R"(<a class="usa-nav-link usa-current" href="/e&AMP;&QUOT;&LT;&GT;/settings">)"),
              std::string::npos)
        << page;
    // Four rows, each with its row's level checked; the README row offers
    // no "off", the protocol rows no "unlisted", and no issue row appears.
    using Row = std::vector<std::pair<std::string, bool>>;
    const std::map<std::string, Row> want = {
        {"access_readme", {{"private", false}, {"unlisted", true}, {"public", false}}},
        {"access_git_webui", {{"off", false}, {"private", false}, {"unlisted", true}, {"public", false}}},
        {"access_git_proto", {{"off", false}, {"private", false}, {"public", true}}},
        {"access_git_proto_push", {{"off", true}, {"private", false}, {"public", false}}},
    };
    EXPECT_EQ(radios(page), want);
    EXPECT_EQ(page.find("Issues"), std::string::npos);
    EXPECT_NE(page.find("<button class=\"usa-button\">Update \xe2\x96\xb6</button>"), std::string::npos);

    // The checker takes the address of `e&"<>` for a bad one, as it is:
    // names are written as they stand, and the form never makes such a
    // name. A name with an "&" and a hostile description are checked.
    HttpReply checked = request("GET", "/q&a/settings", kOwner);
    ASSERT_EQ(checked.status, 200) << checked.body;
    const std::string file = dir_->sub("settings.html");
    test::writeFile(file, checked.body);
    const test::NuResult nu = test::nuCheck({file});
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    EXPECT_EQ(nu.avoidable, "");
}

TEST_F(SettingsE2E, BadFormsAndCrossSitePostsStoreNothing) {
    const std::string before(row("refused")->name);
    const DateTime stamp = row("refused")->last_updated;
    const std::string invalid = "400 Bad Request\ninvalid repository name\n";
    const std::string taken = "400 Bad Request\nrepository by that name is already taken\n";
    struct Case {
        std::string what;
        Form form;
        std::string extra;
        int status;
        std::string body;
    } cases[] = {
        {"no name", Form("").drop("name"), "", 400, "400 Bad Request\nmising required form field 'name'\n"},
        {"empty name", Form(""), "", 400, "400 Bad Request\nmising required form field 'name'\n"},
        {"no readme level", Form("refused").drop("access_readme"), "", 400,
         "400 Bad Request\nmising required form field 'access_readme'\n"},
        {"no push level", Form("refused").drop("access_git_proto_push"), "", 400,
         "400 Bad Request\nmising required form field 'access_git_proto_push'\n"},
        {"bad level", Form("refused").set("access_git_webui", "secret"), "", 400,
         "400 Bad Request\ninvalid form field 'access_git_webui' value: secret\n"},
        {"level in capitals", Form("refused").set("access_git_proto", "Public"), "", 400,
         "400 Bad Request\ninvalid form field 'access_git_proto' value: Public\n"},
        {"space", Form("a b"), "", 400, invalid},
        {"tilde", Form("a~b"), "", 400, invalid},
        {"percent", Form("a%41"), "", 400, invalid},
        {"non-ASCII", Form("\xc3\xbc"), "", 400, invalid},
        {"dash", Form("-"), "", 400, invalid},
        {"robots", Form("robots.txt"), "", 400, invalid},
        {"plain sheet", Form("theme.css"), "", 400, invalid},
        {"below the plain sheet", Form("theme.css/x"), "", 400, invalid},
        {"well-known", Form(".well-known/x"), "", 400, invalid},
        {"well-known prefix", Form(".well-knownx"), "", 400, invalid},
        {"dot segment", Form("a/./b"), "", 400, invalid},
        {"dot-dot segment", Form("a/../b"), "", 400, invalid},
        {"empty segment", Form("a//b"), "", 400, invalid},
        {"leading slash", Form("/a"), "", 400, invalid},
        {"trailing slash", Form("a/"), "", 400, invalid},
        {"first segment dash", Form("-/x"), "", 400, invalid},
        {"another repository", Form("taken"), "", 400, taken},
        {"a mirror", Form("mirrors/up"), "", 400, taken},
        {"a folder", Form("grp"), "", 400, taken},
        {"inside a repository", Form("taken/sub"), "", 400, taken},
        {"cross-site", Form("refused").set("description", "x"), "sec-fetch-site: cross-site\r\n", 403,
         "403 Forbidden\ncross-site form refused\n"},
        {"same-site", Form("refused").set("description", "x"), "sec-fetch-site: same-site\r\n", 403,
         "403 Forbidden\ncross-site form refused\n"},
        {"other origin", Form("refused").set("description", "x"), "origin: http://evil.example\r\n", 403,
         "403 Forbidden\ncross-site form refused\n"},
        {"other referer", Form("refused").set("description", "x"), "referer: http://evil.example/refused/settings\r\n",
         403, "403 Forbidden\ncross-site form refused\n"},
    };
    for (const Case& c : cases) {
        HttpReply r = post("refused", kOwner, c.form, c.extra);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    std::optional<Repository> after = row("refused");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(std::string_view(after->name), before);
    EXPECT_EQ(after->description, "keep me");
    EXPECT_EQ(after->access_git_proto_push, AccessLevel::Off);
    EXPECT_EQ(after->last_updated, stamp);
    EXPECT_TRUE(row("taken").has_value());
    EXPECT_EQ(request("GET", "/refused/", 0).status, 200);
    struct stat st {};
    EXPECT_EQ(::stat((server_->gitDir("refused") + "/HEAD").c_str(), &st), 0);
}

// Every server on the database follows the stored change count, and each
// rise costs all of them a look at the rows: a save is one change, or none
// when the form holds what the row does, and a save that fails stores
// nothing and counts nothing.
TEST_F(SettingsE2E, ASaveRaisesTheChangeCountOnceOrNotAtAll) {
    test::RawDb db(server_->dataDir());
    auto count = [&] { return std::stoull(db.rows("select count from repositories_changes where id = 1").at(0)); };
    const std::string taken = "400 Bad Request\nrepository by that name is already taken\n";
    // A fault of the database met by the update of the push level: what
    // was stored before it in the same save must not stay.
    const std::string refusePush =
        "create trigger test_refuse_push before update of access_git_proto_push on repositories "
        "when new.access_git_proto_push = 'public' begin select raise(abort, 'refused by the test'); end";
    struct Case {
        const char* what;
        Form form;
        std::string then;  // SQL run before the post, "" for none
        int status;
        uint64_t rises;
        const char* description;  // stored after it
        const char* name;         // the row's name after it
    } cases[] = {
        {"unchanged", Form("counted"), "", 303, 0, "about", "counted"},
        {"two fields", Form("counted").set("description", "now").set("access_git_proto", "private"), "", 303, 1,
         "now", "counted"},
        {"the same again", Form("counted").set("description", "now").set("access_git_proto", "private"), "", 303, 0,
         "now", "counted"},
        {"a taken name beside a change", Form("taken").set("description", "lost"), "", 400, 0, "now", "counted"},
        {"a fault after the first column", Form("counted").set("description", "lost").set("access_git_proto_push",
                                                                                            "public"),
         refusePush, 500, 0, "now", "counted"},
        {"a rename and every level", Form("counted2").set("access_readme", "off").set("access_git_webui", "unlisted"),
         "drop trigger test_refuse_push", 303, 1, "about", "counted2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.then.empty()) db.exec(c.then);
        const std::optional<Repository> was = row("counted");
        ASSERT_TRUE(was.has_value());
        const uint64_t before = count();
        HttpReply r = post("counted", kOwner, c.form);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, taken);
        }
        EXPECT_EQ(count() - before, c.rises);
        const std::optional<Repository> now = row(c.name);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(std::string_view(now->description), c.description);
        // When nothing was stored, the time of the last change stays too.
        if (c.rises == 0) {
            EXPECT_EQ(now->last_updated, was->last_updated);
        }
    }
    const std::optional<Repository> last = row("counted2");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->access_readme, AccessLevel::Off);
    EXPECT_EQ(last->access_git_webui, AccessLevel::Unlisted);
    EXPECT_EQ(last->access_git_proto, AccessLevel::Public);
    EXPECT_EQ(last->access_git_proto_push, AccessLevel::Off);
}

TEST_F(SettingsE2E, RenameMovesTheAddressNotTheFiles) {
    // Its name kept, the form passes and stores the row in the posted zone.
    HttpReply same = post("moving", kOwner, Form("moving").set("tzoffset", "+05:30"));
    ASSERT_EQ(same.status, 303) << same.body;
    EXPECT_EQ(same.header("location"), "/moving/settings");
    const auto stamp = formatDateTime(row("moving")->last_updated);
    EXPECT_EQ(std::string(stamp.data() + 19, 6), "+05:30");

    HttpReply moved = post("moving", kOwner,
                           Form("grp2/My_Repo-2.0")
                               .set("description", "moved \"<here>\"")
                               .set("access_readme", "off")
                               .set("access_git_webui", "unlisted")
                               .set("access_git_proto", "private")
                               .set("access_git_proto_push", "public"),
                           // As a browser posts the page's own form.
                           "sec-fetch-site: same-origin\r\norigin: http://127.0.0.1\r\n");
    ASSERT_EQ(moved.status, 303) << moved.body;
    EXPECT_EQ(moved.header("location"), "/grp2/My_Repo-2.0/settings");
    EXPECT_FALSE(row("moving").has_value());
    std::optional<Repository> r = row("grp2/My_Repo-2.0");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->owner, kOwner);
    EXPECT_EQ(r->description, "moved \"<here>\"");
    // "off" for the README is stored although the form never offers it.
    EXPECT_EQ(r->access_readme, AccessLevel::Off);
    EXPECT_EQ(r->access_git_webui, AccessLevel::Unlisted);
    EXPECT_EQ(r->access_git_proto, AccessLevel::Private);
    EXPECT_EQ(r->access_git_proto_push, AccessLevel::Public);
    EXPECT_EQ(r->access_issues, AccessLevel::Off);

    // The old address is the router's 404 page; the new one serves the
    // same repository from the same directory.
    HttpReply old = request("GET", "/moving/", 0);
    EXPECT_EQ(old.status, 404);
    EXPECT_EQ(old.header("x-page"), "404");
    EXPECT_EQ(request("GET", "/moving/settings", kOwner).status, 404);
    HttpReply page = request("GET", "/grp2/My_Repo-2.0/settings", kOwner);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(R"(value="moved &QUOT;&LT;here&GT;&QUOT;")"), std::string::npos);
    EXPECT_EQ(request("GET", "/grp2/My_Repo-2.0/tree/-/README.md", 0).status, 200);
    struct stat st {};
    EXPECT_EQ(::stat((server_->gitDir("moving") + "/HEAD").c_str(), &st), 0);
    // The old name is free again, the new one taken.
    EXPECT_EQ(post("proj", kOwner, Form("grp2/My_Repo-2.0")).body,
              "400 Bad Request\nrepository by that name is already taken\n");
}

TEST_F(SettingsE2E, AccessLevelsDecideWhatGitAndTheBrowserMay) {
    server_->git("acc", {"config", "http.receivepack", "true"});
    EXPECT_TRUE(clones("acc"));
    EXPECT_EQ(request("GET", "/acc/tree/-/", 0).status, 200);

    ASSERT_EQ(post("acc", kOwner, Form("acc").set("access_git_proto", "off").set("access_git_webui", "off")).status,
              303);
    EXPECT_FALSE(clones("acc"));
    EXPECT_EQ(request("GET", "/acc/tree/-/", 0).status, 403);
    EXPECT_EQ(request("GET", "/acc/tree/-/", kOwner).status, 403);

    // Public pushes: the real client pushes a new branch anonymously.
    ASSERT_EQ(post("acc", kOwner, Form("acc").set("access_git_proto_push", "public")).status, 303);
    EXPECT_TRUE(clones("acc"));
    EXPECT_EQ(request("GET", "/acc/tree/-/", 0).status, 200);
    const std::string clone = dir_->sub("clone" + std::to_string(clones_));
    test::FixtureRepo local(clone);
    local.write("pushed.txt", "pushed\n");
    const std::string pushed = local.commit("pushed");
    test::CommandResult push = git({"-C", clone, "push", "-q", "origin", "HEAD:refs/heads/side"});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(test::trimmed(server_->git("acc", {"rev-parse", "refs/heads/side"})), pushed);

    ASSERT_EQ(post("acc", kOwner, Form("acc").set("access_git_proto_push", "off")).status, 303);
    local.write("later.txt", "later\n");
    local.commit("later");
    EXPECT_NE(git({"-C", clone, "push", "-q", "origin", "HEAD:refs/heads/side"}).status, 0);
    EXPECT_EQ(test::trimmed(server_->git("acc", {"rev-parse", "refs/heads/side"})), pushed);
}

// The router tries a segment "x.git" as a name before "x": a name that
// would make the address printed for another repository (or mirror) reach
// something else is taken, in both forms that name a repository.
TEST_F(SettingsE2E, NamesThatWouldTakeAnotherGitAddressAreTaken) {
    const std::string taken = "400 Bad Request\nrepository by that name is already taken\n";
    auto rename = [](const std::string& name) { return post("thief", kOwner, Form(name)); };
    auto create = [](const std::string& name) {
        return request("POST", "/-/new", kAdmin, "name=" + name + "&access=public&description=");
    };
    const std::string names[] = {
        "demo.git",      // beside an owned repository
        "demo.git/sub",  // a folder named like its address
        "fx.git",        // beside a mirror
        "grp/a.git",     // beside a repository in a folder
        "grp/a.git/b",   //
        "zz",            // whose own address is a repository's name
        "ghost",         // a mirror whose clone failed at start-up
        "ghost.git",     //
        "hid.git",       // a mirror that took its name from an owned row
    };
    for (const std::string& name : names) {
        HttpReply renamed = rename(name), created = create(name);
        EXPECT_EQ(renamed.status, 400) << name << "\n" << renamed.head;
        EXPECT_EQ(renamed.body, taken) << name;
        EXPECT_EQ(created.status, 400) << name << "\n" << created.head;
        EXPECT_EQ(created.body, taken) << name;
        EXPECT_FALSE(row(name).has_value()) << name;
    }
    ASSERT_TRUE(row("thief").has_value());

    // The printed addresses still reach their own repositories: the thief
    // has no commit, the others the work repository's one.
    const std::string head = test::trimmed(work_->git({"rev-parse", "HEAD"}));
    for (const char* repo : {"demo.git", "grp/a.git", "zz.git.git", "fx.git"}) {
        test::CommandResult ls = git({"ls-remote", url(repo), "refs/heads/main"});
        EXPECT_EQ(ls.status, 0) << repo << ": " << ls.err;
        EXPECT_EQ(ls.out, head + "\trefs/heads/main\n") << repo;
    }

    // Names beside nothing are free, ".git" ones included; once made, the
    // name its address would shadow is taken.
    HttpReply created = create("fresh.git");
    ASSERT_EQ(created.status, 303) << created.body;
    EXPECT_EQ(created.header("location"), "/fresh.git/");
    EXPECT_EQ(create("fresh").body, taken);
    EXPECT_EQ(rename("fresh").body, taken);
    HttpReply renamed = rename("grp/loot.git");
    ASSERT_EQ(renamed.status, 303) << renamed.body;
    EXPECT_EQ(renamed.header("location"), "/grp/loot.git/settings");
    EXPECT_TRUE(row("grp/loot.git").has_value());
}

// A mirror and an owned row of one name: the map serves the mirror, and so
// do its pages, by the mirror's rules, as its Git address does.
TEST_F(SettingsE2E, AMirrorBesideAnOwnedRowOfItsNameIsServedAsTheMirror) {
    EXPECT_NE(server_->server().log().find("skipping repository 'hid'"), std::string::npos);
    const std::string head = test::trimmed(work_->git({"rev-parse", "HEAD"}));
    for (uint64_t user : {uint64_t{0}, kOther, kOwner}) {
        HttpReply home = request("GET", "/hid/", user);
        EXPECT_EQ(home.status, 200) << "as " << user << "\n" << home.head;
        EXPECT_NE(home.body.find(R"(data-repo-mirror="true")"), std::string::npos) << "as " << user;
        EXPECT_EQ(request("GET", "/hid/log/", user).status, 200) << "as " << user;
        EXPECT_EQ(request("GET", "/hid/tree/-/README.md", user).status, 200) << "as " << user;
        // The owner of the row left out has no settings on the mirror.
        EXPECT_EQ(request("GET", "/hid/settings", user).body,
                  user ? "404 Not Found\nmirrors do not have settings\n" : "")
            << "as " << user;
    }
    test::CommandResult ls = git({"ls-remote", url("hid.git"), "refs/heads/main"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, head + "\trefs/heads/main\n");
}

}  // namespace
}  // namespace mk
