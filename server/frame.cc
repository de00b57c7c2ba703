#include "server/frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "server/bit_allocator.h"
#include "server/closer.h"
#include "server/descriptors.h"
#include "server/guards.h"
#include "server/lot.h"
#include "storage/db.h"
#include "support/costly.h"
#include "support/datetime.h"
#include "support/env_bound.h"
#include "support/files.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/options.h"
#include "support/parse.h"
#include "support/strings.h"
#include "support/process.h"
#include "templates/lib/chrome.h"
#include "tracing/trace.h"

namespace mk {

namespace {

thread_local RequestSlots tlsSlots;

int64_t realtimeMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool setTimeouts(int fd, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    return true;
}

// The connections the workers serve, for a stop that has to cut them
// (cutLiveConnections): a descriptor leaves the list under the lock before
// it is closed, so that the number is never taken for another file's.
std::mutex liveMutex;
std::vector<int> liveConnections;

void addLive(int fd) {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveConnections.push_back(fd);
}

void forgetLive(int fd) {
    std::lock_guard<std::mutex> lock(liveMutex);
    auto it = std::find(liveConnections.begin(), liveConnections.end(), fd);
    if (it != liveConnections.end()) liveConnections.erase(it);
}

// Closes the way kDrainTime tells (a client that has read the answer
// closes at once). The wait for the client is the closer's, not the
// worker's, wherever one runs.
void closeGracefully(int fd) {
    forgetLive(fd);
    ::shutdown(fd, SHUT_WR);
    if (handToCloser(fd)) return;
    auto deadline = std::chrono::steady_clock::now() + drainTime();
    size_t drained = 0;
    char scratch[4096];
    while (drained < kDrainBytesMax) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Whether a send failed because the client has gone: its reset, or its
// close, which the next send meets as EPIPE.
bool clientLeft(Error error) { return error == Error::E_ECONNRESET || error == Error::E_EPIPE; }

// One line for each caught error, so that an operator without a trace
// collector learns that pages fail: the trace id is the one the page shows,
// and the origin follows the time; the client's bytes never carry it.
void logCaught(Failure f) {
    auto when = formatDateTime(nowUtc());
    std::array<char, 32> id = traceIdHex(traceContext().traceId);
    log::error("caught error.", errorName(f.error), " at ", std::string_view(when.data(), when.size()),
               ", trace id ", std::string_view(id.data(), id.size()), " (made at ", std::string_view(f.origin.file()),
               ":", f.origin.line(), ")");
}

// A failure that a handler answered itself: no error of ours to name, but
// the operator hears of it all the same. The route is ours to name; the
// client's path is not written.
void logAnswered(uint16_t status) {
    const TraceContext& trace = traceContext();
    std::array<char, 32> id = traceIdHex(trace.traceId);
    log::error("answered ", status, " on the route ", trace.route.value_or("unknown"), ", trace id ",
               std::string_view(id.data(), id.size()));
}

// A failure's text names no type; clients that frame an answer by its type
// (libgit2 takes an answer without one, nor chunks, to have no body) would
// read that text as the start of the next answer.
Status nameFailureType(const Response& response, HeaderList& headers, uint64_t bodyLength) {
    if (response.status < 400 || bodyLength == 0 || headers.getHeader("content-type")) return {};
    return headers.addHeader("content-type", "text/plain; charset=utf-8");
}

// The fields every answer begins with, but a 500's.
Status addSecurityHeaders(HeaderList& headers) {
    TRY(headers.addHeader("x-frame-options", "SAMEORIGIN"));
    TRY(headers.addHeader("x-content-type-options", "nosniff"));
    TRY(headers.addHeader("referrer-policy", "strict-origin-when-cross-origin"));
    return headers.addHeader("content-security-policy", kContentSecurityPolicy);
}

// A size as an operator or a visitor reads it: whole mebibytes and
// kibibytes as such.
std::string sizeText(uint64_t bytes) {
    if (bytes != 0 && bytes % (uint64_t(1) << 20) == 0) return strCat(bytes >> 20, " MiB");
    if (bytes != 0 && bytes % 1024 == 0) return strCat(bytes >> 10, " KiB");
    return strCat(bytes, " bytes");
}

// An answer cut at the held bound is never sent, not even its start: the
// client gets a short page that says why, which no cache keeps, and the
// operator one line naming the route and the repository.
void answerTooLarge(Request& request, std::pmr::memory_resource& mem, uint64_t bound) {
    TraceContext& trace = traceContext();
    trace.status = 507;
    const std::string_view repository = tlsSlots.repository;
    log::warning("an answer passed the ", sizeText(bound), " the server holds for one and was not sent: route ",
                 trace.route.value_or("unknown"), repository.empty() ? "" : ", repository '", repository,
                 repository.empty() ? "" : "'", ", answered 507");
    const std::string text = strCat("507 Insufficient Storage\nthis page is too large to be sent: it passed the ",
                                    sizeText(bound), " one answer may take\n");
    HeaderList fresh(mem, HeaderList::Mode::Response);
    if (addSecurityHeaders(fresh) && fresh.addHeader("content-type", "text/plain; charset=utf-8"))
        (void)writeResponseWithBody(request, 507, fresh, text);
    fresh.release();
}

// Sends a body marked streamWhenLarge once it outgrows the held bound: the
// head without a length, then the bytes in chunks as they come, at the
// frame's pace, and the last chunk once the handler has made it whole. The
// socket stays non-blocking from then on; only the close follows. While a
// send waits on the client, the costly place that makes the answer is lent
// (sendPaced), and a place the rest of the answer needs is taken at once
// (costlyAnswerBegun). A client cut for its pace has been told of by the
// pacer, as a warning: the frame adds no error line.
class FrameWire final : public BodyWire {
  public:
    FrameWire(Request& request, Response& response, int socket, const FrameLimits& limits)
        : request_(request), response_(response), socket_(socket), pacer_(socket, limits.pace, limits.sendWindow) {}

    Status begin(int file, uint64_t fileBytes, std::string_view buffered) override {
        traceContext().status = response_.status;
        TRY(writeStreamedHead(request_, response_.status, response_.headers));
        response_.streamed = true;
        costlyAnswerBegun();
        if (request_.method == Method::HEAD) return answered();
        const int flags = ::fcntl(socket_, F_GETFL);
        if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0) return lastErrno();
        if (file >= 0) TRY(told(sendFileChunk(socket_, file, fileBytes, pacer_)));
        return send(buffered);
    }
    Status send(std::string_view bytes) override { return told(sendChunk(socket_, bytes, pacer_)); }
    Status end() override { return told(sendLastChunk(socket_, pacer_)); }
    std::chrono::steady_clock::duration aside() const override { return pacer_.aside(); }

  private:
    Status told(Status sent) {
        if (!sent && pacer_.cut()) response_.told = true;
        return sent;
    }

    Request& request_;
    Response& response_;
    int socket_;
    SendPacer pacer_;
};

// The end of every path that has read no head or made no body file.
void cleanupA(const ConnectionTask& task) {
    exportTraces();
    if (task.endRequest != nullptr) task.endRequest();
    tlsSlots = RequestSlots{};
    // A place reserved for a request that never got as far as its head
    // again is given back with the rest.
    adoptCostlyReservation(task.costlyTicket);
    endCostlyRequest();
    if (task.socket >= 0) closeGracefully(task.socket);
}

// The connection's bytes for the head parser, no more than a head may take.
class HeadByteSource final : public ByteSource {
  public:
    explicit HeadByteSource(SocketReader& r) : r_(r) {}
    Result<char> readByte() override {
        if (taken_ == kHeadBytesMax) return Error::StreamTooLong;
        ++taken_;
        return r_.readByte();
    }
    // The head's bytes, once it is read.
    size_t taken() const { return taken_; }

  private:
    SocketReader& r_;
    size_t taken_ = 0;
};

// A request that cannot be served for want of something that comes back
// (a descriptor, the database's write lock) is told to come back, as the
// accept loop tells a connection it cannot take; of the fault only its name
// goes out, in "x-error". A page whose git run passed its deadline is told
// so: its result may be ready at the next view.
Status writeUnavailable(std::pmr::memory_resource& mem, Request& request, Error error) {
    HeaderList headers(mem, HeaderList::Mode::Response);
    TRY(headers.addHeader("content-type", "text/plain; charset=utf-8"));
    TRY(headers.addHeader("retry-after", kRetryAfterSeconds));
    TRY(headers.addHeader("x-error", errorName(error)));
    Status s = writeResponseWithBody(
        request, 503, headers,
        error == Error::GitRunDeadline
            ? "503 Service Unavailable\ngit took longer than one view waits for this page: try again in a moment\n"
            : "503 Service Unavailable\nthe site is busy: try again in a moment\n");
    headers.release();
    return s;
}

Status callHandler(HandlerFn handler, Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                   Response& response) {
    // A std::pmr container that runs out of request memory unwinds with
    // std::bad_alloc; it ends here as the error it is.
    Status handled = catchOutOfMemory([&] { return handler(request, body, mem, response); });
    // The answer is made: sending it holds no place among the costly.
    releaseCostlyAdmission();
    return handled;
}

}  // namespace

HeadScan::State HeadScan::feed(std::string_view received) {
    while (state_ == State::More && pos_ < received.size()) {
        if (pos_ == kHeadBytesMax) {
            state_ = State::Malformed;
            break;
        }
        const char c = received[pos_++];
        const size_t n = pos_ - start_;
        // The method and the target end at a space, the rest at CRLF, as
        // readUntilDelimiter reads them.
        const bool bySpace = piece_ == Piece::Method || piece_ == Piece::Target;
        const size_t delimiter = bySpace ? 1 : 2;
        const bool ends = bySpace ? c == ' ' : c == '\n' && n >= 2 && received[pos_ - 2] == '\r';
        if (ends) {
            state_ = finishPiece(received.substr(start_, n - delimiter));
            start_ = pos_;
        } else if (n == kHeadPieceMax) {
            state_ = State::Malformed;
        }
    }
    return state_;
}

HeadScan::State HeadScan::finishPiece(std::string_view piece) {
    switch (piece_) {
        case Piece::Method:
            piece_ = Piece::Target;
            return lookupMethod(piece) ? State::More : State::Malformed;
        case Piece::Target:
            piece_ = Piece::Version;
            return piece.starts_with('/') ? State::More : State::Malformed;
        case Piece::Version:
            piece_ = Piece::Field;
            return piece == "HTTP/1.1" ? State::More : State::Malformed;
        case Piece::Field: break;
    }
    if (piece.empty()) return State::Complete;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return State::Malformed;
    for (char c : piece.substr(0, colon)) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (!isHeaderNameLower(std::string_view(&lower, 1))) return State::Malformed;
    }
    return State::More;
}

RequestSlots& requestSlots() { return tlsSlots; }

void noteRequestRepository(std::pmr::memory_resource& mem, std::string_view name) {
    auto* text = static_cast<char*>(tryAllocate(mem, name.size(), 1));
    if (text == nullptr) return;
    std::memcpy(text, name.data(), name.size());
    tlsSlots.repository = std::string_view(text, name.size());
    noteCostlyRepository(name);
}

uint64_t heldAnswerBound() {
    static const uint64_t bound = envNumber("MK_HELD_ANSWER_BOUND", kHeldAnswerBytes, 1, UINT64_MAX, "BYTES",
                                            strCat("an answer holds ", kHeldAnswerBytes, " bytes at most"));
    return bound;
}

size_t cutLiveConnections() {
    std::lock_guard<std::mutex> lock(liveMutex);
    for (int fd : liveConnections) {
        // Unspecified address: the connection is dropped with a reset, and
        // every thread waiting on it wakes with the error.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        (void)::connect(fd, &none, sizeof none);
    }
    return liveConnections.size();
}

Request& currentRequest() {
    MK_ASSERT(tlsSlots.request != nullptr);
    return *tlsSlots.request;
}

const FrameLimits& currentLimits() {
    static const FrameLimits server;
    return tlsSlots.limits != nullptr ? *tlsSlots.limits : server;
}

Response& currentResponse() {
    MK_ASSERT(tlsSlots.response != nullptr);
    return *tlsSlots.response;
}

Result<int> createBodyFile() { return createPrivateFile(); }

bool handler1(ConnectionTask& task, const FrameLimits& limits) {
    const int fd = task.socket;

    // The request's memory, its trace and its start time come first, so that
    // everything after them can allocate, record spans and measure.
    const size_t pageSize = systemPageSize();
    tlsSlots = RequestSlots{};
    tlsSlots.pageSize = pageSize;
    tlsSlots.limits = &limits;
    BitAllocator alloc(pageSize, nullptr, limits.memory);
    setupTrace(alloc, process().traceEndpoint ? &*process().traceEndpoint : nullptr);
    tlsSlots.startMs = realtimeMs();
    vimo::requestStartMs = tlsSlots.startMs;

    // A connection the accept loop closed before its head was whole: what
    // is left is the trace every connection exports, empty.
    if (fd < 0) {
        cleanupA(task);
        return false;
    }

    addLive(fd);
    // The socket's time-outs, then the buffered connection over it.
    if (!setTimeouts(fd, limits.wait)) {
        cleanupA(task);
        return false;
    }
    Connection conn(fd, task.peer);
    conn.reader.setWaitLimit(limits.wait);
    conn.reader.prime(task.early);

    // The head. The accepting thread has read it whole, or far enough to
    // see it malformed, so its bytes are in hand; the socket is read only
    // for a head handed over unread (tests), within the same limits.
    static_assert(kHeadPieceMax == 8192);
    char line[kHeadPieceMax];
    conn.reader.setDeadline(std::chrono::steady_clock::now() + limits.head);
    HeadByteSource source(conn.reader);
    Result<Request> parsed = readRequestHead(source, &conn, line, alloc);
    conn.reader.setDeadline(std::nullopt);
    if (!parsed) {
        cleanupA(task);
        return false;
    }
    Request& request = *parsed;
    // Its client, for the shares of costly work: behind a proxy the
    // operator named, the visitor that proxy reports.
    noteCostlyClient(task.peer, request.headers.getHeader("x-forwarded-for"));
    // Served again after its wait for a costly place: the place reserved
    // for it is its own from the start, so that it finishes.
    adoptCostlyReservation(task.costlyTicket);
    task.costlyTicket = 0;
    // Only a request that changes nothing before its costly work may wait
    // for it without its worker, to be served again from its head.
    allowCostlyParking(request.method == Method::GET || request.method == Method::HEAD, source.taken());

    // What the rest of the request reads of it: method, route, scheme, host
    // and path for the trace and the pages.
    TraceContext& trace = traceContext();
    tlsSlots.request = &request;
    trace.method = methodName(request.method);
    trace.route = "unknown";
    tlsSlots.https = request.headers.getHeader("x-forwarded-proto") == std::optional<std::string_view>("https");
    if (auto h = request.headers.getHeader("x-forwarded-host")) tlsSlots.host = *h;
    else if (auto d = options().getOption("domain")) tlsSlots.host = *d;
    else tlsSlots.host = "localhost";
    trace.urlPath = request.path();
    trace.urlQuery = request.query();

    // The root span, which every span of the request nests in.
    Span root;
    beginSpan(root, MK_HERE);

    // The response the handler fills in. Its body is held in memory, and
    // written to a private temporary file only when it outgrows the buffer.
    HeaderList headers(alloc, HeaderList::Mode::Response);
    Response response{headers, 200};
    ResponseBody body(createBodyFile);
    FrameWire wire(request, response, fd, limits);
    body.setBound(limits.held, &wire);
    tlsSlots.response = &response;

    // What clean-up B ends of the request, all but its socket; the task's
    // end-of-request hook is read before the task may be another worker's.
    auto endRequestState = [&](void (*endRequest)()) {
        // The costly place and the count among the costly answers go
        // first: the client may have read the answer whole and asked
        // again, and the rest of the clean-up takes time.
        endCostlyRequest();
        headers.release();
        endSpan(root);
        deinitRequest(request);
        exportTraces();
        alloc.deinitPager();
        if (endRequest != nullptr) endRequest();
        tlsSlots = RequestSlots{};
    };
    // Clean-up B; the body's file, having no name left to remove (see
    // createBodyFile), is released when the body closes it.
    auto cleanupB = [&] {
        endRequestState(task.endRequest);
        if (response.abort) {
            // A body cut off midway: a reset, never the end of stream that
            // would make the part look whole.
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            forgetLive(fd);
            ::close(fd);
        } else {
            closeGracefully(fd);
        }
    };

    // The security fields every answer carries, before the handler adds its own.
    if (!addSecurityHeaders(headers)) {
        cleanupB();
        return false;
    }

    // Every wait of this request for the database, the opening's included,
    // shares one deadline, until the request ends with this scope.
    RequestWaitScope databaseWaits;

    // The worker's database connection, opened on its first request
    // and kept for the thread. While it cannot be opened the client is told
    // to come back (the opening has said why, once) and the next request
    // tries again.
    const Result<DbConnection*> connection = threadConnection();
    const bool noDatabase = !connection;
    auto unavailable = [&](Failure f) {
        trace.status = 503;
        Span caught;
        beginSpanCatch(caught, MK_HERE, errorName(f.error), f.origin.file(), f.origin.line());
        endSpan(caught);
        (void)writeUnavailable(alloc, request, f.error);
        cleanupB();
    };
    // Short of descriptors, the database's file cannot be opened either:
    // the shortage's lines tell it, not the opening's.
    if (noDatabase && isDescriptorShortage(connection.error())) {
        noteRequestShortage(connection.error(), "opening the database");
        unavailable(connection.failure());
        return false;
    }

    // The handler; an error it returns becomes a 500 page, unless the client
    // has gone or the handler has answered already.
    // A body that cannot be framed is the client's fault, whichever handler
    // would have read it.
    MK_ASSERT(task.handler != nullptr);
    // Its wait for a costly place passed its bound: it is owed the busy
    // answer, counted and told when the wait ended.
    if (task.costlyExpired) {
        const Status refused = Error::NoCostlyPlace;
        unavailable(refused.failure());
        return false;
    }
    Status handled;
    if (noDatabase) {
        failStatus(body, 503);
        response.status = 503;
    } else if (uint16_t status = framingStatus(request.headers); status != 0) {
        failStatus(body, status);
        response.status = status;
    } else {
        handled = callHandler(task.handler, request, body, alloc, response);
        // Before a byte goes: the client may ask again as soon as it has
        // the last.
        if (!response.streamed && !body.overflowed()) endCostlyAnswerThatFits(fd, body.count());
    }
    // Refused a costly place before a byte of its answer went, and read no
    // further than its head: it waits for its turn without this worker, and
    // is served again from its head. What it made meanwhile is dropped.
    if (!handled && handled.error() == Error::NoCostlyPlace && costlyParkAsked() && !response.streamed &&
        !body.onWire() && !conn.reader.tookFromSocket()) {
        void (*const endRequest)() = task.endRequest;
        forgetLive(fd);
        if (parkTask(&task)) {
            // The task is the lot's: it may be served on another worker
            // already, so nothing of it is read from here on.
            endRequestState(endRequest);
            return true;
        }
        addLive(fd);
    }
    // An answer cut at the held bound is not sent, whatever the handler
    // made of the refusal.
    if (body.overflowed()) {
        answerTooLarge(request, alloc, limits.held);
        cleanupB();
        return false;
    }
    // A handler that streamed its answer has sent all there is, but for the
    // last bytes and the last chunk of one the frame streams. A failure
    // after the head has gone cuts the body off: no last chunk, and the
    // connection is reset, so that no client takes the part for the whole
    // (a HEAD answer was its head alone).
    if (response.streamed) {
        if (body.onWire() && request.method != Method::HEAD) {
            if (!handled) {
                // A client cut for its pace, work cut at its own bound and
                // a git run past its deadline have been told as a warning; a
                // place refused to go on, by the episode of refusals; a
                // write refused for room, by the database once. A
                // client that left once the head was out (a reset, or a
                // close that makes the next send EPIPE: which of the two
                // is the network's race) is no fault of the server's.
                const Failure failed = handled.failure();
                if (!clientLeft(failed.error) && failed.error != Error::NoCostlyPlace &&
                    failed.error != Error::GitRunDeadline && failed.error != Error::Sqlite_FULL &&
                    !isAnswered(failed.error) && !response.told)
                    logCaught(failed);
                response.abort = true;
            } else if (!body.finish()) {
                response.abort = true;
            }
        }
        if (!body.onWire()) trace.status = response.status;
        cleanupB();
        return false;
    }
    if (!handled) {
        Failure failed = handled.failure();
        Error e = failed.error;
        (void)headers.addHeader("x-error", errorName(e));
        if (clientLeft(e)) {
            cleanupB();
            return false;
        }
        // All pass: the shortage is told by its episode, a write refused
        // at its deadline by the database's own line, costly work past its
        // bound by the episode of its places, a git run past its deadline
        // by its own warning.
        if (isDescriptorShortage(e) || e == Error::Sqlite_BUSY || e == Error::NoCostlyPlace ||
            e == Error::GitRunDeadline) {
            if (isDescriptorShortage(e)) noteRequestShortage(e, "serving a request");
            unavailable(failed);
            return false;
        }
        if (!isAnswered(e)) {
            trace.status = 500;
            Span caught;
            beginSpanCatch(caught, MK_HERE, errorName(e), failed.origin.file(), failed.origin.line());
            endSpan(caught);
            HeaderList fresh(alloc, HeaderList::Mode::Response);
            if (e == Error::OutOfMemory) {
                (void)writeFullResponse(request, fresh, "500 Internal Server Error\ncaught error.OutOfMemory\n");
            } else if (!writeErrorPage(alloc, request, e)) {
                (void)writeFullResponse(request, fresh, "500 Internal Server Error\ncaught error while printing error\n");
            }
            // A write refused for room is told once by the database, with
            // its file and errno, not a line a request while the disk stays
            // full.
            if (e != Error::Sqlite_FULL) logCaught(failed);
            fresh.release();
            cleanupB();
            return false;
        }
    }

    // The head, once the body's length is known, then the body.
    if (!body.flush()) {
        cleanupB();
        return false;
    }
    trace.status = response.status;
    // A 502 is an upstream's fault, logged by the handler that met it with
    // the upstream's name; a 503 for want of a database is told by the
    // opening, once.
    if (response.status >= 500 && response.status != 502 && !noDatabase && !response.told)
        logAnswered(response.status);
    if (!nameFailureType(response, headers, body.count())) {
        cleanupB();
        return false;
    }
    if (std::optional<std::string_view> held = body.held()) {
        // At most a buffer's worth: it goes out with the head.
        (void)writeResponseWithBody(request, response.status, headers, *held);
        cleanupB();
        return false;
    }
    if (!writeResponseHead(request, response.status, headers, body.count())) {
        cleanupB();
        return false;
    }
    // A send that fails leaves a cut body: a reset, never the end of stream
    // the close would send once what is queued had trickled out.
    if (request.method != Method::HEAD && !sendFileBody(fd, body.fd(), body.count(), limits.pace, limits.sendWindow))
        response.abort = true;
    cleanupB();
    return false;
}

}  // namespace mk
