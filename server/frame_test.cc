#include "server/frame.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "server/bit_allocator.h"
#include "server/forms.h"
#include "server/frame_testing.h"
#include "server/guards.h"
#include "server/response.h"
#include "support/costly.h"
#include "support/fd.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {
namespace {

using test::bodyOf;
using test::headOf;
using test::serveOnce;

using test::kSecurity;

Status handlerHello(Request&, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    TRY(response.headers.addHeader("content-type", "text/plain"));
    TRY(response.headers.addHeader("content-length", "999"));  // never reaches the wire
    TRY(response.headers.addHeader("connection", "keep-alive"));
    return body.write("hello");
}

Status handlerFails(Request&, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    TRY(response.headers.addHeader("set-cookie", "secret=1"));
    TRY(body.write("partial"));
    return Error::FileNotFound;
}

Status handlerOom(Request&, ResponseBody&, std::pmr::memory_resource&, Response& response) {
    TRY(response.headers.addHeader("set-cookie", "secret=1"));
    return Error::OutOfMemory;
}
constexpr uint32_t kOomLine = __LINE__ - 2;

Status handlerThrowsBadAlloc(Request&, ResponseBody&, std::pmr::memory_resource& mem, Response&) {
    // A pmr container asking for more than the request's memory can map.
    std::pmr::vector<char> v(&mem);
    v.resize(size_t(1) << 62);
    return {};
}

// Asks for `kGreedy` bytes of request memory, then answers.
constexpr size_t kGreedy = size_t(8) << 20;
Status handlerGreedy(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response&) {
    std::pmr::vector<char> v(&mem);
    v.resize(kGreedy, 'x');
    return body.write(std::string_view(v.data(), 5));
}

Status handlerReset(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    TRY(body.write("never sent"));
    return Error::E_ECONNRESET;
}

Status handlerSplitting(Request&, ResponseBody&, std::pmr::memory_resource&, Response& response) {
    TRY(response.headers.addHeader("location", "/x\r\nset-cookie: evil=1"));
    return {};
}

Status handlerRedirect(Request& request, ResponseBody&, std::pmr::memory_resource& mem, Response&) {
    return ensureTrailingSlashPath(mem, request.path());
}

Status handlerEtag(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    TRY(notModified(request, response, {buildVersion, "0000", std::string(40, '0'), "page"}));
    return body.write("fresh");
}

std::atomic<int> bodyFileMode{-1};
std::atomic<int> bodyFileLinks{-1};
Status handlerInspectsBodyFile(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    // The file is made once the body outgrows the buffer.
    std::string big(100000, 'b');
    TRY(body.write(big));
    struct stat st{};
    if (::fstat(body.fd(), &st) != 0) return lastErrno();
    bodyFileMode = static_cast<int>(st.st_mode & 07777);
    bodyFileLinks = static_cast<int>(st.st_nlink);
    return {};
}

std::string slotsSeen;
Status handlerReportsSlots(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    const RequestSlots& s = requestSlots();
    slotsSeen = strCat(s.https ? "https" : "http", " ", s.host, " ", traceContext().method.value_or("?"), " ",
                       traceContext().route.value_or("?"), " ", traceContext().urlPath.value_or("?"), " ",
                       traceContext().urlQuery.value_or("?"));
    return body.write("ok");
}

Status handlerReadsBody(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response&) {
    std::string_view got = TRY(readBody(body, mem));
    FormFields f = TRY(parseForm(mem, got));
    std::string_view name = TRY(getFormStr(body, f, "name"));
    return body.write(name);
}

TEST(Frame, SuccessfulAnswerHasItsFieldsInOrder) {
    std::string out = serveOnce(handlerHello, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + kSecurity +
                       "content-type: text/plain\r\n"
                       "connection: close\r\n"
                       "content-length: 5\r\n\r\nhello");
}

TEST(Frame, HeadGetsTheHeadOnly) {
    std::string out = serveOnce(handlerHello, "HEAD / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(headOf(out), out);
    EXPECT_NE(out.find("content-length: 5\r\n\r\n"), std::string::npos);
    EXPECT_FALSE(out.ends_with("hello"));
}

TEST(Frame, HandlerErrorGetsThe500Page) {
    std::string out = serveOnce(handlerFails, "GET / HTTP/1.1\r\n\r\n");
    std::regex page(
        "HTTP/1\\.1 500 Internal Server Error\r\n"
        "content-type: text/plain; charset=utf-8\r\n"
        "connection: close\r\n"
        "content-length: 148\r\n\r\n"
        "500 Internal Server Error\n"
        "trace id: [0-9a-f]{32}\n"
        "caught error\\.FileNotFound:\n"
        "Cannot print stack trace: stack tracing is disabled\n");
    EXPECT_TRUE(std::regex_match(out, page)) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("x-error"), std::string::npos);
    EXPECT_EQ(out.find("x-frame-options"), std::string::npos);
}

TEST(Frame, HeadOfA500IsTheHeadOnly) {
    std::string out = serveOnce(handlerOom, "HEAD / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out, "HTTP/1.1 500 Internal Server Error\r\nconnection: close\r\ncontent-length: 51\r\n\r\n");
}

TEST(Frame, OutOfMemoryGetsTheFixedText) {
    for (HandlerFn h : {handlerOom, handlerThrowsBadAlloc}) {
        std::string out = serveOnce(h, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(out,
                  "HTTP/1.1 500 Internal Server Error\r\n"
                  "connection: close\r\n"
                  "content-length: 51\r\n\r\n"
                  "500 Internal Server Error\ncaught error.OutOfMemory\n");
    }
}

// The operator's log line names where the handler's error was made; the
// answer's bytes stay the fixed text. A bad_alloc that unwinds out of a
// handler is made where the frame catches it.
TEST(Frame, TheLogLineNamesWhereTheErrorWasMade) {
    struct Case {
        HandlerFn handler;
        std::string origin;  // a pattern for the file and line
    } cases[] = {
        {handlerOom, "(^|/)server/frame_test\\.cc:" + std::to_string(kOomLine)},
        {handlerThrowsBadAlloc, "(^|/)server/frame\\.cc:[0-9]+"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        std::string out = serveOnce(c.handler, "GET / HTTP/1.1\r\n\r\n");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out,
                  "HTTP/1.1 500 Internal Server Error\r\n"
                  "connection: close\r\n"
                  "content-length: 51\r\n\r\n"
                  "500 Internal Server Error\ncaught error.OutOfMemory\n");
        const std::regex line("caught error\\.OutOfMemory at [^\n]* \\(made at ([^)\n]*)\\)\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, line)) << log;
        EXPECT_TRUE(std::regex_search(m[1].str(), std::regex(c.origin + "$"))) << m[1];
    }
}

// A request past its memory budget gets the fixed answer, and the worker
// serves its next request as if nothing had happened: the budget is the
// request's, and its memory went with it.
TEST(Frame, ARequestPastItsMemoryBudgetFailsAndTheNextIsServed) {
    const std::string oom = "HTTP/1.1 500 Internal Server Error\r\n"
                            "connection: close\r\n"
                            "content-length: 51\r\n\r\n"
                            "500 Internal Server Error\ncaught error.OutOfMemory\n";
    const FrameLimits small{.memory = kGreedy / 2};
    const FrameLimits enough{.memory = kGreedy * 4};
    struct Case {
        const FrameLimits* limits;
        bool fails;
    } cases[] = {{&small, true}, {&enough, false}, {&small, true}, {&enough, false}};
    // One worker thread for every request, as a pool worker serves them.
    std::vector<std::string> answers;
    std::thread worker([&] {
        static const test::TempDir dataDir;
        for (const Case& c : cases) {
            test::SocketPair pair;
            ConnectionTask task;
            task.socket = pair.server;
            task.handler = handlerGreedy;
            pair.server = -1;  // the frame closes it
            pair.send("GET / HTTP/1.1\r\n\r\n");
            ::shutdown(pair.client, SHUT_WR);
            test::serveConnection(task, dataDir.path(), *c.limits);
            answers.push_back(pair.readAll());
        }
        closeThreadConnection();
    });
    worker.join();
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < answers.size(); ++i) {
        if (cases[i].fails) {
            EXPECT_EQ(answers[i], oom) << i;
        } else {
            EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 200 OK\r\n")) << i << answers[i];
            EXPECT_EQ(bodyOf(answers[i]), "xxxxx") << i;
        }
    }
}

TEST(Frame, ResetSendsNothingAndMalformedHeadsNothing) {
    EXPECT_EQ(serveOnce(handlerReset, "GET / HTTP/1.1\r\n\r\n"), "");
    for (const char* head : {"GET / HTTP/1.0\r\n\r\n", "get / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nA B: c\r\n\r\n",
                             "GET / HTTP/1.1\r\n"})
        EXPECT_EQ(serveOnce(handlerHello, head), "") << head;
}

TEST(Frame, SplittingHeaderValueIs500) {
    std::string out = serveOnce(handlerSplitting, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 500 ")) << out;
    EXPECT_NE(out.find("caught error.InvalidHeaderValue:"), std::string::npos);
    EXPECT_EQ(out.find("evil"), std::string::npos);
}

TEST(Frame, GuardAnswersCarryXError) {
    std::string out = serveOnce(handlerRedirect, "GET /repo?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out, "HTTP/1.1 303 See Other\r\n" + kSecurity +
                       "location: /repo/\r\n"
                       "x-error: HttpNoOp\r\n"
                       "connection: close\r\n"
                       "content-length: 0\r\n\r\n");
}

TEST(Frame, MatchingIfNoneMatchIs304) {
    std::string first = serveOnce(handlerEtag, "GET / HTTP/1.1\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("etag: (\"[0-9a-f]{40}\")\r\n"))) << first;
    EXPECT_NE(first.find("cache-control: private, max-age=60\r\n"), std::string::npos);
    EXPECT_TRUE(first.ends_with("fresh"));
    std::string again = serveOnce(handlerEtag, "GET / HTTP/1.1\r\nIf-None-Match: " + m[1].str() + "\r\n\r\n");
    EXPECT_TRUE(again.starts_with("HTTP/1.1 304 Not Modified\r\n")) << again;
    EXPECT_EQ(again.find("etag"), std::string::npos);
    EXPECT_EQ(again.find("cache-control"), std::string::npos);
    EXPECT_TRUE(again.ends_with("content-length: 0\r\n\r\n"));
}

TEST(Frame, BodyFileIsPrivateAndNameless) {
    std::string out = serveOnce(handlerInspectsBodyFile, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyFileMode.load(), 0600);
    EXPECT_EQ(bodyFileLinks.load(), 0);  // no name on disk, even during the request
    EXPECT_EQ(bodyOf(out).size(), 100000u);
    EXPECT_NE(out.find("content-length: 100000\r\n"), std::string::npos);
}

// Writes `sizedBodyLength` bytes (a pattern, so that a lost or repeated
// piece shows) in pieces of `sizedBodyPiece`, and notes whether a file was
// made for them.
size_t sizedBodyLength = 0;
size_t sizedBodyPiece = 1;
bool sizedBodyHadFile = false;
std::string sizedBodyBytes(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 23);
    return out;
}
Status handlerSizedBody(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    std::string all = sizedBodyBytes(sizedBodyLength);
    for (size_t at = 0; at < all.size(); at += sizedBodyPiece)
        TRY(body.write(std::string_view(all).substr(at, sizedBodyPiece)));
    TRY(body.flush());
    sizedBodyHadFile = body.fd() >= 0;
    return {};
}

TEST(Frame, BodiesUpToTheBufferAreSentWithoutAFile) {
    const size_t buffer = ResponseBody::kBufferSize;
    struct Case {
        size_t length;
        size_t piece;
    };
    for (Case c : std::initializer_list<Case>{{0, 1},
                                              {1, 1},
                                              {buffer - 1, 1000},
                                              {buffer, 1000},
                                              {buffer, buffer},
                                              {buffer + 1, 1000},
                                              {buffer + 1, buffer + 1},
                                              {3 * buffer + 7, 999},
                                              {100000, 100000}}) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes in pieces of " << c.piece);
        sizedBodyLength = c.length;
        sizedBodyPiece = c.piece;
        std::string out = serveOnce(handlerSizedBody, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(sizedBodyHadFile, c.length > buffer);
        EXPECT_NE(out.find("content-length: " + std::to_string(c.length) + "\r\n\r\n"), std::string::npos) << out;
        EXPECT_EQ(bodyOf(out), sizedBodyBytes(c.length));
        std::string head = serveOnce(handlerSizedBody, "HEAD / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(headOf(head), head);
        EXPECT_NE(head.find("content-length: " + std::to_string(c.length) + "\r\n\r\n"), std::string::npos);
    }
}

// Writes `heldPieces` pieces of 1000 bytes of the sized pattern under a
// content type of its own, and watches the body file after every write. A
// handler that `ignores` refusals writes on and returns success.
struct HeldRun {
    bool streams = false;
    bool ignores = false;
    size_t pieces = 0;
    // Seen by the handler:
    uint64_t fileMax = 0;
    size_t refused = 0;
    std::optional<Error> firstRefusal;
    bool finished = false;
};
HeldRun heldRun;
Status handlerHeldPieces(Request&, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("etag", "\"kept\""));
    if (heldRun.streams) body.streamWhenLarge();
    const std::string all = sizedBodyBytes(heldRun.pieces * 1000);
    for (size_t i = 0; i < heldRun.pieces; ++i) {
        Status s = body.write(std::string_view(all).substr(i * 1000, 1000));
        struct stat st{};
        if (body.fd() >= 0 && ::fstat(body.fd(), &st) == 0)
            heldRun.fileMax = std::max(heldRun.fileMax, static_cast<uint64_t>(st.st_size));
        if (!s) {
            ++heldRun.refused;
            if (!heldRun.firstRefusal) heldRun.firstRefusal = s.error();
            if (!heldRun.ignores) return s;
        }
    }
    heldRun.finished = true;
    return {};
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::string serveWithLimits(HandlerFn handler, std::string_view request, const FrameLimits& limits) {
    test::FrameThread frame(handler, limits);
    frame.pair.send(request);
    ::shutdown(frame.pair.client, SHUT_WR);
    std::string out = frame.pair.readAll();
    frame.join();
    return out;
}

// Past the held bound a page is answered 507 with a short text and nothing
// of what the handler made, its file never larger than the bound, and the
// operator told once; a bound inside the buffer refuses before any file is
// made. A form marked to stream goes out whole past the bound instead,
// without a length, its file still within it.
TEST(Frame, AnAnswerPastTheHeldBoundIsRefusedAndAStreamedOneGoesOutWhole) {
    struct Case {
        const char* name;
        uint64_t bound;
        bool streams, ignores;
    } cases[] = {
        {"a page that passes the refusal up", 10000, false, false},
        {"a page that writes on after it", 10000, false, true},
        {"a bound within the buffer", 3000, false, false},
        {"a form that streams", 10000, true, false},
        {"a form that streams past a bound within the buffer", 3000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heldRun = HeldRun{c.streams, c.ignores, 50};
        FrameLimits limits;
        limits.held = c.bound;
        testing::internal::CaptureStderr();
        const std::string out = serveWithLimits(handlerHeldPieces, "GET / HTTP/1.1\r\n\r\n", limits);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_LE(heldRun.fileMax, c.bound);
        if (c.bound < ResponseBody::kBufferSize) {
            EXPECT_EQ(heldRun.fileMax, 0u);
        }
        if (c.streams) {
            EXPECT_TRUE(heldRun.finished);
            EXPECT_EQ(headOf(out), "HTTP/1.1 200 OK\r\n" + kSecurity +
                                       "content-type: text/html\r\netag: \"kept\"\r\nconnection: close\r\n"
                                       "transfer-encoding: chunked\r\n\r\n");
            const test::Dechunked body = test::dechunk(bodyOf(out));
            EXPECT_TRUE(body.whole);
            EXPECT_TRUE(body.bytes == sizedBodyBytes(50000)) << body.bytes.size();
            EXPECT_EQ(log.find("507"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(heldRun.firstRefusal, Error::NoSpaceLeft);
        EXPECT_EQ(heldRun.refused, c.ignores ? 50 - c.bound / 1000 : 1);
        const std::string text = "507 Insufficient Storage\nthis page is too large to be sent: it passed the " +
                                 std::to_string(c.bound) + " bytes one answer may take\n";
        EXPECT_EQ(out, "HTTP/1.1 507 Insufficient Storage\r\n" + kSecurity +
                           "content-type: text/plain; charset=utf-8\r\nconnection: close\r\ncontent-length: " +
                           std::to_string(text.size()) + "\r\n\r\n" + text);
        EXPECT_EQ(occurrences(log, "an answer passed the " + std::to_string(c.bound) + " bytes"), 1u) << log;
        EXPECT_EQ(occurrences(log, "warning"), 1u) << log;
    }
    // A HEAD of a streamed form is its head alone, and the form is stopped.
    heldRun = HeldRun{true, false, 50};
    FrameLimits limits;
    limits.held = 10000;
    const std::string head = serveWithLimits(handlerHeldPieces, "HEAD / HTTP/1.1\r\n\r\n", limits);
    EXPECT_EQ(head, headOf(head));
    EXPECT_EQ(head.find("content-length"), std::string::npos);
    EXPECT_FALSE(heldRun.finished);
    EXPECT_EQ(heldRun.firstRefusal, Error::HttpNoOp);
}

// Writes `dropped` bytes, forgets them, then writes the answer: `kept`
// bytes of the sized pattern. What is sent is the answer alone, whether the
// forgotten bytes were in the buffer or already in the body's file, and
// whether the answer is shorter or longer than they were.
struct DropRun {
    size_t dropped = 0;
    size_t kept = 0;
};
DropRun dropRun;
Status handlerDropsHeld(Request&, ResponseBody& body, std::pmr::memory_resource&, Response& response) {
    TRY(response.headers.addHeader("content-type", "text/plain"));
    TRY(body.write(std::string(dropRun.dropped, 'x')));
    TRY(body.dropHeld());
    const std::string answer = sizedBodyBytes(dropRun.kept);
    // In pieces, so that a file dropped to nothing is written again from
    // its start, not past the old end.
    for (size_t at = 0; at < answer.size(); at += 1000) TRY(body.write(std::string_view(answer).substr(at, 1000)));
    return {};
}

TEST(Frame, ABodyDroppedWhileHeldSendsOnlyWhatCameAfter) {
    const size_t buffer = ResponseBody::kBufferSize;
    for (DropRun c : std::initializer_list<DropRun>{{10, 5},
                                                  {10, 0},
                                                  {buffer - 1, buffer + 1},
                                                  {3 * buffer, 7},
                                                  {3 * buffer, 2 * buffer + 3},
                                                  {2 * buffer, 5 * buffer}}) {
        SCOPED_TRACE(testing::Message() << c.dropped << " bytes dropped, " << c.kept << " kept");
        dropRun = c;
        const std::string out = serveOnce(handlerDropsHeld, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_NE(out.find("content-length: " + std::to_string(c.kept) + "\r\n\r\n"), std::string::npos) << out;
        EXPECT_TRUE(bodyOf(out) == sizedBodyBytes(c.kept)) << bodyOf(out).size();
    }
}

TEST(Frame, RequestSlots) {
    serveOnce(handlerReportsSlots, "GET /a/b?q=1 HTTP/1.1\r\nx-forwarded-proto: HTTPS\r\n\r\n");
    EXPECT_EQ(slotsSeen, "http localhost GET unknown /a/b ?q=1");
    serveOnce(handlerReportsSlots,
              "POST /x HTTP/1.1\r\nx-forwarded-proto: https\r\nx-forwarded-host: example.org\r\n\r\n");
    EXPECT_EQ(slotsSeen, "https example.org POST unknown /x ");
    serveOnce(handlerReportsSlots, "GET / HTTP/1.1\r\nx-forwarded-host:\r\n\r\n");
    EXPECT_EQ(slotsSeen, "http  GET unknown / ");
}

TEST(Frame, BodyBytesThatCameWithTheHeadAreRead) {
    std::string out = serveOnce(handlerReadsBody, "POST / HTTP/1.1\r\ncontent-length: 11\r\n\r\nname=a+b%21");
    EXPECT_TRUE(out.ends_with("\r\n\r\na b!")) << out;
    out = serveOnce(handlerReadsBody, "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nname=");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
    EXPECT_TRUE(out.ends_with("400 Bad Request\nmising required form field 'name'\n"));
    // Cut short: the client closed after 3 of 20 bytes. Its fault, told so
    // as any other 400 is, and nothing for the operator's log.
    testing::internal::CaptureStderr();
    out = serveOnce(handlerReadsBody, "POST / HTTP/1.1\r\ncontent-length: 20\r\n\r\nnam");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\n" + kSecurity +
                       "x-error: HttpNoOp\r\n"
                       "content-type: text/plain; charset=utf-8\r\n"
                       "connection: close\r\n"
                       "content-length: 17\r\n\r\n"
                       "400 Bad Request\n\n");
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// The scan that tells the accept loop when to hand a head over agrees with
// the parser on every prefix of every case, fed one prefix after another as
// bytes arrive: where the scan finds the bytes malformed, the parser refuses
// them too (not for want of more), and where the parser takes a head, the
// scan has found it complete at the same byte. Only what the scan leaves to
// the parser (the URL, the field count) may make the parser refuse bytes
// the scan still waits on or calls complete.
TEST(HeadScan, AgreesWithTheParserOnEveryPrefix) {
    using State = HeadScan::State;
    std::string fields;
    for (int i = 0; i < 129; ++i) fields += "h" + std::to_string(i) + ": v\r\n";
    const struct {
        std::string bytes;
        State last;
        bool parserDecides = false;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", State::Complete},
        {"POST /a?b=c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", State::Complete},
        {"GET / HTTP/1.1\r\nx: a\rb\nc\r\nEmpty:\r\n: no name\r\n\r\n", State::Complete},
        {"GET / HTTP/1.1\r\nx: " + std::string(8187, 'v') + "\r\n\r\n", State::Complete},
        {"get / HTTP/1.1\r\n\r\n", State::Malformed},
        {" / HTTP/1.1\r\n\r\n", State::Malformed},
        {"GET  / HTTP/1.1\r\n\r\n", State::Malformed},
        {"GET a:b HTTP/1.1\r\n\r\n", State::Malformed},
        {"GET / HTTP/1.0\r\n\r\n", State::Malformed},
        {"GET / HTTP/1.1 \r\n\r\n", State::Malformed},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", State::Malformed},
        {"GET / HTTP/1.1\r\nX_Y: 1\r\n\r\n", State::Malformed},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", State::Malformed},
        {"GET / HTTP/1.1\r\nx: " + std::string(8188, 'v') + "\r\n\r\n", State::Malformed},
        {"GET /" + std::string(8190, 'a') + " HTTP/1.1\r\n\r\n", State::Complete},
        {"GET /" + std::string(8191, 'a') + " HTTP/1.1\r\n\r\n", State::Malformed},
        {std::string(8193, 'G'), State::Malformed},
        {"GET / HTTP/1.1\nHost: x\n\n", State::More},
        {"GET / HTTP/1.1\r\nHost: x\r\n", State::More},
        {"GET //a%2fb/ HTTP/1.1\r\n\r\n", State::Complete, true},
        {"GET / HTTP/1.1\r\n" + fields + "\r\n", State::Complete, true},
    };
    BitAllocator alloc(systemPageSize());
    char line[kHeadPieceMax];
    for (const auto& c : cases) {
        const std::string name = c.bytes.substr(0, 40);
        HeadScan scan;
        State state = State::More;
        for (size_t k = 0; k <= c.bytes.size(); ++k) {
            const std::string_view prefix = std::string_view(c.bytes).substr(0, k);
            const State before = state;
            state = scan.feed(prefix);
            // A verdict, once given, stands.
            if (before != State::More) {
                ASSERT_EQ(state, before) << name << " at " << k;
            }
            // Every prefix near either end, and every 61st in the middle of
            // the long cases, whose filler repeats one byte.
            if (k > 100 && c.bytes.size() - k > 100 && k % 61 != 0) continue;
            TextByteSource in(prefix);
            Result<Request> parsed = readRequestHead(in, nullptr, line, alloc);
            if (parsed) {
                ASSERT_EQ(state, State::Complete) << name << " at " << k;
                ASSERT_EQ(scan.end(), in.consumed()) << name << " at " << k;
                deinitRequest(*parsed);
            } else if (state == State::Malformed) {
                ASSERT_NE(errorName(parsed.error()), "EndOfStream") << name << " at " << k;
            } else if (state == State::More && !c.parserDecides) {
                ASSERT_EQ(errorName(parsed.error()), "EndOfStream") << name << " at " << k;
            }
        }
        EXPECT_EQ(state, c.last) << name;
    }
}

TEST(Responses, ReasonPhrases) {
    struct Case {
        uint16_t code;
        const char* phrase;
    } cases[] = {{200, "OK"},
                 {300, "Multiple Choice"},
                 {302, "Found"},
                 {303, "See Other"},
                 {304, "Not Modified"},
                 {401, "Unauthorized"},
                 {413, "Payload Too Large"},
                 {418, "I'm a teapot"},
                 {422, "Unprocessable Entity"},
                 {431, "Request Header Fields Too Large"},
                 {511, "Network Authentication Required"}};
    for (const Case& c : cases) EXPECT_EQ(reasonPhrase(c.code), c.phrase) << c.code;
    int count = 0;
    for (int code = 0; code < 1000; ++code) count += reasonPhrase(static_cast<uint16_t>(code)).has_value();
    EXPECT_EQ(count, 62);
    EXPECT_EQ(reasonPhrase(306), std::nullopt);
    EXPECT_EQ(reasonPhrase(509), std::nullopt);
}

// The frames below are given a short wait and an overall limit far beyond
// it, so that only the limit under test can close the connection; the
// bound on the client's wait only decides how long a broken frame takes to
// fail, and is far above the milliseconds a sound one needs.
constexpr auto kCloseBound = std::chrono::seconds(30);

// A client that goes silent anywhere in the head is closed, without an
// answer, once a single wait has lasted the limit: not at the head's
// deadline.
TEST(Frame, ASilentClientIsClosedAfterOneWait) {
    using namespace std::chrono_literals;
    for (const char* sent : {"", "GET / HT", "GET / HTTP/1.1\r\nhost: x\r\n"}) {
        test::FrameThread frame(handlerHello, {.wait = 50ms, .head = 1h});
        frame.pair.send(sent);
        EXPECT_EQ(test::answerIfClosed(frame.pair.client, kCloseBound), std::optional<std::string>("")) << sent;
    }
}

// The same limit holds while a handler reads the body, and so does the
// body's minimum pace: whichever ends the read first, the client is told
// 408, its fault, not a 500.
TEST(Frame, ASilentClientIsAnswered408AfterOneWaitForItsBody) {
    using namespace std::chrono_literals;
    const struct {
        const char* what;
        FrameLimits limits;
    } cases[] = {
        {"the wait limit", {.wait = 50ms, .head = 1h, .requestBody = {.grace = 1h, .minBytesPerSecond = 1}}},
        {"the pace", {.wait = 1h, .head = 1h, .requestBody = {.grace = 50ms, .minBytesPerSecond = 512}}},
    };
    for (const auto& c : cases) {
        test::FrameThread frame(handlerReadsBody, c.limits);
        frame.pair.send("POST / HTTP/1.1\r\ncontent-length: 20\r\n\r\nname=");
        std::optional<std::string> out = test::answerIfClosed(frame.pair.client, kCloseBound);
        ASSERT_TRUE(out) << c.what;
        EXPECT_TRUE(out->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << c.what << "\n" << *out;
        EXPECT_TRUE(out->ends_with("\r\n\r\n408 Request Timeout\n\n")) << c.what << "\n" << *out;
    }
}

// A client that keeps sending, one byte at a time and each long before a
// wait could end, is closed when the head's deadline has passed.
TEST(Frame, ATricklingClientIsClosedAtTheHeadsDeadline) {
    using namespace std::chrono_literals;
    test::FrameThread frame(handlerHello, {.wait = 1h, .head = 200ms});
    // At one byte per 20 ms, well within the longest header line, and long
    // enough to outlast the deadline many times over.
    const std::string head = "GET / HTTP/1.1\r\nx: " + std::string(3000, 'v');
    std::optional<std::string> out;
    for (size_t i = 0; i < head.size() && !out; ++i) {
        frame.pair.send(head.substr(i, 1));
        out = test::answerIfClosed(frame.pair.client, 20ms);
    }
    EXPECT_EQ(out, std::optional<std::string>(""));
}

// A long answer and its readers, for the pace an answer is sent at: on
// "/streamed" the answer is marked to stream and goes to the wire as it is
// made (the frame's wire), elsewhere it is held whole and sent after (the
// frame's last send). The server's own send queue is made small, so that
// what the client takes, not what the kernel holds for it, sets how the
// send goes.
constexpr size_t kLongAnswer = size_t(1) << 20;

std::string longAnswerBytes() {
    std::string out(kLongAnswer, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 23);
    return out;
}

Status handlerLongAnswer(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    setRoute("/test/long");
    int small = 16 * 1024;
    ::setsockopt(request.connection->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (request.path() == "/streamed") body.streamWhenLarge();
    static const std::string bytes = longAnswerBytes();
    for (size_t at = 0; at < bytes.size(); at += 65536) TRY(body.write(std::string_view(bytes).substr(at, 65536)));
    return {};
}

// How a reader ended: with the whole answer and the end of its stream, or
// cut (a reset, or an end before the answer was whole).
struct ReadOutcome {
    std::string got;
    bool reset = false;
    bool ended = false;
};

// Reads the answer on `fd`, `piece` bytes at a time (0: all there is), then
// pauses `pause` before the next read: a reader's own pace, not an order
// of events. `reads` bounds the loop; it is far more than a cut needs.
// The tests decide by what the reader got and what the log says, and their
// limits are injected, each pace far from the bound it is tried against
// (bursts about ten times over it, a trickle a third of it): a slow machine
// only slows a reader, which leaves the trickle below and the bursts still
// many times above.
ReadOutcome readAtPace(int fd, size_t piece, std::chrono::milliseconds pause, int reads) {
    ReadOutcome out;
    char buf[65536];
    for (int i = 0; i < reads && !out.ended; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) break;
        size_t want = piece == 0 ? sizeof buf : piece;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
            if (n > 0) {
                out.got.append(buf, static_cast<size_t>(n));
                if (piece != 0) break;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            out.reset = n < 0 && errno == ECONNRESET;
            out.ended = true;
            break;
        }
        if (!out.ended && pause.count() > 0) std::this_thread::sleep_for(pause);  // the reader's pace, see above
    }
    return out;
}

// The pace of an answer is judged over a window, not by one wait: a reader
// that takes its bytes in bursts, each pause longer than a single wait of
// the frame's but the whole far above the minimum pace, gets every byte,
// held or streamed. One below the pace, and one that stops reading, is cut
// with a reset, and the operator gets one warning naming the client, the
// route and the bytes it took, and no error line: a slow client is not a
// fault of the server's.
TEST(Frame, AnAnswerIsPacedOverAWindowAndASlowClientIsAWarning) {
    using namespace std::chrono_literals;
    const std::string want = longAnswerBytes();
    // The readers below the pace have small buffers, so that what the
    // kernel took for them before the cut, which they read before they see
    // the reset, is soon read.
    const struct {
        const char* what;
        int buffer;
        size_t piece;
        std::chrono::milliseconds pause;
        bool whole;
    } readers[] = {
        // Hundreds of KiB a burst (the window of its buffer), each after a
        // pause past the frame's single wait and the send's own look at
        // the client once a second: many times the pace on the whole.
        {"bursts above the pace", 256 * 1024, 0, 1500ms, true},
        // 512 bytes each 100 ms, a third of the pace.
        {"a trickle below the pace", 4096, 512, 100ms, false},
        {"a reader that stops after the head", 4096, 0, 0ms, false},
    };
    for (const char* path : {"/streamed", "/held"}) {
        FrameLimits limits;
        limits.wait = 100ms;  // a pause of the bursts' is fifteen such waits
        limits.pace = {.grace = 500ms, .minBytesPerSecond = 16 * 1024};
        limits.sendWindow = 5s;
        // The streamed answer goes to the wire from its first 64 KiB; the
        // held one is within the bound.
        limits.held = std::string_view(path) == "/streamed" ? 64 * 1024 : 2 * kLongAnswer;
        test::FrontServer server(handlerLongAnswer, 2, limits);
        for (const auto& r : readers) {
            SCOPED_TRACE(std::string(path) + ": " + r.what);
            const int fd = test::connectLoopback(server.port(), r.buffer);
            ASSERT_GE(fd, 0);
            const std::string get = std::string("GET ") + path + " HTTP/1.1\r\nhost: x\r\n\r\n";
            testing::internal::CaptureStderr();
            ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
            ReadOutcome out;
            if (r.pause.count() == 0 && !r.whole) {
                // The head, then nothing until the server ends the answer.
                const ReadOutcome head = readAtPace(fd, 1, 0ms, 1);
                ASSERT_FALSE(head.got.empty());
                pollfd p{fd, POLLRDHUP, 0};
                for (int i = 0; i < 120 && ::poll(&p, 1, 1000) == 0; ++i) {
                }
                out = readAtPace(fd, 0, 0ms, 100000);
                out.got = head.got + out.got;
            } else {
                out = readAtPace(fd, r.piece, r.pause, 100000);
            }
            ::close(fd);
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(out.ended) << out.got.size() << " bytes, then the bound on the reads";
            EXPECT_EQ(occurrences(log, "error"), 0u) << log;
            const test::HttpReply reply = test::parseHttpReply(out.got);
            const std::string& body = reply.body;
            // Held, the answer has its length; streamed, its last chunk
            // ends it.
            EXPECT_EQ(headOf(out.got).find("content-length: " + std::to_string(want.size())) != std::string::npos,
                      std::string_view(path) == "/held")
                << headOf(out.got);
            if (r.whole) {
                EXPECT_FALSE(out.reset);
                EXPECT_TRUE(reply.whole);
                EXPECT_TRUE(body == want) << body.size() << " bytes of " << want.size();
                EXPECT_EQ(occurrences(log, "too slow"), 0u) << log;
                continue;
            }
            EXPECT_TRUE(out.reset) << "an end of stream after " << body.size() << " bytes would pass for the whole";
            EXPECT_LT(body.size(), want.size());
            ASSERT_EQ(occurrences(log, "warning: a client too slow for its answer was cut: client 127.0.0.1, "
                                       "route /test/long, "),
                      1u)
                << log;
            EXPECT_NE(log.find(" bytes taken in "), std::string::npos) << log;
            EXPECT_NE(log.find("(the least pace is 16384 bytes a second over 5000 ms)"), std::string::npos) << log;
        }
    }
}

// An answer made within a costly place and sent as it is made, as an
// archive is: the place is taken before the first byte and held, but for
// the sends' waits on the client, to the last.
Status handlerCostlyStream(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    setRoute("/test/costly");
    int small = 16 * 1024;
    ::setsockopt(request.connection->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    body.streamWhenLarge();
    const CostlyPlace place = takeCostlyPlace("a test's answer");
    if (!place.taken()) return Error::NoCostlyPlace;
    static const std::string bytes = longAnswerBytes();
    for (size_t at = 0; at < bytes.size(); at += 65536) TRY(body.write(std::string_view(bytes).substr(at, 65536)));
    return {};
}

// With one costly place in all, a streamed answer whose client stops
// reading lends its place while its send waits: another request takes it
// meanwhile. Whether the other has given it back or still holds it when
// the client reads on, the answer takes its place back at once and the
// client gets it whole: an answer begun is never cut for want of a place.
TEST(Frame, AStreamedAnswerLendsItsPlaceWhileItsClientIsWaitedOn) {
    using namespace std::chrono_literals;
    setCostlyPool(3, 1);  // one place, and room for two answers
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    FrameLimits limits;
    limits.held = 64 * 1024;
    // No pace but the window's, far from anything this test waits.
    limits.pace = {.grace = 1h, .minBytesPerSecond = 0};
    limits.sendWindow = 1h;
    test::FrontServer server(handlerCostlyStream, 2, limits);
    const std::string want = longAnswerBytes();
    for (const bool givenBack : {true, false}) {
        SCOPED_TRACE(givenBack ? "the place given back" : "the place still held");
        const int fd = test::connectLoopback(server.port(), 4096);
        ASSERT_GE(fd, 0);
        const std::string get = "GET / HTTP/1.1\r\nhost: x\r\n\r\n";
        testing::internal::CaptureStderr();
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        const ReadOutcome head = readAtPace(fd, 1, 0ms, 1);
        ASSERT_EQ(head.got, "H");
        // Another client of this process takes the one place, which it can
        // only once the answer's send waits on its reader: it waits on this
        // thread for its turn, which that loan gives it.
        sockaddr_storage other{};
        other.ss_family = AF_INET6;
        noteCostlyClient(other);
        allowCostlyParking(false);
        std::optional<CostlyPlace> theirs;
        {
            CostlyPlace p = takeCostlyPlace("a test's other view");
            EXPECT_TRUE(p.taken());
            if (p.taken()) theirs.emplace(std::move(p));
        }
        if (givenBack) theirs.reset();
        ReadOutcome out = readAtPace(fd, 0, 0ms, 100000);
        ::close(fd);
        theirs.reset();
        endCostlyRequest();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(occurrences(log, "error"), 0u) << log;
        const test::HttpReply reply = test::parseHttpReply(head.got + out.got);
        const std::string& body = reply.body;
        EXPECT_FALSE(out.reset);
        EXPECT_TRUE(reply.chunked && reply.whole);
        EXPECT_TRUE(body == want) << body.size() << " bytes of " << want.size();
    }
}

// Each wait of the reader ends at its wait limit (EAGAIN) or at the
// deadline (ETIMEDOUT), whichever comes first. In each case the other one is
// a minute away, so the error tells which ended the wait.
TEST(SocketReader, EachWaitEndsAtTheLimitOrTheDeadline) {
    using namespace std::chrono_literals;
    test::SocketPair sp;
    SocketReader r(sp.server);
    sp.send("G");
    EXPECT_EQ(*r.readByte(), 'G');
    struct Case {
        const char* what;
        std::chrono::milliseconds limit;
        std::optional<std::chrono::milliseconds> deadlineIn;
        Error want;
    } cases[] = {
        {"no deadline", 20ms, std::nullopt, Error::E_EAGAIN},
        {"the limit first", 20ms, 60s, Error::E_EAGAIN},
        {"the deadline first", 60s, 20ms, Error::E_ETIMEDOUT},
        {"the deadline already past", 60s, 0ms, Error::E_ETIMEDOUT},
    };
    for (const Case& c : cases) {
        r.setWaitLimit(c.limit);
        if (c.deadlineIn) r.setDeadline(std::chrono::steady_clock::now() + *c.deadlineIn);
        else r.setDeadline(std::nullopt);
        auto next = r.readByte();
        ASSERT_FALSE(next) << c.what;
        EXPECT_EQ(errorName(next.error()), errorName(c.want)) << c.what;
    }
    // Past the deadline a trickling client is cut off even when its next
    // byte has come; the byte stays for a reader without the deadline.
    sp.send("x");
    r.setDeadline(std::chrono::steady_clock::now());
    auto cut = r.readByte();
    ASSERT_FALSE(cut);
    EXPECT_EQ(errorName(cut.error()), "ETIMEDOUT");
    r.setDeadline(std::nullopt);
    r.setWaitLimit(60s);
    EXPECT_EQ(*r.readByte(), 'x');
}

}  // namespace
}  // namespace mk
