// trace.h: the worker thread's trace state and the spans of traced
// operations.
//
// Every request is one trace: the request frame sets the thread's
// TraceContext up with a fresh trace id (setupTrace), traced operations open
// a span at their start and close it on every way out, and the frame calls
// exportTraces once per connection after the response has been sent.
//
//   SpanScope span(MK_HERE);                        // ends on every way out
//   SpanScope span(MK_HERE, {" ", table, ".", column});
//
//   Span span;                                      // or by hand
//   beginSpanText(span, MK_HERE, sql);
//   ...
//   endSpan(span);
//
// Cost is graded. Outside a request (start-up, shutdown) spans are inert: no
// id, no parent, no start time, and the current span is left as it was.
// In a request without a traces endpoint a span draws a random id and reads
// the clock, nothing more: no name is built and nothing is encoded. Only with
// an endpoint is each span named ("file:line:column (function)" and its
// detail) and, when it ends, encoded as one OTLP Span message into the
// request's allocator; exportTraces then posts all of them in one
// ExportTraceServiceRequest.
//
// Names and attribute values may carry client bytes; ill-formed UTF-8 in them
// is replaced by U+FFFD so that a strict collector does not reject the whole
// export. Well-formed text is kept byte for byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace mk {

struct Uri;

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
    std::string_view name;  // one block in the request's allocator; empty without an endpoint
    uint64_t startNs = 0;
    SpanId id{};
    SpanId parent{};
    bool hasParent = false;
    // A catch span's error origin, sent as its attribute "error.origin"
    // ("file:line"); empty on every other span.
    std::string_view errorOriginFile;
    uint32_t errorOriginLine = 0;
};

struct TraceContext {
    bool active = false;
    TraceId traceId{};
    std::optional<SpanId> currentSpan;
    // The process's traces endpoint for this request; null: nothing is named,
    // encoded or sent.
    const Uri* endpoint = nullptr;
    std::pmr::memory_resource* allocator = nullptr;
    std::optional<std::string_view> method;
    std::optional<uint16_t> status;
    std::optional<std::string_view> route;
    // The root span's url.path and url.query; views into the request.
    std::optional<std::string_view> urlPath;
    std::optional<std::string_view> urlQuery;
    // Encoded Span messages (fields only, no key or length), in the order the
    // spans ended; array and strings in `allocator`.
    std::string_view* spans = nullptr;
    size_t spanCount = 0;
    size_t spanCapacity = 0;

    bool hasEndpoint() const { return endpoint != nullptr; }
};

// The calling thread's trace state.
TraceContext& traceContext();

// Request start: remembers the endpoint (null for none), draws the trace id,
// clears the current span, method, status, route, URL path and query and the
// span list, installs the allocator and makes tracing active.
void setupTrace(std::pmr::memory_resource& allocator, const Uri* endpoint);

// One piece of a span's detail: a text (copied, made well-formed) or an
// unsigned number (decimal). Pieces are formatted only when the span is named.
struct DetailPiece {
    DetailPiece(std::string_view t) : text(t) {}  // NOLINT: implicit on purpose
    DetailPiece(const char* t) : text(t) {}       // NOLINT
    DetailPiece(uint64_t n) : number(n), isNumber(true) {}  // NOLINT
    DetailPiece(uint32_t n) : number(n), isNumber(true) {}  // NOLINT
    DetailPiece(int n) = delete;  // say which width you mean
    std::string_view text;
    uint64_t number = 0;
    bool isNumber = false;
};

// The base name alone.
void beginSpan(Span& span, const SourceLocation& loc);
// The base name followed directly by the pieces, in order.
void beginSpanDetail(Span& span, const SourceLocation& loc, std::initializer_list<DetailPiece> detail);

// The detailed variants; each detail is the text after ")".
// " " + text: statement texts, table names.
void beginSpanText(Span& span, const SourceLocation& loc, std::string_view text);
// " " + method + " " + pathname + "?" + query without its "?".
void beginSpanRequest(Span& span, const SourceLocation& loc, std::string_view method,
                      std::string_view pathname, std::string_view query);
// " catch error." + error name; the line that made the error, when known,
// goes into the span's attribute "error.origin", never into its name.
void beginSpanCatch(Span& span, const SourceLocation& loc, std::string_view errorName,
                    std::string_view originFile = {}, uint32_t originLine = 0);
// " " + table + "." + column.
void beginSpanColumn(Span& span, const SourceLocation& loc, std::string_view table, std::string_view column);
// " " + 40 hex digits.
void beginSpanObjectId(Span& span, const SourceLocation& loc, std::string_view objectIdHex);
// " " + 40 hex digits + " -- " + path.
void beginSpanRevPath(Span& span, const SourceLocation& loc, std::string_view commitIdHex, std::string_view path);
// " read objects/pack".
void beginSpanReadPack(Span& span, const SourceLocation& loc);
// " " + the pack directory entry's name.
void beginSpanGetObject(Span& span, const SourceLocation& loc, std::string_view entryName);
// "(" + count + ")": interned strings (bytes), arrays (elements), objects (members).
void beginSpanJsonValue(Span& span, const SourceLocation& loc, uint64_t count);
// "(" + the number's text as it stands in the input + ")".
void beginSpanJsonNumber(Span& span, const SourceLocation& loc, std::string_view numberText);

// Ends a span begun by any variant above, exactly once, on the thread that
// began it, innermost first. Never fails; a span that cannot be encoded for
// lack of memory is dropped from the export.
void endSpan(Span& span);

// A span that ends with its scope.
class SpanScope {
  public:
    explicit SpanScope(const SourceLocation& loc) { beginSpan(span_, loc); }
    SpanScope(const SourceLocation& loc, std::initializer_list<DetailPiece> detail) {
        beginSpanDetail(span_, loc, detail);
    }
    ~SpanScope() { endSpan(span_); }
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;
    const Span& span() const { return span_; }

  private:
    Span span_;
};

// Records the route pattern that serves the request; the last one wins.
inline void setRoute(std::string_view route) { traceContext().route = route; }

// End of every request, on every path: with an endpoint, posts the request's
// spans and resource attributes (connect within 1 s, all within 3 s; a
// status other than 200 logs one warning), unless the exports are paused
// (ExportBackOff); in every case empties the span list and leaves the state
// inactive.
void exportTraces();

// When exports are tried. The export runs on the worker after the answer,
// so a collector that is down or silent would cost every request its
// bound: after an export that does not reach the collector, exports are
// skipped for a pause that doubles with each failure in a row (`first` up
// to `longest`). When a pause ends one export alone tries again (the
// others still skip until it has reached the collector or failed), and the
// first that gets through ends the outage.
class ExportBackOff {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ExportBackOff(std::chrono::milliseconds first = std::chrono::seconds(30),
                           std::chrono::milliseconds longest = std::chrono::minutes(10))
        : first_(first), longest_(longest) {}

    // True when an export may be made at `now`.
    bool mayTry(Clock::time_point now);
    // An export failed at `now`; true when it begins an outage (the moment
    // to warn, once).
    bool failed(Clock::time_point now);
    // An export reached the collector; true when it ends an outage.
    bool reached();
    // The pause the failures so far have earned.
    std::chrono::milliseconds pause() const;

  private:
    std::chrono::milliseconds pauseLocked() const;
    mutable std::mutex lock_;
    std::chrono::milliseconds first_, longest_;
    int failures_ = 0;
    Clock::time_point until_{};
};

// The trace id as 32 lower-case hexadecimal digits, first byte first.
std::array<char, 32> traceIdHex(const TraceId& id);

}  // namespace mk
