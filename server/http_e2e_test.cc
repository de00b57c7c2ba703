// The running server, from outside: raw sockets and curl on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "public/assets.h"
#include "server/frame.h"
#include "server/router.h"
#include "server/frame_testing.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::bodyOf;
using test::rawExchange;

using test::kSecurity;

std::string get(std::string_view target, std::string_view method = "GET", std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
           std::string(extra) + "\r\n";
}

class Http : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new test::Server(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static std::string exchange(std::string_view request) { return rawExchange(server->port(), request); }
    static test::Server* server;
};
test::Server* Http::server = nullptr;

TEST_F(Http, RobotsTextByteForByte) {
    // Past the built-in files every request gets the session check, which
    // names its first stage for a visitor without a cookie.
    const std::string want = "HTTP/1.1 200 OK\r\n" + kSecurity + "x-sess: cookie\r\nconnection: close\r\ncontent-length: 113\r\n\r\n" +
                             std::string(robotsText());
    for (const char* target : {"/robots.txt", "/robots.txt/anything/deeper", "/robots.txt/", "/robots%2etxt",
                               "/x/../robots.txt", "/%2e%2e/robots.txt", "/a/.%2E/robots.txt",
                               "/a\\..\\robots.txt", "/robots.txt?x=1"})
        EXPECT_EQ(exchange(get(target)), want) << target;
}

TEST_F(Http, UnknownPathsGetThe404Page) {
    // ("//x" is the front page: the URL parser takes "x" for a host.) The
    // user pages name their route before they look the user up.
    for (const char* target : {"/nothing", "/x/y/z", "/.//x", "/.git", "/x.git/info/refs", "/~"}) {
        std::string r = exchange(get(target));
        const std::string route = std::string_view(target) == "/~" ? "x-route: /~{username}\r\n" : "";
        EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n" + kSecurity + "x-sess: cookie\r\n" + route +
                                  "content-type: text/html\r\nx-page: 404\r\n"))
            << target << "\n"
            << r;
        EXPECT_NE(r.find("\r\nx-error: HttpNoOp\r\n"), std::string::npos) << target;
        EXPECT_TRUE(bodyOf(r).starts_with("<!DOCTYPE html>\n")) << target;
        EXPECT_TRUE(r.ends_with("</html>")) << target;
    }
    EXPECT_TRUE(server->running());
}

// A body that cannot be framed is the client's error, whatever the path:
// 400 for a "content-length" that is not one decimal number (two fields of
// the name among them) and for "content-length" beside "transfer-encoding"
// (in either order, whatever the coding), 501 for a transfer coding other
// than "chunked"; never the 500 page with an internal error name.
TEST_F(Http, BodiesThatCannotBeFramedAre400Or501) {
    struct Case {
        const char* fields;
        const char* status;
    } cases[] = {
        {"content-length: 3\r\ncontent-length: 4\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length: 3\r\ncontent-length: 3\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length: abc\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length: -1\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length: 99999999999999999999999\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length: \r\n", "HTTP/1.1 400 Bad Request"},
        {"transfer-encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented"},
        {"transfer-encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
        {"transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented"},
        {"content-length: 3\r\ntransfer-encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
        {"transfer-encoding: chunked\r\ncontent-length: 3\r\n", "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length: 3\r\ntransfer-encoding: gzip\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        for (const char* target : {"/robots.txt", "/-/nothing", "/x.git/git-receive-pack"}) {
            std::string r = test::rawExchangeHalfClosed(server->port(), get(target, "POST", c.fields) + "abc");
            EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status) << c.fields << target << "\n" << r;
            EXPECT_EQ(r.find("x-error"), std::string::npos) << c.fields << target;
        }
    }
    // A sound length is read as before.
    EXPECT_TRUE(exchange(get("/robots.txt", "POST", "content-length: 3\r\n") + "abc").starts_with("HTTP/1.1 200 OK"));
}

// A target that is not a path ("a:b" would parse as a URL of its own
// scheme) is a malformed head: closed without a word.
TEST_F(Http, TargetsThatAreNoPathAreRefused) {
    for (const char* target : {"a:b", "robots.txt", "http://x/robots.txt", "*"})
        EXPECT_EQ(test::rawExchangeHalfClosed(server->port(), get(target)), "") << target;
    EXPECT_TRUE(exchange(get("/robots.txt")).starts_with("HTTP/1.1 200 OK"));
}

// The served 404 page escapes the server title, and with `ci` it carries no
// time, so two answers are the same bytes.
TEST(Http404, TitleEscapedAndRepeatableUnderCi) {
    test::Server server({.args = {"--server-title", "Kevra & <Co> \"x\"", "--ci", "true"}});
    std::string first = bodyOf(rawExchange(server.port(), get("/nothing")));
    EXPECT_NE(first.find("<title>404 Not Found | Kevra &AMP; &LT;Co&GT; &QUOT;x&QUOT;</title>"), std::string::npos)
        << first;
    // The second answer is made in a later second than the first, so a
    // time in the page would differ.
    // Waiting for the clock is the point here, not an ordering of events.
    time_t firstSecond = ::time(nullptr);
    ASSERT_TRUE(test::eventually([&] { return ::time(nullptr) != firstSecond; }, std::chrono::seconds(3)));
    EXPECT_EQ(bodyOf(rawExchange(server.port(), get("/nothing"))), first);
}

// Every built-in file from the running server: its bytes and type, the
// year-long header for package files (which refuse a query), and for the
// site's own files only when the query names their content hash.
TEST_F(Http, EveryBuiltinFile) {
    size_t served = 0;
    for (const StaticAsset& a : allAssets()) {
        // The router's plain sheet and the robots text have their own routes.
        if (!a.route.starts_with("/-/") || a.route == "/-/robots.txt") continue;
        std::string r = exchange(get(a.route));
        ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << a.route << "\n" << r.substr(0, 200);
        EXPECT_EQ(bodyOf(r), a.bytes) << a.route;
        if (!a.contentType.empty()) {
            EXPECT_NE(r.find("content-type: " + std::string(a.contentType) + "\r\n"), std::string::npos) << a.route;
        }
        bool immutable = r.find("cache-control: " + std::string(kImmutableCacheControl)) != std::string::npos;
        EXPECT_EQ(immutable, a.packageFile) << a.route;
        if (a.packageFile) {
            EXPECT_TRUE(exchange(get(std::string(a.route) + "?x")).starts_with("HTTP/1.1 404 ")) << a.route;
        } else {
            std::string hashed = exchange(get(std::string(a.route) + "?h=" + std::string(a.hash)));
            EXPECT_NE(hashed.find("cache-control: " + std::string(kImmutableCacheControl)), std::string::npos)
                << a.route;
        }
        ++served;
    }
    EXPECT_GT(served, 50u);
}

TEST_F(Http, ThemeCssGuards) {
    std::string head = exchange(get("/theme.css", "HEAD"));
    EXPECT_EQ(head, "HTTP/1.1 405 Method Not Allowed\r\n" + kSecurity +
                        "x-error: HttpNoOp\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: close\r\n"
                        "content-length: 24\r\n\r\n");
    std::string post = exchange(get("/theme.css", "POST"));
    EXPECT_TRUE(post.ends_with("\r\n\r\n405 Method Not Allowed\n\n")) << post;

    std::string query = exchange(get("/theme.css?a"));
    EXPECT_TRUE(query.starts_with("HTTP/1.1 404 Not Found\r\n")) << query;
    EXPECT_NE(query.find("x-error: HttpNoOp\r\n"), std::string::npos);
    EXPECT_TRUE(query.ends_with("\r\n\r\n404 Not Found\n\n"));

    const StaticAsset* css = &plainThemeSheet();
    ASSERT_NE(css, nullptr);
    for (const char* target : {"/theme.css", "/theme.css?"}) {
        std::string ok = exchange(get(target));
        EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n" + kSecurity + "content-type: text/css\r\n")) << ok;
        EXPECT_EQ(bodyOf(ok), css->bytes);
        EXPECT_EQ(ok.find("cache-control"), std::string::npos);
    }
}

TEST_F(Http, BuiltinFilesAndTheirContentHash) {
    const StaticAsset* js = findAssetByRoute("/-/script.js");
    ASSERT_NE(js, nullptr);
    std::string hash(js->hash);
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    struct Case {
        std::string target;
        std::string method;
        bool immutable;
    } cases[] = {
        {"/-/script.js", "GET", false},
        {"/-/script.js?h=" + hash, "GET", true},
        {"/-/script.js?x=1&h=" + hash, "POST", true},
        {"/-/script.js?h=" + upper, "GET", hash == upper},
        {"/-/script.js?h=" + hash.substr(1), "GET", false},
        {"/-/script.js?h=" + hash + "0", "GET", false},
    };
    for (const Case& c : cases) {
        std::string r = exchange(get(c.target, c.method));
        EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n" + kSecurity +
                                  "x-route: /-/script.js\r\ncontent-type: application/javascript\r\n"))
            << c.target << "\n"
            << r;
        EXPECT_EQ(r.find("cache-control: " + std::string(kImmutableCacheControl) + "\r\n") != std::string::npos, c.immutable)
            << c.target;
        EXPECT_EQ(bodyOf(r), js->bytes);
    }
    std::string svg = exchange(get("/-/bars.svg?anything", "POST"));
    EXPECT_NE(svg.find("content-type: image/svg+xml\r\n"), std::string::npos);
}

TEST_F(Http, HeadSendsNoBody) {
    std::string r = exchange(get("/robots.txt", "HEAD"));
    EXPECT_TRUE(r.ends_with("content-length: 113\r\n\r\n")) << r;
}

TEST_F(Http, MalformedHeadsGetZeroBytes) {
    const std::string cases[] = {
        "get / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
        "GET / HTTP/1.1\r\nX_Y: 1\r\n\r\n",
        "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nx: " + std::string(8189, 'v') + "\r\n\r\n",
        "GET http://[zz]/ HTTP/1.1\r\n\r\n",
    };
    for (const std::string& c : cases) {
        EXPECT_EQ(exchange(c), "") << c.substr(0, 60);
        EXPECT_EQ(test::rawExchangeHalfClosed(server->port(), c), "") << c.substr(0, 60);
    }
    // Lone line feeds never end a line: the head stays incomplete until the
    // client gives up.
    EXPECT_EQ(test::rawExchangeHalfClosed(server->port(), "GET / HTTP/1.1\nHost: x\n\n"), "");
    EXPECT_EQ(test::rawExchangeHalfClosed(server->port(), "GET / HTTP/1.1\r\nHost: x\n\n"), "");

    std::string fields;
    for (int i = 0; i < 128; ++i) fields += "h" + std::to_string(i) + ": v\r\n";
    EXPECT_TRUE(exchange("GET /robots.txt HTTP/1.1\r\n" + fields + "\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(exchange("GET /robots.txt HTTP/1.1\r\n" + fields + "h129: v\r\n\r\n"), "");
    // A header line of 8190 bytes plus CRLF is still taken.
    EXPECT_TRUE(exchange("GET /robots.txt HTTP/1.1\r\nx: " + std::string(8187, 'v') + "\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(server->running());
}

// A target with a "//host" part goes through host parsing, internationalised
// names included: a host that fails it is a malformed head.
TEST_F(Http, HostsInRequestTargets) {
    for (const char* target : {"//b\xc3\xbc" "cher.example/robots.txt", "//xn--bcher-kva.example/robots.txt",
                               "//EXAMPLE.org/robots.txt", "//127.0.0.1/robots.txt"})
        EXPECT_TRUE(exchange(get(target)).starts_with("HTTP/1.1 200 OK\r\n")) << target;
    for (const char* target : {"//xn--a.example/robots.txt",            // bad Punycode
                               "//a\xe2\x80\x8c" "b.example/robots.txt",  // ZWNJ without context
                               "//1\xd7\x90.example/robots.txt",           // Bidi rule broken
                               "//a%2fb/robots.txt"})
        EXPECT_EQ(test::rawExchangeHalfClosed(server->port(), get(target)), "") << target;
}

// The answer arrives whole even when the client sent more than the server
// read: the frame drains before it closes, so no reset destroys it.
TEST_F(Http, UnreadRequestBytesDoNotResetTheAnswer) {
    std::string padding(40000, 'p');
    for (int i = 0; i < 5; ++i) {
        std::string r = exchange("POST /robots.txt HTTP/1.1\r\ncontent-length: " + std::to_string(padding.size()) +
                                 "\r\n\r\n" + padding);
        EXPECT_TRUE(r.ends_with(std::string(robotsText()))) << i << ": " << r.size();
    }
}

TEST_F(Http, Curl) {
    std::string url = "http://127.0.0.1:" + std::to_string(server->port());
    auto r = test::runCommand({"curl", "-sS", "-i", "--max-time", "10", url + "/robots.txt"});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string(robotsText())));
    auto head = test::runCommand({"curl", "-sS", "-I", "--max-time", "10", url + "/theme.css"});
    EXPECT_TRUE(head.out.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << head.out;
    auto nf = test::runCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                url + "/no/such/thing"});
    EXPECT_EQ(nf.out, "404");
}

// A client that connects and says nothing, or stops in the middle of its
// head, is held (by the accept loop, never a worker) for one receive
// time-out (10 s), not for the head's whole 30-second deadline; it is
// closed without an answer.
TEST_F(Http, SilentClientIsClosedAfterTheReceiveTimeOut) {
    using namespace std::chrono_literals;
    struct Silent {
        std::string sent;
        int fd = -1;
        std::chrono::steady_clock::time_point start;
        std::optional<std::chrono::steady_clock::duration> closedAfter;
        std::string got;
    } clients[] = {{""}, {"GET /robots.txt HTTP/1.1\r\nhost: x\r\n"}};
    // Both wait at the same time: one time-out for the two.
    for (Silent& c : clients) {
        c.start = std::chrono::steady_clock::now();
        c.fd = test::connectLoopback(server->port());
        ASSERT_GE(c.fd, 0);
        ASSERT_EQ(::send(c.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    }
    // The bounds are generous on purpose. The close cannot come before the
    // server's 10 s wait has ended, and that began after our connect: the
    // lower one (with a second to spare) holds on any machine. The upper one
    // only has to stay clear of the head's 30-second deadline, which would
    // close these too; the 15 s between leave a loaded machine plenty of
    // room.
    auto give_up = std::chrono::steady_clock::now() + 25s;
    for (Silent& c : clients) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.got.append(buf, static_cast<size_t>(n));
                continue;
            }
            c.closedAfter = std::chrono::steady_clock::now() - c.start;
            break;
        }
        ::close(c.fd);
    }
    for (const Silent& c : clients) {
        ASSERT_TRUE(c.closedAfter) << "still open after 25 s: \"" << c.sent << "\"";
        EXPECT_GE(*c.closedAfter, 9s) << c.sent;
        EXPECT_EQ(c.got, "") << c.sent;
    }
    EXPECT_TRUE(server->running());
}

// A client that sends one byte at a time, each well within the receive
// time-out, is cut off at the head's 30-second deadline, without an answer.
TEST_F(Http, TricklingClientIsCutOff) {
    using namespace std::chrono_literals;
    auto start = std::chrono::steady_clock::now();
    int fd = test::connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    std::string got;
    bool closed = false;
    // One header byte every 4 seconds: each wait ends long before the
    // 10-second receive time-out, so only the overall deadline stops it.
    // The client gives up after 60 s, twice the deadline: a bound only a
    // server without the deadline reaches.
    const std::string head = "GET / HTTP/1.1\r\nx: " + std::string(100, 'v');
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 4000) > 0) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            else closed = true;
        }
        if (std::chrono::steady_clock::now() - start > 60s) break;
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    // The deadline began after our connect, so it cannot have ended sooner
    // (a second spared).
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
}

}  // namespace
}  // namespace mk
