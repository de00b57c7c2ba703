/*
 * Buffers both directions of one socket. Reads drain a buffer that fill() replenishes, first from
 * the primed bytes and then from the socket, waiting in poll so that the wait limit and the
 * deadline both hold. Small writes gather in a second buffer and leave when it lacks room or
 * flush() is called, so a response is not complete on the wire until the last flush.
 */
#include "server/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace mk {

// Success with nothing buffered means the peer has closed: readByte() turns it into EndOfStream
// and read() into 0.
Status SocketReader::fill() {
    using namespace std::chrono;
    pos_ = len_ = 0;
    if (!early_.empty()) {
        len_ = std::min(early_.size(), sizeof buf_);
        std::memcpy(buf_, early_.data(), len_);
        early_.remove_prefix(len_);
        return {};
    }
    for (;;) {
        // A deadline that has passed ends the reading even when bytes are
        // waiting, so a steady trickle cannot outlast it.
        milliseconds wait = waitLimit_;
        bool deadlineFirst = false;
        if (deadline_) {
            auto left = ceil<milliseconds>(*deadline_ - steady_clock::now());
            if (left.count() <= 0) return Error::E_ETIMEDOUT;
            // Remembers which limit is shorter, for the error's name: with 3 s to the deadline and
            // a 10 s wait limit the time-out is ETIMEDOUT, with 30 s left it is EAGAIN after 10 s.
            if (left <= wait) {
                wait = left;
                deadlineFirst = true;
            }
        }
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n >= 0) {
            len_ = static_cast<size_t>(n);
            if (n > 0) tookFromSocket_ = true;
            return {};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return lastErrno();
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(wait.count(), INT_MAX)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (r == 0) return deadlineFirst ? Error::E_ETIMEDOUT : Error::E_EAGAIN;
    }
}

Result<size_t> SocketReader::read(char* out, size_t max) {
    if (max == 0) return size_t(0);
    if (pos_ == len_) TRY(fill());
    size_t n = len_ - pos_ < max ? len_ - pos_ : max;
    if (n > 0) std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
    return n;
}

Status SocketWriter::sendAll(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return Error::E_EAGAIN;
            return lastErrno();
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

Status SocketWriter::write(std::string_view bytes) {
    if (bytes.empty()) return {};  // an empty view may have no data pointer at all
    // Flushing first keeps the bytes in order. With 4000 of 4096 buffered, 200 more do not fit in
    // the 96 left: the 4000 go out and the 200 are buffered, while 5000 would be sent directly.
    if (bytes.size() > sizeof buf_ - len_) {
        TRY(flush());
        if (bytes.size() >= sizeof buf_) return sendAll(bytes.data(), bytes.size());
    }
    std::memcpy(buf_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
}

Status SocketWriter::flush() {
    size_t n = len_;
    // Emptied before sending, so after a failure a later flush does not repeat bytes that may have
    // partly gone out.
    len_ = 0;
    return sendAll(buf_, n);
}

}  // namespace mk
