// One span begun and ended with a detail, in each state a worker can be in:
// outside a request, in a request without an endpoint, and with one (name
// built and the span encoded into the request's allocator).
#include <benchmark/benchmark.h>

#include "server/bit_allocator.h"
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

}  // namespace
}  // namespace mk
