#include "tracing/trace.h"

#include <sys/random.h>
#include <time.h>

#include <cstring>
#include <string>

#include "server/bit_allocator.h"
#include "support/strings.h"

namespace mk {

namespace {

thread_local TraceContext tlsTrace;

// Span ids need to be unique within a trace, not secret: a per-thread
// generator seeded from the system's random source saves a system call per
// span.
thread_local uint64_t spanState = 0;

uint64_t nextSpanBits() {
    if (spanState == 0) {
        if (::getrandom(&spanState, sizeof spanState, 0) != sizeof spanState || spanState == 0)
            spanState = 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&spanState);
    }
    // splitmix64
    uint64_t z = (spanState += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The name is built only when it can be exported; running out of memory
// leaves it empty.
void buildName(Span& span, std::string_view detail1, std::string_view detail2 = {},
               std::string_view detail3 = {}, std::string_view detail4 = {},
               std::string_view detail5 = {}) {
    TraceContext& t = tlsTrace;
    if (!t.hasEndpoint || t.allocator == nullptr) return;
    const SourceLocation& l = span.location;
    std::string text = strCat(l.file, ":", l.line, ":", l.column, " (", l.function, ")", detail1, detail2,
                              detail3, detail4, detail5);
    auto* p = static_cast<char*>(tryAllocate(*t.allocator, text.size() == 0 ? 1 : text.size(), 1));
    if (p == nullptr) return;
    std::memcpy(p, text.data(), text.size());
    span.name = std::string_view(p, text.size());
}

bool startSpan(Span& span, const SourceLocation& loc) {
    span = Span{};
    span.location = loc;
    TraceContext& t = tlsTrace;
    if (!t.active) return false;
    uint64_t bits = nextSpanBits();
    std::memcpy(span.id.data(), &bits, sizeof bits);
    if (t.currentSpan) {
        span.parent = *t.currentSpan;
        span.hasParent = true;
    }
    t.currentSpan = span.id;
    return true;
}

}  // namespace

TraceContext& traceContext() { return tlsTrace; }

void setupTrace(std::pmr::memory_resource& allocator, bool hasEndpoint) {
    TraceContext& t = tlsTrace;
    t.hasEndpoint = hasEndpoint;
    if (::getrandom(t.traceId.data(), t.traceId.size(), 0) != static_cast<ssize_t>(t.traceId.size())) {
        uint64_t a = nextSpanBits(), b = nextSpanBits();
        std::memcpy(t.traceId.data(), &a, 8);
        std::memcpy(t.traceId.data() + 8, &b, 8);
    }
    t.currentSpan.reset();
    t.method.reset();
    t.status.reset();
    t.route.reset();
    t.urlPath = {};
    t.urlQuery = {};
    t.allocator = &allocator;
    t.spansEnded = 0;
    t.active = true;
}

void beginSpan(Span& span, const SourceLocation& loc, std::string_view detail) {
    if (!startSpan(span, loc)) return;
    buildName(span, detail);
    span.startNs = nowNs();
}

void beginSpanRequest(Span& span, const SourceLocation& loc, std::string_view method,
                      std::string_view pathname, std::string_view query) {
    if (!startSpan(span, loc)) return;
    if (query.starts_with('?')) query.remove_prefix(1);
    buildName(span, " ", method, " ", pathname, strCat("?", query));
    span.startNs = nowNs();
}

void beginSpanCatch(Span& span, const SourceLocation& loc, std::string_view errorName) {
    if (!startSpan(span, loc)) return;
    buildName(span, " catch error.", errorName);
    span.startNs = nowNs();
}

void endSpan(Span& span) {
    TraceContext& t = tlsTrace;
    if (!t.active) return;
    (void)nowNs();
    if (span.hasParent) t.currentSpan = span.parent;
    else t.currentSpan.reset();
    ++t.spansEnded;
}

void exportTraces() {
    TraceContext& t = tlsTrace;
    t.spansEnded = 0;
    t.active = false;
    t.allocator = nullptr;
}

std::array<char, 32> traceIdHex(const TraceId& id) {
    static const char digits[] = "0123456789abcdef";
    std::array<char, 32> out{};
    for (size_t i = 0; i < id.size(); ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 15];
    }
    return out;
}

}  // namespace mk
