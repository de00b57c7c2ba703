// The pieces of Git over HTTP that judge input: the push decision, the CGI
// header block and the termination text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <regex>
#include <thread>

#include "pages/git_http.h"
#include "server/frame_testing.h"
#include "server/header_list.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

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

// Whether an upload-pack answer carries the pack, fed whole and a byte at
// a time: the pack's section of version 2 (side-band on every line too),
// the first version's pack on side-band 1 or bare after its NAK; the refs,
// acknowledgments alone and progress are no pack, nor is an answer whose
// framing breaks before it.
TEST(GitHttpPieces, AnUploadPackAnswerCarriesThePackOrNot) {
    // A pkt-line of `data`; the flush and delimiter are written as they are.
    auto pkt = [](const std::string& data) {
        char length[5];
        std::snprintf(length, sizeof length, "%04zx", data.size() + 4);
        return length + data;
    };
    const std::string oid(40, 'a');
    const std::string packStart("PACK\0\0\0\x02\0\0\0\x03", 12);
    const std::string band1 = "\x01", band2 = "\x02";
    struct Case {
        const char* what;
        std::string body;
        bool pack;
    } cases[] = {
        {"version 2: the refs", pkt(oid + " refs/heads/main\n") + "0000", false},
        {"version 2: acknowledgments alone", pkt("acknowledgments\n") + pkt("ACK " + oid + "\n") + "0000", false},
        {"version 2: the pack's section after acknowledgments",
         pkt("acknowledgments\n") + pkt("ready\n") + "0001" + pkt("packfile\n") + pkt(band1 + packStart), true},
        {"version 2: the pack's section first", pkt("packfile\n") + pkt(band2 + "Enumerating objects\n"), true},
        {"version 2: side-band on every line", pkt(band1 + "acknowledgments\n") + pkt(band1 + "packfile\n"), true},
        {"the first version: NAK, progress, the pack on side-band 1",
         pkt("NAK\n") + pkt(band2 + "Enumerating objects\n") + pkt(band1 + packStart), true},
        {"the first version: the pack's line cut short", pkt("NAK\n") + pkt(band1 + packStart).substr(0, 9), true},
        {"the first version: NAK, then the bare pack", pkt("NAK\n") + packStart, true},
        {"the first version: acknowledgments alone", pkt("ACK " + oid + " common\n") + pkt("NAK\n"), false},
        {"another section's name", pkt("packfile-uris\n") + "0000", false},
        {"framing broken before the pack", "zzzz" + pkt("packfile\n"), false},
        {"a length of 3", "0003" + pkt("packfile\n"), false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackInAnswer whole;
        whole.feed(c.body);
        EXPECT_EQ(whole.found(), c.pack);
        PackInAnswer bytewise;
        for (char ch : c.body) bytewise.feed(std::string_view(&ch, 1));
        EXPECT_EQ(bytewise.found(), c.pack);
    }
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

// The ref locks of a stopped push go at start-up, and nothing else does:
// not the refs, not other locks of the repository, not a folder named like
// a lock, not what a link in refs/ leads to.
TEST(GitHttpPieces, TerminationText) {
    EXPECT_EQ(formatTerm({Term::Kind::Exited, 128}), "exited with status 128");
    EXPECT_EQ(formatTerm({Term::Kind::Signal, 13}), "killed by signal SIGPIPE");
    EXPECT_EQ(formatTerm({Term::Kind::Stopped, 19}), "stopped by signal SIGSTOP");
    EXPECT_EQ(formatTerm({Term::Kind::Unknown, 7}), "ended in a way the system does not tell (7)");
}

TEST(GitHttpPieces, BackendIsFoundInGitsExecPath) {
    auto path = gitHttpBackendPath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("/git-http-backend"));
    EXPECT_EQ(::access(path->c_str(), X_OK), 0) << *path;
}

// A backend that goes silent while nobody waits on the client (a hook
// that hangs, here) is killed with all it started once the frame's bound on
// its silence passes, and the request is answered 500. The bound is given
// short, as the frame's limits can be; the hook would sleep for a day.
using test::FixtureRepo;

// The bare repository the handler below serves as proj.
std::string gServedRepo;

// It is served as a mirror: an owned repository's access is read from its
// row, and these tests have no database.
Status serveOneRepo(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    RepoEntry entry;
    entry.name = "proj";
    entry.owner = 0;
    entry.dir_name = gServedRepo;
    RepoMapHold hold;
    entry.access_git_proto = AccessLevel::Public;
    entry.access_git_proto_push = AccessLevel::Public;
    PathIterator path{request.path().substr(1)};
    (void)path.next();  // "proj.git"
    return handler_git(request, body, mem, response, entry, path);
}

TEST(GitHttpBackend, ASilentBackendIsKilledAtItsBound) {
    test::TempDir t;
    FixtureRepo work = FixtureRepo::init(t.sub("work"));
    work.write("a.txt", "a\n");
    std::string head = work.commit("a");
    FixtureRepo bare = FixtureRepo::init(t.sub("proj"), true);
    bare.git({"config", "http.receivepack", "true"});
    work.git({"push", bare.path(), "main", "main:doomed"});
    const std::string pidFile = t.sub("hook-pid");
    test::writeFile(bare.path() + "/hooks/pre-receive",
                    "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'\nmv '" + pidFile + ".tmp' '" + pidFile +
                        "'\nexec sleep 86400\n");
    ::chmod((bare.path() + "/hooks/pre-receive").c_str(), 0755);
    gServedRepo = bare.path();

    // A push that deletes a branch: its body is the command alone.
    std::string command = head + " " + std::string(40, '0') + " refs/heads/doomed" + std::string(1, '\0') +
                          " report-status delete-refs\n";
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", command.size() + 4);
    std::string body = len + command + "0000";
    // The bound runs from the body's end, so on a busy machine it can pass
    // before receive-pack has started its hook: that run proves nothing and
    // is made again with a longer bound.
    pid_t hook = 0;
    for (auto bound = std::chrono::milliseconds(300); hook == 0; bound *= 2) {
        ASSERT_LE(bound, std::chrono::seconds(40)) << "the hook never got going";
        ::unlink(pidFile.c_str());
        FrameLimits limits;
        limits.backendSilence = bound;
        test::FrameThread frame(serveOneRepo, limits);
        frame.pair.send("POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                        "content-type: application/x-git-receive-pack-request\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        // Bounded: 60 s is only how long a backend left to its hook takes to
        // fail.
        std::string answer = frame.pair.readAll(60000);
        frame.join();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << answer;
        std::ifstream(pidFile) >> hook;
    }
    // The hook ran, and is gone with its backend.
    EXPECT_TRUE(test::eventually([&] { return ::kill(hook, 0) != 0 && errno == ESRCH; }));
    EXPECT_NE(work.git({"ls-remote", bare.path()}).find("refs/heads/doomed"), std::string::npos);
}

std::string pkt(const std::string& text) {
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", text.size() + 4);
    return len + text;
}

// A push whose pack is corrupt is answered with receive-pack's report
// before its body has all come. A client that then stops sending has only
// itself to blame: it is cut off at the frame's wait, with no error line.
// The wait is given short. It runs from the client's last byte, so on a busy
// machine it can pass before the report is out (a 408): that run proves
// nothing and is made again with a longer wait. Once the answer's head has
// come, the client sends one byte more and then nothing.
TEST(GitHttpBackend, AClientStalledAfterItsPushWasRefusedIsNoServerError) {
    test::TempDir t;
    FixtureRepo work = FixtureRepo::init(t.sub("work"));
    work.write("a.txt", "a\n");
    const std::string first = work.commit("a");
    FixtureRepo bare = FixtureRepo::init(t.sub("proj"), true);
    bare.git({"config", "http.receivepack", "true"});
    work.git({"push", bare.path(), "main"});
    std::string text;
    for (uint64_t i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
    work.write("b.txt", text);
    const std::string second = work.commit("b");
    std::string pack = test::runCommand({"sh", "-c", "printf '%s\\n^%s\\n' \"$0\" \"$1\" | git pack-objects --revs --stdout -q",
                                         second, first},
                                        work.path(), FixtureRepo::gitEnv())
                           .out;
    ASSERT_GT(pack.size(), 20000u);
    const size_t middle = pack.size() / 2;
    for (size_t i = 0; i < 4096 && middle + i < pack.size(); ++i) pack[middle + i] = static_cast<char>(pack[middle + i] ^ 0x5a);
    const std::string body =
        pkt(first + " " + second + " refs/heads/main" + std::string(1, '\0') + " report-status\n") + "0000" + pack;
    const std::string request = "POST /proj.git/git-receive-pack HTTP/1.1\r\nhost: x\r\n"
                                "content-type: application/x-git-receive-pack-request\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    gServedRepo = bare.path();

    std::string answer, log;
    for (auto wait = std::chrono::milliseconds(2000);; wait *= 2) {
        ASSERT_LE(wait, std::chrono::seconds(32)) << "the report never came before the wait:\n" << answer;
        FrameLimits limits;
        limits.wait = wait;
        testing::internal::CaptureStderr();
        test::FrameThread frame(serveOneRepo, limits);
        const size_t firstPart = request.size() - middle / 2;
        frame.pair.send(request.substr(0, firstPart));
        answer = test::readUntil(frame.pair.client, "\r\n\r\n");
        if (!answer.starts_with("HTTP/1.1 408 ")) frame.pair.send(request.substr(firstPart, 1));
        answer += frame.pair.readAll(60000);
        frame.join();
        log = testing::internal::GetCapturedStderr();
        if (!answer.starts_with("HTTP/1.1 408 ")) break;
    }
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("unpack "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("unpack ok"), std::string::npos) << answer;
    EXPECT_NE(log.find("client of 'proj' stalled after its answer began: ETIMEDOUT"), std::string::npos) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("(^|\n)error"))) << log;
    EXPECT_EQ(work.git({"ls-remote", bare.path(), "refs/heads/main"}).substr(0, 40), first);
}

}  // namespace
}  // namespace mk
