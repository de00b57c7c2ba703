// Tracing inside the request frame and the schema routines, in process:
// what the frame records for handlers that fail, and the spans of table
// creation when it runs inside a traced request.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server/frame_testing.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/process.h"
#include "support/uri.h"
#include "testlib/collector.h"
#include "tracing/otlp_testing.h"
#include "tracing/trace.h"

namespace mk {
namespace {

using namespace std::chrono_literals;

// Points the process's endpoint at a collector for one test.
class WithCollector : public testing::Test {
  protected:
    void SetUp() override {
        auto uri = parseUri(collector.url("/v1/traces"));
        ASSERT_TRUE(uri.ok());
        process().traceEndpoint = std::move(*uri);
    }
    void TearDown() override { process().traceEndpoint.reset(); }

    std::optional<test::DecodedExport> exportNumber(size_t i) {
        // A bound only a missing export reaches.
        if (!collector.waitForRequests(i + 1, 30s)) return std::nullopt;
        return test::decodeExport(collector.requests()[i].body);
    }

    test::Collector collector;
};

std::optional<std::string> resourceValue(const test::DecodedExport& e, std::string_view key) {
    for (const auto& [k, v] : e.resource)
        if (k == key) return v;
    return std::nullopt;
}

Status handlerFails(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    TRY(body.write("partial"));
    return Error::FileNotFound;
}
constexpr uint32_t kFailsLine = __LINE__ - 2;
Status handlerOom(Request&, ResponseBody&, std::pmr::memory_resource&, Response&) { return Error::OutOfMemory; }
Status handler404(Request&, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    response.status = 404;
    return body.write("no");
}
Status handlerReset(Request&, ResponseBody&, std::pmr::memory_resource&, Response&) { return Error::E_ECONNRESET; }

TEST_F(WithCollector, The500PageShowsTheExportedTraceId) {
    std::string out = test::serveOnce(handlerFails, "GET /x?y=1 HTTP/1.1\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("trace id: ([0-9a-f]{32})\n"))) << out;
    auto e = exportNumber(0);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->spans.size(), 2u);
    EXPECT_EQ(test::hexOf(e->spans[0].traceId), m[1].str());
    // The catch span, begun and ended at once, then the root.
    EXPECT_TRUE(e->spans[0].name.ends_with("(handler1) catch error.FileNotFound")) << e->spans[0].name;
    EXPECT_EQ(e->spans[0].parentId, e->spans[1].spanId);
    // Where the error was made is the catch span's attribute, never part of
    // a name or of the page.
    std::optional<std::string> origin;
    for (const auto& [k, v] : e->spans[0].attributes)
        if (k == "error.origin") origin = v;
    ASSERT_TRUE(origin);
    EXPECT_TRUE(std::regex_search(*origin, std::regex("(^|/)tracing/trace_frame_test\\.cc:" +
                                                          std::to_string(kFailsLine) + "$")))
        << *origin;
    EXPECT_EQ(out.find(*origin), std::string::npos);
    EXPECT_EQ(e->spans[0].name.find("trace_frame_test.cc:" + std::to_string(kFailsLine)), std::string::npos);
    for (const auto& [k, v] : e->spans[1].attributes) EXPECT_NE(k, "error.origin");
    EXPECT_EQ(resourceValue(*e, "http.response.status_code"), "500");
    EXPECT_EQ(resourceValue(*e, "http.route"), "unknown");
}

TEST_F(WithCollector, OutOfMemoryIsOneCatchSpanAnd500) {
    test::serveOnce(handlerOom, "GET / HTTP/1.1\r\n\r\n");
    auto e = exportNumber(0);
    ASSERT_TRUE(e);
    size_t catches = 0;
    for (const auto& s : e->spans)
        if (s.name.ends_with("(handler1) catch error.OutOfMemory")) ++catches;
    EXPECT_EQ(catches, 1u);
    EXPECT_EQ(resourceValue(*e, "http.response.status_code"), "500");
}

TEST_F(WithCollector, AResetAfterA404OnTheSameThreadHasNoStatus) {
    // serveOnce runs each request on a new thread; run both on one worker.
    std::thread worker([] {
        for (HandlerFn h : {handler404, handlerReset}) {
            test::SocketPair sp;
            ConnectionTask task;
            task.socket = sp.server;
            task.handler = h;
            static const test::TempDir dataDir;
            sp.server = -1;
            sp.send("GET / HTTP/1.1\r\n\r\n");
            ::shutdown(sp.client, SHUT_WR);
            test::serveConnection(task, dataDir.path());
            (void)sp.readAll(2000);
        }
        closeThreadConnection();
    });
    worker.join();
    auto first = exportNumber(0), second = exportNumber(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(resourceValue(*first, "http.response.status_code"), "404");
    EXPECT_EQ(resourceValue(*second, "http.response.status_code"), std::nullopt);
    EXPECT_EQ(resourceValue(*second, "http.request.method"), "GET");
    EXPECT_NE(first->spans[0].traceId, second->spans[0].traceId);
}

// A failure three calls deep: the innermost makes it, the middle passes it
// on in one of the ways the code does, and the handler hands it to the
// frame. Out of memory, so that the log line is written as well.
Result<int> innermostRunsOut() { return Error::OutOfMemory; }
constexpr uint32_t kInnermostLine = __LINE__ - 1;

Status middleTries() {
    TRY(innermostRunsOut());
    return {};
}
Status middleHandsOnByName() {
    Result<int> n = innermostRunsOut();
    if (!n) return n.error();
    return {};
}
Result<std::string> middleHandsOnIntoAnotherType() {
    Result<int> n = innermostRunsOut();
    if (!n) return n.error();
    return std::string("never");
}
Status middleHoldsItInAStatus() {
    Status status;
    for (int i = 0; i < 2; ++i) {
        Result<int> n = innermostRunsOut();
        if (!n) {
            status = n.error();
            break;
        }
    }
    if (!status) return status.error();
    return {};
}

template <auto middle>
Status handlerThreeDeep(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    TRY(body.write("partial"));
    TRY(middle());
    return body.write("never");
}

TEST_F(WithCollector, AFailureThreeCallsDeepNamesTheInnermostLine) {
    struct Case {
        const char* how;
        HandlerFn handler;
    } cases[] = {
        {"TRY", handlerThreeDeep<middleTries>},
        {"return n.error()", handlerThreeDeep<middleHandsOnByName>},
        {"return n.error() into another type", handlerThreeDeep<middleHandsOnIntoAnotherType>},
        {"held in a Status, then returned", handlerThreeDeep<middleHoldsItInAStatus>},
    };
    const std::string innermost = "(^|/)tracing/trace_frame_test\\.cc:" + std::to_string(kInnermostLine);
    size_t exported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        testing::internal::CaptureStderr();
        std::string out = test::serveOnce(c.handler, "GET / HTTP/1.1\r\n\r\n");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.ends_with("500 Internal Server Error\ncaught error.OutOfMemory\n")) << out;

        // The log line, as the server writes it.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            log, m, std::regex("caught error\\.OutOfMemory at [^\n]* \\(made at ([^)\n]*)\\)\n")))
            << log;
        EXPECT_TRUE(std::regex_search(m[1].str(), std::regex(innermost + "$"))) << m[0];

        // The catch span's attribute.
        auto e = exportNumber(exported++);
        ASSERT_TRUE(e);
        std::optional<std::string> origin;
        for (const auto& s : e->spans)
            if (s.name.ends_with(" catch error.OutOfMemory"))
                for (const auto& [k, v] : s.attributes)
                    if (k == "error.origin") origin = v;
        ASSERT_TRUE(origin);
        EXPECT_TRUE(std::regex_search(*origin, std::regex(innermost + "$"))) << *origin;
    }
}

// Table creation inside a traced request, with and without the columns.
class ColumnSpans : public testing::Test {
  protected:
    void SetUp() override {
        auto uri = parseUri("http://127.0.0.1:9/");
        ASSERT_TRUE(uri.ok());
        endpoint_ = std::move(*uri);
        ASSERT_TRUE(openDatabase(dir_.path()));
    }
    void TearDown() override { closeThreadConnection(); }

    // Stands in for the request's allocator, released whole at the end.
    std::pmr::monotonic_buffer_resource arena_;

    // The names of the spans recorded while `run` ran, in end order.
    template <class F>
    std::vector<std::string> traced(F run) {
        setupTrace(arena_, &endpoint_);
        EXPECT_TRUE(run());
        std::vector<std::string> names;
        const TraceContext& t = traceContext();
        for (size_t i = 0; i < t.spanCount; ++i) names.push_back(test::decodeSpan(t.spans[i])->name);
        traceContext().endpoint = nullptr;
        exportTraces();
        return names;
    }

    static size_t countEnding(const std::vector<std::string>& names, std::string_view suffix) {
        size_t n = 0;
        for (const auto& s : names) n += s.ends_with(suffix);
        return n;
    }

    test::TempDir dir_;
    Uri endpoint_;
};

TEST_F(ColumnSpans, ANewDatabaseChecksAndAddsEveryColumn) {
    auto names = traced([] { return createAllTables(); });
    EXPECT_EQ(countEnding(names, " settings.last_updated"), 2u);
    size_t checks = 0, adds = 0, foreign = 0;
    for (const auto& n : names) {
        if (n.find(" (hasColumnWithName) ") != std::string::npos) ++checks;
        if (n.find(" (addColumn) ") != std::string::npos) ++adds;
        if (n.find(" (addColumnForeign) ") != std::string::npos) ++foreign;
    }
    EXPECT_EQ(checks, 34u);
    EXPECT_EQ(adds + foreign, 34u);
    EXPECT_EQ(foreign, 3u);
    for (const char* f : {" sessions.user", " repositories.owner", " personal_tokens.agent"}) {
        bool found = false;
        for (const auto& n : names) found |= n.find(" (addColumnForeign)") != std::string::npos && n.ends_with(f);
        EXPECT_TRUE(found) << f;
    }
    EXPECT_EQ(countEnding(names, "(createTableSqlite) users (id)"), 1u);
    EXPECT_EQ(countEnding(names, "(doesTableExist) users"), 1u);
}

TEST_F(ColumnSpans, AFullSchemaOnlyChecks) {
    ASSERT_TRUE(createAllTables());  // untraced: this thread is not serving a request
    EXPECT_FALSE(traceContext().active);
    auto names = traced([] { return createAllTables(); });
    size_t checks = 0;
    for (const auto& n : names) {
        if (n.find(" (hasColumnWithName) ") != std::string::npos) ++checks;
        EXPECT_EQ(n.find("(addColumn"), std::string::npos) << n;
        EXPECT_EQ(n.find("alter table"), std::string::npos) << n;
    }
    EXPECT_EQ(checks, 34u);
}

}  // namespace
}  // namespace mk
