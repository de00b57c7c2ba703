#include "support/https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testlib/collector.h"
#include "testlib/tls_server.h"

namespace mk {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// One test CA for the whole binary, trusted through SSL_CERT_FILE as an
// operator would.
class HttpsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = new test::TestPki();
        ::setenv("SSL_CERT_FILE", pki->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        delete pki;
        pki = nullptr;
    }
    static test::TestPki* pki;
};
test::TestPki* HttpsTest::pki = nullptr;

TEST_F(HttpsTest, GetSendsTheFixedHeadersAndReadsTheBody) {
    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    server.respond(test::httpResponse(200, "OK", "{\"ok\":true}"));
    HttpsRequest req;
    req.url = "https://" + server.hostPort() + "/a/b?c=d";
    auto res = httpsRequest(req);
    ASSERT_TRUE(res.ok()) << errorName(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::string head = lower(seen[0]);
    EXPECT_TRUE(head.starts_with("get /a/b?c=d http/1.1\r\n")) << seen[0];
    EXPECT_NE(head.find("\r\naccept-encoding: identity\r\n"), std::string::npos) << seen[0];
    EXPECT_EQ(head.find("\r\naccept:"), std::string::npos) << seen[0];
    EXPECT_EQ(head.find("\r\nexpect:"), std::string::npos) << seen[0];
    EXPECT_EQ(head.find("\r\nauthorization:"), std::string::npos) << seen[0];
}

TEST_F(HttpsTest, PostWithBasicCredentialsAndExtraHeaders) {
    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    server.respond(test::httpResponse(201, "Created", ""));
    std::string body(70000, 'p');  // past the size where libcurl would ask for 100-continue
    HttpsRequest req;
    req.method = HttpsMethod::Post;
    req.url = "https://" + server.hostPort() + "/v1/traces";
    req.body = body;
    req.headers = {"content-type: application/x-protobuf"};
    req.basicAuth = HttpsBasicAuth{"user", "pass:word"};
    auto res = httpsRequest(req);
    ASSERT_TRUE(res.ok()) << errorName(res.error());
    EXPECT_EQ(res->status, 201);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::string head = lower(seen[0].substr(0, seen[0].find("\r\n\r\n")));
    EXPECT_TRUE(head.starts_with("post /v1/traces http/1.1\r\n"));
    EXPECT_NE(head.find("\r\ncontent-type: application/x-protobuf"), std::string::npos);
    // base64("user:pass:word")
    EXPECT_NE(seen[0].find("\r\nAuthorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\nexpect:"), std::string::npos);
    EXPECT_TRUE(seen[0].ends_with("\r\n\r\n" + body));
}

TEST_F(HttpsTest, EmptyPostSendsNoBody) {
    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    server.respond(test::httpResponse(200, "OK", "x"));
    HttpsRequest req;
    req.method = HttpsMethod::Post;
    req.url = "https://" + server.hostPort() + "/";
    auto res = httpsRequest(req);
    ASSERT_TRUE(res.ok()) << errorName(res.error());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(lower(seen[0]).find("\r\ncontent-length: 0\r\n"), std::string::npos) << seen[0];
    EXPECT_TRUE(seen[0].ends_with("\r\n\r\n"));
}

TEST_F(HttpsTest, RedirectsAreNotFollowed) {
    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    for (int status : {301, 302, 303, 307, 308}) {
        server.respond(test::httpResponse(status, "Moved",
                                          "", "location: https://" + server.hostPort() + "/elsewhere\r\n"));
        HttpsRequest req;
        req.url = "https://" + server.hostPort() + "/start";
        auto res = httpsRequest(req);
        ASSERT_FALSE(res.ok()) << status;
        EXPECT_EQ(res.error(), Error::HttpRedirect) << status;
    }
    for (const auto& r : server.requests()) EXPECT_EQ(r.find("/elsewhere"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(HttpsTest, OtherStatusesComeBackWithTheirBody) {
    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    server.respond(test::httpResponse(404, "Not Found", "no such thing"));
    HttpsRequest req;
    req.url = "https://" + server.hostPort() + "/";
    auto res = httpsRequest(req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "no such thing");
}

// The limit holds whether or not the length is announced up front.
TEST_F(HttpsTest, BodyLimit) {
    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    const size_t limit = 100000;
    struct Case {
        size_t size;
        bool announced;
        bool ok;
    } cases[] = {{limit, true, true}, {limit + 1, true, false}, {limit, false, true}, {limit + 1, false, false}};
    for (const auto& c : cases) {
        std::string body(c.size, 'b');
        if (c.announced) server.respond(test::httpResponse(200, "OK", body));
        else server.respond("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + body);
        HttpsRequest req;
        req.url = "https://" + server.hostPort() + "/";
        req.maxBody = limit;
        auto res = httpsRequest(req);
        EXPECT_EQ(res.ok(), c.ok) << c.size << " announced " << c.announced;
        if (res) {
            EXPECT_EQ(res->body.size(), c.size);
        } else {
            EXPECT_EQ(res.error(), Error::StreamTooLong) << c.size << " announced " << c.announced;
        }
    }
}

TEST_F(HttpsTest, OnlyHttps) {
    for (const char* url : {"http://127.0.0.1:1/", "file:///etc/passwd", "gopher://127.0.0.1/", "ftp://127.0.0.1/",
                            "127.0.0.1/x", "", "https:/x"}) {
        HttpsRequest req;
        req.url = url;
        auto res = httpsRequest(req);
        ASSERT_FALSE(res.ok()) << url;
        EXPECT_EQ(res.error(), Error::UnsupportedUriScheme) << url;
    }
}

TEST_F(HttpsTest, PlainHttpOnlyWhenAskedAndNothingElse) {
    test::Collector collector(202);
    HttpsRequest req;
    req.method = HttpsMethod::Post;
    req.url = collector.url("/v1/traces?a=1");
    req.body = "payload";
    req.headers = {"content-type: application/x-protobuf"};
    auto refused = httpsRequest(req);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::UnsupportedUriScheme);
    EXPECT_EQ(collector.connections(), 0u);

    req.allowPlainHttp = true;
    auto res = httpsRequest(req);
    ASSERT_TRUE(res.ok()) << errorName(res.error());
    EXPECT_EQ(res->status, 202);
    auto got = collector.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/v1/traces?a=1");
    EXPECT_EQ(got[0].body, "payload");
    EXPECT_EQ(got[0].header("content-type"), "application/x-protobuf");

    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "httpx://127.0.0.1/"}) {
        req.url = url;
        auto other = httpsRequest(req);
        ASSERT_FALSE(other.ok()) << url;
        EXPECT_EQ(other.error(), Error::UnsupportedUriScheme) << url;
    }
}

TEST_F(HttpsTest, UntrustedCertificateIsRejected) {
    test::TestPki other;  // a CA nobody trusts here
    test::TlsTestServer server(other.certFile(), other.keyFile());
    server.respond(test::httpResponse(200, "OK", "secret"));
    HttpsRequest req;
    req.url = "https://" + server.hostPort() + "/";
    auto res = httpsRequest(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), Error::TlsCertificateRejected);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsTest, ConnectionRefused) {
    uint16_t port = test::freePort();
    HttpsRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto res = httpsRequest(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), Error::E_ECONNREFUSED);
}

// A peer that accepts the connection and never answers the handshake, and
// one that stops in the middle of the body: both end at the time-out given
// for them, not at the other one. That other one is a minute, and the
// bounds are generous: a loaded machine is far below them, and only a
// client that ignored the short time-out reaches them.
TEST_F(HttpsTest, TimeOuts) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the handshake; no one reads
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    HttpsRequest silent;
    silent.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    silent.connectTimeout = 300ms;
    silent.totalTimeout = 60s;
    auto start = std::chrono::steady_clock::now();
    auto r1 = httpsRequest(silent);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error(), Error::HttpTimeout);
    // Only a guard against a client that ignores its time-out and waits on
    // the total one: 30 s is a hundred times the 300 ms a loaded machine
    // may stretch, and half the 60 s it would wait without the fix.
    EXPECT_LT(took, 30s);

    test::TlsTestServer server(pki->certFile(), pki->keyFile());
    server.respond("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten b");
    server.holdOpenAfterResponse(true);
    HttpsRequest stalled;
    stalled.url = "https://" + server.hostPort() + "/";
    stalled.connectTimeout = 60s;
    stalled.totalTimeout = 500ms;
    start = std::chrono::steady_clock::now();
    auto r2 = httpsRequest(stalled);
    took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), Error::HttpTimeout);
    EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace mk
