// Signing in from outside: the built server, a test identity provider on
// 127.0.0.1 (TLS under a CA made by openssl, found through discovery), and
// curl with a cookie jar as the browser.
#include <gtest/gtest.h>

#include <mutex>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/parse.h"
#include "testlib/collector.h"
#include "testlib/testlib.h"
#include "testlib/tls_server.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using test::HttpReply;
using test::TlsRequest;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kClientId[] = "the-client";
// Blank, colon and "+" must survive the Basic credentials and the form.
constexpr char kClientSecret[] = "s3cret pass:word+";

std::string jsonReply(int status, std::string_view reason, std::string_view body) {
    return test::httpResponse(status, reason, body, "content-type: application/json\r\n");
}

// A browser: curl with its own cookie jar, trusting the test CA.
class Browser {
  public:
    explicit Browser(std::string ca) : ca_(std::move(ca)) {}
    HttpReply get(const std::string& url, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "60", "-b", jar_, "-c", jar_,
                                         "--cacert", ca_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        test::CommandResult r = test::runCommand(argv, "", {}, false);
        EXPECT_EQ(r.status, 0) << url << "\n" << r.err;
        return test::parseHttpReply(r.out);
    }
    std::string jar() const { return test::readFile(jar_); }

  private:
    std::string ca_;
    test::TempDir dir_;
    std::string jar_ = dir_.sub("cookies.txt");
};

class SignIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki = new test::TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // A provider and a server of their own for every test, so that each
    // starts from an empty database and an empty record of requests.
    void SetUp() override {
        idp = new test::TlsTestServer(pki->certFile(), pki->keyFile());
        const std::string base = "https://" + idp->hostPort();
        const std::string authorize = base + authorizeEndpoint();
        idp->on("/.well-known/openid-configuration", [base, authorize](const TlsRequest&) {
            return jsonReply(200, "OK",
                             "{\"authorization_endpoint\":\"" + authorize + "\",\"token_endpoint\":\"" + base +
                                 "/token\",\"userinfo_endpoint\":\"" + base + "/userinfo\"}");
        });
        // The provider as it should be: numbered codes, one token, one
        // profile.
        idp->on("/authorize", [](const TlsRequest& r) {
            std::string location = r.queryValue("redirect_uri").value_or("") + "?code=code-" +
                                   std::to_string(++codes()) + "&state=" +
                                   test::percentEncodePath(r.queryValue("state").value_or(""));
            return test::httpResponse(302, "Found", "", "location: " + location + "\r\n");
        });
        setToken(jsonReply(200, "OK", "{\"access_token\":\"tok-1\",\"token_type\":\"Bearer\",\"scope\":\"openid\"}"));
        setProfile(R"({"sub":"u-1","preferred_username":"alice","email":"a@example.org"})");
        server = new test::Server({.args = {"--oauth2-client",
                                            "oidc," + idp->hostPort() + "|" + kClientId + "|" + kClientSecret,
                                            "--session-secret", kSecretHex},
                                   .env = {{"SSL_CERT_FILE", pki->caFile()}}});
        ASSERT_TRUE(openDatabase(server->dataDir()).ok());
    }
    void TearDown() override {
        closeThreadConnection();
        delete server;
        delete idp;
        server = nullptr;
        idp = nullptr;
    }

    // The authorization address discovery gives, after the provider's
    // origin; the provider answers its path.
    virtual std::string authorizeEndpoint() const { return "/authorize"; }

    static int& codes() {
        static int n = 0;
        return n;
    }
    static void setToken(std::string raw) {
        idp->on("/token", [raw](const TlsRequest&) { return raw; });
    }
    static void setProfileReply(std::string raw) {
        idp->on("/userinfo", [raw](const TlsRequest&) { return raw; });
    }
    static void setProfile(std::string json) { setProfileReply(jsonReply(200, "OK", json)); }

    static std::string base() { return "http://127.0.0.1:" + std::to_string(server->port()); }
    static std::string providerKey() { return idp->hostPort(); }

    // "/-/login", the provider's authorize step, then the callback: the
    // callback's answer.
    HttpReply signIn(Browser& b) { return signInAt(b, base()); }
    HttpReply signInAt(Browser& b, const std::string& base) {
        HttpReply login = b.get(base + "/-/login");
        EXPECT_EQ(login.status, 302) << login.head;
        HttpReply authorize = b.get(login.header("location").value_or("none"));
        EXPECT_EQ(authorize.status, 302) << authorize.head;
        return b.get(authorize.header("location").value_or("none"));
    }

    static uint64_t sessionCount() { return *sizeTable("sessions"); }

    static test::TestPki* pki;
    static test::TlsTestServer* idp;
    static test::Server* server;
};
test::TestPki* SignIn::pki = nullptr;
test::TlsTestServer* SignIn::idp = nullptr;
test::Server* SignIn::server = nullptr;

TEST_F(SignIn, TheWholeRoad) {
    Browser b(pki->caFile());
    const std::string callback = base() + "/-/callback";
    std::string encodedCallback;
    for (char c : callback) encodedCallback += (c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c));

    // 1. The sign-in start: the authorize address, pairs in order, and the
    // state also kept in the browser.
    HttpReply login = b.get(base() + "/-/login");
    ASSERT_EQ(login.status, 302) << login.head;
    const std::string location = login.header("location").value_or("");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(location, m,
                                 std::regex("https://" + std::regex_replace(idp->hostPort(), std::regex("\\."), "\\.") +
                                            "/authorize\\?client_id=the-client&redirect_uri=" + encodedCallback +
                                            "&response_type=code&scope=openid&duration=temporary"
                                            "&state=([0-9a-f]{64})")))
        << location;
    const std::string state = m[1];
    EXPECT_EQ(login.header("set-cookie").value_or(""),
              "SignInState=" + state + "; Secure; HttpOnly; SameSite=Lax; Path=/-/callback; Max-Age=600");

    // 2. The provider sends the browser back.
    HttpReply authorize = b.get(location);
    ASSERT_EQ(authorize.status, 302);
    const std::string back = authorize.header("location").value_or("");
    EXPECT_EQ(back, callback + "?code=code-" + std::to_string(codes()) + "&state=" + state);

    // 3. The callback: a session for user 1, the state spent.
    HttpReply done = b.get(back);
    ASSERT_EQ(done.status, 302) << done.head << done.body;
    EXPECT_EQ(done.header("location"), "/-/dashboard");
    EXPECT_EQ(done.body, "");
    std::smatch c;
    ASSERT_TRUE(std::regex_search(done.head, c,
                                  std::regex("\r\nset-cookie: SessionID=1\\.([0-9a-f]{64}); Secure; HttpOnly; Path=/; "
                                             "SameSite=Lax\r\n")))
        << done.head;
    EXPECT_NE(done.head.find("\r\nset-cookie: SignInState=; Secure; HttpOnly; SameSite=Lax; Path=/-/callback; "
                             "Max-Age=0\r\n"),
              std::string::npos)
        << done.head;

    // The rows: user 1 keyed by the provider's domain, session 1 with the
    // client's address hashed, and the cookie's digits their HMAC.
    std::optional<User> user = *byKeyUsers(1);
    ASSERT_TRUE(user);
    EXPECT_EQ(std::string_view(user->provider), providerKey());
    EXPECT_EQ(std::string_view(user->snowflake), "u-1");
    EXPECT_EQ(std::string_view(user->name), "alice");
    std::optional<Session> session = *byKeySessions(1);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user, 1u);
    EXPECT_EQ(std::string_view(session->ip_hash), hexLower(*sha256("127.0.0.1")));
    EXPECT_EQ(c[1].str(), hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *session)));

    // What the provider was asked: the code with the client's credentials,
    // then the profile with the token.
    std::vector<TlsRequest> token = idp->received("/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].method, "POST");
    EXPECT_EQ(token[0].header("authorization"),
              "Basic " + base64Encode(std::string(kClientId) + ":" + kClientSecret));
    EXPECT_EQ(token[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(token[0].header("accept"), "application/json");
    EXPECT_EQ(token[0].header("accept-encoding"), "identity");
    EXPECT_EQ(token[0].body, "client_id=the-client&client_secret=s3cret+pass%3Aword%2B&grant_type=authorization_code"
                             "&code=code-" + std::to_string(codes()) + "&redirect_uri=" + encodedCallback +
                                 "&state=none");
    std::vector<TlsRequest> profile = idp->received("/userinfo");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].method, "GET");
    EXPECT_EQ(profile[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(profile[0].header("accept"), "application/json");
    EXPECT_EQ(profile[0].body, "");
    // The discovery at start-up sent no Accept header of its own.
    ASSERT_FALSE(idp->received("/.well-known/openid-configuration").empty());
    EXPECT_FALSE(idp->received("/.well-known/openid-configuration")[0].header("accept"));
    // Every request names the server and its build (GitHub's API refuses
    // one without a User-Agent), once, without the version's padding.
    const std::regex agent("morvane\\.kevra/r[0-9]{5}-g[0-9a-z]{7}\\.[^_ ]*[^_]");
    for (const TlsRequest& r : {token[0], profile[0], idp->received("/.well-known/openid-configuration")[0]}) {
        EXPECT_TRUE(std::regex_match(r.header("user-agent").value_or(""), agent)) << r.head;
        EXPECT_EQ(r.head.find("user-agent:", r.head.find("user-agent:") + 1), std::string::npos) << r.head;
    }

    // 4. Signed in: the next request passes the whole check, and the page
    // offers the account's links.
    HttpReply page = b.get(base() + "/nothing");
    EXPECT_EQ(page.header("x-sess"), "good");
    EXPECT_EQ(page.count("set-cookie"), 0);
    EXPECT_NE(page.body.find("href=\"/-/logout\">logout</a>"), std::string::npos);
    HttpReply again = b.get(base() + "/-/login");
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.header("location"), "/-/dashboard");
    EXPECT_EQ(again.count("set-cookie"), 0);
    HttpReply dashboard = b.get(base() + "/-/dashboard");
    EXPECT_EQ(dashboard.status, 303);
    EXPECT_EQ(dashboard.header("location"), "./../");
    EXPECT_EQ(sessionCount(), 1u);

    // 5. Sign-out deletes the row: a copy of the cookie no longer works.
    const std::string copied = "cookie: SessionID=1." + c[1].str() + "\r\n";
    EXPECT_EQ(test::httpGet(server->port(), "/nothing", copied).header("x-sess"), "good");
    HttpReply out = b.get(base() + "/-/logout");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("location"), "./../");
    EXPECT_EQ(out.header("set-cookie"), std::string(kSessionCookieCleared));
    EXPECT_FALSE(*byKeySessions(1));
    HttpReply replay = test::httpGet(server->port(), "/nothing", copied);
    EXPECT_EQ(replay.header("x-sess"), "db");
    EXPECT_EQ(replay.header("set-cookie"), std::string(kSessionCookieCleared));
}

// A provider whose discovery gives an authorization address with a query of
// its own (the tenant to sign in to): the sign-in's parameters join that
// query, and the provider reads both.
class SignInAtATenant : public SignIn {
  protected:
    std::string authorizeEndpoint() const override { return "/authorize?tenant=1"; }
};

TEST_F(SignInAtATenant, TheProviderReadsItsOwnQueryAndTheSignInsParameters) {
    Browser b(pki->caFile());
    HttpReply login = b.get(base() + "/-/login");
    ASSERT_EQ(login.status, 302) << login.head;
    const std::string location = login.header("location").value_or("");
    EXPECT_TRUE(location.starts_with("https://" + idp->hostPort() +
                                     "/authorize?tenant=1&client_id=the-client&redirect_uri="))
        << location;
    HttpReply authorize = b.get(location);
    ASSERT_EQ(authorize.status, 302) << authorize.head;
    const std::vector<TlsRequest> asked = idp->received("/authorize");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].queryValue("tenant"), "1") << asked[0].target;
    EXPECT_EQ(asked[0].queryValue("client_id"), kClientId) << asked[0].target;
    EXPECT_EQ(asked[0].queryValue("response_type"), "code") << asked[0].target;
    EXPECT_EQ(asked[0].queryValue("redirect_uri"), base() + "/-/callback") << asked[0].target;
    // And the road goes on to a session.
    HttpReply done = b.get(authorize.header("location").value_or("none"));
    EXPECT_EQ(done.status, 302) << done.head << done.body;
    EXPECT_EQ(done.header("location"), "/-/dashboard");
    EXPECT_EQ(sessionCount(), 1u);
}

// Each way the provider can fail the sign-in: the answer, and no session.
// The callback parses the token reply and the profile, and each parse is a
// tree of its steps: the parse holds the element, the element its
// whitespace and value, a value the kinds it tried, containers their
// members, and every stored value sits under the step that read it.
TEST_F(SignIn, TheCallbacksTraceNestsEveryJsonParseStep) {
    test::Collector collector;
    // One worker: each export is over before the next request is taken.
    test::Server traced({.args = {"--oauth2-client", "oidc," + idp->hostPort() + "|" + kClientId + "|" + kClientSecret,
                                  "--session-secret", kSecretHex, "--nproc", "1",
                                  "--otel-exporter-otlp-traces-endpoint", collector.url("/v1/traces")},
                         .env = {{"SSL_CERT_FILE", pki->caFile()}}});
    ASSERT_TRUE(traced.running()) << traced.log();
    Browser b(pki->caFile());
    HttpReply done = signInAt(b, "http://127.0.0.1:" + std::to_string(traced.port()));
    ASSERT_EQ(done.status, 302) << done.head << done.body;
    // The sign-in start and the callback.
    ASSERT_TRUE(collector.waitForRequests(2, std::chrono::seconds(30)));
    std::optional<test::DecodedExport> e = test::decodeExport(collector.requests()[1].body);
    ASSERT_TRUE(e);

    // "file:line:column (function)detail": the function.
    auto function = [](const std::string& name) {
        const size_t open = name.find(" (");
        return open == std::string::npos ? std::string() : name.substr(open + 2, name.find(')', open) - open - 2);
    };
    std::map<std::string, std::string> functionOf;
    for (const auto& s : e->spans) functionOf[s.spanId] = function(s.name);
    const std::map<std::string, std::set<std::string>> parents = {
        {"parseElement", {"parse"}},
        {"parseWs", {"parseElement", "parseArray", "parseObject"}},
        {"parseValue", {"parseElement", "parseArray", "parseObject"}},
        {"parseNumber", {"parseValue"}},
        {"parseString", {"parseValue", "parseObject"}},
        {"parseArray", {"parseValue"}},
        {"parseObject", {"parseValue"}},
        {"addNumber", {"parseNumber"}},
        {"addStr", {"parse", "parseString"}},
        {"addArray", {"parse", "parseArray"}},
        {"addObject", {"parse", "parseObject"}},
    };
    std::vector<std::string> parses;
    std::map<std::string, int> seen;
    for (const auto& s : e->spans) {
        const std::string f = functionOf[s.spanId];
        if (f == "parse") {
            parses.push_back(s.spanId);
            EXPECT_FALSE(parents.count(functionOf[s.parentId])) << "a parse inside a parse step";
            continue;
        }
        auto rule = parents.find(f);
        if (rule == parents.end()) continue;
        ++seen[f];
        EXPECT_TRUE(rule->second.count(functionOf[s.parentId])) << f << " under " << functionOf[s.parentId];
    }
    // The token reply and the profile, each one element.
    ASSERT_EQ(parses.size(), 2u);
    for (const std::string& p : parses) {
        int elements = 0;
        for (const auto& s : e->spans) elements += s.parentId == p && functionOf[s.spanId] == "parseElement";
        EXPECT_EQ(elements, 1);
    }
    // Both replies are objects of strings: each step kind shows.
    for (const char* f : {"parseElement", "parseWs", "parseValue", "parseNumber", "parseString", "parseArray",
                          "parseObject", "addStr", "addArray", "addObject"})
        EXPECT_GT(seen[f], 0) << f;
}

TEST_F(SignIn, ProviderFaults) {
    const std::string profileBody = R"({"sub":"u-1","preferred_username":"alice"})";
    const std::string good = "{\"access_token\":\"tok-1\",\"token_type\":\"bearer\"}";
    struct Case {
        const char* what;
        std::string token;    // raw reply of the token address
        std::string profile;  // raw reply of the userinfo address
        int status;
        std::string body;  // the whole body for 400, the caught error's line for 500, the start for 502
    } cases[] = {
        {"token refused", test::httpResponse(401, "Unauthorized", "{\"error\":\"invalid_client\"}"),
         jsonReply(200, "OK", profileBody), 500, "caught error.OauthBadToken:"},
        {"token type mac", jsonReply(200, "OK", "{\"access_token\":\"t\",\"token_type\":\"mac\"}"),
         jsonReply(200, "OK", profileBody), 400, "oauth2: invalid token type: expected 'bearer', got 'mac'"},
        {"token type missing", jsonReply(200, "OK", "{\"access_token\":\"t\"}"), jsonReply(200, "OK", profileBody),
         400, "oauth2: invalid token type: expected 'bearer', got ''"},
        {"no access token", jsonReply(200, "OK", "{\"token_type\":\"bearer\",\"x\":1}"),
         jsonReply(200, "OK", profileBody), 400, "Identity Provider Login Error!\n{\"token_type\":\"bearer\",\"x\":1}"},
        {"access token not a string", jsonReply(200, "OK", "{\"token_type\":\"bearer\",\"access_token\":7}"),
         jsonReply(200, "OK", profileBody), 400,
         "Identity Provider Login Error!\n{\"token_type\":\"bearer\",\"access_token\":7}"},
        {"token reply an array", jsonReply(200, "OK", "[1]"), jsonReply(200, "OK", profileBody), 400,
         "Identity Provider Login Error!\n[1]"},
        {"token reply not JSON", jsonReply(200, "OK", "access_token=t&token_type=bearer"),
         jsonReply(200, "OK", profileBody), 502, "502 Bad Gateway\nthe identity provider's answer was malformed"},
        {"token reply of 6 MiB", jsonReply(200, "OK", std::string(6 << 20, ' ')), jsonReply(200, "OK", profileBody),
         500, "caught error.StreamTooLong:"},
        {"token reply of exactly 5 MiB", jsonReply(200, "OK", good + std::string((5 << 20) - good.size(), ' ')),
         jsonReply(200, "OK", profileBody), 500, "caught error.StreamTooLong:"},
        {"userinfo fails", jsonReply(200, "OK", good), test::httpResponse(500, "Internal Server Error", "down"), 500,
         "caught error.OauthBadUserinfo:"},
        {"userinfo not JSON", jsonReply(200, "OK", good), jsonReply(200, "OK", "<html>"), 502,
         "502 Bad Gateway\nthe identity provider's answer was malformed"},
        {"userinfo an array", jsonReply(200, "OK", good), jsonReply(200, "OK", "[]"), 400,
         "Identity Provider Login Error!\n[]"},
        {"userinfo without id", jsonReply(200, "OK", good), jsonReply(200, "OK", R"({"preferred_username":"a"})"),
         400, "Identity Provider Login Error!\n{\"preferred_username\":\"a\"}"},
        {"userinfo id neither text nor number", jsonReply(200, "OK", good),
         jsonReply(200, "OK", R"({"sub":true,"preferred_username":"a"})"), 400,
         "Identity Provider Login Error!\n{\"sub\":true,\"preferred_username\":\"a\"}"},
        {"userinfo id empty", jsonReply(200, "OK", good), jsonReply(200, "OK", R"({"sub":"","preferred_username":"a"})"),
         400, "Identity Provider Login Error!\n{\"sub\":\"\",\"preferred_username\":\"a\"}"},
        {"userinfo without name", jsonReply(200, "OK", good), jsonReply(200, "OK", R"({"sub":"u-1"})"), 400,
         "Identity Provider Login Error!\n{\"sub\":\"u-1\"}"},
    };
    for (const Case& k : cases) {
        setToken(k.token);
        setProfileReply(k.profile);
        Browser b(pki->caFile());
        HttpReply r = signIn(b);
        EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.head << r.body;
        if (k.status == 400) {
            EXPECT_EQ(r.body, k.body) << k.what;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << k.what;
            EXPECT_NE(r.head.find("\r\nset-cookie: SignInState=; "), std::string::npos) << k.what;
        } else {
            EXPECT_NE(r.body.find(k.body), std::string::npos) << k.what << "\n" << r.body;
        }
        EXPECT_EQ(r.head.find("SessionID="), std::string::npos) << k.what;
        EXPECT_EQ(sessionCount(), 0u) << k.what;
        EXPECT_EQ(*sizeTable("users"), 0u) << k.what;
        EXPECT_TRUE(server->running());
    }
    // A refused token is logged as a debug line: the reason and the reply.
    EXPECT_TRUE(server->waitForLog("debug(oauth): Unauthorized: {\"error\":\"invalid_client\"}\n",
                                   std::chrono::seconds(30)));
    EXPECT_TRUE(server->waitForLog("debug(oauth): Internal Server Error: down\n", std::chrono::seconds(30)));
    // A reply that is no JSON is the provider's fault: a warning naming it,
    // and no error line of the server's own.
    for (const char* request : {"token", "userinfo"}) {
        EXPECT_TRUE(server->waitForLog("warning(oauth): the provider oidc," + providerKey() + " answered its " +
                                           request + " request with no JSON: MalformedJson\n",
                                       std::chrono::seconds(30)))
            << server->log();
    }
    EXPECT_EQ(server->log().find("MalformedJson at"), std::string::npos) << server->log();
    EXPECT_EQ(server->log().find("answered 502"), std::string::npos) << server->log();
    // Neither the secret nor a token reaches the log.
    EXPECT_EQ(server->log().find("s3cret"), std::string::npos);
    EXPECT_EQ(server->log().find("tok-1"), std::string::npos);
}

// A reply that ended a sign-in is logged as one line: cut to 4 KiB, its
// control bytes escaped, so a provider cannot flood or forge the log.
TEST_F(SignIn, ARefusedReplyIsLoggedCutAndEscaped) {
    const std::string prefix = "first\nsecond\x1b[31m\r";
    setToken(test::httpResponse(400, "Bad Request", prefix + std::string(8000, 'x') + "END"));
    Browser b(pki->caFile());
    HttpReply r = signIn(b);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("caught error.OauthBadToken:"), std::string::npos) << r.body;
    const std::string start = "debug(oauth): Bad Request: first\\x0asecond\\x1b[31m\\x0d";
    ASSERT_TRUE(server->waitForLog(start, std::chrono::seconds(30))) << server->log();
    const std::string log = server->log();
    const size_t at = log.find(start) + start.size();
    const std::string rest = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(rest, std::string(4096 - prefix.size(), 'x'));
    EXPECT_EQ(log.find("END"), std::string::npos);
    EXPECT_EQ(sessionCount(), 0u);
}

TEST_F(SignIn, AccountsFollowTheProvidersId) {
    Browser first(pki->caFile());
    setProfile(R"({"sub":12345,"preferred_username":"alice"})");
    ASSERT_EQ(signIn(first).status, 302);
    // The same id as a text, under a new name: the same user, renamed.
    Browser second(pki->caFile());
    setProfile(R"({"sub":"12345","preferred_username":"alice2"})");
    ASSERT_EQ(signIn(second).status, 302);
    // Another account: user 2.
    Browser third(pki->caFile());
    setProfile(R"({"sub":"999","preferred_username":"bob"})");
    ASSERT_EQ(signIn(third).status, 302);

    EXPECT_EQ(*sizeTable("users"), 2u);
    EXPECT_EQ(sessionCount(), 3u);
    std::optional<User> alice = *byKeyUsers(1);
    ASSERT_TRUE(alice);
    EXPECT_EQ(std::string_view(alice->snowflake), "12345");
    EXPECT_EQ(std::string_view(alice->name), "alice2");
    EXPECT_EQ((*byKeySessions(2))->user, 1u);
    std::optional<User> bob = *byKeyUsers(2);
    ASSERT_TRUE(bob);
    EXPECT_EQ(std::string_view(bob->name), "bob");
    EXPECT_EQ((*byKeySessions(3))->user, 2u);
    // Each browser is signed in as its own user.
    EXPECT_EQ(first.get(base() + "/nothing").header("x-sess"), "good");
    EXPECT_NE(third.get(base() + "/nothing").body.find("logout"), std::string::npos);
}

// Login CSRF: a callback is taken only in the browser that started it.
TEST_F(SignIn, TheStateMustBeTheBrowsersOwn) {
    Browser victim(pki->caFile());
    Browser attacker(pki->caFile());
    // The attacker starts a sign-in and stops before the callback.
    HttpReply login = attacker.get(base() + "/-/login");
    HttpReply authorize = attacker.get(login.header("location").value_or(""));
    const std::string attackersCallback = authorize.header("location").value_or("");
    ASSERT_NE(attackersCallback.find("state="), std::string::npos);

    // The victim's browser, with no sign-in of its own and then with one,
    // is sent to the attacker's callback.
    HttpReply none = victim.get(attackersCallback);
    EXPECT_EQ(none.status, 400) << none.head;
    EXPECT_EQ(victim.get(base() + "/-/login").status, 302);
    HttpReply other = victim.get(attackersCallback);
    EXPECT_EQ(other.status, 400);
    EXPECT_NE(other.body.find("not started in this browser"), std::string::npos) << other.body;
    // A state cookie sent by hand but empty, or differing in case.
    const std::string state = attackersCallback.substr(attackersCallback.find("state=") + 6);
    std::string upper = state;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& cookie : {std::string("SignInState="), "SignInState=" + upper}) {
        Browser b(pki->caFile());
        EXPECT_EQ(b.get(attackersCallback, {"-H", "cookie: " + cookie}).status, 400) << cookie;
    }
    // Nothing reached the provider, nobody was signed in.
    EXPECT_TRUE(idp->received("/token").empty());
    EXPECT_EQ(sessionCount(), 0u);
    EXPECT_NE(victim.get(base() + "/nothing").header("x-sess"), "good");

    // The attacker's own browser still finishes; a second use of the same
    // callback is refused, its state spent.
    HttpReply finished = attacker.get(attackersCallback);
    EXPECT_EQ(finished.status, 302);
    EXPECT_EQ(attacker.get(attackersCallback).status, 400) << finished.head << attacker.jar();
    EXPECT_EQ(idp->received("/token").size(), 1u);
}

// A callback replayed whole, with the state, its cookie and the code, as
// a browser history or a leaked link would give them: the first use made
// the session, the replay makes none and never reaches the provider.
TEST_F(SignIn, AReplayedCallbackMakesNoSecondSession) {
    Browser b(pki->caFile());
    HttpReply login = b.get(base() + "/-/login");
    HttpReply authorize = b.get(login.header("location").value_or(""));
    const std::string callback = authorize.header("location").value_or("");
    const size_t at = callback.find("state=");
    ASSERT_NE(at, std::string::npos) << callback;
    const std::string cookie = "cookie: SignInState=" + callback.substr(at + 6);

    HttpReply first = b.get(callback);
    ASSERT_EQ(first.status, 302) << first.head << first.body;
    EXPECT_EQ(sessionCount(), 1u);
    ASSERT_EQ(idp->received("/token").size(), 1u);

    // Twice more, from browsers with empty jars, the cookie sent by hand.
    for (int i = 0; i < 2; ++i) {
        Browser replayer(pki->caFile());
        HttpReply again = replayer.get(callback, {"-H", cookie});
        EXPECT_EQ(again.status, 400) << i << "\n" << again.head;
        EXPECT_NE(again.body.find("finished already"), std::string::npos) << again.body;
        EXPECT_EQ(again.count("set-cookie"), 1) << again.head;  // only the state's clearing
        EXPECT_EQ(again.header("set-cookie").value_or("").rfind("SignInState=;", 0), 0u) << again.head;
    }
    EXPECT_EQ(sessionCount(), 1u);
    EXPECT_EQ(idp->received("/token").size(), 1u);

    // A fresh sign-in, its state matching its cookie and unused, still
    // goes through.
    Browser other(pki->caFile());
    EXPECT_EQ(signIn(other).status, 302);
    EXPECT_EQ(sessionCount(), 2u);
}

TEST_F(SignIn, CallbackParameters) {
    Browser b(pki->caFile());
    HttpReply login = b.get(base() + "/-/login");
    const std::string location = login.header("location").value_or("");
    const std::string state = location.substr(location.find("state=") + 6);
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 400, ""},
        {"?code=c", 400, ""},
        {"?state=" + state, 400, ""},
    };
    for (const Case& k : cases) {
        HttpReply r = b.get(base() + "/-/callback" + k.query);
        EXPECT_EQ(r.status, k.status) << k.query;
        EXPECT_EQ(r.body, k.body) << k.query;
    }
    EXPECT_TRUE(idp->received("/token").empty());
}

TEST_F(SignIn, WithoutAHostHeader) {
    for (const std::string target : {"/-/login", "/-/callback?state=s&code=c"}) {
        HttpReply r = test::parseHttpReply(
            test::rawExchange(server->port(), "GET " + target + " HTTP/1.1\r\ncookie: SignInState=s\r\n\r\n"));
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_NE(r.body.find("\"host\""), std::string::npos) << r.body;
    }
    EXPECT_TRUE(idp->received("/token").empty());
    EXPECT_TRUE(server->running());
}

// The session check from outside: every tampered form of a good cookie
// stops at its stage, and the clearing cookie goes out exactly when a
// "SessionID" was sent.
TEST_F(SignIn, TamperedCookies) {
    Browser b(pki->caFile());
    HttpReply done = signIn(b);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(done.head, m, std::regex("SessionID=(1\\.[0-9a-f]{64});")));
    const std::string good = m[1];
    const std::string digits = good.substr(2);
    std::string upper = digits;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::string beyondF = digits;
    beyondF[10] = 'g';
    struct Case {
        std::string cookieHeader;  // empty: no "cookie" header
        std::string stage;
        int clearing;
    } cases[] = {
        {"", "cookie", 0},
        {"other=1", "cookie", 0},
        {"SessionID", "cookie", 0},
        {"SessionID=", "cookie", 1},
        {"SessionID=" + digits, "cookie", 1},
        {"SessionID=1.2." + digits, "cookie", 1},
        {"SessionID=." + digits, "digits", 1},
        {"SessionID=+1." + digits, "digits", 1},
        {"SessionID= 1." + digits, "digits", 1},
        {"SessionID=18446744073709551616." + digits, "digits", 1},
        {"SessionID=1." + beyondF, "hex", 1},
        {"SessionID=2." + digits, "db", 1},
        {"SessionID=9223372036854775808." + digits, "db", 1},
        {"SessionID=18446744073709551615." + digits, "db", 1},
        {"SessionID=1." + upper, "hmac", 1},
        {"SessionID=1." + digits.substr(1), "hmac", 1},
        {"SessionID=1." + digits + "0", "hmac", 1},
        {"SessionID=1.", "hmac", 1},
        {"SessionID=01." + digits, "good", 0},
        {"SessionID=" + good, "good", 0},
        {"a=b; SessionID=" + good + "; SessionID=1.00", "good", 0},
        {"SessionID=1.00; SessionID=" + good, "hmac", 1},
        {"sessionid=" + good, "cookie", 0},
    };
    for (const Case& k : cases) {
        const std::string extra = k.cookieHeader.empty() ? "" : "cookie: " + k.cookieHeader + "\r\n";
        HttpReply r = test::httpGet(server->port(), "/nothing", extra);
        EXPECT_EQ(r.status, 404) << k.cookieHeader;
        EXPECT_EQ(r.header("x-sess"), k.stage) << k.cookieHeader;
        EXPECT_EQ(r.count("set-cookie"), k.clearing) << k.cookieHeader;
        if (k.clearing) {
            EXPECT_EQ(r.header("set-cookie"), std::string(kSessionCookieCleared)) << k.cookieHeader;
        }
        const bool signedIn = r.body.find(">logout</a>") != std::string::npos;
        EXPECT_EQ(signedIn, k.stage == "good") << k.cookieHeader;
    }
}

TEST_F(SignIn, SiteRoutes) {
    struct Case {
        std::string target;
        int status;
        std::string location;  // empty: none
        std::string body;      // checked when not empty
    } cases[] = {
        {"/-", 303, "/", ""},
        {"/-/", 303, "/", ""},
        {"/-/dashboard", 303, "./../", ""},
        {"/-/dashboard/x", 303, "./../", ""},
        {"/-/gen.css", 404, "", "404 Not Found\n\n"},
        {"/-/gen2.css", 404, "", "404 Not Found\n\n"},
        {"/-/gen3.css", 404, "", "404 Not Found\n\n"},
        {"/-/nothing", 404, "", "404 Not Found\n\n"},
        {"/-/Login", 404, "", "404 Not Found\n\n"},
        {"/-/login?with=nope", 400, "", "Client with that ID not found!\n"},
        {"/-/login?with=oidc", 400, "", "Client with that ID not found!\n"},
    };
    for (const Case& k : cases) {
        HttpReply r = test::httpGet(server->port(), k.target);
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_EQ(r.header("location").value_or(""), k.location) << k.target;
        if (!k.body.empty()) {
            EXPECT_EQ(r.body, k.body) << k.target;
        }
    }
    // The provider is found by its id, and a deeper path is the sign-in too.
    const std::string authorize = "https://" + idp->hostPort() + "/authorize?client_id=the-client&redirect_uri=";
    for (const std::string& target : std::vector<std::string>{"/-/login", "/-/login/x", "/-/log%69n",
                                                            "/-/login?with=oidc%2C" + idp->hostPort()}) {
        HttpReply r = test::httpGet(server->port(), target);
        EXPECT_EQ(r.status, 302) << target;
        EXPECT_TRUE(r.header("location").value_or("").starts_with(authorize)) << target;
    }
    // The redirect address follows "host" and an exact "x-forwarded-proto".
    struct Proto {
        std::string extra;
        std::string redirect;
    } protos[] = {
        {"", "http%3A%2F%2Fx%2F-%2Fcallback"},
        {"x-forwarded-proto: https\r\n", "https%3A%2F%2Fx%2F-%2Fcallback"},
        {"x-forwarded-proto: HTTPS\r\n", "http%3A%2F%2Fx%2F-%2Fcallback"},
        {"x-forwarded-proto: https, http\r\n", "http%3A%2F%2Fx%2F-%2Fcallback"},
        {"x-forwarded-host: evil.example\r\n", "http%3A%2F%2Fx%2F-%2Fcallback"},
    };
    for (const Proto& p : protos) {
        HttpReply r = test::httpGet(server->port(), "/-/login", p.extra);
        EXPECT_NE(r.header("location").value_or("").find("&redirect_uri=" + p.redirect + "&"), std::string::npos)
            << p.extra << r.header("location").value_or("");
    }
    // The two form pages send a visitor to sign in first.
    for (const auto& [target, location] : {std::pair{"/-/new", "./login"}, std::pair{"/-/settings", "/-/login"}}) {
        HttpReply r = test::httpGet(server->port(), target);
        EXPECT_EQ(r.status, 303) << target;
        EXPECT_EQ(r.header("location"), location) << target;
    }
}

// The road in a real browser: the cookies survive the redirects through the
// provider, and the next request is signed in.
TEST_F(SignIn, InHeadlessChromium) {
    test::CommandResult r = test::runCommand(
        {"node", std::string(MK_SOURCE_DIR) + "/site/test/signin_browser.mjs", base()}, "", {}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& report = r.out;
    EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"landed\":\"" + base() + "/\""), std::string::npos) << report;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("\"session\":\\{\"value\":\"1\\.([0-9a-f]{64})\"")))
        << report;
    EXPECT_EQ(m[1].str(), hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), **byKeySessions(1))));
    EXPECT_NE(report.find("\"httpOnly\":true,\"secure\":true,\"sameSite\":\"Lax\",\"path\":\"/\""),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"state\":false"), std::string::npos) << report;
    EXPECT_NE(report.find("\"xsess\":\"good\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"signedIn\":true"), std::string::npos) << report;
    EXPECT_EQ(idp->received("/token").size(), 1u);
}

// Without a provider, "/-/login" is the selection page and a callback has
// nobody to ask.
TEST(SignInWithoutProvider, SelectionPageAndCallback) {
    test::Server server;
    HttpReply login = test::httpGet(server.port(), "/-/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.header("content-type"), "text/html");
    EXPECT_FALSE(login.header("x-page"));
    EXPECT_TRUE(login.body.starts_with("<!DOCTYPE html>\n<html lang=\"en\"><head><title>Select An Identity Provider"))
        << login.body;
    EXPECT_NE(login.body.find("<fieldset><legend>Select a Provider:</legend></fieldset>"), std::string::npos);
    HttpReply with = test::httpGet(server.port(), "/-/login?with=github");
    EXPECT_EQ(with.status, 400);
    EXPECT_EQ(with.body, "Client with that ID not found!\n");
    HttpReply callback = test::httpGet(server.port(), "/-/callback?state=%3Cb%3E&code=1");
    EXPECT_EQ(callback.status, 400);
    EXPECT_EQ(callback.body, "error: No handler found for provider: <b>\n");
    EXPECT_EQ(callback.header("content-type"), "text/plain; charset=utf-8");
    // The navigation offers no sign-in without a provider.
    EXPECT_EQ(test::httpGet(server.port(), "/nothing").body.find("/-/login"), std::string::npos);
}

// The selection page in a real browser, offline: its look comes from the
// server's own sheets, which the site's content-security-policy allows.
TEST(SignInWithoutProvider, SelectionPageIsStyledInChromium) {
    test::Server server;
    test::CommandResult r = test::runCommand({"node",
                                              std::string(MK_SOURCE_DIR) + "/site/test/provider_select_browser.mjs",
                                              "http://127.0.0.1:" + std::to_string(server.port())},
                                             "", {}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& report = r.out;
    EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"status\":200"), std::string::npos) << report;
    EXPECT_NE(report.find("\"errors\":[],\"failed\":[]"), std::string::npos) << report;
    EXPECT_NE(report.find("\"violations\":[]"), std::string::npos) << report;
    // The site sheet's frame and the page's own rules, and the design
    // system's button.
    EXPECT_NE(report.find("\"bodyDisplay\":\"flex\",\"bodyMaxWidth\":\"1200px\",\"menuJustify\":\"flex-end\""),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"buttonColor\":\"rgb(255, 255, 255)\""), std::string::npos) << report;
}

}  // namespace
}  // namespace mk
