// The session check in process: the cookie's pieces, its signature against
// openssl's, and what a request's later checks reuse.
#include "site/session.h"

#include <gtest/gtest.h>

#include <cstring>

#include "site/signin.h"
#include "support/process.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// Presence depends on the number of dots alone. One dot gives two pieces even when either is
// empty, so "." is present with two empty strings, while no dot or two dots give nothing.
TEST(SplitSessionCookie, ExactlyTwoPieces) {
    struct Case {
        std::string_view text;
        bool present;
        std::string_view id, sig;
    } cases[] = {
        {"1.ab", true, "1", "ab"}, {".", true, "", ""},       {"1.", true, "1", ""}, {".ab", true, "", "ab"},
        {"", false, "", ""},       {"1ab", false, "", ""},    {"1.a.b", false, "", ""},
        {"..", false, "", ""},
    };
    for (const Case& c : cases) {
        auto got = splitSessionCookie(c.text);
        ASSERT_EQ(got.has_value(), c.present) << c.text;
        if (got) {
            EXPECT_EQ(got->first, c.id) << c.text;
            EXPECT_EQ(got->second, c.sig) << c.text;
        }
    }
}

// The signed message, laid out by hand, signed by the openssl program.
TEST(SessionHmac, MatchesOpenssl) {
    test::TempDir dir;
    Session s;
    // Eight different bytes, so a wrong byte order or a dropped byte would change the message.
    // Least significant first they are 08 07 06 05 04 03 02 01, as written out below.
    s.id = 0x0102030405060708;
    s.uuid = newUlid();
    // 258 is 0x0102, so its little-endian form is 02 01 followed by six zero bytes.
    s.user = 258;
    std::array<uint8_t, 32> key{};
    // i * 7 + 1 runs from 1 to 218 over the 32 bytes, so no two bytes of the key are equal and
    // none wraps past 255.
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
    std::string message("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    const auto uuid = formatUlid(s.uuid);
    message.append(uuid.data(), uuid.size());
    // The explicit length keeps the six zero bytes; without it the string would end at the first
    // of them.
    message.append(std::string("\x02\x01\0\0\0\0\0\0", 8));
    // 8 bytes of id, 26 of uuid text and 8 of user id.
    ASSERT_EQ(message.size(), 42u);
    test::writeFile(dir.sub("message"), message);
    test::CommandResult r = test::runCommand({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                              "hexkey:" + hexLower(key), "-r", dir.sub("message")});
    // With -r, openssl prints the digest first and the file name after it, so the first 64
    // characters are the hex digits.
    const std::string want = r.out.substr(0, 64);
    auto got = sessionHmacWithKey(key, s);
    ASSERT_TRUE(got);
    EXPECT_EQ(hexLower(*got), want);
    // ip_hash and last_updated are not signed.
    s.ip_hash = "anything";
    s.last_updated = nowUtc();
    EXPECT_EQ(hexLower(*sessionHmacWithKey(key, s)), want);
    s.user = 259;
    // A user id that differs by one gives another digest, so a signature made for user 258 does
    // not fit the same session under user 259.
    EXPECT_NE(hexLower(*sessionHmacWithKey(key, s)), want);
}

// A request parsed from its text, and a response, as the frame makes them.
struct Exchange {
    // The parse runs in the body because it uses mem and line, which are members so that they last
    // as long as the request. The head must bring its own blank line at the end.
    explicit Exchange(const std::string& head) {
        TextByteSource source(head);
        auto parsed = readRequestHead(source, nullptr, line, mem);
        EXPECT_TRUE(parsed.ok());
        request.emplace(std::move(*parsed));
    }
    // Headers and request are released here, while mem still exists; the members themselves are
    // destroyed only after this body.
    ~Exchange() {
        headers.release();
        if (request) deinitRequest(*request);
    }
    // Declared first and therefore destroyed last, after the request and the header list that were
    // given it.
    std::pmr::unsynchronized_pool_resource mem;
    char line[kHeadPieceMax];
    std::optional<Request> request;
    HeaderList headers{mem, HeaderList::Mode::Response};
    Response response{headers, 200};

    // Counts the fields of one name, which getHeader cannot tell; the tests use it to see how many
    // times "set-cookie" was added.
    int count(std::string_view name) const {
        int n = 0;
        for (size_t i = 0; i < headers.fieldCount(); ++i) n += headers.name(i) == name;
        return n;
    }
};

// Gives each test a fresh database with one user and one session. Both are the first rows of new
// tables, so the tests can write their ids as 1.
class SessionCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(openDatabase(dir_.path()));
        ASSERT_TRUE(createAllTables());
        // The secret must be in place before the cookie below is signed and stay unchanged through
        // the test, since signing and checking both use it. The bytes run from 0xA0 to 0xBF.
        for (size_t i = 0; i < 32; ++i) process().sessionSecret[i] = uint8_t(0xA0 + i);
        auto u = createUser("p", "s", "alice");
        ASSERT_TRUE(u);
        auto s = createSession(u->id, "h");
        ASSERT_TRUE(s);
        // A whole header line with its line end; a test puts the request line before it and the
        // blank line after it.
        cookie_ = "cookie: SessionID=" + *sessionCookieValue(*s) + "\r\n";
        clearSessionCache();
    }
    void TearDown() override {
        // The cache belongs to the thread and would carry a session into the next test. The
        // connection is closed here because dir_ is removed only after TearDown.
        clearSessionCache();
        closeThreadConnection();
    }
    test::TempDir dir_;
    std::string cookie_;
};

TEST_F(SessionCheck, ALaterCallReusesTheSessionButRereadsTheUser) {
    Exchange x("GET / HTTP/1.1\r\n" + cookie_ + "\r\n");
    auto first = getUserOp(*x.request, x.response, x.mem);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::string_view((*first)->name), "alice");
    EXPECT_EQ(x.headers.getHeader("x-sess"), "good");
    EXPECT_TRUE(sessionCache().good);

    // The row goes and the user is renamed: the same request still has its
    // session, and sees the new name; "x-sess" is not touched again.
    ASSERT_TRUE(deleteSessionsById(1));
    ASSERT_TRUE(updateUsersName(1, "alice2"));
    // Taken away so that its absence after the second call proves that call set nothing; the old
    // "good" would hide the difference.
    x.headers.removeHeader("x-sess");
    auto second = getUserOp(*x.request, x.response, x.mem);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(std::string_view((*second)->name), "alice2");
    EXPECT_FALSE(x.headers.getHeader("x-sess"));
    // The session row is already deleted, so a true answer can only come from the cache.
    EXPECT_TRUE(*isLoggedIn(*x.request, x.response, x.mem));

    // The next request starts empty and finds the row gone.
    clearSessionCache();
    Exchange y("GET / HTTP/1.1\r\n" + cookie_ + "\r\n");
    auto third = getUserOp(*y.request, y.response, y.mem);
    ASSERT_TRUE(third);
    EXPECT_FALSE(*third);
    EXPECT_EQ(y.headers.getHeader("x-sess"), "db");
    EXPECT_EQ(y.count("set-cookie"), 1);
}

TEST_F(SessionCheck, GoodSessionOfAMissingUserIsNobody) {
    // Only by going around the foreign key can a session outlive its user.
    ASSERT_TRUE(exec("pragma foreign_keys = off", {}));
    ASSERT_TRUE(exec("delete from \"users\" where id = 1", {}));
    Exchange x("GET / HTTP/1.1\r\n" + cookie_ + "\r\n");
    auto user = getUserOp(*x.request, x.response, x.mem);
    ASSERT_TRUE(user);
    EXPECT_FALSE(*user);
    EXPECT_EQ(x.headers.getHeader("x-sess"), "good");
    // The cookie passed every stage and only the user row is missing, so nothing is cleared: the
    // clearing belongs to a failed check.
    EXPECT_EQ(x.count("set-cookie"), 0);
}

TEST_F(SessionCheck, GetUserSendsTheVisitorToTheCallersPath) {
    // The router's check and then the page's: each failing check clears.
    Exchange x("GET / HTTP/1.1\r\ncookie: SessionID=1.00\r\n\r\n");
    // "00" is valid hex and session 1 exists, so this cookie passes the stages up to "db" and
    // fails at "hmac".
    ASSERT_TRUE(getUserOp(*x.request, x.response, x.mem));
    auto user = getUser(*x.request, x.response, x.mem, "/-/login?from=settings");
    ASSERT_FALSE(user);
    // The error only says that the response is already filled in, which sets it apart from a
    // database or allocation failure.
    EXPECT_TRUE(isAnswered(user));
    EXPECT_EQ(x.response.status, 303);
    EXPECT_EQ(x.headers.getHeader("location"), "/-/login?from=settings");
    EXPECT_EQ(x.count("set-cookie"), 2);
    EXPECT_EQ(x.headers.getHeader("x-sess"), "hmac");

    // The failed checks above left the cache empty, so this request goes through the full check
    // although the cache was not cleared in between.
    Exchange good("GET / HTTP/1.1\r\n" + cookie_ + "\r\n");
    auto signedIn = getUser(*good.request, good.response, good.mem, "/-/login");
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->id, 1u);
    EXPECT_EQ(good.response.status, 200);
}

TEST_F(SessionCheck, IsLoggedInNeverClears) {
    Exchange x("GET / HTTP/1.1\r\ncookie: SessionID=1.00\r\n\r\n");
    EXPECT_FALSE(*isLoggedIn(*x.request, x.response, x.mem));
    EXPECT_EQ(x.count("set-cookie"), 0);
    EXPECT_EQ(x.headers.getHeader("x-sess"), "hmac");
}

TEST_F(SessionCheck, EndSessionDeletesOnlyAVerifiedRow) {
    // A forged cookie naming session 1 deletes nothing.
    Exchange forged("GET / HTTP/1.1\r\ncookie: SessionID=1.00\r\n\r\n");
    ASSERT_TRUE(getUserOp(*forged.request, forged.response, forged.mem));
    // The check stopped at "hmac", so the cache names no session; the call still succeeds but has
    // no row to delete.
    ASSERT_TRUE(endSession(forged.response));
    EXPECT_TRUE(*byKeySessions(1));
    clearSessionCache();

    Exchange x("GET / HTTP/1.1\r\n" + cookie_ + "\r\n");
    ASSERT_TRUE(getUserOp(*x.request, x.response, x.mem));
    ASSERT_TRUE(endSession(x.response));
    EXPECT_FALSE(*byKeySessions(1));
    // If the cache stayed good, a later check in this request would still find the user without
    // looking for the deleted row.
    EXPECT_FALSE(sessionCache().good);
    EXPECT_EQ(x.headers.getHeader("set-cookie"), kSessionCookieCleared);
}

TEST(FormEncode, EveryByte) {
    // An int counter can reach 256 and end the loop; an unsigned char would wrap from 255 to 0.
    for (int b = 0; b < 256; ++b) {
        std::string out;
        percentEncode(std::string(1, char(b)), out);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                           b == '-' || b == '.' || b == '_';
        if (plain) {
            EXPECT_EQ(out, std::string(1, char(b))) << b;
        } else if (b == ' ') {
            EXPECT_EQ(out, "+");
        } else {
            char want[4];
            std::snprintf(want, sizeof want, "%%%02X", b);
            EXPECT_EQ(out, want) << b;
        }
    }
    // Covers what single bytes cannot: separators inside names and values are escaped, an empty
    // value keeps its "=", and a two-byte character becomes two escapes, %C3%A9.
    EXPECT_EQ(formEncode({{"a b", "c&d=e"}, {"scope", ""}, {"x", "\n\xC3\xA9~"}}),
              "a+b=c%26d%3De&scope=&x=%0A%C3%A9%7E");
    EXPECT_EQ(formEncode({}), "");
}

// The sign-in's parameters join the authorization address's own query.
TEST(AuthorizeLocation, KeepsTheAddressesQuery) {
    struct Case {
        std::string_view address, want;
    } cases[] = {
        {"https://p/a", "https://p/a?client_id=x&state=s"},
        {"https://p/a?tenant=1", "https://p/a?tenant=1&client_id=x&state=s"},
        {"https://p/a?tenant=1&region=eu", "https://p/a?tenant=1&region=eu&client_id=x&state=s"},
        {"https://p/a?", "https://p/a?client_id=x&state=s"},
        {"https://p/a?tenant=1&", "https://p/a?tenant=1&client_id=x&state=s"},
        {"https://p/a#top", "https://p/a?client_id=x&state=s#top"},
        {"https://p/a?tenant=1#top", "https://p/a?tenant=1&client_id=x&state=s#top"},
        // A "?" in the fragment is no query.
        {"https://p/a#top?x", "https://p/a?client_id=x&state=s#top?x"},
    };
    for (const Case& c : cases) EXPECT_EQ(authorizeLocation(c.address, "client_id=x&state=s"), c.want) << c.address;
}

TEST(ProviderKey, TheDomainOfAKindAndTheWholeFixedId) {
    EXPECT_EQ(providerKey("github"), "github");
    EXPECT_EQ(providerKey("gitlab,git.example.org"), "git.example.org");
    // The key ends at the second comma, so "extra" is dropped while the port and the path stay.
    EXPECT_EQ(providerKey("oidc,h.example:8443/p,extra"), "h.example:8443/p");
    EXPECT_EQ(providerKey("oidc,"), "");
}

}  // namespace
}  // namespace mk
