#include "tracing/trace.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "support/error.h"
#include "support/https.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/uri.h"
#include "support/utf8.h"
#include "tracing/attributes.h"
#include "tracing/export_request.h"
#include "tracing/protobuf.h"

namespace mk {

namespace {

thread_local TraceContext tlsTrace;

// The collector is on the request's path only after the answer has gone out,
// but it still holds the worker: a collector that is down or hangs must not
// take the pool with it. A collector answers an export in milliseconds; the
// bounds only cut off one that will not, and the back-off spares the
// requests after it.
constexpr std::chrono::milliseconds kExportConnectTimeout{1'000};
constexpr std::chrono::milliseconds kExportTotalTimeout{3'000};

ExportBackOff& exportBackOff() {
    static ExportBackOff* b = new ExportBackOff;  // never destroyed: workers may outlive main's statics
    return *b;
}

// Trace and span ids only have to be unpredictable enough not to collide:
// a system call for each of a page's thousands of spans cost more than the
// work they traced. Each thread draws its seed from the kernel once and
// steps a wyrand generator from there.
class IdGenerator {
  public:
    IdGenerator() {
        if (::getrandom(&state_, sizeof state_, 0) != static_cast<ssize_t>(sizeof state_))
            panic("no random bytes for a trace or span id");
    }
    uint64_t next() {
        state_ += 0xa0761d6478bd642fULL;
        const unsigned __int128 m = static_cast<unsigned __int128>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
        return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
    }

  private:
    uint64_t state_ = 0;
};

thread_local IdGenerator tlsIds;

// Fills an id; an id of all zeros is invalid to collectors, so never that.
void randomBytes(uint8_t* out, size_t n) {
    for (;;) {
        bool zero = true;
        for (size_t at = 0; at < n; at += 8) {
            const uint64_t v = tlsIds.next();
            const size_t k = n - at < 8 ? n - at : 8;
            std::memcpy(out + at, &v, k);
            zero = zero && (v & (k == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * k)) - 1)) == 0;
        }
        if (!zero) return;
    }
}

uint64_t nowNs() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void release(std::pmr::memory_resource* mr, const void* p, size_t n, size_t align) {
    if (mr != nullptr && p != nullptr && n != 0) mr->deallocate(const_cast<void*>(p), n, align);
}

// Builds a span's name in the request's allocator; any failure leaves the
// name empty.
class NameBuilder {
  public:
    explicit NameBuilder(std::pmr::memory_resource* mr) : text_(mr) {
        ok_ = catchOutOfMemory([&] { text_.reserve(160); }).ok();
    }

    void text(std::string_view s) {
        if (!ok_) return;
        ok_ = catchOutOfMemory([&] {
                  if (isValidUtf8(s)) {
                      text_.append(s);
                      return;
                  }
                  Utf8Iterator it{s};
                  while (auto piece = nextUtf8Sequence(it)) text_.append(*piece);
              }).ok();
    }
    void number(uint64_t n) {
        char digits[20];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        text({digits, static_cast<size_t>(end - digits)});
    }
    void piece(const DetailPiece& p) {
        if (p.isNumber) number(p.number);
        else text(p.text);
    }
    // One block of exactly the name's length.
    std::string_view finish(std::pmr::memory_resource* mr) {
        if (!ok_ || text_.empty()) return {};
        auto* p = static_cast<char*>(tryAllocate(*mr, text_.size(), 1));
        if (p == nullptr) return {};
        std::memcpy(p, text_.data(), text_.size());
        return {p, text_.size()};
    }

  private:
    std::pmr::string text_;
    bool ok_ = true;
};

// Steps shared by every variant up to the name: id, parent, current span.
// False when tracing is inactive (the span is then inert).
bool startSpan(Span& span, const SourceLocation& loc) {
    span = Span{};
    span.location = loc;
    TraceContext& t = tlsTrace;
    if (!t.active) return false;
    randomBytes(span.id.data(), span.id.size());
    if (t.currentSpan) {
        span.parent = *t.currentSpan;
        span.hasParent = true;
    }
    t.currentSpan = span.id;
    return true;
}

bool wantsName() {
    const TraceContext& t = tlsTrace;
    return t.endpoint != nullptr && t.allocator != nullptr;
}

void nameBase(NameBuilder& b, const SourceLocation& l) {
    b.text(l.file);
    b.text(":");
    b.number(l.line);
    b.text(":");
    b.number(l.column);
    b.text(" (");
    b.text(l.function);
    b.text(")");
}

// The common begin: the name (with the endpoint only), then the clock, so
// the naming work is not counted in the span.
template <class Detail>
void beginWith(Span& span, const SourceLocation& loc, Detail&& detail) {
    if (!startSpan(span, loc)) return;
    if (wantsName()) {
        NameBuilder b(tlsTrace.allocator);
        nameBase(b, span.location);
        detail(b);
        span.name = b.finish(tlsTrace.allocator);
    }
    span.startNs = nowNs();
}

// Appends one encoded span to the list, growing the array by doubling.
bool appendSpan(TraceContext& t, std::string_view message) {
    if (t.spanCount == t.spanCapacity) {
        size_t capacity = t.spanCapacity == 0 ? 16 : t.spanCapacity * 2;
        auto* grown = static_cast<std::string_view*>(
            tryAllocate(*t.allocator, capacity * sizeof(std::string_view), alignof(std::string_view)));
        if (grown == nullptr) return false;
        for (size_t i = 0; i < t.spanCount; ++i) grown[i] = t.spans[i];
        release(t.allocator, t.spans, t.spanCapacity * sizeof(std::string_view), alignof(std::string_view));
        t.spans = grown;
        t.spanCapacity = capacity;
    }
    t.spans[t.spanCount++] = message;
    return true;
}

// The OTLP Span message of an ended span, in the request's allocator.
Result<std::string_view> encodeSpan(const TraceContext& t, const Span& span) {
    using namespace otlp;
    ByteList message(t.allocator);
    // One allocation for the usual span: the fixed fields take 62 bytes, a
    // root's attributes about 40 more than its path and query.
    size_t expected = 64 + span.name.size();
    if (!span.hasParent) expected += 48 + t.urlPath.value_or("").size() + t.urlQuery.value_or("").size();
    if (!span.errorOriginFile.empty()) expected += 32 + span.errorOriginFile.size();
    TRY(catchOutOfMemory([&] { message.reserve(expected); }));
    TRY(writeFixedBytesField(message, 1, t.traceId));
    TRY(writeFixedBytesField(message, 2, span.id));
    TRY(writeBytesField(message, 3, {}));
    if (span.hasParent) TRY(writeFixedBytesField(message, 4, span.parent));
    TRY(writeBytesField(message, 5, span.name));
    TRY(writeVarintField(message, 6, 2));  // SPAN_KIND_SERVER
    TRY(writeFixed64Field(message, 7, span.startNs));
    TRY(writeFixed64Field(message, 8, nowNs()));
    if (!span.hasParent) {
        AttributeWriter attrs(message, 9, t.allocator);
        if (t.urlPath) TRY(attrs.text("url.path", *t.urlPath));
        if (t.urlQuery) TRY(attrs.text("url.query", *t.urlQuery));
    }
    if (!span.errorOriginFile.empty()) {
        char line[10];
        auto end = std::to_chars(line, line + sizeof line, span.errorOriginLine).ptr;
        std::pmr::string origin(t.allocator);
        TRY(catchOutOfMemory([&] { origin.append(span.errorOriginFile).append(":").append(line, end); }));
        AttributeWriter attrs(message, 9, t.allocator);
        TRY(attrs.text("error.origin", origin));
    }
    auto* exact = static_cast<char*>(tryAllocate(*t.allocator, message.size(), 1));
    if (exact == nullptr) return Error::OutOfMemory;
    std::memcpy(exact, message.data(), message.size());
    return std::string_view(exact, message.size());
}

// The export's POST. A failure to reach the collector pauses the exports,
// with one warning for the outage.
void post(const TraceContext& t, std::string_view body) {
    ExportBackOff& backOff = exportBackOff();
    HttpsRequest req;
    req.method = HttpsMethod::Post;
    req.allowPlainHttp = true;
    req.url = *t.endpoint->text;
    req.body = body;
    req.headers.emplace_back("content-type: application/x-protobuf");
    req.maxBody = 64 * 1024;
    req.connectTimeout = kExportConnectTimeout;
    req.totalTimeout = kExportTotalTimeout;
    Result<HttpsResponse> res = httpsRequest(req);
    // A reply body longer than we care to keep still carries its status,
    // but the client reports only the overflow: the collector was reached.
    if (!res && res.error() != Error::StreamTooLong) {
        if (backOff.failed(ExportBackOff::Clock::now())) {
            log::warningIn("tracer", "otel: ", errorName(res.error()),
                           ", exports paused while the collector cannot be reached");
        }
        return;
    }
    if (backOff.reached()) log::infoIn("tracer", "otel: collector reached again, exports resumed");
    if (!res) return;
    if (res->status != 200) {
        auto hex = traceIdHex(t.traceId);
        log::warningIn("tracer", "otel: ", std::string_view(hex.data(), hex.size()), " ", res->status);
    }
}

void sendExport(TraceContext& t) {
    const ProcessValues& pv = process();
    otlp::ResourceValues v;
    v.service_version = buildVersion;
    v.os_version = pv.osVersion;
    v.os_name = pv.osName;
    v.server_address = std::string_view(pv.serverDomain);
    v.server_port = pv.listenPort;
    v.request_method = t.method;
    v.response_status = t.status;
    v.route = t.route;
    Result<otlp::ByteList> request =
        otlp::buildExportRequest(std::span<const std::string_view>(t.spans, t.spanCount), v, t.allocator);
    if (!request) return;
    post(t, std::string_view(reinterpret_cast<const char*>(request->data()), request->size()));
}

}  // namespace

TraceContext& traceContext() { return tlsTrace; }

void setupTrace(std::pmr::memory_resource& allocator, const Uri* endpoint) {
    TraceContext& t = tlsTrace;
    t.endpoint = endpoint;
    randomBytes(t.traceId.data(), t.traceId.size());
    t.currentSpan.reset();
    t.method.reset();
    t.status.reset();
    t.route.reset();
    // Views into the previous request's memory must never reach this one.
    t.urlPath.reset();
    t.urlQuery.reset();
    t.spans = nullptr;
    t.spanCount = 0;
    t.spanCapacity = 0;
    t.allocator = &allocator;
    t.active = true;
}

void beginSpan(Span& span, const SourceLocation& loc) {
    beginWith(span, loc, [](NameBuilder&) {});
}

void beginSpanDetail(Span& span, const SourceLocation& loc, std::initializer_list<DetailPiece> detail) {
    beginWith(span, loc, [&](NameBuilder& b) {
        for (const DetailPiece& p : detail) b.piece(p);
    });
}

void beginSpanText(Span& span, const SourceLocation& loc, std::string_view text) {
    beginSpanDetail(span, loc, {" ", text});
}

void beginSpanRequest(Span& span, const SourceLocation& loc, std::string_view method, std::string_view pathname,
                      std::string_view query) {
    if (query.starts_with('?')) query.remove_prefix(1);
    beginSpanDetail(span, loc, {" ", method, " ", pathname, "?", query});
}

void beginSpanCatch(Span& span, const SourceLocation& loc, std::string_view errorName, std::string_view originFile,
                    uint32_t originLine) {
    beginSpanDetail(span, loc, {" catch error.", errorName});
    span.errorOriginFile = originFile;
    span.errorOriginLine = originLine;
}

void beginSpanColumn(Span& span, const SourceLocation& loc, std::string_view table, std::string_view column) {
    beginSpanDetail(span, loc, {" ", table, ".", column});
}

void beginSpanObjectId(Span& span, const SourceLocation& loc, std::string_view objectIdHex) {
    beginSpanDetail(span, loc, {" ", objectIdHex});
}

void beginSpanRevPath(Span& span, const SourceLocation& loc, std::string_view commitIdHex, std::string_view path) {
    beginSpanDetail(span, loc, {" ", commitIdHex, " -- ", path});
}

void beginSpanReadPack(Span& span, const SourceLocation& loc) {
    beginSpanDetail(span, loc, {" read objects/pack"});
}

void beginSpanGetObject(Span& span, const SourceLocation& loc, std::string_view entryName) {
    beginSpanDetail(span, loc, {" ", entryName});
}

void beginSpanJsonValue(Span& span, const SourceLocation& loc, uint64_t count) {
    beginSpanDetail(span, loc, {"(", count, ")"});
}

void beginSpanJsonNumber(Span& span, const SourceLocation& loc, std::string_view numberText) {
    beginSpanDetail(span, loc, {"(", numberText, ")"});
}

void endSpan(Span& span) {
    TraceContext& t = tlsTrace;
    if (!t.active) return;
    if (t.endpoint != nullptr && t.allocator != nullptr) {
        // Running out of request memory drops this span whole; the spans
        // ended before it stay, and the request goes on.
        Result<std::string_view> message = encodeSpan(t, span);
        if (message && !appendSpan(t, *message)) release(t.allocator, message->data(), message->size(), 1);
        release(t.allocator, span.name.data(), span.name.size(), 1);
    }
    if (span.hasParent) t.currentSpan = span.parent;
    else t.currentSpan.reset();
}

bool ExportBackOff::mayTry(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failures_ == 0) return true;
    if (now < until_) return false;
    // This one tries; the others wait for its outcome as long again.
    until_ = now + pauseLocked();
    return true;
}

bool ExportBackOff::failed(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failures_ < 30) ++failures_;
    until_ = now + pauseLocked();
    return failures_ == 1;
}

bool ExportBackOff::reached() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(failures_, 0) != 0;
}

std::chrono::milliseconds ExportBackOff::pause() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pauseLocked();
}

std::chrono::milliseconds ExportBackOff::pauseLocked() const {
    if (failures_ == 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds p = first_;
    for (int i = 1; i < failures_ && p < longest_; ++i) p *= 2;
    return std::min(p, longest_);
}

void exportTraces() {
    TraceContext& t = tlsTrace;
    if (t.active && t.endpoint != nullptr && t.allocator != nullptr &&
        exportBackOff().mayTry(ExportBackOff::Clock::now()))
        sendExport(t);
    if (t.allocator != nullptr)
        release(t.allocator, t.spans, t.spanCapacity * sizeof(std::string_view), alignof(std::string_view));
    t.spans = nullptr;
    t.spanCount = 0;
    t.spanCapacity = 0;
    t.urlPath.reset();
    t.urlQuery.reset();
    t.active = false;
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
