// frame_testing.h: helpers for the server's in-process tests: a memory
// resource that runs out on demand, a connected socket pair, a way to run
// the request frame on one connection with a given handler, and the accept
// loop and its workers serving a given handler on 127.0.0.1.
#pragma once

#include "storage/db.h"
#include "support/process.h"
#include "testlib/testlib.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory_resource>
#include <optional>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "server/frame.h"
#include "server/pool.h"

namespace mk::test {

// The four security fields every answer but a 500 begins with, in order.
inline const std::string kSecurity = std::string("x-frame-options: SAMEORIGIN\r\n"
                                                 "x-content-type-options: nosniff\r\n"
                                                 "referrer-policy: strict-origin-when-cross-origin\r\n"
                                                 "content-security-policy: ") +
                                     std::string(kContentSecurityPolicy) + "\r\n";

// Serves from an arena until `budget` bytes have been handed out, then
// throws std::bad_alloc as an exhausted resource does. Like a request's
// allocator, it gives everything back at once when it goes.
class LimitedResource final : public std::pmr::memory_resource {
  public:
    explicit LimitedResource(size_t budget) : budget_(budget) {}
    size_t used = 0;

  private:
    void* do_allocate(size_t n, size_t a) override {
        if (used + n > budget_) throw std::bad_alloc();
        used += n;
        return arena_.allocate(n, a);
    }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
    size_t budget_;
    std::pmr::monotonic_buffer_resource arena_;
};

struct SocketPair {
    int client = -1;
    int server = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    ~SocketPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Everything the server side sends until it closes. The bound between
    // two reads only guards against a hang: a page that walks thousands of
    // commits under a sanitizer on two busy cores has been seen to keep
    // silent for more than ten seconds before its first byte.
    std::string readAll(int timeoutMs = 120000) const {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// What the server sends on `fd` until it closes the connection (with an end
// of stream or a reset); nothing when it has not closed it within `bound`.
inline std::optional<std::string> answerIfClosed(int fd, std::chrono::milliseconds bound) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Serves one connection on this thread as a pool worker does, with the
// frame's `limits`. A worker opens its database on its first request; here
// it is opened in `dataDir` beforehand, so that no test points the
// process's data directory anywhere. When it cannot be opened the client is
// closed unanswered: no test here means to serve without a database.
inline void serveConnection(ConnectionTask& task, const std::string& dataDir, const FrameLimits& limits = {}) {
    task.dataDir = &dataDir;
    if (!databaseOpened() && !openDatabase(dataDir)) {
        ::close(task.socket);
        return;
    }
    handler1(task, limits);
}

// The frame serving the server end of a fresh socket pair with `handler`
// and `limits` on a thread of its own, as a pool worker would; the test
// speaks on `pair.client`.
class FrameThread {
  public:
    explicit FrameThread(HandlerFn handler, FrameLimits limits = {}) {
        task_.socket = pair.server;
        task_.handler = handler;
        pair.server = -1;  // the frame closes it
        // A private data directory for the worker's database. Like a pool
        // worker, the thread closes its database connection when it ends.
        static const TempDir dataDir;
        worker_ = std::thread([this, limits] {
            serveConnection(task_, dataDir.path(), limits);
            closeThreadConnection();
        });
    }
    // A test that stopped early may leave the frame waiting for the client:
    // the client's end of stream releases it.
    ~FrameThread() {
        if (worker_.joinable()) ::shutdown(pair.client, SHUT_RDWR);
        join();
    }
    FrameThread(const FrameThread&) = delete;
    FrameThread& operator=(const FrameThread&) = delete;
    void join() {
        if (worker_.joinable()) worker_.join();
    }

    SocketPair pair;

  private:
    ConnectionTask task_;
    std::thread worker_;
};

// Runs the frame on a socket pair: sends `request` (and closes the client's
// write side when `closeAfter`), serves it with `handler` on another thread,
// and returns everything that came back.
//
// A client that keeps its side open closes it once it has read the whole
// answer, as a browser does: the frame drains a closing connection until
// the client goes or a second passes, and a test that made it wait out that
// second on every request spent most of its time there.
inline std::string serveOnce(HandlerFn handler, std::string_view request, bool closeAfter = true) {
    FrameThread frame(handler);
    frame.pair.send(request);
    if (closeAfter) ::shutdown(frame.pair.client, SHUT_WR);
    std::string out = frame.pair.readAll();
    if (!closeAfter) ::shutdown(frame.pair.client, SHUT_WR);
    frame.join();
    return out;
}

// The accept loop on a thread of its own, as the server runs it on its main
// thread: a listening socket on 127.0.0.1 and a free port, `workers`
// workers serving `handler` with the frame's `limits`, and the loop's own
// bounds `front`. Tests give limits long enough that no connection can run
// out of time before they are done with it, unless the test is about the
// time-out itself.
class FrontServer {
  public:
    FrontServer(HandlerFn handler, uint32_t workers, FrameLimits limits, FrontLimits front = {})
        : limits_(limits) {
        // Workers open their databases in the process's data directory: a
        // private one for the tests' time, made here as start-up makes the
        // server's (a running server's workers never make it anew).
        static const TempDir dataDir;
        if (Result<sqlite3*> made = connectSqlite(databasePath(dataDir.path())); made) sqlite3_close(*made);
        else ADD_FAILURE() << "the test's database: " << errorName(made.error());
        savedDataDir_ = std::exchange(process().dataDir, dataDir.path());
        process().listenServer = listenLoopback(port_, 511);
        serverRunning.store(1);
        EXPECT_TRUE(startPool(pool_, workers));
        service_ = Service{handler, nullptr, &limits_};
        loop_ = std::thread([this, front] { acceptLoop(pool_, service_, front); });
    }
    ~FrontServer() {
        stopAccepting();
        stopPool(pool_);
        process().listenServer.reset();
        process().dataDir = savedDataDir_;
        serverRunning.store(1);
    }
    FrontServer(const FrontServer&) = delete;
    FrontServer& operator=(const FrontServer&) = delete;

    // What the signal handler does; returns once the accept loop has ended.
    void stopAccepting() {
        if (!loop_.joinable()) return;
        serverRunning.store(0);
        ::shutdown(process().listenServer.get(), SHUT_RDWR);
        loop_.join();
    }
    uint16_t port() const { return port_; }
    WorkerPool& pool() { return pool_; }

  private:
    std::string savedDataDir_;
    FrameLimits limits_;
    WorkerPool pool_;
    Service service_;
    uint16_t port_ = 0;
    std::thread loop_;
};

}  // namespace mk::test
