/*
 * Checks the parser by comparing finished document buffers with bytes assembled by hand, and
 * checks the accessors by looking values up in them. Layout tests start from the fixed prefix and
 * append records, so the handles they expect are running byte offsets. Custom readers and a
 * counting allocator stand between test and parser to control how input arrives and when memory
 * runs out. Tests that use accessors share the thread's current-document slot, so a guard must end
 * before its document dies and before another guard begins. The last tests parse under a trace
 * span and compare the recorded steps as an indented tree.
 */
#include "support/json.h"

#include <pthread.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/uri.h"
#include "tracing/otlp_testing.h"
#include "tracing/trace.h"

namespace mk {
namespace {

using namespace std::string_literals;

// Lowest byte first, each `char` cast keeping only the low eight bits: 258 (0x102) becomes 02 01
// 00 00. The braces form a list of four chars, so zero bytes are kept and the result has length 4
// for any value.
std::string u32le(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The `s` suffix carries the literal's length; without it the string would end at its leading zero
// byte. Four one-byte values and three records of 1 + 4 bytes make 19, so the first record a test
// appends has handle 19.
const std::string kPrefix = "\x00\x01\x02\x03"s + "\x06"s + u32le(0) + "\x05"s + u32le(0) + "\x04"s + u32le(0);

// Reads the input a few bytes per call, so that every lookahead meets the
// end of what was read so far.
class TrickleReader final : public JsonReader {
  public:
    // `step` must be at least 1: a step of 0 would make the first read return 0, which the parser
    // takes as the end of the input.
    TrickleReader(std::string_view text, size_t step) : rest_(text), step_(step) {}
    Result<size_t> read(std::span<char> buf) override {
        // The smallest of the three limits wins. Once `rest_` is empty this is 0 on every further
        // call, which keeps the end-of-input signal steady as the reader contract demands.
        size_t n = std::min({buf.size(), rest_.size(), step_});
        std::memcpy(buf.data(), rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

  private:
    // A view, not a copy: the text given to the constructor must outlive the reader.
    std::string_view rest_;
    size_t step_;
};

// Hands out its text, then ends with an error instead of a read of 0.
class FailingEndReader final : public JsonReader {
  public:
    FailingEndReader(std::string_view text, Error end) : rest_(text), end_(end) {}
    Result<size_t> read(std::span<char> buf) override {
        // `rest_` stays empty from here on, so later reads return the same error again. The text
        // before it is delivered in full first, so the parser meets the error only when it asks
        // for more than the text holds.
        if (rest_.empty()) return end_;
        size_t n = std::min(buf.size(), rest_.size());
        std::memcpy(buf.data(), rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view rest_;
    Error end_;
};

// Counts what is outstanding and refuses to pass a budget.
class CountingResource final : public std::pmr::memory_resource {
  public:
    // The default budget is never reached in practice, which leaves a pure counter; a small budget
    // turns the same class into a source of allocation failures.
    explicit CountingResource(size_t budget = SIZE_MAX) : budget_(budget) {}
    // Bytes handed out and not yet given back. Tests read it after a parse: 0 means that
    // everything was returned.
    size_t outstanding = 0;

  private:
    void* do_allocate(size_t bytes, size_t align) override {
        // Written as a subtraction so that a huge `bytes` cannot wrap a sum; `outstanding` never
        // passes `budget_`, so the difference cannot go below zero. With a budget of 5000 and 4000
        // outstanding, 1000 more bytes pass and 1001 throw. Throwing is how a memory resource
        // reports failure, and the parser has to turn it into an error value.
        if (bytes > budget_ - outstanding) throw std::bad_alloc();
        outstanding += bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
        // Trusts the size the caller passes back, so a block returned with a different size than
        // it was requested with also shows up as a wrong count.
        outstanding -= bytes;
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    // Only the same object compares equal, since freeing a block through another instance would
    // spoil both counts.
    bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
    size_t budget_;
};

// Copies the bytes out because the document, and the buffer under its view, dies on return. The
// check is a non-fatal EXPECT since a fatal one needs a void function; a refused text therefore
// gives an empty string after the failure is recorded.
std::string docBytes(std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return doc ? std::string(doc->bytes()) : std::string();
}

// The counterpart for texts that must be refused. An accepted text yields `Unexpected`, which no
// caller compares against, so the caller's own comparison fails as well.
Error errorOf(std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_FALSE(doc.ok()) << "accepted: " << text;
    return doc ? Error::Unexpected : doc.error();
}

// Each text must resolve to a handle inside the prefix, and the buffer must equal the prefix
// exactly, so nothing may be appended for a constant. Whitespace inside an empty array or object
// must not turn it into a new record.
TEST(JsonLayout, ConstantsHaveFixedHandles) {
    struct Case {
        std::string_view text;
        JsonValue root;
    } cases[] = {
        {"null", 1}, {"true", 2}, {"false", 3}, {"\"\"", 4}, {"[]", 9}, {"[ \n\t\r]", 9}, {"{}", 14}, {"{ \r\n\t }", 14},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc.ok()) << c.text;
        EXPECT_EQ(doc->root, c.root) << c.text;
        EXPECT_EQ(doc->bytes(), kPrefix) << c.text;
    }
}

TEST(JsonLayout, NumberDocument) {
    auto doc = json::parse("42");
    ASSERT_TRUE(doc.ok());
    // The number is the first record after the prefix, so its handle is 19. The whole document is
    // 19 + 1 + 4 + 2 = 26 bytes.
    EXPECT_EQ(doc->root, 19u);
    EXPECT_EQ(doc->bytes(), kPrefix + "\x07"s + u32le(2) + "42");
}

// Every byte of a document with each kind of value, and strings shared
// between keys and values.
TEST(JsonLayout, ObjectDocumentByteForByte) {
    // Records appear in the order their values are completed, so members come before their
    // container and the root is last. The string in the array reuses handle 19, which the key "a"
    // created.
    auto doc = json::parse(R"({"a":[1,"a"],"b":null})");
    ASSERT_TRUE(doc.ok());
    std::string want = kPrefix;
    want += "\x06"s + u32le(1) + "a";                                    // 19: "a"
    want += "\x07"s + u32le(1) + "1";                                    // 25: 1
    want += "\x05"s + u32le(2) + u32le(25) + u32le(19);                  // 31: [1,"a"]
    want += "\x06"s + u32le(1) + "b";                                    // 44: "b"
    // Both key handles come first (19, 44), then both value handles (31 for the array, 1 for the
    // null constant). The record takes 1 + 4 + 16 = 21 bytes, so the document ends at 71.
    want += "\x04"s + u32le(2) + u32le(19) + u32le(44) + u32le(31) + u32le(1);  // 50
    EXPECT_EQ(doc->bytes(), want);
    EXPECT_EQ(doc->root, 50u);
}

// The expected handles are running sums of 5 + payload bytes. In the second case the number sits
// at 19 and takes 6 bytes, the inner arrays sit at 25 and 34 with 9 bytes each, and the outer
// array follows at 43. In the third case "1e+5" takes 9 bytes, which puts "0.5e-3" at 28.
TEST(JsonLayout, SharingOfStringsNumbersAndContainers) {
    // Equal strings: one handle, twice.
    EXPECT_EQ(docBytes(R"(["ab","ab"])"),
              kPrefix + "\x06"s + u32le(2) + "ab" + "\x05"s + u32le(2) + u32le(19) + u32le(19));
    // Equal non-empty arrays are written twice; empty ones are the constant.
    EXPECT_EQ(docBytes("[[1],[1],[],[]]"),
              kPrefix + "\x07"s + u32le(1) + "1" + "\x05"s + u32le(1) + u32le(19) + "\x05"s + u32le(1) +
                  u32le(19) + "\x05"s + u32le(4) + u32le(25) + u32le(34) + u32le(9) + u32le(9));
    // 1E5, 1e5 and 1e+5 are one number, "1e+5"; 0.5e-3 keeps its text.
    EXPECT_EQ(docBytes("[1E5,1e5,1e+5,0.5e-3]"),
              kPrefix + "\x07"s + u32le(4) + "1e+5" + "\x07"s + u32le(6) + "0.5e-3" + "\x05"s + u32le(4) +
                  u32le(19) + u32le(19) + u32le(19) + u32le(28));
    // A number and a string with the same text are different values.
    EXPECT_EQ(docBytes(R"([1,"1"])"),
              kPrefix + "\x07"s + u32le(1) + "1" + "\x06"s + u32le(1) + "1" + "\x05"s + u32le(2) + u32le(19) +
                  u32le(25));
}

// In the first case the records are "a" at 19, 1 at 25, "b" at 31, 2 at 37 and 3 at 43. The keys
// stay 19, 31 while the first value slot changes from 25 to 43. The replaced number at 25 remains
// in the buffer, although no handle in the object points to it any more.
TEST(JsonLayout, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    EXPECT_EQ(docBytes(R"({"a":1,"b":2,"a":3})"),
              kPrefix + "\x06"s + u32le(1) + "a" + "\x07"s + u32le(1) + "1" + "\x06"s + u32le(1) + "b" + "\x07"s +
                  u32le(1) + "2" + "\x07"s + u32le(1) + "3" + "\x04"s + u32le(2) + u32le(19) + u32le(31) +
                  u32le(43) + u32le(37));
    // Past the point where repeats are found through an index, too.
    std::string big = "{";
    // Forty distinct keys, k0 to k39, each holding its own number, so a value found under the
    // wrong key would be noticed.
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats one key from near the start and the last one, with values of other kinds, so the
    // replacement can be told apart from the original number.
    big += "\"k3\":\"x\",\"k39\":true}";
    auto doc = json::parse(big);
    ASSERT_TRUE(doc.ok());
    json::CurrentDocument current(*doc);
    EXPECT_EQ(json::objectGetString(doc->root, "k3"), "x");
    EXPECT_EQ(json::objectGet(doc->root, "k39"), kJsonTrue);
    // A neighbour of a replaced key must keep its own value.
    EXPECT_EQ(json::scalarText(*json::objectGet(doc->root, "k38")), "38");
    uint32_t count;
    // The member count follows the tag byte at root + 1. That address need not be aligned, hence
    // the copy instead of a pointer cast. Of 42 members in the text, 40 must remain.
    std::memcpy(&count, doc->bytes().data() + doc->root + 1, 4);
    EXPECT_EQ(count, 40u);
}

// Compares whole buffers, so the extra comma may leave neither an additional element nor a
// different count. Whitespace before and after the comma is covered for both container kinds.
TEST(JsonLayout, TrailingCommaIsTheSameDocument) {
    EXPECT_EQ(docBytes("[1,2,]"), docBytes("[1,2]"));
    EXPECT_EQ(docBytes("[1,2 , \n]"), docBytes("[1,2]"));
    EXPECT_EQ(docBytes(R"({"a":1,})"), docBytes(R"({"a":1})"));
    EXPECT_EQ(docBytes("{\"a\":1 ,\t}"), docBytes(R"({"a":1})"));
}

// Only the exponent is rewritten: "-1.50E-07" keeps its trailing zero and the leading zero of its
// exponent. The 30-digit number is beyond 64-bit range and must survive digit for digit, which
// would fail if it went through a numeric type.
TEST(JsonNumbers, NormalForm) {
    struct Case {
        std::string_view in, stored;
    } cases[] = {
        {"0", "0"},         {"-0", "-0"},         {"10", "10"},       {"0.25", "0.25"},
        {"1E5", "1e+5"},    {"1e-3", "1e-3"},     {"1E+2", "1e+2"},   {"-1.50E-07", "-1.50e-07"},
        {"0e0", "0e+0"},    {"123456789012345678901234567890", "123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.in);
        ASSERT_TRUE(doc.ok()) << c.in;
        // Declared after `doc` so that it is destroyed first, in reverse order, and the slot is
        // emptied while the document still exists. It also frees the slot for the next round of
        // the loop.
        json::CurrentDocument current(*doc);
        EXPECT_EQ(json::tagOf(doc->root), JsonTag::Number) << c.in;
        EXPECT_EQ(json::scalarText(doc->root), c.stored) << c.in;
    }
}

// Expected texts are owning strings because one of them is a single zero byte. A surrogate pair
// combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): for d83d and de00 that is
// 0x10000 + 0xF400 + 0x200 = 0x1F600, written as four UTF-8 bytes. The pair dbff, dfff reaches the
// last code point, U+10FFFF.
TEST(JsonStrings, Escapes) {
    struct Case {
        std::string_view in;
        std::string out;
    } cases[] = {
        {R"("\u0041")", "A"},
        {R"("\u00e9")", "\xc3\xa9"},
        {R"("\u00E9")", "\xc3\xa9"},
        {R"("\u0000")", "\x00"s},
        {R"("\u20ac")", "\xe2\x82\xac"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\tb")", "a\tb"},
        // A surrogate pair is one character.
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
        {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
        {R"("x\uD800\uDC00y")", "x\xf0\x90\x80\x80y"},
        // Raw UTF-8 is kept as it is.
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
        {"\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\"", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.in);
        ASSERT_TRUE(doc.ok()) << c.in;
        json::CurrentDocument current(*doc);
        // Fatal, because `scalarText` below panics on a tag that is neither string nor number and
        // would take the whole test program down.
        ASSERT_EQ(json::tagOf(doc->root), JsonTag::String) << c.in;
        EXPECT_EQ(json::scalarText(doc->root), c.out) << c.in;
    }
}

// Inputs the parser refuses, and with which error. The invalid UTF-8 rows
// are byte-exact: test suites shipped as text lose these bytes.
TEST(JsonErrors, Table) {
    struct Case {
        // Holds its own length, so inputs with zero bytes work. Such rows need the `s` suffix, as
        // a plain literal would be cut at the zero.
        std::string in;
        Error error;
    } cases[] = {
        // No value, or something after it.
        {"", Error::MalformedJson},
        {" \t\r\n", Error::MalformedJson},
        {",", Error::MalformedJson},
        {"]", Error::MalformedJson},
        {"nul", Error::MalformedJson},
        {"tru", Error::MalformedJson},
        {"nullx", Error::MalformedJson},
        {"truefalse", Error::MalformedJson},
        {"1 2", Error::MalformedJson},
        {"{} {}", Error::MalformedJson},
        {"\"a\" x", Error::MalformedJson},
        {"\xef\xbb\xbf{}", Error::MalformedJson},
        {"\xef\xbb{}", Error::MalformedJson},
        {"\xe5", Error::MalformedJson},
        {"\xe9", Error::MalformedJson},
        {"\x00"s, Error::MalformedJson},
        {"[1]\x00"s, Error::MalformedJson},
        {"NaN", Error::MalformedJson},
        {"'a'", Error::MalformedJson},
        // Numbers.
        {"-", Error::MalformedJson},
        {"00", Error::MalformedJson},
        {"01", Error::MalformedJson},
        {"-01", Error::MalformedJson},
        {"1.", Error::MalformedJson},
        {"1.e3", Error::MalformedJson},
        {"1e", Error::MalformedJson},
        {"1e+", Error::MalformedJson},
        {"1E-", Error::MalformedJson},
        {".5", Error::MalformedJson},
        {"+1", Error::MalformedJson},
        {"-a", Error::MalformedJson},
        {"[123\xe5]", Error::MalformedJson},
        {"[1e1\xe5]", Error::MalformedJson},
        {"[0\xe5]\n", Error::MalformedJson},
        {"[1e\xe5]", Error::MalformedJson},
        // Arrays and objects.
        {"[", Error::MalformedJson},
        {"[1", Error::MalformedJson},
        {"[1,", Error::MalformedJson},
        {"[,1]", Error::MalformedJson},
        {"[1,,2]", Error::MalformedJson},
        {"[1,,]", Error::MalformedJson},
        {"[1 2]", Error::MalformedJson},
        {"[a\xe5]", Error::MalformedJson},
        {"[\xff]", Error::MalformedJson},
        {"{", Error::MalformedJson},
        {"{,}", Error::MalformedJson},
        {"{,\"a\":1}", Error::MalformedJson},
        {"{\"a\"}", Error::MalformedJson},
        {"{\"a\" 1}", Error::MalformedJson},
        {"{\"a\":}", Error::MalformedJson},
        {"{\"a\":1,,}", Error::MalformedJson},
        {"{\"a\":1 \"b\":2}", Error::MalformedJson},
        {"{1:2}", Error::MalformedJson},
        {"{a:2}", Error::MalformedJson},
        {"{\"a\":1", Error::MalformedJson},
        {"{\"\xb9\":\"0\",}", Error::MalformedJson},
        // Strings: raw controls, unknown escapes, bad \u, lone surrogates.
        {"\"a\tb\"", Error::MalformedJson},
        {"\"a\nb\"", Error::MalformedJson},
        {"\"\x1f\"", Error::MalformedJson},
        {"\"\\x41\"", Error::MalformedJson},
        {"\"\\a\"", Error::MalformedJson},
        {"\"\\U0041\"", Error::MalformedJson},
        {"\"\\u00g1\"", Error::MalformedJson},
        {"\"\\u-123\"", Error::MalformedJson},
        {"[\"\\u\xe5" "abc\"]", Error::MalformedJson},
        {"[\"\\\xe5\"]", Error::MalformedJson},
        {"\"\\ud800\"", Error::MalformedJson},
        {"\"\\udc00\"", Error::MalformedJson},
        {"\"\\udfff\\ud800\"", Error::MalformedJson},
        {"\"\\ud800\\ud800\"", Error::MalformedJson},
        {"\"\\ud800\\u0041\"", Error::MalformedJson},
        {"\"\\ud800\\n\"", Error::MalformedJson},
        {"\"\\ud800x\"", Error::MalformedJson},
        {"\"\\ud800\\\"", Error::MalformedJson},
        // Invalid UTF-8 inside strings.
        {"\"\x80\"", Error::MalformedJson},                  // lone continuation
        {"\"\xbf\"", Error::MalformedJson},
        {"\"\xff\"", Error::MalformedJson},                  // no lead byte
        {"\"\xf8\x88\x80\x80\x80\"", Error::MalformedJson},  // five-byte form
        {"\"\xc3\x28\"", Error::MalformedJson},              // bad continuation
        {"\"\xe2\x82\x28\"", Error::MalformedJson},
        {"\"\xc0\xaf\"", Error::MalformedJson},              // overlong "/"
        {"\"\xc1\xbf\"", Error::MalformedJson},
        {"\"\xe0\x80\xaf\"", Error::MalformedJson},
        {"\"\xf0\x80\x80\xaf\"", Error::MalformedJson},
        {"\"\xed\xa0\x80\"", Error::MalformedJson},          // encoded surrogates
        {"\"\xed\xbf\xbf\"", Error::MalformedJson},
        {"\"\xf4\x90\x80\x80\"", Error::MalformedJson},      // above U+10FFFF
        {"[\"\xe6\x97\xa5\xd1\x88\xfa\"]", Error::MalformedJson},
        // The input ends inside a string.
        {"\"", Error::EndOfStream},
        {"\"abc", Error::EndOfStream},
        {"[\"a", Error::EndOfStream},
        {"{\"a", Error::EndOfStream},
        {"{\"a\":\"b", Error::EndOfStream},
        {"\"\\", Error::EndOfStream},
        {"\"\\u", Error::EndOfStream},
        {"\"\\u00", Error::EndOfStream},
        {"\"\\u004", Error::EndOfStream},
        {"[\"\\u\xe5\"]", Error::EndOfStream},  // fewer than four bytes left
        {"\"\xc3", Error::EndOfStream},
        {"\"\xe2\x82", Error::EndOfStream},
        {"\"\xf0\x9f\x98", Error::EndOfStream},
        {"\"\\ud83d", Error::EndOfStream},
        {"\"\\ud83d\\", Error::EndOfStream},
        {"\"\\ud83d\\ude0", Error::EndOfStream},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.in);
        // Fatal since the next line reads the error of a refused parse. The printer escapes raw
        // bytes, which keeps rows with invalid UTF-8 readable in the output.
        ASSERT_FALSE(doc.ok()) << "accepted: " << testing::PrintToString(c.in);
        // Compares names rather than enum values so that a mismatch prints both errors in words.
        EXPECT_EQ(errorName(doc.error()), errorName(c.error)) << testing::PrintToString(c.in);
    }
}

// Repeats `open` and `close` as whole units, so nested(2, "[", "]", "1") gives "[[1]]". A unit
// that opens two containers adds two levels per repetition, and its `close` must already list them
// innermost first, as "[{" pairs with "}]".
std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// Numbers and strings add no level but an empty object does: 99 arrays around {} make exactly 100
// and pass, 100 arrays around it make 101 and fail. Fifty repetitions of an array holding an
// object also reach 100, which shows that both kinds share one counter.
TEST(JsonDepth, HundredLevelsParseAndMoreDoNot) {
    EXPECT_TRUE(json::parse(nested(100, "[", "]", "")).ok());
    EXPECT_TRUE(json::parse(nested(99, "[", "]", "{}")).ok());
    EXPECT_TRUE(json::parse(nested(100, "{\"a\":", "}", "1")).ok());
    EXPECT_TRUE(json::parse(nested(50, "[{\"a\":", "}]", "\"deep\"")).ok());
    EXPECT_EQ(errorOf(nested(101, "[", "]", "")), Error::MalformedJson);
    EXPECT_EQ(errorOf(nested(100, "[", "]", "{}")), Error::MalformedJson);
    EXPECT_EQ(errorOf(nested(101, "{\"a\":", "}", "1")), Error::MalformedJson);
}

// The recursion is bounded by the depth limit, not by the input: a hostile
// nesting runs on a thread with a small stack.
TEST(JsonDepth, HostileNestingOnASmallStack) {
    // Carries the input into the thread and the verdict out. `refused` starts as false, so only a
    // parse that ended with the right error can set it.
    struct Job {
        std::string input;
        bool refused = false;
    };
    // Sized once and never grown, so the pointer to a job handed to a thread stays valid.
    std::vector<Job> jobs(3);
    // The first input never closes its arrays, while the other two are balanced and would be valid
    // JSON but for their depth.
    jobs[0].input = std::string(100000, '[');
    jobs[1].input = nested(50000, "{\"\":", "}", "0");
    jobs[2].input = nested(100000, "[", "]", "");
    for (auto& job : jobs) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Unbounded, the deepest input would need tens of megabytes of stack.
        // AddressSanitizer's redzones make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
        pthread_attr_setstacksize(&attr, 2048 * 1024);
#else
        // Shared by at most 100 levels, 256 KiB leaves roughly 2600 bytes of stack for each,
        // counting all the parser's frames on that level. Larger frames or a higher depth limit
        // can make this test crash instead of fail.
        pthread_attr_setstacksize(&attr, 256 * 1024);
#endif
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, &attr,
                      [](void* p) -> void* {
                          // The lambda captures nothing, which lets it convert to the plain
                          // function pointer that `pthread_create` takes; the job arrives through
                          // the void pointer.
                          auto* j = static_cast<Job*>(p);
                          auto doc = json::parse(j->input);
                          // Tests for failure first, so the error is read only when there is one.
                          j->refused = !doc && doc.error() == Error::MalformedJson;
                          return nullptr;
                      },
                      &job),
                  0);
        // Must come before `refused` is read: the join makes the thread's write visible and
        // guarantees that it is finished with the job.
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_TRUE(job.refused);
    }
}

// Values that straddle the end of the first 4096-byte chunk, near the end of
// the input, read in one piece and in trickles.
TEST(JsonInput, ValuesAcrossChunkBoundaries) {
    // Mostly tokens the parser has to look ahead in: literals, escapes, a multi-byte character, a
    // surrogate pair and a number with an exponent.
    const std::string_view tails[] = {"true", "false", "null", "\"\\u00e9\"", "\"\xf0\x9f\x98\x80\"",
                                      "\"\\ud83d\\ude00\"", "1.5e+10"};
    for (std::string_view tail : tails) {
        // Offset 4096 is the first byte of the second chunk. The range moves each tail across that
        // edge: the 14-byte surrogate pair string starting at 4088 runs through 4101 and is split,
        // while a start of 4097 lies wholly in the second chunk.
        for (size_t start = 4088; start <= 4097; ++start) {
            // One bracket and start - 1 spaces put the tail at index `start`, which the next line
            // confirms.
            std::string text = "[" + std::string(start - 1, ' ') + std::string(tail) + "  ]";
            ASSERT_EQ(text.find(tail), start);
            auto whole = json::parse(text);
            ASSERT_TRUE(whole.ok()) << tail << " at " << start;
            // A step of 1 ends the available input after every byte, 3 cuts inside escapes and
            // literals, and 4095 stops one byte short of a full chunk.
            for (size_t step : {1, 3, 4095}) {
                // Built anew for each parse, as reading uses it up.
                TrickleReader reader(text, step);
                auto doc = json::parse(std::pmr::get_default_resource(), reader);
                ASSERT_TRUE(doc.ok()) << tail << " at " << start << " step " << step;
                EXPECT_EQ(doc->bytes(), whole->bytes());
                EXPECT_EQ(doc->root, whole->root);
            }
        }
    }
}

TEST(JsonInput, ReaderErrorsAndEnd) {
    // An error from the reader is passed on.
    FailingEndReader broken("[1, 2", Error::E_EIO);
    auto r1 = json::parse(std::pmr::get_default_resource(), broken);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error(), Error::E_EIO);
    // A reader that ends with EndOfStream instead of a read of 0 bytes is
    // taken at its word in the skip after the element: here the element
    // fills the first chunk exactly and no lookahead passes its end, so the
    // end is met only there.
    std::string exact = "[1," + std::string(4096 - 8, ' ') + "\"ab\"]";
    // 3 + 4088 + 5 bytes. The case depends on this exact size, so a change to the element or to
    // the chunk size means adjusting the padding.
    ASSERT_EQ(exact.size(), 4096u);
    FailingEndReader endsAfter(exact, Error::EndOfStream);
    auto r2 = json::parse(std::pmr::get_default_resource(), endsAfter);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->bytes(), docBytes("[1,\"ab\"]"));
    // The same cut text read from a slice would be `MalformedJson`, because a slice ends with a
    // read of 0. Here the reader's own error must come through instead.
    FailingEndReader cut("[1, 2", Error::EndOfStream);
    auto r3 = json::parse(std::pmr::get_default_resource(), cut);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error(), Error::EndOfStream);
}

TEST(JsonMemory, NothingStaysAllocated) {
    CountingResource counting;
    // One text that parses, one cut inside a string, one with a misplaced comma and one with a
    // lone surrogate, so that the parser is left at different points with memory in hand.
    const std::string_view inputs[] = {R"({"a":[1,2,{"b":"c"}],"d":"e"})", R"({"a":[1,2,{"b":"c)", "[1,,2]",
                                       "\"\\ud800\""};
    for (std::string_view in : inputs) {
        {
            // Scoped so that a successful document gives its buffer back before the final count is
            // checked.
            auto doc = json::parse(&counting, in);
            if (doc) {
                // Equality means that the buffer is the only thing still held: all working memory
                // of the parse has already been returned.
                EXPECT_EQ(counting.outstanding, doc->bytes().size()) << in;  // trimmed
            }
        }
        EXPECT_EQ(counting.outstanding, 0u) << in;
    }
}

// The finished document would need 26,924 bytes: 19 for the prefix, 18,890 for 2000 strings, 6 for
// the number and 8009 for the array. Even the budget of 30,000 must fail, because the parse holds
// other memory besides the final bytes. A parser that needs less working memory could make that
// row succeed.
TEST(JsonMemory, AllocationFailureIsOutOfMemory) {
    std::string big = "[";
    for (int i = 0; i < 2000; ++i) big += "\"s" + std::to_string(i) + "\",";
    big += "0]";
    for (size_t budget : {size_t(0), size_t(100), size_t(5000), size_t(20000), size_t(30000)}) {
        CountingResource tight(budget);
        {
            auto doc = json::parse(&tight, big);
            ASSERT_FALSE(doc.ok()) << budget;
            EXPECT_EQ(doc.error(), Error::OutOfMemory) << budget;
        }
        // After a failure midway, each block obtained before it must have been returned.
        EXPECT_EQ(tight.outstanding, 0u) << budget;
    }
}

// --- Accessors ----------------------------------------------------------------

class JsonAccess : public testing::Test {
  protected:
    // Call `current.reset()` before loading a second time: the assignment below releases the old
    // buffer, which must not be current then. A fatal check here ends only this helper, not the
    // test that called it.
    void load(std::string_view text) {
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed.ok()) << text;
        doc = std::move(*parsed);
        // Refers to the member `doc`, not to the local result, so the guard stays valid after this
        // function returns. It has to follow the move, when `doc` holds the buffer.
        current.emplace(doc);
    }
    // Runs even when a fatal check ended the test early, so the slot is free for the next test on
    // this thread.
    void TearDown() override { current.reset(); }
    // Declared before `current`, which is therefore destroyed first.
    JsonDocument doc;
    std::optional<json::CurrentDocument> current;
};

// Uses the literal handles on purpose, in a document whose own text contains none of these empty
// values, to show that they do not depend on the input.
TEST_F(JsonAccess, ConstantsInEveryDocument) {
    load(R"({"x":[1,"y"]})");
    EXPECT_EQ(json::tagOf(1), JsonTag::Null);
    EXPECT_EQ(json::tagOf(2), JsonTag::True);
    EXPECT_EQ(json::tagOf(3), JsonTag::False);
    EXPECT_EQ(json::tagOf(4), JsonTag::String);
    EXPECT_EQ(json::tagOf(9), JsonTag::Array);
    EXPECT_EQ(json::tagOf(14), JsonTag::Object);
    EXPECT_EQ(json::objectGet(kJsonEmptyObject, "x"), std::nullopt);
    EXPECT_EQ(json::objectGet(kJsonEmptyObject, ""), std::nullopt);
}

TEST_F(JsonAccess, MembersByExactKey) {
    load(R"({"token_type":"bearer","access_token":"t0k","n":7,"a":[],"o":{},"t":true,"f":false,"z":null,
            "\u0061b":"escaped key","dup":1,"dup":"last"})");
    JsonValue root = *json::asObject(doc.root);
    auto tokenType = json::objectGet(root, "token_type");
    ASSERT_TRUE(tokenType);
    EXPECT_EQ(json::tagOf(*tokenType), JsonTag::String);
    EXPECT_EQ(json::objectGetString(root, "access_token"), "t0k");
    // These three differ from a stored key only in case, by a trailing space, or by being a prefix
    // of it, and none may match.
    EXPECT_EQ(json::objectGet(root, "Token_type"), std::nullopt);
    EXPECT_EQ(json::objectGet(root, "token_type "), std::nullopt);
    EXPECT_EQ(json::objectGet(root, "token"), std::nullopt);
    // null is absent for both lookups.
    EXPECT_EQ(json::objectGet(root, "z"), std::nullopt);
    EXPECT_EQ(json::objectGetString(root, "z"), std::nullopt);
    // Non-strings: objectGet finds them, objectGetString does not.
    for (const char* key : {"n", "a", "o", "t", "f"}) {
        EXPECT_TRUE(json::objectGet(root, key).has_value()) << key;
        EXPECT_EQ(json::objectGetString(root, key), std::nullopt) << key;
    }
    EXPECT_EQ(json::scalarText(*json::objectGet(root, "n")), "7");
    EXPECT_EQ(json::objectGet(root, "a"), kJsonEmptyArray);
    EXPECT_EQ(json::objectGet(root, "o"), kJsonEmptyObject);
    EXPECT_EQ(json::objectGet(root, "t"), kJsonTrue);
    EXPECT_EQ(json::objectGetString(root, "ab"), "escaped key");
    EXPECT_EQ(json::objectGetString(root, "dup"), "last");
}

TEST_F(JsonAccess, AsObjectOnlyForObjects) {
    for (std::string_view text : {"[1]", "\"s\"", "1", "true", "false", "null", "[]", "\"\""}) {
        // Empties the slot that the previous round filled, before `load` replaces the document.
        current.reset();
        load(text);
        EXPECT_EQ(json::asObject(doc.root), std::nullopt) << text;
    }
    current.reset();
    load(R"({"a":1})");
    // The handle comes back unchanged, since `asObject` only tests the tag.
    EXPECT_EQ(json::asObject(doc.root), doc.root);
    current.reset();
    load("{}");
    EXPECT_EQ(json::asObject(doc.root), kJsonEmptyObject);
}

TEST(JsonAccessors, ViewOutlivesTheSlot) {
    auto doc = json::parse(R"({"k":"value"})");
    ASSERT_TRUE(doc.ok());
    // Declared outside the guard's scope so that the view can be read after the slot is emptied;
    // `doc` still owns the bytes it points to.
    std::optional<std::string_view> v;
    {
        json::CurrentDocument current(*doc);
        v = json::objectGetString(doc->root, "k");
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "value");
    // And the slot is free for the next document.
    auto other = json::parse("[]");
    ASSERT_TRUE(other.ok());
    json::CurrentDocument next(*other);
    EXPECT_EQ(json::tagOf(other->root), JsonTag::Array);
}

// The position in the list is the tag's numeric value, so JsonTag(4) must give "object".
// Renumbering the enum means reordering this list.
TEST(JsonAccessors, TagNames) {
    const char* names[] = {"zero", "null", "true", "false", "object", "array", "string", "number"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(json::tagName(JsonTag(i)), names[i]);
}

TEST(JsonAccessorsDeathTest, MisuseByTheCallerPanics) {
    // This style starts the test program afresh for each death check instead of only forking,
    // which avoids trouble with threads that are already running.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto doc = json::parse(R"({"a":[1]})");
    ASSERT_TRUE(doc.ok());
    auto other = json::parse("[]");
    ASSERT_TRUE(other.ok());
    // No guard is alive in the test body, so the child starts with an empty slot. The second
    // argument is matched against what the child prints on stderr.
    EXPECT_DEATH(json::tagOf(1), "no current document");
    EXPECT_DEATH(
        {
            json::CurrentDocument c(*doc);
            json::CurrentDocument d(*other);
        },
        "already current");
    EXPECT_DEATH(json::clearCurrentDocument(*doc), "not current");
    EXPECT_DEATH(
        {
            json::CurrentDocument c(*doc);
            json::tagOf(0);
        },
        "outside");
    // The size is the first offset outside the buffer. This document ends at 53 with its root at
    // 40, so handle 53 is one too far and must be refused.
    EXPECT_DEATH(
        {
            json::CurrentDocument c(*doc);
            json::tagOf(uint32_t(doc->bytes().size()));
        },
        "outside");
    // The handle itself is valid here; it is the array tag found behind it that must cause the
    // panic.
    EXPECT_DEATH(
        {
            json::CurrentDocument c(*doc);
            (void)json::objectGet(kJsonEmptyArray, "a");
        },
        "not an object");
}

}  // namespace
}  // namespace mk

namespace mk {
namespace {

// The spans a parse leaves in a traced request, as the export carries
// them, drawn as a tree under the caller's span: one line per span, its
// function and detail, indented two spaces a level, children in the order
// they began.
std::string parseTrace(std::string_view text, Error* error) {
    std::pmr::monotonic_buffer_resource arena;
    Result<Uri> endpoint = parseUri("http://127.0.0.1:9/v1/traces");
    EXPECT_TRUE(endpoint.ok());
    setupTrace(arena, &*endpoint);
    // Serves as the known parent: its id is where the drawing starts, so the parse's own spans can
    // be found without knowing their ids.
    Span caller;
    beginSpan(caller, MK_HERE);
    {
        auto doc = json::parse(text);
        *error = doc ? Error::Unexpected : doc.error();
    }
    // Every span of the parse has ended, on the error paths too.
    EXPECT_EQ(traceContext().currentSpan, caller.id);
    endSpan(caller);
    std::vector<test::DecodedSpan> spans;
    for (size_t i = 0; i < traceContext().spanCount; ++i) {
        auto s = test::decodeSpan(traceContext().spans[i]);
        EXPECT_TRUE(s.has_value());
        // A span that cannot be decoded is reported and skipped, which lets the rest of the tree
        // still be drawn.
        if (s) spans.push_back(*s);
    }
    traceContext().endpoint = nullptr;
    exportTraces();

    // Spans are listed as they ended; siblings end in the order they
    // began, so the list order is also the tree's order.
    std::map<std::string, std::vector<const test::DecodedSpan*>> children;
    // Stores pointers into `spans`, so it must run only once that vector has stopped growing.
    for (const auto& s : spans) children[s.parentId].push_back(&s);
    std::string out;
    // Receives itself as `self` because a lambda cannot call itself by name while its type is
    // still being deduced. Looking up a span without children inserts an empty list, which is
    // harmless during the loop: inserting into a `std::map` leaves references to other entries
    // valid.
    auto draw = [&](auto& self, const std::string& parent, int depth) -> void {
        for (const test::DecodedSpan* s : children[parent]) {
            // "file:line:column (function)detail"
            const size_t open = s->name.find(" (");
            EXPECT_NE(open, std::string::npos) << s->name;
            EXPECT_TRUE(s->name.substr(0, s->name.find(':')).ends_with("support/json.cc")) << s->name;
            // Skips the space and the opening parenthesis. From "(addStr)(0)" this leaves
            // "addStr)(0)", and dropping the first closing parenthesis gives "addStr(0)".
            std::string rest = s->name.substr(open + 2);
            const size_t close = rest.find(')');
            out += std::string(size_t(depth) * 2, ' ') + rest.substr(0, close) + rest.substr(close + 1) + "\n";
            self(self, s->spanId, depth + 1);
        }
    };
    // Built with an explicit length, as the id is raw bytes and may contain zeros. The caller's
    // own span gets no line, because only its children are drawn.
    draw(draw, std::string(reinterpret_cast<const char*>(caller.id.data()), caller.id.size()), 0);
    return out;
}

TEST(JsonTrace, EveryParseStepIsASpanNestedAsItRan) {
    // `Unexpected` in the error column stands for a successful parse, as `parseTrace` reports it
    // that way.
    struct Case {
        const char* text;
        Error error;
        const char* tree;
    };
    // The value step tries number, string, array and object in turn, so attempts that do not match
    // appear as childless spans before the one that does. In parentheses stand the key's length
    // for `addStr`, the member count for arrays and objects, and the number's text for
    // `addNumber`. Changing the order of attempts in the parser changes these trees.
    const Case cases[] = {
        {"{\"k\":[7]}", Error::Unexpected,
         "parse\n"
         "  addStr(0)\n"
         "  addArray(0)\n"
         "  addObject(0)\n"
         "  parseElement\n"
         "    parseWs\n"
         "    parseValue\n"
         "      parseNumber\n"
         "      parseString\n"
         "      parseArray\n"
         "      parseObject\n"
         "        parseWs\n"
         "        parseString\n"
         "          addStr(1)\n"
         "        parseWs\n"
         "        parseWs\n"
         "        parseValue\n"
         "          parseNumber\n"
         "          parseString\n"
         "          parseArray\n"
         "            parseWs\n"
         "            parseValue\n"
         "              parseNumber\n"
         "                addNumber(7)\n"
         "            parseWs\n"
         "            addArray(1)\n"
         "        parseWs\n"
         "        addObject(1)\n"
         "    parseWs\n"},
        // Cut after a comma: every step ends on the way out of the error.
        {"[1,", Error::MalformedJson,
         "parse\n"
         "  addStr(0)\n"
         "  addArray(0)\n"
         "  addObject(0)\n"
         "  parseElement\n"
         "    parseWs\n"
         "    parseValue\n"
         "      parseNumber\n"
         "      parseString\n"
         "      parseArray\n"
         "        parseWs\n"
         "        parseValue\n"
         "          parseNumber\n"
         "            addNumber(1)\n"
         "        parseWs\n"
         "        parseWs\n"
         "        parseValue\n"
         "          parseNumber\n"
         "          parseString\n"
         "          parseArray\n"
         "          parseObject\n"},
        // A literal is read by the value step itself.
        {" true", Error::Unexpected,
         "parse\n"
         "  addStr(0)\n"
         "  addArray(0)\n"
         "  addObject(0)\n"
         "  parseElement\n"
         "    parseWs\n"
         "    parseValue\n"
         "    parseWs\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        // Runs before the error check because `parseTrace` is what fills `error`.
        EXPECT_EQ(parseTrace(c.text, &error), c.tree);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace mk
