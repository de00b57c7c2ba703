#include "server/response.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>

#include "public/assets.h"
#include "public/static_routes.h"
#include "server/guards.h"
#include "server/pool.h"
#include "support/costly.h"
#include "support/fd.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/stop.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

// ---------------------------------------------------------------------------
// ResponseBody

ResponseBody::~ResponseBody() {
    if (ownsFd_) ::close(fd_);
}

Status ResponseBody::writeFile(const char* p, size_t n) {
    if (n == 0) return {};
    if (fd_ < 0) {
        MK_ASSERT(makeFile_ != nullptr);
        fd_ = TRY(makeFile_());
        ownsFd_ = true;
    }
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        p += w;
        n -= static_cast<size_t>(w);
        count_ += static_cast<uint64_t>(w);
    }
    return {};
}

Status ResponseBody::write(std::string_view bytes) {
    if (bytes.empty()) return {};  // an empty view may have no data pointer at all
    // A stop whose grace has run out ends the page at its next write,
    // however much of it there is still to make.
    if (stopCut()) return Error::E_ECONNRESET;
    if (onWire_) {
        if (bytes.size() > sizeof buf_ - len_) {
            TRY(flush());
            if (bytes.size() >= sizeof buf_) return wire_->send(bytes);
        }
        std::memcpy(buf_ + len_, bytes.data(), bytes.size());
        len_ += bytes.size();
        return {};
    }
    // Checked before a byte is kept: the bound is never passed, even for a
    // moment, and a refused write leaves nothing of itself behind.
    if (bytes.size() > bound_ - std::min(bound_, count_ + len_)) return passBound(bytes);
    if (bytes.size() > sizeof buf_ - len_) {
        // Rendering a page of tens of thousands of rows is a long loop of
        // small writes: each buffer's worth asks for a place once the
        // request is past a cheap page's CPU (support/costly.h). Nothing of
        // the answer has gone out, and a refusal keeps none of this write.
        TRY(costlyCheckpoint());
        // The held bytes go first, to the file made for them now.
        size_t n = len_;
        len_ = 0;
        TRY(writeFile(buf_, n));
        if (bytes.size() >= sizeof buf_) return writeFile(bytes.data(), bytes.size());
    }
    std::memcpy(buf_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
}

Status ResponseBody::passBound(std::string_view bytes) {
    if (!streamable_ || wire_ == nullptr) {
        overflowed_ = true;
        return Error::NoSpaceLeft;
    }
    onWire_ = true;
    const std::string_view buffered(buf_, len_);
    len_ = 0;
    TRY(wire_->begin(fd_, count_, buffered));
    return write(bytes);
}

Status ResponseBody::flush() {
    if (onWire_) {
        if (len_ == 0) return {};
        const size_t n = len_;
        len_ = 0;
        return wire_->send(std::string_view(buf_, n));
    }
    if (fd_ < 0) return {};
    size_t n = len_;
    len_ = 0;
    return writeFile(buf_, n);
}

Status ResponseBody::finish() {
    TRY(flush());
    return onWire_ ? wire_->end() : Status();
}

Status ResponseBody::dropHeld() {
    MK_ASSERT(!onWire_);
    len_ = 0;
    if (fd_ < 0 || count_ == 0) return {};
    // The file is written at its offset: it starts again at 0, so that
    // nothing of the dropped bytes lies past the new ones.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return lastErrno();
    count_ = 0;
    return {};
}

// ---------------------------------------------------------------------------
// Reason phrases

std::optional<std::string_view> reasonPhrase(uint16_t code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choice";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string_view reasonPhraseOrDie(uint16_t code) {
    auto p = reasonPhrase(code);
    if (!p) panic("status code without a reason phrase");
    return *p;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

Status writeStatus(Writer& w, uint16_t status) {
    std::string_view phrase = reasonPhraseOrDie(status);
    char digits[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    TRY(w.write("HTTP/1.1 "));
    TRY(w.write(std::string_view(digits, 3)));
    TRY(w.write(" "));
    TRY(w.write(phrase));
    return w.write("\r\n");
}

Status writeLengthLine(Writer& w, uint64_t length) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, length);
    TRY(w.write("content-length: "));
    TRY(w.write(std::string_view(buf, static_cast<size_t>(r.ptr - buf))));
    return w.write("\r\n");
}

SocketWriter& writerOf(Request& request) {
    MK_ASSERT(request.connection != nullptr);
    return request.connection->writer;
}

}  // namespace

namespace {

// The status line and the fields, the framing ones replaced by ours.
Status writeHeadFields(SocketWriter& w, uint16_t status, HeaderList& headers) {
    TRY(writeStatus(w, status));
    headers.removeHeader("connection");
    headers.removeHeader("content-length");
    headers.removeHeader("transfer-encoding");
    TRY(w.write(headers.bytes()));
    return w.write("connection: close\r\n");
}

}  // namespace

Status writeResponseHead(Request& request, uint16_t status, HeaderList& headers, uint64_t bodyLength) {
    SocketWriter& w = writerOf(request);
    TRY(writeHeadFields(w, status, headers));
    TRY(writeLengthLine(w, bodyLength));
    TRY(w.write("\r\n"));
    return w.flush();
}

Status writeResponseWithBody(Request& request, uint16_t status, HeaderList& headers, std::string_view body) {
    SocketWriter& w = writerOf(request);
    TRY(writeHeadFields(w, status, headers));
    TRY(writeLengthLine(w, body.size()));
    TRY(w.write("\r\n"));
    if (request.method != Method::HEAD) TRY(w.write(body));
    return w.flush();
}

Status writeStreamedHead(Request& request, uint16_t status, HeaderList& headers) {
    SocketWriter& w = writerOf(request);
    TRY(writeHeadFields(w, status, headers));
    TRY(w.write("transfer-encoding: chunked\r\n\r\n"));
    return w.flush();
}

namespace {

// The size line that begins a chunk of `n` bytes, in `buf`.
std::string_view chunkSizeLine(char (&buf)[24], uint64_t n) {
    auto r = std::to_chars(buf, buf + 16, n, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    return std::string_view(buf, static_cast<size_t>(r.ptr + 2 - buf));
}

}  // namespace

void appendChunk(std::string& out, std::string_view bytes) {
    if (bytes.empty()) return;
    char buf[24];
    out.append(chunkSizeLine(buf, bytes.size()));
    out.append(bytes);
    out.append("\r\n");
}

void SendPacer::sent(uint64_t n) { sent_ += n; }

Status SendPacer::waited(std::chrono::steady_clock::duration d) {
    waited_ += d;
    sinceProgress_ += d;
    paidFor_ -= d;
    // What the client has taken, not what sits in our send queue: the
    // kernel buffers megabytes for a client that reads nothing.
    int unsent = 0;
    if (::ioctl(socket_, SIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
    const uint64_t taken = sent_ - std::min<uint64_t>(sent_, static_cast<uint64_t>(unsent));
    if (taken > takenAtProgress_) {
        const uint64_t newly = taken - takenAtProgress_;
        takenAtProgress_ = taken;
        sinceProgress_ = {};
        if (pace_.minBytesPerSecond > 0) {
            // In floating point, capped at the window before it becomes a
            // count of nanoseconds: a burst of gigabytes at a pace of bytes
            // would pass what such a count holds.
            const std::chrono::duration<double> window = window_;
            const double seconds = static_cast<double>(newly) / static_cast<double>(pace_.minBytesPerSecond);
            const auto pays = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::min(std::chrono::duration<double>(seconds), window));
            const std::chrono::steady_clock::duration whole = window_;
            paidFor_ = std::max(paidFor_, std::min(paidFor_ + pays, whole));
        }
    }
    const bool behind = pace_.minBytesPerSecond > 0 && paidFor_ < std::chrono::steady_clock::duration{};
    if (!behind && sinceProgress_ < window_) return {};
    cut_ = true;
    linger abort{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    tell(taken);
    return Error::E_ETIMEDOUT;
}

void SendPacer::tell(uint64_t taken) const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const std::string client =
        ::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? peerAddressText(peer) : "unknown";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(waited_).count();
    log::warning("a client too slow for its answer was cut: client ", client, ", route ",
                 traceContext().route.value_or("unknown"), ", ", taken, " bytes taken in ", waited,
                 " ms of waiting on it (the least pace is ", pace_.minBytesPerSecond, " bytes a second over ",
                 window_.count(), " ms)");
}

namespace {

// Sends with `once` (a send of what is left, returning what it took or -1
// with errno) until `length` bytes have gone, waiting on the socket at most
// a second at a time so that the pacer is asked at least that often.
template <typename Once>
Status sendPacedWith(int socket, uint64_t length, SendPacer& pacer, Once once) {
    const auto entered = std::chrono::steady_clock::now();
    ScopeExit aside([&] { pacer.addAside(std::chrono::steady_clock::now() - entered); });
    bool paused = false;
    uint64_t done = 0;
    auto last = entered;
    while (done < length) {
        auto now = std::chrono::steady_clock::now();
        TRY(pacer.waited(now - last));
        last = now;
        ssize_t n = once(done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return lastErrno();
            // The client takes no more for now: a costly place would guard
            // nothing but its pace meanwhile.
            if (!paused) paused = pauseCostlyPlace();
            pollfd p{socket, POLLOUT, 0};
            if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return lastErrno();
            continue;
        }
        // The file was shorter than its count: a bug of ours, but never a
        // reason to spin.
        if (n == 0) return Error::EndOfStream;
        done += static_cast<uint64_t>(n);
        pacer.sent(static_cast<uint64_t>(n));
    }
    // Whatever makes the rest of the answer runs on this thread once the
    // send returns: it does so within the places again.
    if (paused) resumeCostlyPlace();
    return {};
}

}  // namespace

Status sendFileBody(int socket, int fileFd, uint64_t length, SendPacer& pacer) {
    return sendPacedWith(socket, length, pacer, [&](uint64_t done, uint64_t left) {
        off_t offset = static_cast<off_t>(done);
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, uint64_t(1) << 30));
        return ::sendfile(socket, fileFd, &offset, chunk);
    });
}

Status sendPaced(int socket, std::string_view bytes, SendPacer& pacer) {
    return sendPacedWith(socket, bytes.size(), pacer, [&](uint64_t done, uint64_t left) {
        return ::send(socket, bytes.data() + done, static_cast<size_t>(left), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

Status sendChunk(int socket, std::string_view bytes, SendPacer& pacer) {
    if (bytes.empty()) return {};
    char buf[24];
    // One send for the size line, the bytes and their end, as far as the
    // socket takes them: no small send of framing waits on its own for the
    // client's acknowledgement.
    const std::string_view pieces[3] = {chunkSizeLine(buf, bytes.size()), bytes, "\r\n"};
    const uint64_t total = pieces[0].size() + pieces[1].size() + pieces[2].size();
    return sendPacedWith(socket, total, pacer, [&](uint64_t done, uint64_t) {
        iovec iov[3];
        size_t n = 0;
        for (std::string_view piece : pieces) {
            if (done >= piece.size()) {
                done -= piece.size();
                continue;
            }
            iov[n++] = {const_cast<char*>(piece.data() + done), piece.size() - done};
            done = 0;
        }
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = n;
        return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

Status sendFileChunk(int socket, int fileFd, uint64_t length, SendPacer& pacer) {
    if (length == 0) return {};
    char buf[24];
    TRY(sendPaced(socket, chunkSizeLine(buf, length), pacer));
    TRY(sendFileBody(socket, fileFd, length, pacer));
    return sendPaced(socket, "\r\n", pacer);
}

Status sendLastChunk(int socket, SendPacer& pacer) { return sendPaced(socket, kLastChunk, pacer); }

Status sendFileBody(int socket, int fileFd, uint64_t length, const Pace& pace, std::chrono::milliseconds window) {
    // The socket is made non-blocking for the send, so that the pace is
    // checked at least once a second: a blocking sendfile goes on for as
    // long as the client takes a little now and then.
    int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return lastErrno();
    ScopeExit restore([&] { ::fcntl(socket, F_SETFL, flags); });
    SendPacer pacer(socket, pace, window);
    return sendFileBody(socket, fileFd, length, pacer);
}

Status writeFullResponse(Request& request, HeaderList& headers, std::string_view body) {
    SocketWriter& w = writerOf(request);
    TRY(writeStatus(w, 500));
    TRY(headers.setHeader("connection", "close"));
    headers.removeHeader("content-length");
    TRY(w.write(headers.bytes()));
    TRY(writeLengthLine(w, body.size()));
    TRY(w.write("\r\n"));
    // A HEAD answer is the head alone, on the error paths too.
    if (request.method != Method::HEAD) TRY(w.write(body));
    return w.flush();
}

Status writeErrorPage(std::pmr::memory_resource& mem, Request& request, Error error) {
    std::array<char, 32> id = traceIdHex(traceContext().traceId);
    std::string_view name = errorName(error);
    std::pmr::string body(&mem);
    HeaderList headers(mem, HeaderList::Mode::Response);
    TRY(catchOutOfMemory([&] {
        body.reserve(4096);
        body.append("500 Internal Server Error\n");
        body.append("trace id: ").append(id.data(), id.size()).append("\n");
        body.append("caught error.").append(name).append(":\n");
        body.append("Cannot print stack trace: stack tracing is disabled\n");
    }));
    TRY(headers.addHeader("content-type", "text/plain; charset=utf-8"));
    Status s = writeFullResponse(request, headers, body);
    headers.release();
    return s;
}

// ---------------------------------------------------------------------------
// Built-in files

Status writeStaticAnswer(const StaticAnswer& answer, ResponseBody& body, Response& response) {
    if (answer.refused) return fail(body, answer.status);
    if (!answer.traceRoute.empty()) setRoute(answer.traceRoute);
    if (!answer.xRoute.empty()) TRY(response.headers.setHeader("x-route", answer.xRoute));
    if (!answer.contentType.empty()) TRY(response.headers.addHeader("content-type", answer.contentType));
    if (answer.immutable) TRY(response.headers.addHeader("cache-control", kImmutableCacheControl));
    return body.write(answer.body);
}

}  // namespace mk
