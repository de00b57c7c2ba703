// The trace export seen from outside: the built server, a collector on
// 127.0.0.1, and the bytes it receives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testlib/collector.h"
#include "testlib/testlib.h"
#include "testlib/tls_server.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::DecodedExport;
using test::Server;
using test::ServerConfig;

// A wait for something the server does, seen from outside. The bound is
// only reached when the server never does it.
constexpr auto kSignalWait = 30s;

Server withEndpoint(const std::string& url, std::vector<std::string> extra = {},
                    std::map<std::string, std::string> env = {}) {
    ServerConfig c;
    c.args = {"--otel-exporter-otlp-traces-endpoint", url};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    c.env = std::move(env);
    return Server(c);
}

std::string get(uint16_t port, const std::string& target) {
    return test::rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// protoc must accept the body under the published schema.
void expectProtocDecodes(const std::string& body) {
    test::TempDir dir;
    test::writeFile(dir.sub("body"), body);
    auto decoded = test::runCommand(
        {"sh", "-c",
         "protoc --proto_path=" MK_SOURCE_DIR "/tracing/testdata --decode=otlp.ExportTraceServiceRequest "
         "otlp_trace.proto < " + dir.sub("body")},
        "", {}, false);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
}

// The first value of KEY= in this host's os-release, quotes removed.
std::optional<std::string> osRelease(const std::string& key) {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key + "=")) continue;
        std::string v = line.substr(key.size() + 1);
        while (!v.empty() && v.front() == '"') v.erase(0, 1);
        while (!v.empty() && v.back() == '"') v.pop_back();
        return v;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> expectedResource(uint16_t port, const std::string& version,
                                                                  std::optional<std::string> method,
                                                                  std::optional<int> status,
                                                                  std::optional<std::string> route) {
    std::vector<std::pair<std::string, std::string>> r = {
        {"telemetry.sdk.name", "morvane.kevra.tracer"},
        {"telemetry.sdk.version", "(hash)"},
        {"telemetry.sdk.language", "cpp"},
        {"service.name", "morvane.kevra"},
        {"service.version", version},
        {"os.type", "linux"},
    };
    if (auto v = osRelease("VERSION_ID")) r.emplace_back("os.version", *v);
    if (auto v = osRelease("NAME")) r.emplace_back("os.name", *v);
    r.emplace_back("server.address", "localhost");
    r.emplace_back("server.port", std::to_string(port));
    if (method) r.emplace_back("http.request.method", *method);
    if (status) r.emplace_back("http.response.status_code", std::to_string(*status));
    if (route) r.emplace_back("http.route", *route);
    return r;
}

std::string serviceVersionOf(const DecodedExport& e) {
    for (const auto& [k, v] : e.resource)
        if (k == "service.version") return v;
    return "";
}

// Shape every export with spans must have: one trace id, one parentless
// root that comes last, every parent a span of the same export.
void expectTraceShape(const DecodedExport& e) {
    ASSERT_FALSE(e.spans.empty());
    std::set<std::string> ids;
    for (const auto& s : e.spans) {
        EXPECT_EQ(s.traceId, e.spans[0].traceId);
        EXPECT_EQ(s.traceId.size(), 16u);
        EXPECT_TRUE(ids.insert(s.spanId).second) << "span id repeated";
    }
    for (size_t i = 0; i < e.spans.size(); ++i) {
        const auto& s = e.spans[i];
        if (i + 1 == e.spans.size()) {
            EXPECT_FALSE(s.hasParent) << s.name;
        } else {
            EXPECT_TRUE(s.hasParent) << s.name;
            EXPECT_TRUE(ids.count(s.parentId)) << s.name;
        }
    }
}

TEST(TraceExport, NoEndpointMakesNoRequest) {
    Collector collector;
    // Only the server's own option names a collector, not the variable
    // other exporters read.
    ServerConfig config;
    config.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("")}};
    Server server(config);
    EXPECT_NE(get(server.port(), "/robots.txt").find("200 OK"), std::string::npos);
    EXPECT_NE(get(server.port(), "/a/b?x=1").find("404"), std::string::npos);
    // An export ends before its connection closes, and it cannot end
    // before the collector has accepted it: had there been one, it would
    // show by now.
    EXPECT_EQ(collector.connections(), 0u);
}

TEST(TraceExport, OnePostPerConnectionWithTheRequestsTrace) {
    Collector collector;
    // Path and query go to the collector exactly as configured.
    const std::string target = "/v1/traces?tenant=a%20b&x=1";
    // One worker, so that each export is over before the next request is
    // taken.
    Server server = withEndpoint(collector.url(target), {"--nproc", "1"});

    struct Case {
        std::string request, path, query, requestSpan, route;
        int status;
    } cases[] = {
        // The robots text records no route, as no other unrouted answer does.
        {"/robots.txt", "/robots.txt", "", "(handler_real) GET /robots.txt?", "unknown", 200},
        {"/a/b?x=1", "/a/b", "?x=1", "(handler_real) GET /a/b?x=1", "unknown", 404},
    };
    std::string version;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.request);
        std::string answer = get(server.port(), c.request);
        ASSERT_NE(answer.find(" " + std::to_string(c.status) + " "), std::string::npos) << answer;
        // The connection closes only after the export: the POST is there.
        ASSERT_TRUE(collector.waitForRequests(i + 1, kSignalWait));
        auto all = collector.requests();
        ASSERT_EQ(all.size(), i + 1);
        const auto& post = all[i];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, target);
        EXPECT_EQ(post.header("content-type"), "application/x-protobuf");
        expectProtocDecodes(post.body);

        auto e = test::decodeExport(post.body);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->scopeName, "morvane.kevra.tracer");
        EXPECT_EQ(e->scopeVersion, "(hash)");
        version = serviceVersionOf(*e);
        EXPECT_EQ(version.size(), 25u) << version;
        EXPECT_EQ(e->resource, expectedResource(server.port(), version, "GET", c.status, c.route));

        expectTraceShape(*e);
        const auto& root = e->spans.back();
        EXPECT_TRUE(root.name.ends_with("(handler1)")) << root.name;
        // Call sites are named by their files within the checkout, never by
        // where the build machine kept it, also when a compiler launcher
        // hands the compiler paths relative to the build directory (ccache
        // with a base directory does).
        EXPECT_TRUE(root.name.starts_with("server/frame.cc:")) << root.name;
        for (const auto& s : e->spans) {
            EXPECT_FALSE(s.name.starts_with("/")) << s.name;
            EXPECT_EQ(s.name.find(MK_SOURCE_DIR), std::string::npos) << s.name;
        }
        EXPECT_EQ(root.attributes,
                  (std::vector<std::pair<std::string, std::string>>{{"url.path", c.path}, {"url.query", c.query}}));
        bool sawRequestSpan = false;
        for (const auto& s : e->spans) {
            if (s.name.ends_with(c.requestSpan)) sawRequestSpan = true;
            if (&s != &root) {
                EXPECT_TRUE(s.attributes.empty()) << s.name;
            }
        }
        EXPECT_TRUE(sawRequestSpan) << c.requestSpan;
        // An HTML page is written under its own span.
        bool sawCompile = false;
        for (const auto& s : e->spans) sawCompile = sawCompile || s.name.ends_with("(compile)");
        EXPECT_EQ(sawCompile, c.status == 404) << c.request;
    }
    // No late second POST for the last one either: the export of one more
    // request, served after it by the same worker, comes next.
    EXPECT_NE(get(server.port(), "/robots.txt?last").find("200 OK"), std::string::npos);
    ASSERT_TRUE(collector.waitForRequests(std::size(cases) + 1, kSignalWait));
    auto all = collector.requests();
    ASSERT_EQ(all.size(), std::size(cases) + 1);
    auto last = test::decodeExport(all.back().body);
    ASSERT_TRUE(last);
    ASSERT_FALSE(last->spans.empty());
    EXPECT_EQ(last->spans.back().attributes,
              (std::vector<std::pair<std::string, std::string>>{{"url.path", "/robots.txt"}, {"url.query", "?last"}}));
    EXPECT_EQ(server.log().find("warning(tracer)"), std::string::npos) << server.log();
}

TEST(TraceExport, AConnectionWithoutARequestStillExportsAnEmptyTrace) {
    Collector collector;
    Server server = withEndpoint(collector.url("/"));
    // A malformed head, then a connection that sends nothing at all.
    EXPECT_EQ(test::rawExchange(server.port(), "NOT A REQUEST\r\n\r\n"), "");
    int fd = test::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    (void)test::readUntilClosed(fd, kSignalWait);
    ::close(fd);
    ASSERT_TRUE(collector.waitForRequests(2, kSignalWait));
    for (const auto& post : collector.requests()) {
        expectProtocDecodes(post.body);
        auto e = test::decodeExport(post.body);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->spans.empty());
        EXPECT_EQ(e->resource,
                  expectedResource(server.port(), serviceVersionOf(*e), std::nullopt, std::nullopt, std::nullopt));
    }
}

TEST(TraceExport, ACollectorAnsweringOtherThan200LogsOneWarning) {
    Collector collector(503);
    Server server = withEndpoint(collector.url("/v1/traces"));
    get(server.port(), "/robots.txt");
    ASSERT_TRUE(collector.waitForRequests(1, kSignalWait));
    auto e = test::decodeExport(collector.requests()[0].body);
    ASSERT_TRUE(e);
    ASSERT_FALSE(e->spans.empty());
    std::string line = "warning(tracer): otel: " + test::hexOf(e->spans[0].traceId) + " 503\n";
    ASSERT_TRUE(server.waitForLog(line, kSignalWait)) << server.log();
    std::string log = server.log();
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(log.find("otel: "), log.rfind("otel: "));
}

TEST(TraceExport, CredentialsInTheEndpointBecomeBasicAuthorization) {
    Collector collector;
    std::string url = collector.url("/v1/traces");
    url.insert(std::string("http://").size(), "user:pw@");
    Server server = withEndpoint(url);
    get(server.port(), "/robots.txt");
    ASSERT_TRUE(collector.waitForRequests(1, kSignalWait));
    auto post = collector.requests()[0];
    EXPECT_EQ(post.target, "/v1/traces");
    EXPECT_EQ(post.header("authorization"), "Basic dXNlcjpwdw==");
}

TEST(TraceExport, OtherSchemesAreRefusedOnceAtStartUp) {
    Server server = withEndpoint("ftp://127.0.0.1:9/traces");
    const std::string warning = "warning(tracer): traces endpoint scheme 'ftp' is not http or https";
    EXPECT_NE(server.log().find(warning), std::string::npos) << server.log();
    EXPECT_NE(get(server.port(), "/robots.txt").find("200 OK"), std::string::npos);
    std::string log = server.log();
    EXPECT_EQ(log.find(warning), log.rfind(warning));
    EXPECT_EQ(log.find("otel"), std::string::npos);
}

TEST(TraceExport, HttpsCollectorWithATrustedCa) {
    test::TestPki pki;
    test::TlsTestServer tls(pki.certFile(), pki.keyFile());
    tls.respond(test::httpResponse(200, "OK", ""));
    Server server = withEndpoint("https://127.0.0.1:" + std::to_string(tls.port()) + "/v1/traces?k=v", {},
                                 {{"SSL_CERT_FILE", pki.caFile()}});
    get(server.port(), "/robots.txt");
    auto reqs = tls.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].starts_with("POST /v1/traces?k=v HTTP/1.1\r\n")) << reqs[0].substr(0, 200);
    EXPECT_NE(reqs[0].find("\r\ncontent-type: application/x-protobuf\r\n"), std::string::npos);
}

// A collector that is down or cannot be trusted costs the only worker
// nothing that shows, and the server goes on answering; the outage is told
// once, however many exports it stops.
void fiveSequentialRequests(Server& server) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(get(server.port(), "/robots.txt").find("200 OK"), std::string::npos) << i;
    // Generous: an export that waited out its time-out each time would take
    // 15 s; five answers take milliseconds even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(server.running());
    const std::string log = server.log();
    const size_t warned = log.find("warning(tracer): otel: ");
    ASSERT_NE(warned, std::string::npos) << log;
    EXPECT_EQ(log.find("otel: "), log.rfind("otel: ")) << log;
    EXPECT_NE(log.find(", exports paused while the collector cannot be reached\n", warned), std::string::npos) << log;
}

TEST(TraceExport, ADownCollectorCostsNothingVisible) {
    Server server = withEndpoint("http://127.0.0.1:" + std::to_string(test::freePort()) + "/", {"--nproc", "1"});
    fiveSequentialRequests(server);
}

TEST(TraceExport, AnUntrustedCollectorIsNotSentTheTrace) {
    test::TestPki pki;
    test::TlsTestServer tls(pki.certFile(), pki.keyFile());
    tls.respond(test::httpResponse(200, "OK", ""));
    Server server = withEndpoint("https://127.0.0.1:" + std::to_string(tls.port()) + "/", {"--nproc", "1"});
    fiveSequentialRequests(server);
    EXPECT_TRUE(tls.requests().empty());
}

// True once `answer` holds a whole head and as many body bytes as its
// content-length says.
bool complete(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t at = answer.find("\r\ncontent-length: ");
    if (at == std::string::npos || at > end) return false;
    return answer.size() - (end + 4) >= std::stoul(answer.substr(at + 18));
}

// Sends a GET for the robots text on a fresh connection and reads the
// answer, and then, with `untilClosed`, until the server closes.
struct Exchange {
    std::string answer;
    // How long the connection stayed open; nothing when it still was when
    // the reading stopped.
    std::optional<std::chrono::steady_clock::duration> closedAfter;
};
Exchange exchange(uint16_t port, bool untilClosed, std::chrono::seconds bound) {
    Exchange e;
    auto start = std::chrono::steady_clock::now();
    int fd = test::connectLoopback(port);
    if (fd < 0) return e;
    std::string request = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (untilClosed || !complete(e.answer)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(start + bound - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            e.answer.append(buf, static_cast<size_t>(n));
            continue;
        }
        e.closedAfter = std::chrono::steady_clock::now() - start;
        break;
    }
    ::close(fd);
    return e;
}

// A collector that takes the POST and never answers holds the only worker
// for one export's bound, and then the exports pause: the requests after it
// are answered and let go without a word to the collector, and the outage
// is told once.
TEST(TraceExport, ASilentCollectorHoldsAWorkerOnceAndThenExportsPause) {
    Collector collector(200, Collector::Mode::Hang);
    Server server = withEndpoint(collector.url("/"), {"--nproc", "1"});
    // The answer goes out before the export; the connection closes when the
    // export gives up. The bound is generous: the collector would hold the
    // export for two minutes, its time-out ends it after 3 s.
    Exchange first = exchange(server.port(), true, 30s);
    EXPECT_TRUE(first.answer.starts_with("HTTP/1.1 200 OK\r\n")) << first.answer;
    EXPECT_TRUE(first.closedAfter) << "still open after 30 s";
    ASSERT_TRUE(server.waitForLog(", exports paused while the collector cannot be reached\n", kSignalWait))
        << server.log();
    // The worker is free again, and the next requests (well within the
    // first pause of 30 s, a thousand times what they take on a loaded
    // machine) are answered and closed with no export: the collector sees
    // nothing more.
    for (int i = 0; i < 5; ++i) {
        Exchange next = exchange(server.port(), true, kSignalWait);
        EXPECT_TRUE(next.answer.starts_with("HTTP/1.1 200 OK\r\n")) << i << next.answer;
        EXPECT_TRUE(next.closedAfter) << i;
    }
    EXPECT_EQ(collector.connections(), 1u);
    EXPECT_TRUE(server.running());
    const std::string log = server.log();
    EXPECT_EQ(log.find("otel: "), log.rfind("otel: ")) << log;
}

}  // namespace
}  // namespace mk
