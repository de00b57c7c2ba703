// request.h: reading the request head, and the Request record that every
// handler, guard and body reader consults.
//
// The server speaks HTTP/1.1 only, one request per connection. The head is
// strict; anything outside these rules ends the connection without a
// response:
//   - the method is one of the ten names of `Method`, in upper case;
//   - the target parses as a URL against "file:///" (so dot segments, also
//     percent-encoded ones, are removed and "\" counts as "/");
//   - the version is exactly "HTTP/1.1";
//   - each piece (method, target, version, header line) is at most 8192
//     bytes with its delimiter; only "\r\n" ends a line, a lone CR or LF is
//     an ordinary byte;
//   - at most 128 header fields; a name is lower-cased and must then be
//     "a"-"z", "0"-"9" and "-" only (so "Host :" with a space is refused);
//     the value loses its leading and trailing spaces (only 0x20).
// A repeated name joins the first field's value with ", ", except
// "set-cookie" (see header_list.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "server/connection.h"
#include "server/header_list.h"
#include "support/error.h"
#include "support/url.h"

namespace mk {

enum class Method : uint8_t { GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH, QUERY };

std::string_view methodName(Method m);
// The member whose name equals `token` byte for byte, or none.
std::optional<Method> lookupMethod(std::string_view token);

inline constexpr size_t kHeadPieceMax = 8192;
inline constexpr size_t kHeaderFieldsMax = 128;

// Where the head's bytes come from: the connection's reader, or a text in
// tests and the fuzz target.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // One byte, EndOfStream at the end, or the source's error.
    virtual Result<char> readByte() = 0;
};

class SocketByteSource final : public ByteSource {
  public:
    explicit SocketByteSource(SocketReader& r) : r_(r) {}
    Result<char> readByte() override { return r_.readByte(); }

  private:
    SocketReader& r_;
};

class TextByteSource final : public ByteSource {
  public:
    explicit TextByteSource(std::string_view text) : text_(text) {}
    Result<char> readByte() override {
        if (pos_ == text_.size()) return Error::EndOfStream;
        return text_[pos_++];
    }
    size_t consumed() const { return pos_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Reads into `line` until the bytes read end with `delimiter` (" " or
// "\r\n") and returns those before it. EndOfStream when the source ends
// first, StreamTooLong after 8192 bytes without a complete delimiter, or the
// source's error.
Result<std::string_view> readUntilDelimiter(ByteSource& in, char (&line)[kHeadPieceMax], std::string_view delimiter);

struct Request {
    Connection* connection = nullptr;  // owned by the frame; null in tests without a socket
    Url url;                           // target against "file:///", href in the request's allocator
    HeaderList headers;                // lower-case names, request mode
    Method method = Method::GET;

    // The normalised path, beginning with "/".
    std::string_view path() const { return url.pathname(); }
    // Empty, or "?" and the query.
    std::string_view query() const { return url.search(); }
};

// Reads one request head. Any error means the connection is to be closed
// without an answer; nothing of a partial head stays allocated.
Result<Request> readRequestHead(ByteSource& in, Connection* connection, char (&line)[kHeadPieceMax],
                                std::pmr::memory_resource& mem);

// The answer for a head whose body cannot be framed, before any handler
// reads it: 400 for a "content-length" that is not one decimal number (two
// fields of that name join into one value that is not) and for a head with
// both "content-length" and "transfer-encoding", 501 for a transfer coding
// other than "chunked"; 0 when the framing is sound.
uint16_t framingStatus(const HeaderList& headers);

// Frees the URL text and the header list.
void deinitRequest(Request& request);

}  // namespace mk
