// The pieces of Git over HTTP that judge input: the push decision, the CGI
// header block and the termination text.
#include <gtest/gtest.h>

#include <memory_resource>

#include "repo/git_http.h"
#include "server/header_list.h"

namespace mk {
namespace {

// The answer picks which access level handler_git checks, push or clone. "receive-pack" counts
// anywhere in the query, but in the path only after the last slash, so "/git-receive-pack/" leaves
// an empty last segment and is no push.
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
    // The body holds an empty line of its own, so the offset shows that the first empty line ends
    // the headers. The repeated Cache-Control must come out as one joined value.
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
    // Bare line feeds end lines too, and a refused status does not stop the parse: X-Ok after it
    // is still added.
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
    // The 17 bytes are 15 of text plus CR and LF: the loop runs out of input and returns the whole
    // size, leaving an empty body.
    EXPECT_EQ(*start, 17u);
    EXPECT_EQ(r3.status, 200);
}

TEST(GitHttpPieces, TerminationText) {
    // Exit codes print as numbers, signals by name; 19 is SIGSTOP on x86 and ARM Linux.
    EXPECT_EQ(formatTerm({Term::Kind::Exited, 128}), ".{ .exited = 128 }");
    EXPECT_EQ(formatTerm({Term::Kind::Signal, 9}), ".{ .signal = SIGKILL }");
    EXPECT_EQ(formatTerm({Term::Kind::Stopped, 19}), ".{ .stopped = SIGSTOP }");
    EXPECT_EQ(formatTerm({Term::Kind::Unknown, 7}), ".{ .unknown = 7 }");
}

TEST(GitHttpPieces, BackendIsFoundInGitsExecPath) {
    // This runs git itself, so git must be installed where the tests run.
    auto path = gitHttpBackendPath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("/git-http-backend"));
    // The function only appends the file name to git's directory, so whether the program exists is
    // checked here.
    EXPECT_EQ(::access(path->c_str(), X_OK), 0) << *path;
}

}  // namespace
}  // namespace mk
