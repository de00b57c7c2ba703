#include "server/forms.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <bit>
#include <map>
#include <thread>

#include "server/bit_allocator.h"
#include "server/frame.h"
#include "server/frame_testing.h"
#include "storage/model.h"

namespace mk {
namespace {

TEST(Forms, ParseKeepsOrderDuplicatesAndRawNames) {
    std::pmr::monotonic_buffer_resource mem;
    auto f = parseForm(mem, "a=1&&b&c=x+y%2B&a=2&%61=1&d=%41%2&e=100%");
    ASSERT_TRUE(f);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& field : *f) got.emplace_back(field.name, field.value);
    std::vector<std::pair<std::string, std::string>> want = {
        {"a", "1"}, {"b", ""}, {"c", "x y+"}, {"a", "2"}, {"%61", "1"}, {"d", "A%2"}, {"e", "100%"}};
    EXPECT_EQ(got, want);

    EXPECT_EQ(getFormValue(*f, "a"), "1");
    EXPECT_EQ(getFormValue(*f, "a"), "2");
    EXPECT_EQ(getFormValue(*f, "a"), std::nullopt);
    EXPECT_EQ(getFormValue(*f, "A"), std::nullopt);
    EXPECT_EQ(f->size(), 5u);
    EXPECT_EQ((*f)[0].name, "b");  // the others keep their order

    test::LimitedResource none(0);
    auto oom = parseForm(none, "a=1");
    ASSERT_FALSE(oom);
    EXPECT_EQ(oom.error(), Error::OutOfMemory);
}

TEST(Forms, PercentDecodeInPlace) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a%20b", "a b"}, {"%41%2", "A%2"}, {"100%", "100%"}, {"%2", "%2"},     {"%zz", "%zz"},
        {"%+1", "%+1"},   {"%-0", "%-0"},   {"%4a%4A", "JJ"}, {"%%41", "%A"},   {"", ""},
        {"%252e", "%2e"}, {"%00", std::string_view("\0", 1)},
    };
    for (const Case& c : cases) {
        std::string buf(c.in);
        std::string_view out = percentDecodeInPlace(std::span<char>(buf.data(), buf.size()));
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.data() + out.size(), buf.data() + buf.size()) << "ends at the buffer's end";
    }
}

TEST(Forms, Cookies) {
    std::pmr::monotonic_buffer_resource mem;
    struct Case {
        std::optional<std::string_view> header;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {std::nullopt, {}},
        {"a=1; b=x=y; a=2", {{"a", "1"}, {"b", "x=y"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}},
        {"SessionID=1.ab; SessionID=2.cd", {{"SessionID", "1.ab"}}},
        {"novalue; c=3", {{"c", "3"}}},
        {" d = 4 ", {{" d ", " 4 "}}},
    };
    for (const Case& c : cases) {
        auto m = parseCookies(mem, c.header);
        ASSERT_TRUE(m);
        std::vector<std::pair<std::string, std::string>> got;
        for (auto& [k, v] : *m) got.emplace_back(k, v);
        EXPECT_EQ(got, c.want) << c.header.value_or("(none)");
    }
}

// A head may hold about a megabyte of cookies, every name its own: the work
// of reading them grows with their number times its logarithm whatever the
// names, as it does for one name repeated, and the first cookie of a name
// still wins.
TEST(Forms, CookieWorkGrowsWithTheHeadWhateverTheNames) {
    struct Shape {
        const char* what;
        std::string (*name)(size_t i, size_t n);
    } shapes[] = {
        {"one name repeated", [](size_t, size_t) { return std::string("c"); }},
        {"distinct names", [](size_t i, size_t) { return "c" + std::to_string(i); }},
        {"distinct names, descending", [](size_t i, size_t n) { return "c" + std::to_string(n - i); }},
        {"two names in turn", [](size_t i, size_t) { return std::string(i % 2 ? "b" : "a"); }},
        {"names sharing a long start", [](size_t i, size_t) { return std::string(200, 'p') + std::to_string(i); }},
    };
    auto log2 = [](size_t n) { return static_cast<uint64_t>(std::bit_width(n)); };
    std::map<std::pair<std::string, size_t>, uint64_t> work;
    for (const Shape& shape : shapes) {
        for (size_t n : {size_t(2048), size_t(8192)}) {
            SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(n) + " cookies");
            std::string header;
            std::map<std::string, std::string> want;  // the first value of each name
            for (size_t i = 0; i < n; ++i) {
                if (i) header += "; ";
                header += shape.name(i, n) + "=" + std::to_string(i);
                want.try_emplace(shape.name(i, n), std::to_string(i));
            }
            std::pmr::monotonic_buffer_resource mem;
            CookieParseCost cost;
            auto m = parseCookies(mem, header, &cost);
            ASSERT_TRUE(m);
            std::map<std::string, std::string> got;
            for (const auto& [k, v] : *m) EXPECT_TRUE(got.emplace(k, v).second) << "twice: " << k;
            EXPECT_EQ(got, want);
            EXPECT_EQ(findCookie(*m, shape.name(0, n)), "0");
            EXPECT_EQ(findCookie(*m, shape.name(n - 1, n)), want[shape.name(n - 1, n)]);
            EXPECT_EQ(findCookie(*m, "absent"), std::nullopt);
            EXPECT_LE(cost.comparisons, 3 * n * log2(n));
            work[{shape.what, n}] = cost.comparisons;
        }
    }
    // Distinct names cost the same order of work as one name repeated.
    for (size_t n : {size_t(2048), size_t(8192)}) {
        const uint64_t repeated = work[{"one name repeated", n}];
        for (const Shape& shape : shapes)
            EXPECT_LE((work[{shape.what, n}]), 2 * repeated + n) << shape.what << ", " << n << " cookies";
    }
}

class FormHandler : public ::testing::Test {
  protected:
    std::pmr::monotonic_buffer_resource mem;
    HeaderList headers{mem};
    Response response{headers, 200};
    StringWriter body;
    void SetUp() override { requestSlots().response = &response; }
    void TearDown() override { requestSlots() = RequestSlots{}; }
};

TEST_F(FormHandler, MissingFieldAnswers400) {
    auto f = parseForm(mem, "label=");
    ASSERT_TRUE(f);
    auto v = getFormStr(body, *f, "label");
    ASSERT_FALSE(v);
    EXPECT_TRUE(isAnswered(v));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(body.out, "400 Bad Request\nmising required form field 'label'\n");

    auto g = parseForm(mem, "label=x");
    EXPECT_EQ(*getFormStr(body, *g, "label"), "x");
}

TEST_F(FormHandler, EnumField) {
    auto f = parseForm(mem, "access=Public&access=public&access=");
    auto bad = getFormEnum<AccessLevel>(body, *f, "access", kAccessLevelNames);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(isAnswered(bad));
    EXPECT_EQ(body.out, "400 Bad Request\ninvalid form field 'access' value: Public\n");
    body.out.clear();
    auto good = getFormEnum<AccessLevel>(body, *f, "access", kAccessLevelNames);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, AccessLevel::Public);
    EXPECT_EQ(body.out, "");
    auto empty = getFormEnum<AccessLevel>(body, *f, "access", kAccessLevelNames);
    ASSERT_FALSE(empty);
    EXPECT_EQ(body.out, "400 Bad Request\nmising required form field 'access'\n");
}

// A request whose head came over a socket pair, so the body is read from the
// same buffered reader the head was.
class Body : public FormHandler {
  protected:
    test::SocketPair sp;
    BitAllocator alloc{systemPageSize()};
    std::optional<Connection> conn;
    char line[kHeadPieceMax];
    std::optional<Request> request;

    // Sends `bytes`, then closes the client's side when `close` is set, and
    // parses the head.
    void start(std::string_view bytes, bool close = true) {
        sp.send(bytes);
        if (close) ::shutdown(sp.client, SHUT_WR);
        conn.emplace(sp.server);
        SocketByteSource in(conn->reader);
        auto r = readRequestHead(in, &*conn, line, alloc);
        ASSERT_TRUE(r);
        request.emplace(std::move(*r));
    }
    Result<std::string_view> read() { return readBodyOf(*request, body, alloc); }
};

TEST_F(Body, ReadsExactlyTheAnnouncedBytes) {
    start("POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhelloEXTRA");
    auto b = read();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "hello");
}

TEST_F(Body, OneMebibyteIsTheLimit) {
    std::string big(1048576, 'x');
    std::thread sender;
    sp.send("POST / HTTP/1.1\r\ncontent-length: 1048576\r\n\r\n");
    sender = std::thread([&] {
        sp.send(big);
        ::shutdown(sp.client, SHUT_WR);
    });
    conn.emplace(sp.server);
    SocketByteSource in(conn->reader);
    auto r = readRequestHead(in, &*conn, line, alloc);
    ASSERT_TRUE(r);
    request.emplace(std::move(*r));
    auto b = read();
    sender.join();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), big.size());
    EXPECT_EQ(*b, big);
}

TEST_F(Body, TooLargeIs413WithoutReading) {
    start("POST / HTTP/1.1\r\ncontent-length: 1048577\r\n\r\n");
    auto b = read();
    ASSERT_FALSE(b);
    EXPECT_TRUE(isAnswered(b));
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(body.out, "413 Payload Too Large\n\n");
}

// Part of a body, then nothing, the connection left open: the read gives
// up once the bytes in hand fall behind the minimum pace (well before the
// wait limit) and answers 408 itself.
TEST_F(Body, AStalledBodyIs408AtThePace) {
    start("POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", false);
    auto b = read();
    ASSERT_FALSE(b);
    EXPECT_TRUE(isAnswered(b));
    EXPECT_EQ(response.status, 408);
    EXPECT_EQ(body.out, "408 Request Timeout\n\n");
}

// A client that waits to be told before it sends its body gets the interim
// answer and is read as any other; one whose body came along gets none.
TEST_F(Body, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
    start("POST / HTTP/1.1\r\ncontent-length: 5\r\nexpect: 100-Continue\r\n\r\n", false);
    std::thread client([&] {
        // Bounded: the body goes only after the interim answer came.
        std::string got;
        char buf[256];
        while (got.find("\r\n\r\n") == std::string::npos) {
            pollfd p{sp.client, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            ssize_t n = ::recv(sp.client, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
        sp.send("hello");
    });
    auto b = read();
    client.join();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "hello");

    test::SocketPair pair;
    pair.send("POST / HTTP/1.1\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\nhello");
    ::shutdown(pair.client, SHUT_WR);
    Connection cn(pair.server);
    SocketByteSource in(cn.reader);
    auto r = readRequestHead(in, &cn, line, alloc);
    ASSERT_TRUE(r);
    auto whole = readBodyOf(*r, body, alloc);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "hello");
    ::shutdown(pair.server, SHUT_WR);
    char buf[64];
    EXPECT_EQ(::recv(pair.client, buf, sizeof buf, 0), 0);  // nothing was sent
}

TEST_F(Body, HeaderCases) {
    struct Case {
        const char* head;
        std::optional<Error> error;
        const char* body;  // with HttpNoOp: the answer written
    } cases[] = {
        {"content-length: abc\r\n", Error::InvalidCharacter, ""},
        {"content-length: 99999999999999999999999\r\n", Error::Overflow, ""},
        {"content-length: \r\n", Error::InvalidCharacter, ""},
        {"content-length: 0\r\n", std::nullopt, ""},
        // A form sent in chunks: the client's choice, answered 411.
        {"transfer-encoding: chunked\r\n", Error::HttpNoOp, "411 Length Required\n\n"},
        {"transfer-encoding: gzip\r\n", Error::TE, ""},
        {"", std::nullopt, ""},
        // Fewer bytes than announced, then the client closed: never taken
        // for a complete body, and the client's fault, answered 400.
        {"content-length: 10\r\n", Error::HttpNoOp, "400 Bad Request\n\n"},
        {"content-length: 4\r\n", Error::HttpNoOp, "400 Bad Request\n\n"},
        // Exactly the bytes that came: whole.
        {"content-length: 3\r\n", std::nullopt, "abc"},
    };
    for (const Case& c : cases) {
        test::SocketPair pair;
        pair.send(std::string("POST / HTTP/1.1\r\n") + c.head + "\r\nabc");
        ::shutdown(pair.client, SHUT_WR);
        Connection cn(pair.server);
        SocketByteSource in(cn.reader);
        auto r = readRequestHead(in, &cn, line, alloc);
        ASSERT_TRUE(r);
        body.out.clear();
        auto b = readBodyOf(*r, body, alloc);
        if (c.error) {
            ASSERT_FALSE(b) << c.head;
            EXPECT_EQ(b.error(), *c.error) << c.head;
            EXPECT_EQ(body.out, c.body) << c.head;
        } else {
            ASSERT_TRUE(b) << c.head;
            EXPECT_EQ(*b, c.body) << c.head;
        }
    }
}

}  // namespace
}  // namespace mk
