// frame.h: the request frame, which serves one accepted connection from its
// first byte to the close of its socket.
//
// Per connection, on the worker that took it: a fresh BitAllocator and
// trace; every wait for the client's bytes at most 10 seconds (also the
// socket's send and receive time-outs), and an answer's bytes taken at the
// minimum pace over a window (kSendWindow); the head, from the bytes the accept loop
// read (which held the connection until they were all there, within the
// same 10 seconds a wait and 30 for the whole head; a malformed head closes
// the connection without a byte); the body held in
// memory, or in a private temporary file once it outgrows 4 KiB; the four security headers; the worker's database
// connection on its first request; the HandlerFn; the mapping of its error
// to a response; the head and the body (none for HEAD); then the clean-up,
// which always closes the socket, after shutting down the write side and
// draining what the client still sends (at most about a second and 64 KiB),
// so that unread request bytes do not reset the connection before the
// client has read the answer.
//
// Handler errors:
//   HttpNoOp      `answered()`: the handler completed the response; it is
//                 sent as it stands, with "x-error: HttpNoOp"
//   ECONNRESET    nothing is sent
//   EMFILE, ENFILE, SQLITE_BUSY, NoCostlyPlace
//                 503 with "retry-after" and "x-error", and a body that
//                 says the site is busy: what was short comes back (a
//                 shortage of descriptors is counted in its episode, see
//                 descriptors.h; costly work past its bound in its own,
//                 support/costly.h)
//   OutOfMemory   500 with the fixed text "500 Internal Server Error\n
//                 caught error.OutOfMemory\n" and only the two framing
//                 headers (a std::bad_alloc escaping the handler counts)
//   anything else the 500 page naming the error and the trace id
// The 500 answers start from a new header list: the security headers,
// "x-error" and whatever the handler set are not sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "server/bit_allocator.h"
#include "server/pool.h"
#include "server/request.h"
#include "server/response.h"
#include "templates/lib/cdn.h"

namespace mk {

// The four security headers, in the order they are sent.
// The CDN is the one the page heads load the font and the highlighter from.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' https://*; child-src 'none'; "
    "font-src 'self' " MK_CDN_ORIGIN "/fontsource/; "
    "script-src 'self' 'wasm-unsafe-eval' " MK_CDN_ORIGIN "/npm/@arborium/; "
    "connect-src 'self' https:";

// Overall limits on slow clients, on top of the limit on each single wait
// (kSocketTimeoutSeconds).
inline constexpr int kHeadDeadlineSeconds = 30;
inline constexpr int kBodyDeadlineSeconds = 60;

// Every answer is made whole before its head is sent, so that a failure
// midway still gets its error page; this bounds what one answer may hold,
// in memory and in the private body file, so that no page, however a push
// shapes it, can fill the disk. Past it the request is answered 507 with a
// short text and the operator is told which route and repository; the
// forms made to be streamed (git's diffs, archives, plain files) go to the
// client as they are made instead. Far above any page a real repository
// makes. The environment's MK_HELD_ANSWER_BOUND, in bytes, sets another,
// read as the process starts.
inline constexpr uint64_t kHeldAnswerBytes = uint64_t(64) << 20;
uint64_t heldAnswerBound();

// The stretch of time over which an answer's client is held to the pace
// (SendPacer): a client may stop for as long as the bytes it took before
// pay for, but never longer than this. A client that reads steadily through
// a large receive window is seen to take its bytes in steps: Linux opens
// such a window again only once a part of it is free, and with its default
// buffers of a few mebibytes a step of some 400 KiB takes about 100 s at the
// minimum pace. Two minutes covers that step; a client that takes nothing
// at all after filling its buffers holds its worker that long at most.
inline constexpr std::chrono::seconds kSendWindow{120};

// How long the frame waits on a client: each single wait for bytes at most
// `wait`, the whole head at most `head`, request bodies at `requestBody`,
// and answers at `pace` over `sendWindow`. The server uses these; tests
// give shorter ones so that they need not wait for the real ones.
struct FrameLimits {
    std::chrono::milliseconds wait{std::chrono::seconds(kSocketTimeoutSeconds)};
    std::chrono::milliseconds head{std::chrono::seconds(kHeadDeadlineSeconds)};
    Pace pace;
    std::chrono::milliseconds sendWindow{kSendWindow};
    // Request bodies are also held from their first moment to a pace that
    // any real client keeps with ease, so that a body trickled in, or one
    // that never comes, gives up its worker within about a second rather
    // than at the wait limit: a few such clients per worker would otherwise
    // keep the whole site waiting.
    Pace requestBody{std::chrono::milliseconds(500), 512};
    // The longest a child working for the request (the Git backend) may stay
    // silent, neither reading nor writing, while nobody waits on the
    // client. Git's own keep-alives come every few seconds.
    std::chrono::milliseconds backendSilence{std::chrono::seconds(120)};
    // The longest the pull endpoint's fetch from a mirror's upstream may
    // run before it is killed: git gives up a silent transfer by itself,
    // this ends one that trickles.
    std::chrono::milliseconds upstreamFetch{std::chrono::minutes(5)};
    // The most memory the request's allocator maps; past it the request
    // fails with OutOfMemory (see bit_allocator.h for the default's reason).
    size_t memory = BitAllocator::kDefaultBudget;
    // The most of one answer the server holds before sending it, in memory
    // and in its body file together (see kHeldAnswerBytes).
    uint64_t held = heldAnswerBound();
};

// The most bytes a request head may take, its final empty line included:
// the method, the target, the version and 128 fields of the longest each
// piece may be. The field limit alone would not bound it, since a repeated
// name joins the field before it instead of counting as another; without
// this bound a client could make a head, and the memory that holds it, as
// large as it liked.
inline constexpr size_t kHeadBytesMax = (3 + kHeaderFieldsMax) * kHeadPieceMax + 2;

// Follows a request head as its bytes arrive, by the head parser's rules of
// shape (see request.h) but without building anything: a piece longer than
// its limit, an unknown method, a target without its leading "/", another
// version than "HTTP/1.1", a field line without ":" or with a name outside
// the name bytes, and a head past kHeadBytesMax are refused where the parser
// would refuse them. The parser still decides (the target's URL, the field
// count); the scan only tells when it has all it needs to:
//
//   HeadScan scan;
//   buffered += bytes;
//   switch (scan.feed(buffered)) { ... }
//
// `feed` is given everything received so far each time and resumes where it
// stopped, so a head trickled a byte at a time costs one pass over it.
class HeadScan {
  public:
    enum class State : uint8_t {
        More,       // the head goes on: wait for more bytes
        Complete,   // the empty line has arrived; end() is just past it
        Malformed,  // the bytes so far already break the parser's rules
    };
    State feed(std::string_view received);
    // The offset just past the head's empty line, once Complete.
    size_t end() const { return pos_; }

  private:
    enum class Piece : uint8_t { Method, Target, Version, Field };
    State finishPiece(std::string_view piece);

    Piece piece_ = Piece::Method;
    State state_ = State::More;
    size_t start_ = 0;  // where the current piece begins
    size_t pos_ = 0;    // the first byte not yet scanned
};

// A connection is closed by ending its sending side first, then reading
// and throwing away what the client still sends, until it closes, for at
// most this long and this much: closing a socket with unread bytes makes
// the kernel send a reset, which can destroy an answer before the client
// has read it.
inline constexpr std::chrono::seconds kDrainTime{1};
inline constexpr size_t kDrainBytesMax = 64 * 1024;

// The worker's per-request slots, set by the frame while a request is
// served and cleared after it.
struct RequestSlots {
    Request* request = nullptr;
    Response* response = nullptr;
    size_t pageSize = 0;
    int64_t startMs = 0;        // before the head was read
    bool https = false;         // "x-forwarded-proto" exactly "https"
    std::string_view host;      // "x-forwarded-host", else option domain, else "localhost"
    const FrameLimits* limits = nullptr;  // for handlers that read or send a body themselves
    std::string_view repository;          // noteRequestRepository
};

RequestSlots& requestSlots();
// Names the repository the request is for, for the operator's lines about
// it; copied into `mem`, since the repository map may be rebuilt before the
// request ends.
void noteRequestRepository(std::pmr::memory_resource& mem, std::string_view name);
// The request and response being served on this thread; a bug to call
// outside a request.
Request& currentRequest();
Response& currentResponse();
// The limits of the request being served on this thread; the server's own
// outside a request.
const FrameLimits& currentLimits();

// Serves the task's connection with task.handler and closes the socket. A
// task without a socket (-1) stands for a connection the accept loop has
// closed before its head was whole: only its empty trace is exported, as
// for any connection that brought no request. True when the request was
// parked to wait for a costly place (server/lot.h): the task and its socket
// are the lot's then, and the caller must not touch either again.
bool handler1(ConnectionTask& task, const FrameLimits& limits = {});

// Resets every connection a worker is serving now, so that each of its
// waits on the client ends at once and the client sees a cut answer, never
// one that looks whole; returns how many. For a stop whose grace has run out.
size_t cutLiveConnections();

// Creates the private body file (createPrivateFile): nobody else can open
// it, and it never outlives the process that holds it.
Result<int> createBodyFile();

}  // namespace mk
