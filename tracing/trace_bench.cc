// One span begun and ended with a detail, in each state a worker can be in:
// outside a request, in a request without an endpoint, and with one (name
// built and the span encoded into the request's allocator); and the JSON
// replies of a sign-in parsed in the same states.
#include <benchmark/benchmark.h>

#include "server/bit_allocator.h"
#include "support/json.h"
#include "support/uri.h"
#include "tracing/trace.h"

namespace mk {
namespace {

void spanWithDetail() {
    Span s;
    beginSpanText(s, MK_HERE, "select * from \"repositories\" where \"name\" = ?");
    endSpan(s);
}

void BM_SpanInactive(benchmark::State& state) {
    for (auto _ : state) spanWithDetail();
}
BENCHMARK(BM_SpanInactive);

// A request of 64 spans under a root, then the end of the request.
void request(benchmark::State& state, const Uri* endpoint) {
    for (auto _ : state) {
        BitAllocator alloc(systemPageSize());
        setupTrace(alloc, endpoint);
        traceContext().urlPath = "/robots.txt";
        traceContext().urlQuery = "";
        Span root;
        beginSpan(root, MK_HERE);
        for (int i = 0; i < 64; ++i) spanWithDetail();
        endSpan(root);
        benchmark::DoNotOptimize(traceContext().spanCount);
        traceContext().endpoint = nullptr;  // measure encoding, not the POST
        exportTraces();
        alloc.deinitPager();
    }
    state.SetItemsProcessed(state.iterations() * 65);
}

// The request's own set-up and tear-down, without spans: the baseline.
void BM_EmptyRequest(benchmark::State& state) {
    for (auto _ : state) {
        BitAllocator alloc(systemPageSize());
        setupTrace(alloc, nullptr);
        exportTraces();
        alloc.deinitPager();
    }
}
BENCHMARK(BM_EmptyRequest);

void BM_RequestNoEndpoint(benchmark::State& state) { request(state, nullptr); }
BENCHMARK(BM_RequestNoEndpoint);

void BM_RequestWithEndpoint(benchmark::State& state) {
    static Uri uri = std::move(*parseUri("http://127.0.0.1:9/v1/traces"));
    request(state, &uri);
}
BENCHMARK(BM_RequestWithEndpoint);

// The two replies a sign-in parses, the token reply and the user
// information, in a request of their own: every step of the parse is a
// span, so this is what tracing adds to a sign-in's JSON.
constexpr std::string_view kTokenReply =
    R"({"access_token":"gho_16C7e42F292c6912E7710c838347Ae178B4a","token_type":"Bearer","expires_in":3599,)"
    R"("refresh_token":"r1.c1b2e3f4a5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0","scope":"openid profile email",)"
    R"("id_token":"eyJhbGciOiJSUzI1NiIsImtpZCI6IjEyMyJ9.eyJpc3MiOiJodHRwczovL2lkcC5leGFtcGxlLm9yZyIsInN1YiI6IjI0)"
    R"(NDAwMzIwIiwiYXVkIjoibW9ydmFuZSIsImV4cCI6MTcwNDA3MDgwMCwiaWF0IjoxNzA0MDY3MjAwfQ.c2lnbmF0dXJl"})";
constexpr std::string_view kUserInfo =
    R"({"sub":"24400320","name":"Ada Lovelace","given_name":"Ada","family_name":"Lovelace",)"
    R"("preferred_username":"ada","email":"ada@example.org","email_verified":true,"locale":"en",)"
    R"("groups":["staff","admins"],"updated_at":1704067200,"picture":"https://idp.example.org/ada.png"})";

void parseReplies(benchmark::State& state, const Uri* endpoint, bool traced) {
    for (auto _ : state) {
        BitAllocator alloc(systemPageSize());
        if (traced) {
            setupTrace(alloc, endpoint);
            traceContext().urlPath = "/-/callback";
            traceContext().urlQuery = "";
        }
        Span root;
        beginSpan(root, MK_HERE);
        for (std::string_view reply : {kTokenReply, kUserInfo}) {
            auto doc = json::parse(&alloc, reply);
            benchmark::DoNotOptimize(doc);
        }
        endSpan(root);
        benchmark::DoNotOptimize(traceContext().spanCount);
        state.counters["spans"] = double(traceContext().spanCount);
        if (traced) {
            traceContext().endpoint = nullptr;
            exportTraces();
        }
        alloc.deinitPager();
    }
}

void BM_SignInJsonInactive(benchmark::State& state) { parseReplies(state, nullptr, false); }
BENCHMARK(BM_SignInJsonInactive);

void BM_SignInJsonNoEndpoint(benchmark::State& state) { parseReplies(state, nullptr, true); }
BENCHMARK(BM_SignInJsonNoEndpoint);

void BM_SignInJsonWithEndpoint(benchmark::State& state) {
    static Uri uri = std::move(*parseUri("http://127.0.0.1:9/v1/traces"));
    parseReplies(state, &uri, true);
}
BENCHMARK(BM_SignInJsonWithEndpoint);

}  // namespace
}  // namespace mk
