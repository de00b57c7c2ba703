// connection.h: one accepted socket with its buffered reader and writer.
//
// The request head is read through `reader` one byte at a time, so when the
// head is complete the reader may already hold the first bytes of the body;
// the body is read through the same reader. The bytes the accepting thread
// read before handing the connection over (the head, and whatever came with
// it) are the reader's first. The response head goes out
// through `writer`, the body file directly on the socket with sendfile.
//
// Each wait for the client's bytes lasts at most the reader's wait limit
// (the receive time-out), and none goes past the reader's deadline when one
// is set: a client that trickles one byte every few seconds would otherwise
// hold a worker for ever, and a silent one would hold it for the whole of
// whatever overall limit is left.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk {

// The longest single wait for a client: the reader's default wait limit and
// the socket's send and receive time-outs.
inline constexpr int kSocketTimeoutSeconds = 10;

// Bodies of any size, in and out, keep a minimum pace: after the grace, at
// least `minBytesPerSecond` on average over the time spent waiting on the
// client. A body of n bytes therefore holds a worker at most the grace plus
// n / minBytesPerSecond seconds, however the client spreads its bytes.
struct Pace {
    std::chrono::milliseconds grace{std::chrono::seconds(10)};
    uint64_t minBytesPerSecond = 4096;

    // True when `bytes` moved in `waited` of waiting falls behind.
    bool behind(uint64_t bytes, std::chrono::steady_clock::duration waited) const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited - grace).count();
        if (ms <= 0) return false;
        return bytes < minBytesPerSecond * static_cast<uint64_t>(ms) / 1000;
    }
};

class SocketReader {
  public:
    static constexpr size_t kBufferSize = 4096;
    explicit SocketReader(int fd) : fd_(fd) {}

    // One byte; EndOfStream when the peer has closed. Errors of the socket
    // are returned by name (ECONNRESET, ...); EAGAIN when one wait has lasted
    // the wait limit, ETIMEDOUT when the deadline has passed.
    Result<char> readByte() {
        if (pos_ == len_) TRY(fill());
        if (pos_ == len_) return Error::EndOfStream;
        return buf_[pos_++];
    }
    // Up to `max` bytes into `out`; 0 when the peer has closed.
    Result<size_t> read(char* out, size_t max);

    void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
    void setWaitLimit(std::chrono::milliseconds limit) { waitLimit_ = limit; }
    // Bytes taken from the socket before this reader existed (the accepting
    // thread reads each head whole before a worker gets the connection): the
    // reader gives them first, whatever its deadline, then the socket's. The
    // bytes must outlive the reader.
    void prime(std::string_view early) { early_ = early; }
    // Bytes read from the socket but not yet consumed, those given to
    // prime() included: polling the socket would not report them.
    size_t buffered() const { return len_ - pos_ + early_.size(); }
    // Whether any byte came from the socket itself rather than from the
    // primed ones: a request that read none can be read again from them.
    bool tookFromSocket() const { return tookFromSocket_; }

  private:
    Status fill();

    int fd_;
    size_t pos_ = 0;
    size_t len_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds waitLimit_{std::chrono::seconds(kSocketTimeoutSeconds)};
    std::string_view early_;
    bool tookFromSocket_ = false;
    char buf_[kBufferSize];
};

class SocketWriter final : public Writer {
  public:
    static constexpr size_t kBufferSize = 4096;
    explicit SocketWriter(int fd) : fd_(fd) {}
    Status write(std::string_view bytes) override;
    Status flush();

  private:
    Status sendAll(const char* p, size_t n);

    int fd_;
    size_t len_ = 0;
    char buf_[kBufferSize];
};

struct Connection {
    explicit Connection(int fd, const sockaddr_storage& peerAddr = {})
        : reader(fd), writer(fd), peer(peerAddr), socket(fd) {}
    SocketReader reader;
    SocketWriter writer;
    sockaddr_storage peer;
    int socket;
};

}  // namespace mk
