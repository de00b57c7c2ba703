/*
 * Accepts HTTP connections on a loopback port and keeps what they send, so that a test can read it
 * back. The constructor listens and starts serve() on its own thread, which gives each accepted
 * connection a thread running handle(). That reads one request, records it, then answers or holds
 * the connection. The test and the handlers share requests_ under mu_, and stop_ tells the waiting
 * threads to finish.
 */
#include "testlib/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace mk::test {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Waits for readability in slices so that `stop` is seen; false on stop or
// after `limit`.
bool waitReadable(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    // A hang-up or socket error also makes poll return above 0, so the caller's next recv reports
    // it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r > 0) return true;
    }
    return false;
}

}  // namespace

// Stored names are already lower-cased, so only `name` is folded here. The first of repeated
// headers wins, and an empty value differs from nullopt.
std::optional<std::string> CollectedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == lower(name)) return v;
    return std::nullopt;
}

Collector::Collector(int status, Mode mode) : status_(status), mode_(mode) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("collector: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("collector: bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses listenFd_ at once.
    thread_ = std::thread([this] { serve(); });
}

Collector::~Collector() {
    stop_ = true;
    // Only the serve thread appends to handlers_, so it must end before that vector is walked.
    thread_.join();
    for (auto& t : handlers_) t.join();
    ::close(listenFd_);
}

std::string Collector::url(std::string_view pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
}

std::vector<CollectedRequest> Collector::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool Collector::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            // The count is checked before the deadline, so a zero timeout still gets one look. The
            // lock is dropped before the sleep to let handlers record.
            std::lock_guard lock(mu_);
            if (requests_.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Collector::serve() {
    while (!stop_) {
        // accept4 would block without a pending connection and never see stop_.
        if (!waitReadable(listenFd_, stop_, std::chrono::milliseconds(100))) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // One thread per connection: a hanging answer must not keep the
        // next connection from being accepted and recorded.
        handlers_.emplace_back([this, fd] { handle(fd); });
    }
}

void Collector::handle(int fd) {
    std::string data;
    char buf[16384];
    size_t headEnd = std::string::npos;
    size_t contentLength = 0;
    // At most 64 MiB, and at most 10 s of silence between pieces.
    while (data.size() < (64u << 20)) {
        if (!waitReadable(fd, stop_, std::chrono::seconds(10))) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, size_t(n));
        // The head is searched for its length once, in a lower-cased copy; `data` keeps the bytes
        // as sent.
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            std::string head = lower(data.substr(0, headEnd));
            // The leading line break keeps a name such as x-content-length from matching. The
            // pattern is 17 bytes long, hence the offset below.
            size_t cl = head.find("\r\ncontent-length:");
            if (cl != std::string::npos) contentLength = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        }
        // With headEnd 50 and a length of 10, reading stops at 64 bytes. Without a content-length
        // the request ends at its head.
        if (data.size() >= headEnd + 4 + contentLength) break;
    }
    // A connection that ends before its blank line is counted but not recorded.
    if (headEnd != std::string::npos) {
        CollectedRequest req;
        std::string_view head(data.data(), headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        // For "POST /v1 HTTP/1.1" the blanks are at 4 and 8, giving the 3 bytes "/v1" as target.
        size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
        if (sp1 != std::string_view::npos && sp2 > sp1) {
            req.method = std::string(requestLine.substr(0, sp1));
            req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t e = head.find("\r\n", at);
            // The last header has no line break inside `head`; `at` then passes the end and stops
            // the loop.
            if (e == std::string_view::npos) e = head.size();
            std::string_view line = head.substr(at, e - at);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                req.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
            }
            at = e + 2;
        }
        req.body = data.substr(headEnd + 4, contentLength);
        {
            // Recorded before the answer is sent, so a client holding its answer finds its request
            // in requests().
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(req));
        }
        if (mode_ == Mode::Answer) {
            std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Status\r\ncontent-length: 0\r\n" +
                                 "connection: close\r\n\r\n";
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    if (mode_ == Mode::Hang) {
        // Never answer; hold the connection until the collector goes away
        // (bounded by 2 minutes).
        for (int i = 0; i < 2400 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
}

}  // namespace mk::test
