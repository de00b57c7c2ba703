// trace.h: the worker thread's trace state and the spans of traced
// operations.
//
// Every request is one trace: the request frame sets the thread's
// TraceContext up with a fresh trace id (setupTrace), traced operations open
// a span at their start and close it on every way out, and the frame calls
// exportTraces once per connection after the response has been sent.
//
//   Span span;
//   beginSpan(span, MK_HERE);
//   ScopeExit end([&] { endSpan(span); });
//
// Outside a request (start-up, shutdown) the state is inactive and spans are
// empty: no id, no parent, no start time, and the current span is left as it
// was.
//
// This is the first cut of the subsystem: ids, parents and names are kept,
// but ended spans are not yet encoded and exportTraces sends nothing; the
// OTLP encoding and the HTTP export replace the bodies of endSpan and
// exportTraces without changing this interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace mk {

// The constant record that names a traced call site.
struct SourceLocation {
    std::string_view module;
    std::string_view file;
    std::string_view function;
    uint32_t line = 0;
    uint32_t column = 0;

#if defined(__cpp_lib_source_location)
    static constexpr SourceLocation from(std::string_view function,
                                         std::source_location loc = std::source_location::current()) {
        return SourceLocation{"morvane.kevra", loc.file_name(), function, loc.line(), loc.column()};
    }
#else
    // clang 14 (the fuzz build) cannot give std::source_location with this
    // standard library; its builtins can.
    static constexpr SourceLocation from(std::string_view function, const char* file = __builtin_FILE(),
                                         uint32_t line = __builtin_LINE(), uint32_t column = __builtin_COLUMN()) {
        return SourceLocation{"morvane.kevra", file, function, line, column};
    }
#endif
};

// The call site of the enclosing function, named after it.
#define MK_HERE (::mk::SourceLocation::from(__func__))

using SpanId = std::array<uint8_t, 8>;
using TraceId = std::array<uint8_t, 16>;

struct Span {
    SourceLocation location;
    std::string_view name;  // in the request's allocator; empty without an exporter
    uint64_t startNs = 0;
    SpanId id{};
    SpanId parent{};
    bool hasParent = false;
};

struct TraceContext {
    bool active = false;
    TraceId traceId{};
    std::optional<SpanId> currentSpan;
    bool hasEndpoint = false;
    std::pmr::memory_resource* allocator = nullptr;
    std::optional<std::string_view> method;
    std::optional<uint16_t> status;
    std::optional<std::string_view> route;
    std::string_view urlPath;
    std::string_view urlQuery;
    // Spans ended in this request (the encoded list replaces this count).
    uint32_t spansEnded = 0;
};

// The calling thread's trace state.
TraceContext& traceContext();

// Request start: copies the endpoint's presence, draws the trace id, clears
// the current span, method, status and route, installs the allocator and
// makes tracing active.
void setupTrace(std::pmr::memory_resource& allocator, bool hasEndpoint);

void beginSpan(Span& span, const SourceLocation& loc, std::string_view detail = {});
void endSpan(Span& span);

// The detailed variants whose texts other parts rely on.
// " " + method + " " + pathname + "?" + query without its "?".
void beginSpanRequest(Span& span, const SourceLocation& loc, std::string_view method,
                      std::string_view pathname, std::string_view query);
// " catch error." + error name.
void beginSpanCatch(Span& span, const SourceLocation& loc, std::string_view errorName);

// Records the route pattern that serves the request.
inline void setRoute(std::string_view route) { traceContext().route = route; }

// Sends (or drops) the request's spans and leaves the state inactive.
void exportTraces();

// The trace id as 32 lower-case hexadecimal digits, first byte first.
std::array<char, 32> traceIdHex(const TraceId& id);

}  // namespace mk
