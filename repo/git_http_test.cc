// The pieces of Git over HTTP that judge input: the chunked decoder, the
// push decision, the CGI header block and the termination text.
#include <gtest/gtest.h>

#include <memory_resource>

#include "repo/git_http.h"
#include "server/header_list.h"

namespace mk {
namespace {

Result<std::string> decodeWhole(std::string_view in, bool byteByByte, bool* done = nullptr) {
    ChunkedDecoder d;
    std::string out;
    if (byteByByte) {
        for (char c : in) TRY(d.feed(std::string_view(&c, 1), out));
    } else {
        TRY(d.feed(in, out));
    }
    if (done) *done = d.done();
    return out;
}

TEST(ChunkedDecoder, AcceptsWellFormedBodiesInAnySplit) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
        {"A;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"a\r\n0123456789\r\n0;last\r\nx-trailer: 1\r\nother: 2\r\n\r\n", "0123456789"},
        {"0\r\n\r\n", ""},
        {"00003\r\nabc\r\n0\r\n\r\n", "abc"},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            bool done = false;
            auto got = decodeWhole(c.in, split, &done);
            ASSERT_TRUE(got) << c.in << " " << errorName(got.error());
            EXPECT_EQ(*got, c.out);
            EXPECT_TRUE(done) << c.in;
        }
    }
}

TEST(ChunkedDecoder, RefusesMalformedBodies) {
    for (std::string bad : {
             "\r\nabc\r\n0\r\n\r\n",          // no size
             "g\r\n",                         // not hex
             "3\nabc\r\n0\r\n\r\n",           // bare LF after the size
             "3\r\nabcd\r\n0\r\n\r\n",        // data longer than its size
             "3\r\nabc\n0\r\n\r\n",           // bare LF after the data
             "3;ext\nabc\r\n",                // bare LF in an extension
             "11111111111111111\r\n",         // 17 digits
             "10000000001\r\n",               // over the 2^40 bound
             "0\r\nbroken\nline\r\n\r\n",     // bare LF in a trailer
             "0\r\n\r\nmore",                 // bytes after the end
             "0\r\n\rX",                      // final CR without LF
         }) {
        for (bool split : {false, true}) {
            auto got = decodeWhole(bad, split);
            ASSERT_FALSE(got) << bad;
            EXPECT_EQ(got.error(), Error::InvalidChunkedBody) << bad;
        }
    }
    // A body cut off is not done; the handler refuses it at the end of
    // stream.
    bool done = true;
    ASSERT_TRUE(decodeWhole("3\r\nab", false, &done));
    EXPECT_FALSE(done);
    ASSERT_TRUE(decodeWhole("3\r\nabc\r\n0\r\n", false, &done));
    EXPECT_FALSE(done);
}

TEST(GitHttpPieces, PushIsDecidedOnWhatTheBackendReads) {
    struct Case {
        std::string path, query;
        bool push;
    } cases[] = {
        {"/info/refs", "service=git-upload-pack", false},
        {"/info/refs", "service=git-receive-pack", true},
        {"/info/refs", "service=git-receive-pack&x=1", true},
        {"/info/refs", "x=1&service=git-receive-pack", true},
        {"/git-receive-pack", "", true},
        {"/git-upload-pack", "", false},
        {"/objects/info/packs", "", false},
        {"/git-receive-pack/", "", false},  // the backend serves no such path
    };
    for (const Case& c : cases) EXPECT_EQ(isPushRequest(c.path, c.query), c.push) << c.path << "?" << c.query;
}

TEST(GitHttpPieces, CgiHeadersSetStatusAndDropFraming) {
    std::pmr::monotonic_buffer_resource mem;
    HeaderList headers(mem);
    Response response{headers};
    std::string out =
        "Status: 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 99\r\nExpires: Fri, 01 Jan 1980\r\n"
        "Cache-Control: no-cache\r\nCache-Control: max-age=0\r\nno colon here\r\n\r\nbody\r\n\r\nmore";
    auto start = applyCgiHeaders(out, response);
    ASSERT_TRUE(start);
    EXPECT_EQ(out.substr(*start), "body\r\n\r\nmore");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(headers.bytes(),
              "content-type: text/plain\r\nexpires: Fri, 01 Jan 1980\r\ncache-control: no-cache, max-age=0\r\n");

    HeaderList h2(mem);
    Response r2{h2};
    std::string weird = "Status: 299 Whatever\nX-Ok: 1\n\n";
    start = applyCgiHeaders(weird, r2);
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, weird.size());
    EXPECT_EQ(r2.status, 502);  // a code without a phrase is never sent as is
    EXPECT_EQ(h2.bytes(), "x-ok: 1\r\n");

    HeaderList h3(mem);
    Response r3{h3};
    start = applyCgiHeaders("Content-Type: a\r\n", r3);  // no empty line: all header
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, 17u);
    EXPECT_EQ(r3.status, 200);
}

TEST(GitHttpPieces, TerminationText) {
    EXPECT_EQ(formatTerm({Term::Kind::Exited, 128}), ".{ .exited = 128 }");
    EXPECT_EQ(formatTerm({Term::Kind::Signal, 9}), ".{ .signal = SIGKILL }");
    EXPECT_EQ(formatTerm({Term::Kind::Stopped, 19}), ".{ .stopped = SIGSTOP }");
    EXPECT_EQ(formatTerm({Term::Kind::Unknown, 7}), ".{ .unknown = 7 }");
}

TEST(GitHttpPieces, BackendIsFoundInGitsExecPath) {
    auto path = gitHttpBackendPath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("/git-http-backend"));
    EXPECT_EQ(::access(path->c_str(), X_OK), 0) << *path;
}

}  // namespace
}  // namespace mk
