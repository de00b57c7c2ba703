/*
 * Feeds request heads held in memory to readRequestHead and checks the method, path, query and
 * headers that come back, or the error. Most tests go through RequestHead::parse, which copies the
 * head up against an inaccessible page, reads it through a TextByteSource and hands back the
 * parsed result. Only the last test keeps its own source, because it asks that source afterwards
 * how far it was read.
 */
#include "server/request.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "server/bit_allocator.h"

namespace mk {
namespace {

// Parses `head` placed at the very end of a readable page followed by an
// inaccessible one, so any read past the input faults.
class GuardedText {
  public:
    explicit GuardedText(std::string_view text) {
        size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds the text up to whole pages and adds one for the guard: with 4096-byte pages, 5000
        // bytes take 2 + 1 = 3 pages, and an empty text takes the guard alone.
        size_t pages = (text.size() + page - 1) / page + 1;
        size_ = pages * page;
        base_ = static_cast<char*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + size_ - page, page, PROT_NONE);
        // The slack goes before the text, so that its last byte touches the guard page; a read
        // before the start is not caught unless the text fills its pages exactly.
        char* start = base_ + size_ - page - text.size();
        std::memcpy(start, text.data(), text.size());
        view_ = std::string_view(start, text.size());
    }
    ~GuardedText() { ::munmap(base_, size_); }
    std::string_view view() const { return view_; }

  private:
    char* base_;
    size_t size_;
    std::string_view view_;
};

// gtest builds a new fixture for each test, so the allocator and the line buffer are shared by the
// parses of one test but not between tests.
class RequestHead : public ::testing::Test {
  protected:
    BitAllocator alloc{systemPageSize()};
    char line[kHeadPieceMax];

    Result<Request> parse(std::string_view head) {
        // Unmapped when parse returns, so whatever the tests read from the Request afterwards must
        // not point into the input.
        GuardedText g(head);
        TextByteSource in(g.view());
        return readRequestHead(in, nullptr, line, alloc);
    }
};

TEST_F(RequestHead, MethodLookup) {
    EXPECT_EQ(lookupMethod("GET"), Method::GET);
    EXPECT_EQ(lookupMethod("OPTIONS"), Method::OPTIONS);
    EXPECT_EQ(lookupMethod("QUERY"), Method::QUERY);
    EXPECT_EQ(lookupMethod("get"), std::nullopt);
    EXPECT_EQ(lookupMethod("GE"), std::nullopt);
    EXPECT_EQ(lookupMethod("GETTING"), std::nullopt);
    EXPECT_EQ(lookupMethod("PROPFIND"), std::nullopt);
    // Relies on the enumerators running from 0 to QUERY without gaps; a method numbered after
    // QUERY would need a new end here.
    for (int m = 0; m <= static_cast<int>(Method::QUERY); ++m)
        EXPECT_EQ(lookupMethod(methodName(static_cast<Method>(m))), static_cast<Method>(m));
}

TEST_F(RequestHead, AcceptedHeads) {
    auto r = parse("GET /a/../b?x HTTP/1.1\r\nContent-Type: text/html\r\nX-A:   v  \r\n"
                   "Accept: a\r\nAccept: b\r\nSet-Cookie: 1\r\nSet-Cookie: 2\r\n: empty\r\n"
                   "X-Tab:\tv\t\r\nX-Lone: a\rb\nc\r\n\r\nBODY");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, Method::GET);
    EXPECT_EQ(r->path(), "/b");
    EXPECT_EQ(r->query(), "?x");
    EXPECT_EQ(r->headers.getHeader("content-type"), "text/html");
    EXPECT_EQ(r->headers.getHeader("x-a"), "v");
    EXPECT_EQ(r->headers.getHeader("accept"), "a, b");
    EXPECT_EQ(r->headers.getHeader(""), "empty");
    EXPECT_EQ(r->headers.getHeader("x-tab"), "\tv\t");   // only spaces are trimmed
    EXPECT_EQ(r->headers.getHeader("x-lone"), "a\rb\nc"); // only CRLF ends a line
    // Set-Cookie is the repeated field that is not joined with a comma, since a cookie's own text
    // may hold one; both lines stay, in order.
    EXPECT_EQ(r->headers.bytes().find("set-cookie: 1\r\nset-cookie: 2\r\n") != std::string_view::npos, true);
}

TEST_F(RequestHead, TargetsAreNormalised) {
    // Encoded dots count as dots, and ".." at the root stays there, but "%2F" is kept encoded so
    // that it never turns into a separator. In "/a/./b/../c" the "." goes, ".." takes "b" away,
    // and "/a/c" is left.
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    } cases[] = {
        {"/", "/", ""},
        {"/a/./b/../c", "/a/c", ""},
        {"/a/%2e%2E/b", "/b", ""},
        {"/a/.%2e/b", "/b", ""},
        {"/a/%2e/b", "/a/b", ""},
        {"/../../etc/passwd", "/etc/passwd", ""},
        {"/a\\..\\b", "/b", ""},
        {"/x?", "/x", ""},
        {"/x?a=1&b", "/x", "?a=1&b"},
        {"/.//x", "//x", ""},
        {"/a%2Fb", "/a%2Fb", ""},
    };
    for (const Case& c : cases) {
        auto r = parse(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->path(), c.path) << c.target;
        EXPECT_EQ(r->query(), c.query) << c.target;
    }
}

TEST_F(RequestHead, RefusedHeads) {
    const char* cases[] = {
        "get / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
        "GET / http/1.1\r\n\r\n",
        "GET / HTTP/1.1 \r\n\r\n",
        "GET  / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\n\n",
        "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
        "GET / HTTP/1.1\r\nX_Y: x\r\n\r\n",
        "GET / HTTP/1.1\r\nno colon\r\n\r\n",
        "GET / HTTP/1.1\r\nX\x01: y\r\n\r\n",
        "BREW / HTTP/1.1\r\n\r\n",
        "GET http://[::1 HTTP/1.1\r\n\r\n",
        "GET /\xff HTTP/1.1\r\n\r\n",
        "",
    };
    // Any error will do here. The cases are C strings, so none can hold a NUL byte.
    for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
}

TEST_F(RequestHead, EveryPrefixIsIncomplete) {
    std::string head = "POST /p/q?r=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n";
    // The longest prefix still lacks the final LF. Each cut must give EndOfStream, not a syntax
    // error, so that a head cut short is told from a malformed one.
    for (size_t n = 0; n < head.size(); ++n) {
        auto r = parse(std::string_view(head).substr(0, n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), Error::EndOfStream) << n;
    }
    EXPECT_TRUE(parse(head));
}

TEST_F(RequestHead, PieceAndFieldLimits) {
    // A header line of 8190 bytes plus CRLF fits; 8191 does not.
    std::string ok = "GET / HTTP/1.1\r\nx: " + std::string(8190 - 3, 'v') + "\r\n\r\n";
    // The 3 taken off is "x: ": 3 + 8188 = 8191 bytes, 8193 with the CRLF, against 8192 for the
    // line that fits.
    std::string tooLong = "GET / HTTP/1.1\r\nx: " + std::string(8191 - 3, 'v') + "\r\n\r\n";
    EXPECT_TRUE(parse(ok));
    auto r = parse(tooLong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::StreamTooLong);
    // A target of 8191 bytes plus its space fits.
    EXPECT_TRUE(parse("GET /" + std::string(8190, 'a') + " HTTP/1.1\r\n\r\n"));
    // The slash makes this target 8192 bytes, 8193 with its space: one more than the piece
    // accepted above.
    EXPECT_FALSE(parse("GET /" + std::string(8191, 'a') + " HTTP/1.1\r\n\r\n"));

    std::string fields;
    // The names all differ, so no two lines join and the count reaches 128.
    for (int i = 0; i < 128; ++i) fields += "h" + std::to_string(i) + ": v\r\n";
    auto full = parse("GET / HTTP/1.1\r\n" + fields + "\r\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->headers.fieldCount(), 128u);
    // With 128 fields any further line closes, even one that would join.
    EXPECT_FALSE(parse("GET / HTTP/1.1\r\n" + fields + "h0: again\r\n\r\n"));
}

TEST_F(RequestHead, BodyBytesStayInTheSource) {
    std::string text = "POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\nBODY";
    TextByteSource in(text);
    auto r = readRequestHead(in, nullptr, line, alloc);
    ASSERT_TRUE(r);
    // Reading must stop right after the blank line: bytes taken beyond it would be missing for
    // whoever reads the body from this source next.
    EXPECT_EQ(in.consumed(), text.size() - 4);
}

}  // namespace
}  // namespace mk
