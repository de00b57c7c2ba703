/*
 * Checks how spans are opened, nested, named and encoded into OTLP bytes, and how failed exports
 * are held back. The span tests share the state behind traceContext(): opening a span makes it the
 * current one, ending it restores its parent and, given an endpoint, appends one encoded entry to
 * the context's list. Most of them set that state up through a scoped helper, so a trace must be
 * torn down before the next begins. The expected bytes are written out by hand or read back with a
 * test decoder. The back-off tests use no span state and pass in their own time points.
 */
#include "tracing/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/frame_testing.h"
#include "support/uri.h"
#include "tracing/attributes.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using namespace std::string_literals;

// One traced "request" on this thread; nothing is sent at its end. Like a
// request's allocator, the arena gives everything back at once.
struct Traced {
    explicit Traced(const Uri* endpoint, std::pmr::memory_resource* mr = nullptr) {
        // The arena is declared last but is already constructed here, since members are
        // initialised before the constructor body runs. A test that passes its own resource must
        // keep it, and the endpoint, alive longer than this object, so both are declared first.
        setupTrace(mr != nullptr ? *mr : arena, endpoint);
    }
    ~Traced() {
        // The endpoint has to be cleared before exportTraces(), or ending the test's trace could
        // try to send its spans. The arena is destroyed after this body, so the entries still have
        // their memory during the call.
        traceContext().endpoint = nullptr;
        exportTraces();
    }
    std::vector<std::string> entries() const {
        const TraceContext& t = traceContext();
        std::vector<std::string> out;
        // Copies the bytes into strings of their own, which makes them independent of the resource
        // the trace allocates from.
        for (size_t i = 0; i < t.spanCount; ++i) out.emplace_back(t.spans[i]);
        return out;
    }
    std::pmr::monotonic_buffer_resource arena;
};

Uri endpoint() {
    auto uri = parseUri("http://127.0.0.1:9/v1/traces");
    EXPECT_TRUE(uri.ok());
    return std::move(*uri);
}

TEST(Span, InertOutsideARequest) {
    ASSERT_FALSE(traceContext().active);
    // A recognisable current span, so that the test can tell if begin or end touches it while no
    // trace is active.
    traceContext().currentSpan = SpanId{1, 2, 3, 4, 5, 6, 7, 8};
    Span s;
    beginSpanText(s, MK_HERE, "users");
    EXPECT_EQ(s.location.function, "TestBody");
    EXPECT_TRUE(s.name.empty());
    EXPECT_EQ(s.startNs, 0u);
    EXPECT_EQ(s.id, SpanId{});
    EXPECT_FALSE(s.hasParent);
    endSpan(s);
    EXPECT_EQ(traceContext().currentSpan, (SpanId{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(traceContext().spanCount, 0u);
    // Clears the planted id so that it does not remain in the context for later tests on this
    // thread.
    traceContext().currentSpan.reset();
}

// Without an endpoint, ids, parents and start times are still kept, but the names stay empty and
// no entry is stored.
TEST(Span, ParentsNestWithoutAnEndpointAndNothingIsNamedOrEncoded) {
    Traced t(nullptr);
    Span root, a, b;
    beginSpan(root, MK_HERE);
    EXPECT_FALSE(root.hasParent);
    EXPECT_NE(root.startNs, 0u);
    beginSpanColumn(a, MK_HERE, "users", "name");
    EXPECT_TRUE(a.hasParent);
    EXPECT_EQ(a.parent, root.id);
    EXPECT_TRUE(a.name.empty());
    endSpan(a);
    EXPECT_EQ(traceContext().currentSpan, root.id);
    beginSpan(b, MK_HERE);
    EXPECT_EQ(b.parent, root.id);
    EXPECT_NE(b.id, a.id);
    endSpan(b);
    endSpan(root);
    EXPECT_FALSE(traceContext().currentSpan.has_value());
    EXPECT_TRUE(t.entries().empty());
}

TEST(Span, DetailTexts) {
    Uri ep = endpoint();
    Traced t(&ep);
    struct Case {
        std::string want;
        // Captureless lambdas convert to this plain pointer. MK_HERE expands inside each lambda,
        // which is why the names below contain operator() and not TestBody.
        void (*begin)(Span&);
    };
    // Only the end of each name is given, because the file, line and column in front vary. An
    // empty query still leaves the bare "?", and an empty text still leaves the separating space;
    // JSON details follow the location with no space.
    const Case cases[] = {
        {" GET /a/b?x=1", [](Span& s) { beginSpanRequest(s, MK_HERE, "GET", "/a/b", "?x=1"); }},
        {" GET /a/b?", [](Span& s) { beginSpanRequest(s, MK_HERE, "GET", "/a/b", ""); }},
        {" catch error.OutOfMemory", [](Span& s) { beginSpanCatch(s, MK_HERE, "OutOfMemory"); }},
        {" settings.last_updated", [](Span& s) { beginSpanColumn(s, MK_HERE, "settings", "last_updated"); }},
        {" users", [](Span& s) { beginSpanText(s, MK_HERE, "users"); }},
        {" ", [](Span& s) { beginSpanText(s, MK_HERE, ""); }},
        {" a (b): \xC3\xA9", [](Span& s) { beginSpanText(s, MK_HERE, "a (b): \xC3\xA9"); }},
        {" " + std::string(40, 'a') + " -- dir/a file",
         [](Span& s) { beginSpanRevPath(s, MK_HERE, std::string(40, 'a'), "dir/a file"); }},
        {" read objects/pack", [](Span& s) { beginSpanReadPack(s, MK_HERE); }},
        {" pack-1.idx", [](Span& s) { beginSpanGetObject(s, MK_HERE, "pack-1.idx"); }},
        {"(0)", [](Span& s) { beginSpanJsonValue(s, MK_HERE, 0); }},
        {"(3)", [](Span& s) { beginSpanJsonValue(s, MK_HERE, 3); }},
        {"(-1.5e3)", [](Span& s) { beginSpanJsonNumber(s, MK_HERE, "-1.5e3"); }},
        // Client bytes that are not UTF-8 are replaced, one U+FFFD a byte.
        {" /a\xEF\xBF\xBD\xEF\xBF\xBD", [](Span& s) { beginSpanText(s, MK_HERE, "/a\xFF\xC3"); }},
    };
    for (const Case& c : cases) {
        Span s;
        c.begin(s);
        std::string name(s.name);
        EXPECT_TRUE(name.ends_with(c.want)) << name;
        // "file:line:column (function)" and then the detail.
        std::string base = name.substr(0, name.size() - c.want.size());
        EXPECT_TRUE(base.starts_with(std::string(s.location.file) + ":")) << base;
        // With the detail cut off, the rest must end exactly at the location, so extra characters
        // between the two would fail here.
        EXPECT_TRUE(base.ends_with(" (operator())")) << base;
        endSpan(s);
    }
    Span plain;
    beginSpan(plain, MK_HERE);
    EXPECT_TRUE(std::string_view(plain.name).ends_with(" (TestBody)")) << plain.name;
    endSpan(plain);
}

TEST(SpanEnd, EncodesChildAndRootAsTheirFieldsInEndOrder) {
    Uri ep = endpoint();
    Traced t(&ep);
    TraceContext& tc = traceContext();
    tc.urlPath = "/";
    tc.urlQuery = "";
    Span r, a, b;
    beginSpan(r, MK_HERE);
    beginSpan(a, MK_HERE);
    beginSpan(b, MK_HERE);
    const size_t nb = b.name.size(), nr = r.name.size();
    const uint64_t startB = b.startNs;
    endSpan(b);
    endSpan(a);
    endSpan(r);
    std::vector<std::string> e = t.entries();
    // Entries follow the order of ending, so e[0] is b, e[1] is a and e[2] is the root r.
    ASSERT_EQ(e.size(), 3u);

    std::string tid(reinterpret_cast<const char*>(tc.traceId.data()), 16);
    auto id = [](const SpanId& s) { return std::string(reinterpret_cast<const char*>(s.data()), 8); };
    // Child: trace id, span id, empty trace_state, parent, name, kind 2,
    // start, end.
    const std::string& child = e[0];
    // Below 128 the name's length fits in one varint byte, which the offsets below rely on.
    ASSERT_LT(nb, 128u);
    // 18 bytes of trace id, 10 of span id, 2 of empty trace_state, 10 of parent, 2 + nb of name, 2
    // of kind and 9 for each time make 62 + nb.
    ASSERT_EQ(child.size(), 62 + nb);
    std::string expect = "\x0A\x10"s + tid + "\x12\x08" + id(b.id) + "\x1A\x00"s + "\x22\x08" + id(b.parent) +
                         "\x2A" + char(nb) + std::string(b.location.file) ;
    EXPECT_EQ(child.substr(0, expect.size()), expect);
    EXPECT_EQ(child.substr(42 + nb, 3), "\x30\x02\x39"s);
    std::string start;
    // Fixed 64-bit fields are little-endian: a start of 0x0102 would give 02 01 and then six zero
    // bytes.
    for (int i = 0; i < 8; ++i) start += char(startB >> (8 * i));
    EXPECT_EQ(child.substr(45 + nb, 8), start);
    EXPECT_EQ(child[53 + nb], '\x41');

    // Root: no parent, and url.path then url.query at the end.
    const std::string& root = e[2];
    // The child's 62 loses the 10 parent bytes and gains two attributes of 17 bytes each, which
    // gives 86. The query is set but empty, so it is still written, with a zero-length value.
    ASSERT_EQ(root.size(), 86 + nr);
    EXPECT_EQ(root.find("\x22\x08"s), std::string::npos);
    EXPECT_TRUE(root.ends_with("\x4A\x0F\x0A\x08url.path\x12\x03\x0A\x01/\x4A\x0F\x0A\x09url.query\x12\x02\x0A\x00"s));

    auto decoded = test::decodeSpan(e[1]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->spanId, id(a.id));
    EXPECT_EQ(decoded->parentId, id(r.id));
    EXPECT_GE(decoded->end, decoded->start);
    EXPECT_TRUE(decoded->attributes.empty());
}

TEST(SpanEnd, QueryKeepsItsQuestionMarkAndMissingValuesAreLeftOut) {
    Uri ep = endpoint();
    {
        Traced t(&ep);
        traceContext().urlPath = "/x";
        traceContext().urlQuery = "?a=1";
        Span r;
        beginSpan(r, MK_HERE);
        endSpan(r);
        ASSERT_EQ(t.entries().size(), 1u);
        // The lengths nest: 4 bytes of text make a 6-byte value, and 11 bytes of key plus 8 of
        // wrapped value make 19, or 0x13.
        EXPECT_TRUE(t.entries()[0].ends_with("\x4A\x13\x0A\x09url.query\x12\x06\x0A\x04?a=1"s));
    }
    {
        // A new request forgets the previous one's path and query.
        Traced t(&ep);
        // Path and query are not set here, unlike the empty query of the previous test, so neither
        // attribute may appear.
        Span r;
        beginSpan(r, MK_HERE);
        endSpan(r);
        auto s = test::decodeSpan(t.entries().at(0));
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->attributes.empty());
    }
}

TEST(SpanEnd, RunningOutOfMemoryDropsOnlyThatSpan) {
    Uri ep = endpoint();
    bool sawPartial = false;
    // Each budget is too small for all 41 spans (40 children and the root), so recording has to
    // fail at different points.
    for (size_t budget : {2000u, 3000u, 4000u, 6000u, 8000u}) {
        test::LimitedResource mr(budget);
        Traced t(&ep, &mr);
        Span r;
        beginSpan(r, MK_HERE);
        size_t before = 0;
        for (int i = 0; i < 40; ++i) {
            Span c;
            beginSpanText(c, MK_HERE, std::string(30, 'x'));
            endSpan(c);
            // Every entry present is whole; the list never shrinks.
            ASSERT_GE(traceContext().spanCount, before);
            before = traceContext().spanCount;
            // Nesting must be restored even when the child could not be recorded; otherwise later
            // spans would get a wrong parent.
            EXPECT_EQ(traceContext().currentSpan, r.id);
        }
        endSpan(r);
        EXPECT_FALSE(traceContext().currentSpan.has_value());
        EXPECT_LT(traceContext().spanCount, 41u) << budget;
        if (traceContext().spanCount > 0) sawPartial = true;
        for (const std::string& e : t.entries()) {
            auto s = test::decodeSpan(e);
            ASSERT_TRUE(s) << budget;
            EXPECT_EQ(s->traceId.size(), 16u);
        }
    }
    // Guards against a vacuous pass: at least one budget must have stored some spans before
    // running out.
    EXPECT_TRUE(sawPartial);
}

TEST(Attributes, IllFormedUtf8IsReplacedAndValidTextKept) {
    auto mr = std::pmr::new_delete_resource();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut off
    };
    for (const Case& c : cases) {
        otlp::ByteList out(mr);
        ASSERT_TRUE(otlp::writeAnyValueString(out, c.in).ok());
        std::string got(out.begin(), out.end());
        // The expected bytes are a tag, a one-byte length and the text. The length counts the text
        // after replacement: "a", one bad byte and "b" become 1 + 3 + 1 = 5 bytes. Empty input
        // still gives the tag and a zero length.
        EXPECT_EQ(got, "\x0A"s + char(c.out.size()) + c.out) << c.in;
    }
}

// The pause after failed exports, on a clock the test moves: it doubles
// with each failure in a row up to its longest, lets one export alone try
// when it ends, and the first export that gets through ends it.
TEST(ExportBackOff, PausesDoubleLetOneTryAndEndWhenReached) {
    using namespace std::chrono_literals;
    // The first pause is 10 s and the longest 40 s.
    ExportBackOff b(10s, 40s);
    const auto t0 = ExportBackOff::Clock::time_point{} + 1000s;
    EXPECT_TRUE(b.mayTry(t0));
    EXPECT_TRUE(b.mayTry(t0));  // no outage: every export tries
    EXPECT_EQ(b.pause(), 0ms);
    EXPECT_FALSE(b.reached());  // reaching it ends no outage

    EXPECT_TRUE(b.failed(t0));  // the outage begins: warn
    EXPECT_EQ(b.pause(), 10s);
    EXPECT_FALSE(b.mayTry(t0 + 9999ms));
    EXPECT_TRUE(b.mayTry(t0 + 10s));    // the one that tries again
    EXPECT_FALSE(b.mayTry(t0 + 10s));   // the others skip meanwhile
    EXPECT_FALSE(b.mayTry(t0 + 19s));

    struct Step {
        std::chrono::seconds at;     // of the failure, after t0
        std::chrono::seconds pause;  // earned by then
    } steps[] = {{12s, 20s}, {40s, 40s}, {90s, 40s}, {200s, 40s}};
    // Each pause runs from the failure, not from the try before it. Failing at 12 s blocks until
    // 32 s, at 40 s until 80 s, at 90 s until 130 s and at 200 s until 240 s, so every failure in
    // the table comes after the previous pause has ended.
    for (const Step& s : steps) {
        EXPECT_FALSE(b.failed(t0 + s.at)) << s.at.count();  // still the same outage: no warning
        EXPECT_EQ(b.pause(), s.pause) << s.at.count();
        EXPECT_FALSE(b.mayTry(t0 + s.at + s.pause - 1ms)) << s.at.count();
        EXPECT_TRUE(b.mayTry(t0 + s.at + s.pause)) << s.at.count();
    }
    EXPECT_TRUE(b.reached());   // the outage ends: say so
    EXPECT_EQ(b.pause(), 0ms);
    // 201 s lies inside the pause that would have lasted until 240 s, so this shows that reached()
    // lifted it. Asking twice shows that the limit of one try is gone too.
    EXPECT_TRUE(b.mayTry(t0 + 201s));
    EXPECT_TRUE(b.mayTry(t0 + 201s));
    EXPECT_TRUE(b.failed(t0 + 202s));  // a new outage starts from the first pause
    EXPECT_EQ(b.pause(), 10s);
}

TEST(TraceId, HexIsLowerCaseFirstByteFirst) {
    TraceId id;
    // Bytes below 16 check that each keeps its leading zero: 10 becomes "0a", giving 32 digits for
    // 16 bytes.
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(i);
    auto hex = traceIdHex(id);
    EXPECT_EQ(std::string(hex.data(), hex.size()), "000102030405060708090a0b0c0d0e0f");
}

}  // namespace
}  // namespace mk
