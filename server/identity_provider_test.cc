/*
 * Checks the splitting of the oauth2-client option, the provider records built from an id, OpenID
 * discovery and the server's start-up with the option. The first tests call the functions
 * directly; those on discovery call them against a local TLS server that gives canned answers; the
 * last run the whole server and judge it by its log and exit status. The Discovery fixture owns
 * the test authority and the TLS server, and OidcStartup reuses both but hands the authority to
 * the started server through its environment. In the tests that expect an answer, respond() has to
 * come before the call or the start that asks for it.
 */
#include "server/identity_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "testlib/testlib.h"
#include "testlib/tls_server.h"

namespace mk {
namespace {

using namespace std::chrono_literals;

// Shared by the lookup test and the start-up test, so a fixed provider added to the code is
// covered by both once its id stands here.
const char* const kFixedIds[] = {"amazon", "battle.net", "discord", "facebook", "github",
                                 "google", "microsoft", "railway",  "reddit"};

// The rows fix the edges: a third bar ends the secret, empty parts still count as parts, and the
// commas of a domain id do not split. "github||" is complete with two empty credentials, while
// "github|cid" is not.
TEST(OauthClientOption, SplitsAtTheFirstThreeBars) {
    struct Case {
        std::string_view value, id, clientId, secret;
        bool complete;
    } cases[] = {
        {"github|cid|sec", "github", "cid", "sec", true},
        {"github|cid|sec|ignored|more", "github", "cid", "sec", true},
        {"gitea,a,b|c|", "gitea,a,b", "c", "", true},
        {"github||", "github", "", "", true},
        {"|x|y", "", "x", "y", true},
        {"github|cid", "github", "", "", false},
        {"github", "github", "", "", false},
    };
    for (const auto& c : cases) {
        OauthClientOption o = splitOauthClientOption(c.value);
        EXPECT_EQ(o.id, c.id) << c.value;
        EXPECT_EQ(o.complete, c.complete) << c.value;
        // For an incomplete value only the id and the flag are promised. In "github|cid" the id is
        // "github", but what the other two views hold is left open, so the empty strings in those
        // rows are not compared.
        if (c.complete) {
            EXPECT_EQ(o.clientId, c.clientId) << c.value;
            EXPECT_EQ(o.clientSecret, c.secret) << c.value;
        }
    }
}

// Demands a common shape of each fixed provider first, then pins single values, mostly those in
// which a provider differs from the others.
TEST(ResolveProvider, FixedProviders) {
    for (const char* id : kFixedIds) {
        auto p = resolveProvider(id);
        ASSERT_TRUE(p.ok() && p->has_value()) << id;
        const Provider& r = **p;
        EXPECT_EQ(r.id, id);
        for (const std::string* url : {&r.authorize_url, &r.token_url, &r.userinfo_url, &r.logo})
            EXPECT_TRUE(url->starts_with("https://") && url->size() > 12) << id << " " << *url;
        // A colour is "#" and six more characters, 7 in all; whether those are hex digits is not
        // looked at.
        EXPECT_EQ(r.color.size(), 7u) << id;
        EXPECT_EQ(r.color[0], '#') << id;
        // The scope and the name prefix are left out of the common demands, because an empty scope
        // is valid: facebook's is pinned as "" below.
        EXPECT_FALSE(r.name_prop.empty()) << id;
        EXPECT_FALSE(r.id_prop.empty()) << id;
        EXPECT_TRUE(r.client_id.empty() && r.client_secret.empty()) << id;
    }
    // Two dereferences, one for the Result and one for the optional, without a check: the loop
    // above has asserted both for each id in kFixedIds and would have left the test otherwise.
    auto gh = **resolveProvider("github");
    EXPECT_EQ(gh.authorize_url, "https://github.com/login/oauth/authorize");
    EXPECT_EQ(gh.token_url, "https://github.com/login/oauth/access_token");
    EXPECT_EQ(gh.userinfo_url, "https://api.github.com/user");
    EXPECT_EQ(gh.scope, "read:user");
    EXPECT_EQ(gh.name_prop, "login");
    EXPECT_EQ(gh.name_prefix, "@");
    EXPECT_EQ(gh.id_prop, "id");
    EXPECT_EQ(gh.color, "#181717");
    auto google = **resolveProvider("google");
    EXPECT_TRUE(google.userinfo_url.ends_with("/oauth2/v1/userinfo?alt=json"));
    auto ms = **resolveProvider("microsoft");
    EXPECT_TRUE(ms.scope.starts_with("https://") && ms.scope.ends_with("/user.read"));
    // The plus is part of the stored scope, whereas waffle's scope in the next test has a space:
    // scopes are compared exactly as the record holds them.
    EXPECT_EQ((**resolveProvider("railway")).scope, "openid+profile");
    EXPECT_EQ((**resolveProvider("reddit")).name_prefix, "u/");
    EXPECT_EQ((**resolveProvider("facebook")).scope, "");
    EXPECT_EQ((**resolveProvider("amazon")).id_prop, "user_id");
}

// Leaves out oidc, the one domain kind whose addresses come from a connection; the Discovery tests
// cover it.
TEST(ResolveProvider, DomainKindsBuildOnTheirDomain) {
    struct Case {
        std::string_view kind, authorize, token, userinfo, scope, nameProp, idProp, color;
    } cases[] = {
        {"gitea", "/login/oauth/authorize", "/login/oauth/access_token", "/api/v1/user", "", "username", "id",
         "#609926"},
        {"forgejo", "/login/oauth/authorize", "/login/oauth/access_token", "/api/v1/user", "", "username", "id",
         "#FB923C"},
        {"gitlab", "/oauth/authorize", "/oauth/token", "/api/v4/user", "read_user", "username", "id", "#FCA121"},
        {"mastodon", "/oauth/authorize", "/oauth/token", "/api/v1/accounts/verify_credentials", "read:accounts",
         "username", "id", "#3088D4"},
        {"pleroma", "/oauth/authorize", "/oauth/token", "/api/v1/accounts/verify_credentials", "read:accounts",
         "username", "id", "#FBA457"},
        {"waffle", "/authorize", "/api/token", "/api/userinfo", "openid profile", "preferred_username", "sub",
         "#f4900c"},
    };
    for (const auto& c : cases) {
        for (std::string_view domain : {"git.example.org", "h.example:8443/prefix", "a,b", ""}) {
            std::string id = std::string(c.kind) + "," + std::string(domain);
            auto p = resolveProvider(id);
            ASSERT_TRUE(p.ok() && p->has_value()) << id;
            const Provider& r = **p;
            std::string base = "https://" + std::string(domain);
            EXPECT_EQ(r.id, id);
            EXPECT_EQ(r.authorize_url, base + std::string(c.authorize)) << id;
            EXPECT_EQ(r.token_url, base + std::string(c.token)) << id;
            EXPECT_EQ(r.userinfo_url, base + std::string(c.userinfo)) << id;
            EXPECT_EQ(r.scope, c.scope) << id;
            EXPECT_EQ(r.name_prop, c.nameProp) << id;
            EXPECT_EQ(r.id_prop, c.idProp) << id;
            EXPECT_EQ(r.color, c.color) << id;
        }
    }
}

TEST(ResolveProvider, UnknownIds) {
    // Ids match exactly: case and a trailing space count. A domain kind needs its comma, so
    // "gitea" and "oidc" alone are unknown, and a fixed id must not have one, so
    // "github,example.org" is unknown too.
    for (const char* id : {"", "unknown", "GitHub", "GITHUB", "github ", "gitea", "oidc", "Gitea,example.org",
                           "github,example.org", "battle.net,x", "gitea;example.org", ",example.org"}) {
        auto p = resolveProvider(id);
        // An unknown id is an ordinary answer, an empty optional within a successful Result; an
        // error here would mean that the lookup itself had failed.
        ASSERT_TRUE(p.ok()) << id;
        EXPECT_FALSE(p->has_value()) << id;
    }
}

// --- Discovery against a test identity provider -------------------------------

class Discovery : public testing::Test {
  protected:
    // The authority is made once for a suite, the TLS server anew for each test. OidcStartup
    // inherits this function, so googletest runs it again for that suite, which gets an authority
    // of its own.
    static void SetUpTestSuite() { pki = new test::TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        // Built here and not with the fixture object, since the server needs the authority's
        // certificate and key files. The variable set next makes discovery calls within this
        // process accept that certificate.
        idp.emplace(pki->certFile(), pki->keyFile());
        ::setenv("SSL_CERT_FILE", pki->caFile().c_str(), 1);
    }
    // Keeps the test authority from being trusted by whatever runs later in this process.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    static test::TestPki* pki;
    std::optional<test::TlsTestServer> idp;
};
test::TestPki* Discovery::pki = nullptr;

const char kFullDocument[] = R"({
  "issuer": "https://idp.example",
  "authorization_endpoint": "https://idp.example/auth?x=\u00e9",
  "token_endpoint": "https://idp.example/token",
  "userinfo_endpoint": "file:///kept/as/it/is",
  "scopes_supported": ["openid", "profile"]
})";

TEST_F(Discovery, CopiesTheThreeEndpoints) {
    idp->respond(test::httpResponse(200, "OK", kFullDocument, "content-type: application/json\r\n"));
    auto found = discoverOpenidConfiguration(idp->hostPort());
    ASSERT_TRUE(found.ok()) << errorName(found.error());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->authorization, "https://idp.example/auth?x=\xc3\xa9");
    EXPECT_EQ((*found)->token, "https://idp.example/token");
    EXPECT_EQ((*found)->userinfo, "file:///kept/as/it/is");
    auto seen = idp->requests();
    // Counted before resolveProvider below asks a second time, so one call must have made exactly
    // one request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("GET /.well-known/openid-configuration HTTP/1.1\r\n")) << seen[0];

    // This is a second exchange, served by the same canned answer.
    auto provider = resolveProvider("oidc," + idp->hostPort());
    ASSERT_TRUE(provider.ok() && provider->has_value());
    EXPECT_EQ((*provider)->id, "oidc," + idp->hostPort());
    EXPECT_EQ((*provider)->token_url, "https://idp.example/token");
    // The document also lists profile under scopes_supported, yet the scope stays "openid": it is
    // fixed for the kind and not discovered.
    EXPECT_EQ((*provider)->scope, "openid");
    EXPECT_EQ((*provider)->name_prop, "preferred_username");
    EXPECT_EQ((*provider)->id_prop, "sub");
    EXPECT_EQ((*provider)->color, "#F78C40");
}

// The line between the two outcomes: valid JSON of the wrong shape (a member missing, null or a
// number, or a top level that is no object) is absent, while text that does not parse, the empty
// body included, is an error. A 302 is an error although its status is not 200, for redirects are
// refused by the exchange itself.
TEST_F(Discovery, UnusableAnswersAreAbsentAndOtherFailuresAreErrors) {
    struct Case {
        std::string response;
        std::optional<Error> error;  // none: absent
    } cases[] = {
        {test::httpResponse(404, "Not Found", "nope"), std::nullopt},
        {test::httpResponse(500, "Oops", ""), std::nullopt},
        {test::httpResponse(200, "OK", R"({"authorization_endpoint":"a","userinfo_endpoint":"u"})"), std::nullopt},
        {test::httpResponse(200, "OK", R"({"authorization_endpoint":"a","token_endpoint":7,"userinfo_endpoint":"u"})"),
         std::nullopt},
        {test::httpResponse(200, "OK", R"({"authorization_endpoint":null,"token_endpoint":"t","userinfo_endpoint":"u"})"),
         std::nullopt},
        {test::httpResponse(200, "OK", R"(["authorization_endpoint"])"), std::nullopt},
        {test::httpResponse(200, "OK", "\"just a string\""), std::nullopt},
        {test::httpResponse(200, "OK", "{\"authorization_endpoint\":"), Error::MalformedJson},
        {test::httpResponse(200, "OK", ""), Error::MalformedJson},
        {test::httpResponse(302, "Found", "", "location: /elsewhere\r\n"), Error::HttpRedirect},
    };
    for (const auto& c : cases) {
        idp->respond(c.response);
        auto found = discoverOpenidConfiguration(idp->hostPort());
        // Absence and failure sit in different layers: an error is in the Result, an absent
        // document is a successful Result with an empty optional.
        if (c.error) {
            ASSERT_FALSE(found.ok()) << c.response;
            EXPECT_EQ(found.error(), *c.error) << c.response;
        } else {
            ASSERT_TRUE(found.ok()) << c.response << errorName(found.error());
            EXPECT_FALSE(found->has_value()) << c.response;
        }
    }
}

TEST_F(Discovery, AddressThatIsNoUriFailsBeforeAnyConnection) {
    // The space after the port makes the address invalid. The port is that of the listening
    // server, so a request sent in spite of it would show up in requests().
    auto found = discoverOpenidConfiguration("127.0.0.1:" + std::to_string(idp->port()) + " x");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), Error::UnexpectedCharacter);
    EXPECT_TRUE(idp->requests().empty());
}

// --- The server itself ---------------------------------------------------------

struct StartResult {
    // True once the log line of the worker pool has been seen within the time allowed, which comes
    // after the provider step.
    bool started;
    std::string log;
};

// Starts the server with the option and stops it again once it serves.
StartResult startWith(const std::string& value, const std::map<std::string, std::string>& env = {}) {
    test::ServerConfig config;
    config.args = {"--oauth2-client", value};
    config.env = env;
    // Readiness is judged from the log below, so a server that stops during start-up yields
    // started = false and its log instead of counting as a broken test set-up.
    config.waitReady = false;
    test::Server server(config);
    bool started = server.waitForLog("started pool with", 30s);
    // A server that never served is not signalled; it gets up to 30 s more to end by itself, so
    // that its closing lines are in the log returned.
    if (started) server.stop(SIGTERM);
    else server.waitExit(30s);
    return {started, server.log()};
}

TEST(ProviderStartup, WithoutTheOptionNothingIsLogged) {
    test::Server server;
    EXPECT_TRUE(server.running());
    // The bare word matches both the set-up line and an error that names the option, so either one
    // would fail the test.
    EXPECT_EQ(server.log().find("oauth2"), std::string::npos) << server.log();
    // An empty value counts as no value.
    StartResult empty = startWith("");
    EXPECT_TRUE(empty.started) << empty.log;
    EXPECT_EQ(empty.log.find("oauth2"), std::string::npos) << empty.log;
}

TEST(ProviderStartup, EveryFixedProviderAndDomainKindStarts) {
    std::vector<std::string> values;
    // The odd "Xy7-" makes the secret unmistakable: a log line that merely says client-secret does
    // not match the search below.
    for (const char* id : kFixedIds) values.push_back(std::string(id) + "|client-id|Xy7-client-secret");
    // Nothing has to answer at this domain, since these kinds derive their addresses from it
    // without a connection; oidc is therefore not in the list.
    for (const char* kind : {"gitea", "forgejo", "gitlab", "mastodon", "pleroma", "waffle"})
        values.push_back(std::string(kind) + ",git.example.org:8443|client-id|Xy7-client-secret");
    values.push_back("github|client-id|Xy7-client-secret|fourth part ignored");
    // Empty credentials are accepted at start-up: the two bars are there, and that is all the
    // format asks.
    values.push_back("github||");
    for (const std::string& value : values) {
        StartResult r = startWith(value);
        EXPECT_TRUE(r.started) << value << "\n" << r.log;
        EXPECT_NE(r.log.find("debug: setting up oauth2 client...\n"), std::string::npos) << value;
        // The secret never reaches the log.
        EXPECT_EQ(r.log.find("Xy7-client-secret"), std::string::npos) << value;
    }
}

TEST(ProviderStartup, UnknownIdsStopWithTheirId) {
    // The last value has no bar at all and still gets the message about its id: an unknown id is
    // reported ahead of a wrong format.
    for (const char* value : {"unknown|a|b", "GitHub|a|b", "gitea|a|b", "github,example.org|a|b",
                              "Gitea,example.org|a|b", "unknown"}) {
        test::ExitResult r = test::runServerToExit({"--oauth2-client", value}, {});
        // Without a bar find gives npos, and substr then takes the whole value, so "unknown" is
        // its own id.
        std::string id = std::string(value).substr(0, std::string(value).find('|'));
        EXPECT_EQ(r.status, 1) << value;
        // The newline right after the id proves that no discovery detail in brackets follows, as
        // it does for oidc.
        EXPECT_NE(r.log.find("error: --oauth2-client: could not find provider by id: " + id + "\n"),
                  std::string::npos)
            << r.log;
        EXPECT_EQ(r.log.find("panic"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("started pool with"), std::string::npos);
    }
}

TEST(ProviderStartup, FewerThanTwoBarsExitsWithStatusOne) {
    // The ids here are all known, so the missing bar is the only thing left to complain about.
    for (const char* value : {"github|client-id", "github", "gitea,example.org|id"}) {
        test::ExitResult r = test::runServerToExit({"--oauth2-client", value}, {});
        EXPECT_EQ(r.status, 1) << value << "\n" << r.log;
        EXPECT_NE(r.log.find("oauth2-client must be ID|CLIENT_ID|CLIENT_SECRET"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("could not find provider"), std::string::npos) << r.log;
    }
}

class OidcStartup : public Discovery {
  protected:
    // The server runs as its own process, so the authority is passed to it explicitly.
    std::map<std::string, std::string> trust() const { return {{"SSL_CERT_FILE", pki->caFile()}}; }
    // A function and not a constant, because the port is known only after SetUp has built the
    // server.
    std::string value() const { return "oidc," + idp->hostPort() + "|client-id|client-secret"; }
    std::string id() const { return "oidc," + idp->hostPort(); }
    // The last line of a failed discovery: the id, the address asked and
    // what went wrong there.
    std::string stop(const std::string& domain, const std::string& what) const {
        // The credentials have no place in this line, and its final newline makes a match prove
        // that nothing follows the reason.
        return "error: --oauth2-client: could not find provider by id: oidc," + domain + " (GET 'https://" + domain +
               "/.well-known/openid-configuration': " + what + ")\n";
    }
};

// A document whose three addresses start-up takes: https, any case of it.
const char kStartingDocument[] = R"({
  "issuer": "https://idp.example",
  "authorization_endpoint": "https://idp.example/auth?x=\u00e9",
  "token_endpoint": "HTTPS://idp.example:8443/token",
  "userinfo_endpoint": "https://idp.example/userinfo",
  "scopes_supported": ["openid", "profile"]
})";

TEST_F(OidcStartup, FullDocumentStarts) {
    idp->respond(test::httpResponse(200, "OK", kStartingDocument));
    StartResult r = startWith(value(), trust());
    EXPECT_TRUE(r.started) << r.log;
    EXPECT_NE(r.log.find("debug: setting up oauth2 client...\n"), std::string::npos);
    auto seen = idp->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("GET /.well-known/openid-configuration HTTP/1.1\r\n"));
    // With identity the body arrives uncompressed. The line breaks around the header make the
    // search match the whole line and not a part of a longer one.
    EXPECT_NE(seen[0].find("\r\naccept-encoding: identity\r\n"), std::string::npos);
}

TEST_F(OidcStartup, NotFoundLogsTheGetLineAndTheBody) {
    idp->respond(test::httpResponse(404, "Not Found", "no discovery here"));
    test::ExitResult r = test::runServerToExit({"--oauth2-client", value()}, trust());
    EXPECT_EQ(r.status, 1);
    std::string url = "https://" + idp->hostPort() + "/.well-known/openid-configuration";
    // One search string for three lines ties them together: the request, the body and the final
    // reason must follow each other directly and in this order.
    EXPECT_NE(r.log.find("error(oauth): GET '" + url + "': 404\nerror(oauth): no discovery here\n" +
                         stop(idp->hostPort(), "404")),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("panic"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("started pool with"), std::string::npos);
}

TEST_F(OidcStartup, ErrorBodyIsCutAndItsControlBytesEscaped) {
    std::string body = "line one\nline two\r\x1b[2J" + std::string(10000, 'z');
    idp->respond(test::httpResponse(500, "Oops", body));
    test::ExitResult r = test::runServerToExit({"--oauth2-client", value()}, trust());
    EXPECT_NE(r.status, 0);
    // The cut counts bytes of the body before escaping. The text ahead of the z's has 22 bytes (8
    // + 1 + 8 + 1 + 1 + 3), so 4096 - 22 = 4074 z's remain of 10000. The three escapes take four
    // characters for one byte each, which makes the logged text 4105 characters long; the newline
    // proves that it ends there.
    std::string want = "error(oauth): line one\\x0aline two\\x0d\\x1b[2J" + std::string(4096 - 22, 'z') + "\n";
    EXPECT_NE(r.log.find(want), std::string::npos) << r.log.substr(0, 400);
    EXPECT_EQ(r.log.find("line two\r"), std::string::npos);
}

// Discovered addresses the HTTPS client would refuse, or a browser must
// not be sent to, stop start-up with the option and the member named.
TEST_F(OidcStartup, EndpointsThatAreNoHttpsAddressesStopStartUp) {
    const std::string good = "https://idp.example/x";
    // The rows cover wrong schemes, a missing scheme, an https address without a host and a line
    // break within the path. The empty address is a string member that exists, so discovery
    // accepts it and only this later check refuses it.
    struct Case {
        std::string member, address;
        std::string shown;  // as the log line quotes it
    } cases[] = {
        {"authorization_endpoint", "javascript:alert(1)//", "javascript:alert(1)//"},
        {"authorization_endpoint", "http://idp.example/auth", "http://idp.example/auth"},
        {"authorization_endpoint", "data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
        {"token_endpoint", "file:///etc/passwd", "file:///etc/passwd"},
        {"token_endpoint", "https:///no-host", "https:///no-host"},
        {"userinfo_endpoint", "//idp.example/userinfo", "//idp.example/userinfo"},
        {"userinfo_endpoint", "https://idp.example/\nx", "https://idp.example/\\x0ax"},
        {"userinfo_endpoint", "", ""},
    };
    for (const Case& c : cases) {
        std::string doc = "{";
        for (const char* member : {"authorization_endpoint", "token_endpoint", "userinfo_endpoint"}) {
            // Only the member under test gets the bad address, so the log line that names it
            // cannot owe its presence to another one.
            std::string address = member == c.member ? c.address : good;
            std::string escaped;
            // JSON forbids a raw line break within a string; unescaped it would end as
            // MalformedJson before the address was looked at. Sent as \n, it is decoded to a line
            // break, which the log then shows as \x0a.
            for (char ch : address) {
                if (ch == '\n') escaped += "\\n";
                else if (ch == '"' || ch == '\\') escaped += std::string("\\") + ch;
                else escaped += ch;
            }
            // The document starts as "{" with size 1, so the first member gets no comma and the
            // later ones do.
            doc += std::string(doc.size() > 1 ? "," : "") + "\"" + member + "\":\"" + escaped + "\"";
        }
        doc += "}";
        idp->respond(test::httpResponse(200, "OK", doc));
        test::ExitResult r = test::runServerToExit({"--oauth2-client", value()}, trust());
        EXPECT_EQ(r.status, 1) << doc << "\n" << r.log;
        EXPECT_NE(r.log.find("error: --oauth2-client: the " + c.member + " of " + id() + " is not an https address: '" +
                             c.shown + "'\n"),
                  std::string::npos)
            << doc << "\n"
            << r.log;
        EXPECT_EQ(r.log.find("started pool with"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("panic"), std::string::npos) << r.log;
    }
}

TEST_F(OidcStartup, MissingMembersLogTheFirstOneOnly) {
    struct Case {
        std::string body;
        std::string member;
    } cases[] = {
        {R"({"authorization_endpoint":"a","userinfo_endpoint":"u"})", "token_endpoint"},
        {R"({"token_endpoint":"t","userinfo_endpoint":"u"})", "authorization_endpoint"},
        {R"({"authorization_endpoint":"a","token_endpoint":"t"})", "userinfo_endpoint"},
        {R"({"authorization_endpoint":"a","token_endpoint":["t"],"userinfo_endpoint":"u"})", "token_endpoint"},
        {R"([{"authorization_endpoint":"a"}])", "authorization_endpoint"},
    };
    for (const auto& c : cases) {
        idp->respond(test::httpResponse(200, "OK", c.body));
        test::ExitResult r = test::runServerToExit({"--oauth2-client", value()}, trust());
        EXPECT_EQ(r.status, 1) << c.body;
        for (const char* member : {"authorization_endpoint", "token_endpoint", "userinfo_endpoint"}) {
            std::string line = std::string("error(oauth): openid-configuration did not have the expected '") +
                               member + "' key\n";
            // Compares two truths: the line must be there for the expected member and must not be
            // for the other two. The array document lacks all three and still logs
            // authorization_endpoint alone, the first in the order asked.
            EXPECT_EQ(r.log.find(line) != std::string::npos, member == c.member) << c.body << "\n" << r.log;
        }
        EXPECT_NE(r.log.find(stop(idp->hostPort(), "no '" + c.member + "' string in the document")),
                  std::string::npos)
            << r.log;
    }
}

TEST_F(OidcStartup, ExchangeFailuresEndWithTheirName) {
    // A second authority that trust() does not name, so its server's certificate has to be
    // refused.
    test::TestPki stranger;
    test::TlsTestServer untrusted(stranger.certFile(), stranger.keyFile());
    // A usable document, so that the certificate is the only possible reason for the failure.
    untrusted.respond(test::httpResponse(200, "OK", kFullDocument));
    // The body one byte over 5 MiB comes in two forms. The hand-written response has no
    // content-length and ends with the connection, so there the limit can only be enforced by
    // counting while reading.
    struct Case {
        std::string response;  // for the trusted provider
        bool useUntrusted;
        std::string error;
    } cases[] = {
        {"", true, "TlsCertificateRejected"},
        {test::httpResponse(302, "Found", "", "location: https://" + idp->hostPort() + "/other\r\n"), false,
         "HttpRedirect"},
        {test::httpResponse(200, "OK", std::string(5 * 1024 * 1024 + 1, ' ')), false, "StreamTooLong"},
        {"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + std::string(5 * 1024 * 1024 + 1, ' '), false,
         "StreamTooLong"},
        {test::httpResponse(200, "OK", "{\"authorization_endpoint\": nope}"), false, "MalformedJson"},
    };
    for (const auto& c : cases) {
        if (!c.useUntrusted) idp->respond(c.response);
        std::string domain = c.useUntrusted ? untrusted.hostPort() : idp->hostPort();
        test::ExitResult r =
            test::runServerToExit({"--oauth2-client", "oidc," + domain + "|id|secret"}, trust());
        EXPECT_EQ(r.status, 1) << c.error << "\n" << r.log.substr(0, 2000);
        EXPECT_NE(r.log.find(stop(domain, c.error)), std::string::npos) << r.log.substr(0, 2000);
    }
}

// The largest body allowed is 5 MiB exactly: a discovery document padded to
// that size is read.
TEST_F(OidcStartup, BodyOfExactlyFiveMebibytesIsRead) {
    std::string body = kStartingDocument;
    // JSON allows white space after the value, so the padding brings the body to 5242880 bytes and
    // leaves the document valid. With the StreamTooLong rows above, which are one byte longer,
    // this pins the limit from both sides.
    body += std::string(5 * 1024 * 1024 - body.size(), ' ');
    idp->respond(test::httpResponse(200, "OK", body));
    StartResult r = startWith(value(), trust());
    EXPECT_TRUE(r.started) << r.log.substr(0, 2000);
}

// A provider that accepts the connection and never answers: the connect
// time-out (10 s) ends start-up.
TEST_F(OidcStartup, SilentProviderTimesOut) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, so bind picks a free one, which getsockname then
    // reads back for the domain below.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody calls accept: the kernel completes the TCP connection from the backlog, and the TLS
    // handshake then waits for an answer that never comes. The connect time-out must therefore
    // cover the handshake as well.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string domain = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto start = std::chrono::steady_clock::now();
    // The 40 s allowed for the exit lie above the 30 s checked below, so an end that comes
    // somewhat late is still measured and reported as such.
    test::ExitResult r = test::runServerToExit({"--oauth2-client", "oidc," + domain + "|id|secret"}, trust(), 40s);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find(stop(domain, "HttpTimeout")), std::string::npos) << r.log;
    // The time-out cannot end before the server's connect began, after our
    // start: the lower bound holds on any machine. The upper one only has to
    // stay clear of the exchange's 60-second limit; 20 s more than the
    // time-out leave a loaded machine plenty.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace mk
