// response.h: the handler's response state, the body writer, and the
// writers that put a response on the wire.
//
// A response head on the wire:
//   "HTTP/1.1 " code " " phrase "\r\n"
//   the response HeaderList's bytes
//   "connection: close\r\n"
//   "content-length: " length "\r\n"      (an answer held whole)
//   or "transfer-encoding: chunked\r\n"  (one sent as it is made)
//   "\r\n"
// The server never keeps a connection open. An answer sent as it is made
// has no length to announce, and its end cannot be the close: a server
// killed midway closes too, and the client would take the part for the
// whole. Its body goes in chunks, and only an answer made whole ends with
// the last chunk (sendLastChunk); one that failed is reset without it. Every
// client speaks HTTP/1.1 (the head is refused otherwise), so every one of
// them reads chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "server/header_list.h"
#include "server/request.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

struct StaticAnswer;

struct Response {
    HeaderList& headers;   // empty at first, in the request's allocator
    uint16_t status = 200; // only codes with a reason phrase
    // The handler has sent the head itself and streamed the body after it
    // (writeStreamedHead); the frame sends nothing more. With `abort` the
    // body was cut off: the connection is reset rather than closed, so that
    // the client cannot take what it got for the whole.
    bool streamed = false;
    bool abort = false;
    // The handler has told the operator why it failed, in a warning of its
    // own (an object past what is read whole): the frame adds no error
    // line for the failure.
    bool told = false;
};

// Where an answer that may be sent as it is made goes once it outgrows
// what the server holds for one answer (ResponseBody::streamWhenLarge): the
// frame sends the head, then the bytes held so far, then every later write
// as it comes.
class BodyWire {
  public:
    virtual ~BodyWire() = default;
    // Sends the head, chunked and without a length, then the first
    // `fileBytes` of `file` (none when `file` is -1) and `buffered`. A HEAD
    // answer ends there: the result is `answered()`, which stops the
    // handler.
    virtual Status begin(int file, uint64_t fileBytes, std::string_view buffered) = 0;
    virtual Status send(std::string_view bytes) = 0;
    // The body was made whole: its end goes out. Never after a failure,
    // which is told by a reset instead.
    virtual Status end() = 0;
    // The time spent so far in handing bytes to the client: waiting on it,
    // and for a costly place to go on after such a wait (SendPacer::aside).
    virtual std::chrono::steady_clock::duration aside() const = 0;
};

// The body writer handed to handlers: a 4096-byte buffer in front of the
// request's temporary file. The file is made (by `makeFile`) only when the
// body outgrows the buffer, so that the many small answers (a 304, a 404,
// robots.txt) never touch the file system; such a body is sent from
// `held()`. After flush(), count() is the body's length and becomes the
// "content-length".
//
// The body holds at most `bound` bytes (setBound). A write that would pass
// it is refused whole, before a byte of it is kept, with NoSpaceLeft, and
// the body stays `overflowed()`: the file never grows past the bound. An
// answer marked streamWhenLarge goes to its BodyWire instead and is no
// longer held.
class ResponseBody final : public Writer {
  public:
    static constexpr size_t kBufferSize = 4096;
    using FileMaker = Result<int> (*)();
    // The file is made when needed; the body closes it.
    explicit ResponseBody(FileMaker makeFile) : makeFile_(makeFile) {}
    // Over a file the caller made and closes.
    explicit ResponseBody(int fd) : fd_(fd) {}
    ~ResponseBody();
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;
    Status write(std::string_view bytes) override;
    // Passes the buffer to the file (or to the wire); a body that has no
    // file yet stays held.
    Status flush();
    // The body is made whole: flush(), and for one on the wire its end
    // (BodyWire::end), which tells the client it has it all.
    Status finish();
    // The body's length so far, the held bytes included; after flush(), the
    // whole length. Bytes sent on the wire are not counted.
    uint64_t count() const { return count_ + (fd_ < 0 ? len_ : 0); }
    // The file, or -1 while the body fits the buffer.
    int fd() const { return fd_; }
    // The whole body while it has no file.
    std::optional<std::string_view> held() const {
        if (fd_ >= 0) return std::nullopt;
        return std::string_view(buf_, len_);
    }

    // The most the body holds, and where a streamed answer goes past it
    // (none: it is refused like any other).
    void setBound(uint64_t bound, BodyWire* wire) {
        bound_ = bound;
        wire_ = wire;
    }
    // Marks the answer as one that is sent as it is made once it is large
    // (git's diffs, archives, files), so that no bound on what is held cuts
    // it. Below the bound it is held and sent with its length, as any other.
    void streamWhenLarge() { streamable_ = true; }
    // A write was refused at the bound: what is held is a cut answer.
    bool overflowed() const { return overflowed_; }
    // The answer went to the wire: its head and part of its body are sent.
    bool onWire() const { return onWire_; }
    // The time this answer has spent on the wire waiting on its client (see
    // BodyWire::aside): what its making has not cost. None while it is held.
    std::chrono::steady_clock::duration aside() const {
        return onWire_ ? wire_->aside() : std::chrono::steady_clock::duration{};
    }
    // Forgets every byte written, as if none had been, while none has gone
    // to the wire: a handler that finds what it wrote is not to be sent
    // (a kept result found changed) makes the answer again from nothing.
    Status dropHeld();

  private:
    Status writeFile(const char* p, size_t n);
    Status passBound(std::string_view bytes);

    FileMaker makeFile_ = nullptr;
    int fd_ = -1;
    bool ownsFd_ = false;
    uint64_t count_ = 0;
    uint64_t bound_ = UINT64_MAX;
    BodyWire* wire_ = nullptr;
    bool streamable_ = false;
    bool overflowed_ = false;
    bool onWire_ = false;
    size_t len_ = 0;
    char buf_[kBufferSize];
};

// The standard phrase of a status code (with this system's own wording for
// 300, 413, 418 and 422), or none for a code outside the table.
std::optional<std::string_view> reasonPhrase(uint16_t code);
// As reasonPhrase, but a code without a phrase is a bug and stops the process.
std::string_view reasonPhraseOrDie(uint16_t code);

// Status line, the list (less any "connection", "content-length" and
// "transfer-encoding" field of the handler's), "connection: close", the
// length and the empty line; flushes the connection's writer.
Status writeResponseHead(Request& request, uint16_t status, HeaderList& headers, uint64_t bodyLength);
// The same with a body held in memory sent after it, in as few sends as the
// writer's buffer allows (the head alone for HEAD).
Status writeResponseWithBody(Request& request, uint16_t status, HeaderList& headers, std::string_view body);

// The head of an answer whose body follows in chunks ("transfer-encoding:
// chunked", no "content-length"): for a body streamed as it is made.
Status writeStreamedHead(Request& request, uint16_t status, HeaderList& headers);

// The chunk that ends a chunked body, with no trailer fields.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Appends `bytes` framed as one chunk to `out`; nothing for no bytes, since
// an empty chunk would end the body.
void appendChunk(std::string& out, std::string_view bytes);

// Watches a send on a non-blocking socket: the client must take the bytes
// at `pace` over the time they wait for it. What it has taken pays for the
// time it is waited on, each byte for 1/minBytesPerSecond of a second, and
// it may run ahead by at most `window`: a client may stop for as long as
// it has paid for, and starts with the pace's grace. A reader that keeps
// the pace only on the whole is served: a client of a large receive window
// that reads steadily has its kernel open that window again only once a
// good part of it is free, so the server sees its bytes taken in steps of
// hundreds of kilobytes, with long stills between. One that falls behind,
// or takes nothing for a whole window, is cut: its connection is set to be
// reset at the close, since what is queued would trickle out after it, and
// the operator is told in a warning naming the client, the route and the
// bytes it took (a slow client is no fault of the server's).
class SendPacer {
  public:
    SendPacer(int socket, const Pace& pace, std::chrono::milliseconds window)
        : socket_(socket), pace_(pace), window_(window), paidFor_(pace.grace) {}
    // Records `n` more bytes handed to the socket.
    void sent(uint64_t n);
    // Adds `d` to the time spent waiting on the client, then ETIMEDOUT when
    // the client has fallen behind the pace or taken nothing for a window.
    Status waited(std::chrono::steady_clock::duration d);
    // The client was cut (and the operator told).
    bool cut() const { return cut_; }
    // The time the sends under this pacer took in all, the waits for a
    // costly place after a wait on the client included (sendPaced): the
    // time an answer made as it is sent did not spend making.
    std::chrono::steady_clock::duration aside() const { return aside_; }
    void addAside(std::chrono::steady_clock::duration d) { aside_ += d; }
    std::chrono::milliseconds window() const { return window_; }

  private:
    void tell(uint64_t taken) const;

    int socket_;
    Pace pace_;
    std::chrono::milliseconds window_;
    uint64_t sent_ = 0;
    uint64_t takenAtProgress_ = 0;
    // The waiting the client's bytes have paid for and not yet used: below
    // zero it is behind the pace.
    std::chrono::steady_clock::duration paidFor_;
    std::chrono::steady_clock::duration waited_{};
    std::chrono::steady_clock::duration sinceProgress_{};
    std::chrono::steady_clock::duration aside_{};
    bool cut_ = false;
};

// Sends the first `length` bytes of `fileFd` from offset 0 with sendfile,
// at `pace` over `window` as the client takes them; a client too slow has
// its connection reset (ETIMEDOUT).
Status sendFileBody(int socket, int fileFd, uint64_t length, const Pace& pace, std::chrono::milliseconds window);
// The same on a socket the caller has made non-blocking, under a pacer that
// watches more than this one send.
//
// While the socket can take no more, the costly place this thread holds,
// if any, is lent (pauseCostlyPlace): what the client waits for is made
// already, and whatever makes more waits for the send to return. It is
// taken back, at once, before the send returns: an answer begun is never
// cut for want of a place.
Status sendFileBody(int socket, int fileFd, uint64_t length, SendPacer& pacer);
// Sends `bytes` the same way.
Status sendPaced(int socket, std::string_view bytes, SendPacer& pacer);

// The same, for a body after writeStreamedHead: `bytes`, or the first
// `length` bytes of `fileFd`, as one chunk (nothing for none), and the last
// chunk. The framing is sent and counted by the pacer as the body's bytes
// are, since the client takes both alike.
Status sendChunk(int socket, std::string_view bytes, SendPacer& pacer);
Status sendFileChunk(int socket, int fileFd, uint64_t length, SendPacer& pacer);
Status sendLastChunk(int socket, SendPacer& pacer);

// A 500 answer with `headers` and an in-memory body (its length announced,
// the bytes left out for HEAD).
Status writeFullResponse(Request& request, HeaderList& headers, std::string_view body);

// The 500 page that names `error` and the request's trace id, as text/plain
// with a new header list: nothing the handler set is sent.
Status writeErrorPage(std::pmr::memory_resource& mem, Request& request, Error error);

// Copies a built-in file's answer into the response: a refusal becomes its
// status text and `answered()`; otherwise the route is recorded (and sent as
// "x-route" where the answer says so), the content type and the immutable
// cache header are added, and the bytes written.
Status writeStaticAnswer(const StaticAnswer& answer, ResponseBody& body, Response& response);

}  // namespace mk
