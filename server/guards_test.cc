/*
 * Checks the handler guards against real parsed requests: a fixture test turns raw head text into
 * the thread's current request with receive(), calls a guard, then reads the returned status, the
 * response and the body text. The response, its header list and the body live for the whole test
 * and receive() leaves them alone, so a test with several calls must reset whatever it compares
 * next. The two plain tests at the end need no request and look at build and process values.
 */
#include "server/guards.h"

#include <gtest/gtest.h>

#include "server/bit_allocator.h"
#include "server/forms.h"
#include "server/frame.h"
#include "support/datetime.h"
#include "support/fd.h"
#include "support/process.h"

namespace mk {
namespace {

// One parsed request with an empty response, installed in the thread's
// slots the way the frame installs them.
class Handled : public ::testing::Test {
  protected:
    // Declared first because the request and the header list take memory from it: members are
    // destroyed in reverse order, so the allocator goes last.
    BitAllocator alloc{systemPageSize()};
    char line[kHeadPieceMax];
    std::optional<Request> request;
    HeaderList headers{alloc};
    Response response{headers, 200};
    StringWriter body;

    // Replaces the current request only; status, headers and body keep what earlier calls left in
    // them. A failed ASSERT returns from this helper, not from the test, so the calling test still
    // runs on.
    void receive(std::string_view head) {
        TextByteSource in(head);
        auto r = readRequestHead(in, nullptr, line, alloc);
        ASSERT_TRUE(r) << head;
        request.emplace(std::move(*r));
        requestSlots().request = &*request;
        requestSlots().response = &response;
    }
    // The slots hold plain pointers into this fixture, so they are cleared before its members are
    // destroyed and the next test on this thread starts with none.
    void TearDown() override { requestSlots() = RequestSlots{}; }
};

TEST_F(Handled, FailStatusWritesTheStatusText) {
    receive("GET / HTTP/1.1\r\n\r\n");
    failStatus(body, 404);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(body.out, "404 Not Found\n\n");
    body.out.clear();
    EXPECT_TRUE(isAnswered(fail(body, 403)));
    EXPECT_EQ(body.out, "403 Forbidden\n\n");
    body.out.clear();
    // A guard that passes must leave the answer untouched, which the body cleared just above makes
    // visible.
    EXPECT_EQ(ensureCondition(body, true, 400, "nope").ok(), true);
    EXPECT_EQ(body.out, "");
    EXPECT_TRUE(isAnswered(ensureCondition(body, false, 400, "nope")));
    EXPECT_EQ(body.out, "400 Bad Request\nnope\n");
}

TEST_F(Handled, EnsureMethodTakesOnlyGet) {
    for (const char* m : {"HEAD", "POST", "PUT"}) {
        receive(std::string(m) + " / HTTP/1.1\r\n\r\n");
        body.out.clear();
        // Without this reset the 405 of the previous round would satisfy the status check even if
        // the guard set nothing.
        response.status = 200;
        EXPECT_TRUE(isAnswered(ensureMethod(body))) << m;
        EXPECT_EQ(response.status, 405);
        EXPECT_EQ(body.out, "405 Method Not Allowed\n\n");
    }
    receive("GET / HTTP/1.1\r\n\r\n");
    body.out.clear();
    EXPECT_TRUE(ensureMethod(body));
    EXPECT_EQ(body.out, "");
}

TEST_F(Handled, EnsureNoQuery) {
    struct Case {
        const char* target;
        bool passes;
    } cases[] = {{"/x", true}, {"/x?", true}, {"/x?a", false}, {"/x??", false}};
    for (const Case& c : cases) {
        receive(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        body.out.clear();
        response.status = 200;
        EXPECT_EQ(ensureNoQuery(*request, body).ok(), c.passes) << c.target;
        EXPECT_EQ(response.status, c.passes ? 200 : 404) << c.target;
        EXPECT_EQ(body.out, c.passes ? "" : "404 Not Found\n\n") << c.target;
    }
}

TEST_F(Handled, EnsureTrailingSlashPath) {
    receive("GET /repo?q=1 HTTP/1.1\r\n\r\n");
    // A literal path that already ends in "/" passes whatever the current request's own path is;
    // the guard judges only its argument.
    EXPECT_TRUE(ensureTrailingSlashPath(alloc, "/repo/"));
    EXPECT_TRUE(isAnswered(ensureTrailingSlashPath(alloc, request->path())));
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(headers.getHeader("location"), "/repo/");  // no query carried over
    EXPECT_EQ(body.out, "");
    // Adding a name that is already present joins the values, so without this removal the next
    // redirect would read "/repo/, /" instead of "/".
    headers.removeHeader("location");
    EXPECT_TRUE(isAnswered(ensureTrailingSlashPath(alloc, "")));
    EXPECT_EQ(headers.getHeader("location"), "/");
    // A location never carries CR or LF: the addition fails instead.
    headers.removeHeader("location");
    // The value is checked before the list is changed, so a refused location leaves no partial
    // field behind.
    EXPECT_EQ(ensureTrailingSlashPath(alloc, "/a\r\nx: y").error(), Error::InvalidHeaderValue);
    EXPECT_EQ(headers.getHeader("location"), std::nullopt);
}

TEST_F(Handled, NotModifiedComparesTheWholeTag) {
    // The temporary strings live until the end of the full expression, long enough for the views
    // in the list to be hashed.
    auto tag = etagOf({buildVersion, "0000", std::string(40, 'a'), "tree"});
    ASSERT_TRUE(tag);
    std::string etag(tag->data(), tag->size());
    ASSERT_EQ(etag.size(), 42u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    // The same parts give the same tag; another user another one.
    EXPECT_EQ(std::string(etagOf({buildVersion, "0000", std::string(40, 'a'), "tree"})->data(), 42), etag);
    // Only the user part differs from the first call, so a page cached for one visitor cannot
    // match the tag of another.
    EXPECT_NE(std::string(etagOf({buildVersion, "01HZX8M7Q2B4K6N8P0R2T4V6X8", std::string(40, 'a'), "tree"})->data(),
                          42),
              etag);

    // Drops both quotes: of 42 bytes, the 40 hex digits from position 1 remain.
    const std::string unquoted = etag.substr(1, 40);
    // Near misses that each contain the tag or stand for any tag: bare digits, the weak form, a
    // list and the star. The comparison is exact, so all of them get the full answer.
    for (const std::string& inm : {unquoted, "W/" + etag, etag + ", " + etag, std::string("*")}) {
        receive("GET / HTTP/1.1\r\nif-none-match: " + inm + "\r\n\r\n");
        // Empties the list between rounds; otherwise the second "etag" would be joined to the
        // first with a comma and the comparison below would fail.
        headers.release();
        response.status = 200;
        EXPECT_TRUE(notModified(*request, response, {buildVersion, "0000", std::string(40, 'a'), "tree"})) << inm;
        EXPECT_EQ(headers.getHeader("etag"), etag);
        EXPECT_EQ(headers.getHeader("cache-control"), "private, max-age=60");
    }

    // A match returns before either header is added, which is why the list must still be empty
    // afterwards.
    receive("GET / HTTP/1.1\r\nif-none-match: " + etag + "\r\n\r\n");
    headers.release();
    EXPECT_TRUE(isAnswered(notModified(*request, response, {buildVersion, "0000", std::string(40, 'a'), "tree"})));
    EXPECT_EQ(response.status, 304);
    EXPECT_EQ(headers.bytes(), "");  // neither etag nor cache-control
}

TEST_F(Handled, Respond404WritesTheWholePage) {
    receive("GET /nothing HTTP/1.1\r\n\r\n");
    // The null user stands for an anonymous visitor.
    EXPECT_TRUE(isAnswered(respond404(body, alloc, response, nullptr)));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(headers.getHeader("content-type"), "text/html");
    EXPECT_EQ(headers.getHeader("x-page"), "404");
    EXPECT_TRUE(body.out.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << body.out;
    EXPECT_TRUE(body.out.ends_with("</html>"));
    EXPECT_NE(body.out.find("<title>404 Not Found | "), std::string::npos);
    EXPECT_NE(body.out.find("id=\"page-404\""), std::string::npos);
}

TEST_F(Handled, SameOriginPostsByFetchMetadataOriginOrReferer) {
    struct Case {
        const char* headers;
        bool passes;
    } cases[] = {
        {"", true},  // not a browser
        {"host: a.test\r\nsec-fetch-site: same-origin\r\n", true},
        {"host: a.test\r\nsec-fetch-site: same-site\r\n", false},
        {"host: a.test\r\nsec-fetch-site: cross-site\r\n", false},
        {"host: a.test\r\nsec-fetch-site: none\r\n", false},
        // The metadata wins over an origin that would pass.
        {"host: a.test\r\nsec-fetch-site: cross-site\r\norigin: http://a.test\r\n", false},
        {"host: a.test\r\norigin: http://a.test\r\n", true},
        {"host: a.test\r\norigin: https://A.Test\r\n", true},
        {"host: a.test:8080\r\norigin: http://a.test:8080\r\n", true},
        {"host: a.test:8080\r\norigin: http://a.test:8081\r\n", false},
        {"host: a.test:8080\r\norigin: http://a.test\r\n", false},
        {"host: a.test\r\norigin: http://a.test.evil\r\n", false},
        {"host: a.test\r\norigin: null\r\n", false},
        {"origin: http://a.test\r\n", false},  // no host to compare with
        // Behind a proxy the browser addressed the forwarded host.
        {"host: 127.0.0.1:3000\r\nx-forwarded-host: a.test\r\norigin: https://a.test\r\n", true},
        {"host: a.test\r\nx-forwarded-host: b.test\r\norigin: https://a.test\r\n", false},
        // Without an origin, the page that sent the form.
        {"host: a.test\r\nreferer: https://a.test/r/settings?x#y\r\n", true},
        {"host: a.test\r\nreferer: https://evil.test/a.test\r\n", false},
        {"host: a.test\r\nreferer: https://a.test.evil/\r\n", false},
        // The origin is asked first.
        {"host: a.test\r\norigin: https://evil.test\r\nreferer: https://a.test/\r\n", false},
    };
    // Each entry's header lines already end in CR LF, so the one added here closes the head.
    // Method and path are the same for all entries, so only the headers decide.
    for (const Case& c : cases) {
        receive(std::string("POST /r/settings HTTP/1.1\r\n") + c.headers + "\r\n");
        EXPECT_EQ(isSameOriginPost(*request), c.passes) << c.headers;
    }
    // Both hosts are six bytes long, so the refusal comes from comparing letters and not from the
    // length check.
    receive("POST / HTTP/1.1\r\nhost: a.test\r\norigin: https://b.test\r\n\r\n");
    EXPECT_TRUE(isAnswered(ensureSameOrigin(*request, body)));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(body.out, "403 Forbidden\ncross-site form refused\n");
}

// The fixed positions leave 5 characters after the "r", 7 after "-g" and 9 after the dot: 1 + 5 +
// 2 + 7 + 1 + 9 = 25.
TEST(BuildVersion, HasItsFixedShape) {
    ASSERT_EQ(buildVersion.size(), 25u) << buildVersion;
    EXPECT_EQ(buildVersion.substr(0, 1), "r");
    EXPECT_EQ(buildVersion.substr(6, 2), "-g");
    EXPECT_EQ(buildVersion.substr(15, 1), ".");
}

TEST(Respond404, ContextFromTheProcess) {
    // The process-wide values are put back for the tests that follow.
    ScopeExit restore([git = process().gitVersion, title = process().serverTitle] {
        process().gitVersion = git;
        process().serverTitle = title;
    });
    process().gitVersion = "2.39.5";
    process().serverTitle = "{Server Title}";
    User ann;
    // Taken before the context is built, so that its time can be bounded from both sides.
    const uint64_t before = toUnixMillis(nowUtc());
    const Page404Context c = page404ContextNow(&ann);
    EXPECT_EQ(c.git_version, "2.39.5");
    EXPECT_EQ(c.server_title, "{Server Title}");
    EXPECT_EQ(c.user, &ann);
    EXPECT_EQ(c.now.zone, 0);
    // The extra 1000 ms allow for a time cut to whole seconds: with 5700 before and 5000 in the
    // context, 6000 still passes. The upper bound needs no such room, as cutting never moves a
    // time forward.
    EXPECT_GE(toUnixMillis(c.now) + 1000, before);
    EXPECT_LE(toUnixMillis(c.now), toUnixMillis(nowUtc()));
}

}  // namespace
}  // namespace mk
