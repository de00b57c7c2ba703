#include "server/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/forms.h"
#include "server/frame.h"
#include "server/frame_testing.h"
#include "support/fd.h"
#include "support/process.h"
#include "support/stop.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;

std::string blocks(int n, const std::string& block) {
    std::string out;
    for (int i = 0; i < n; ++i) out += block;
    return out;
}

TEST(WorkerCount, FromCpuinfo) {
    const std::string eightByFour = "processor\t: 0\nsiblings\t: 8\ncpu cores\t: 4\n\n";
    const std::string fourByFour = "processor\t: 0\nsiblings\t: 4\ncpu cores\t: 4\n\n";
    struct {
        const char* name;
        std::string content;
        uint32_t expected;
    } cases[] = {
        {"8 blocks of 8 siblings, 4 cores", blocks(8, eightByFour), 16},
        {"8 blocks of 4 siblings, 4 cores", blocks(8, fourByFour), 8},
        {"neither key", "processor\t: 0\nmodel name\t: x\n", 0},
        {"a zero core count is skipped", "siblings\t: 8\ncpu cores\t: 0\n", 0},
        {"a value that does not parse is skipped", "siblings\t: 8\ncpu cores\t: four\n", 0},
        {"no \": \" is skipped", "siblings\t: 8\ncpu cores\t4\n", 0},
        {"the last line without a newline is not read", "siblings\t: 8\ncpu cores\t: 4", 0},
        {"the value ends at the next \": \"", "siblings\t: 8: x\ncpu cores\t: 2: y\n", 4},
        {"cores use the last siblings seen", "siblings\t: 8\ncpu cores\t: 2\nsiblings\t: 2\ncpu cores\t: 2\n", 5},
        {"a line of 2048 bytes ends the reading",
         std::string(2048, 'x') + "\nsiblings\t: 8\ncpu cores\t: 4\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(workerCountFromCpuinfo(c.content), c.expected) << c.name;
}

TEST(WorkerCount, OptionReplacesCountWhenItParses) {
    EXPECT_EQ(settleWorkerCount("4"), 4u);
    uint32_t counted = settleWorkerCount(std::nullopt);
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(settleWorkerCount("four"), counted);
    EXPECT_EQ(settleWorkerCount("0"), counted);  // zero workers would serve nobody
}

// The newest waiting connection goes first, until the oldest has waited the
// bound: then the oldest does, whatever came after it. The clock is given.
TEST(Queue, NewestFirstUntilTheOldestHasWaitedTheBound) {
    using namespace std::chrono_literals;
    WorkerPool pool;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    ConnectionTask tasks[4];
    for (int i = 0; i < 4; ++i) {
        tasks[i].socket = i;
        tasks[i].queuedAt = t0 + i * 100ms;
        pushTask(pool, &tasks[i]);
    }
    // 0 came first and has waited 999 ms at t0 + 999 ms: still the newest.
    EXPECT_EQ(takeTask(pool, t0 + 999ms)->socket, 3);
    // At 1000 ms 0 has waited the bound, and goes before 2 and 1.
    EXPECT_EQ(takeTask(pool, t0 + 1000ms)->socket, 0);
    // 1 has waited 900 ms of it: the newest again.
    EXPECT_EQ(takeTask(pool, t0 + 1000ms)->socket, 2);
    EXPECT_EQ(takeTask(pool, t0 + 1000ms)->socket, 1);
    EXPECT_EQ(takeTask(pool, t0 + 1000ms), nullptr);
    EXPECT_EQ(pool.tail, nullptr);
    // The list stays whole when the middle is never taken first.
    for (int i = 0; i < 3; ++i) pushTask(pool, &tasks[i]);
    EXPECT_EQ(takeTask(pool, t0 + 5s)->socket, 0);
    EXPECT_EQ(takeTask(pool, t0 + 5s)->socket, 1);
    EXPECT_EQ(takeTask(pool, t0)->socket, 2);
    EXPECT_EQ(pool.queue, nullptr);
}

// What the handler of these tests answers: the path and the body it read.
Status handlerEcho(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response&) {
    std::string_view got = TRY(readBodyOf(request, body, mem));
    TRY(body.write("path "));
    TRY(body.write(request.path()));
    TRY(body.write("\nbody "));
    return body.write(got);
}

// Two pipes a test keeps a worker busy with: handlerHeld writes a byte to
// `entered` when it starts, then waits for one on `release` (a minute at
// most, a hang guard) before it answers as handlerEcho does. One gate at a
// time: the handler finds the newest in gGate.
struct Gate;
Gate* gGate = nullptr;
struct Gate {
    int entered[2] = {-1, -1};
    int release[2] = {-1, -1};
    Gate() {
        EXPECT_EQ(::pipe(entered), 0);
        EXPECT_EQ(::pipe(release), 0);
        gGate = this;
    }
    ~Gate() {
        for (int fd : {entered[0], entered[1], release[0], release[1]}) ::close(fd);
        gGate = nullptr;
    }
    // True once a handler has started.
    bool waitEntered() const {
        pollfd p{entered[0], POLLIN, 0};
        char c;
        return ::poll(&p, 1, 60000) == 1 && ::read(entered[0], &c, 1) == 1;
    }
    // Lets `n` handlers answer.
    void open(size_t n) const { EXPECT_EQ(::write(release[1], std::string(n, 'r').data(), n), static_cast<ssize_t>(n)); }
};

Status handlerHeld(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    (void)!::write(gGate->entered[1], "e", 1);
    pollfd p{gGate->release[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) == 1) {
        char c;
        (void)!::read(gGate->release[0], &c, 1);
    }
    return handlerEcho(request, body, mem, response);
}

// The connections waiting in the pool's queue, and how long the newest of
// them has waited at `now`.
struct QueueState {
    size_t waiting = 0;
    std::chrono::steady_clock::duration newestWaited{};
};
QueueState queueState(WorkerPool& pool) {
    QueueState q;
    pthread_mutex_lock(&pool.mutex);
    for (ConnectionTask* t = pool.queue; t != nullptr; t = t->next) ++q.waiting;
    if (pool.queue != nullptr) q.newestWaited = std::chrono::steady_clock::now() - pool.queue->queuedAt;
    pthread_mutex_unlock(&pool.mutex);
    return q;
}

using test::FrontServer;

FrameLimits patient() {
    FrameLimits l;
    l.wait = 10min;
    l.head = 10min;
    return l;
}

// A connection that has sent `bytes`, or -1.
int openWith(uint16_t port, std::string_view bytes) {
    int fd = test::connectLoopback(port);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True while the server has neither closed the connection nor sent on it.
bool stillOpen(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// How long a client waits for the server to close: only a hang guard, far
// above the milliseconds a sound server needs.
constexpr auto kCloseBound = 60s;

std::string echoed(std::string_view path, std::string_view body) {
    return "path " + std::string(path) + "\nbody " + std::string(body);
}

// Far more clients than workers stop halfway through their heads, or before
// their first byte, and stay: a well-behaved request is still answered, and
// every stalled client is still open then, so the answer did not have to
// wait for any of them to be timed out.
TEST(Front, StalledHeadsHoldNoWorker) {
    FrontServer server(handlerEcho, 2, patient());
    const std::string partial[] = {
        "",
        "G",
        "GET / HTTP/1.1\r\nhost: ",
        "POST /x HTTP/1.1\r\ncontent-length: 5\r\n",
        "GET /" + std::string(5000, 'a'),
    };
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
        int fd = openWith(server.port(), partial[i % std::size(partial)]);
        ASSERT_GE(fd, 0) << i;
        stalled.push_back(fd);
    }
    for (int i = 0; i < 3; ++i) {
        std::string r = test::rawExchange(server.port(), "GET /robots.txt HTTP/1.1\r\nhost: x\r\n\r\n", 60s);
        EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << r;
        EXPECT_EQ(test::bodyOf(r), echoed("/robots.txt", "")) << i;
    }
    for (size_t i = 0; i < stalled.size(); ++i) {
        EXPECT_TRUE(stillOpen(stalled[i])) << i;
        ::close(stalled[i]);
    }
}

// Cut at every byte, and sent a byte at a time, a head still parses, and the
// body that follows it, in the same piece or not, reaches the handler whole.
TEST(Front, SplitHeadsAndBodiesThatCameWithThem) {
    FrontServer server(handlerEcho, 2, patient());
    const std::string request = "POST /form HTTP/1.1\r\nhost: x\r\ncontent-length: 11\r\n\r\nhello world";
    const std::string expected = echoed("/form", "hello world");
    for (size_t cut = 0; cut < request.size(); ++cut) {
        int fd = openWith(server.port(), request.substr(0, cut));
        ASSERT_GE(fd, 0) << cut;
        std::string rest = request.substr(cut);
        ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size())) << cut;
        std::optional<std::string> r = test::answerIfClosed(fd, kCloseBound);
        ::close(fd);
        ASSERT_TRUE(r) << cut;
        EXPECT_EQ(test::bodyOf(*r), expected) << cut << ": " << *r;
    }
    int fd = openWith(server.port(), "");
    ASSERT_GE(fd, 0);
    for (char c : request) ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    std::optional<std::string> r = test::answerIfClosed(fd, kCloseBound);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(test::bodyOf(*r), expected) << *r;

    // A body larger than one read of the accept loop: part of it goes to the
    // worker with the head, the rest it reads itself.
    std::string large(100000, 'x');
    for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
    std::string big = test::rawExchange(
        server.port(), "POST /big HTTP/1.1\r\ncontent-length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
        60s);
    EXPECT_EQ(test::bodyOf(big), echoed("/big", large)) << big.size();
}

// A head of the most bytes a head may take, its empty line included, is
// served; one byte more and the connection is closed without an answer, as
// any malformed head is. Repeated names make such heads within the field
// count.
TEST(Front, HeadsUpToTheirSizeLimit) {
    FrontServer server(handlerEcho, 2, patient());
    auto headOfSize = [](size_t size) {
        std::string head = "GET /big-head HTTP/1.1\r\n";
        const size_t room = size - head.size() - 2;
        const size_t lines = room / 8000 + 1;
        for (size_t i = 0; i < lines; ++i) {
            const size_t len = room / lines + (i < room % lines ? 1 : 0);
            head += "x:" + std::string(len - 4, 'v') + "\r\n";
        }
        return head + "\r\n";
    };
    std::string fits = headOfSize(kHeadBytesMax);
    ASSERT_EQ(fits.size(), kHeadBytesMax);
    EXPECT_EQ(test::bodyOf(test::rawExchange(server.port(), fits, 60s)), echoed("/big-head", ""));
    std::string over = headOfSize(kHeadBytesMax + 1);
    ASSERT_EQ(over.size(), kHeadBytesMax + 1);
    int fd = openWith(server.port(), "");
    ASSERT_GE(fd, 0);
    // The server may close before it has taken every byte: a failed send is
    // part of what is tested.
    for (size_t sent = 0; sent < over.size();) {
        ssize_t n = ::send(fd, over.data() + sent, over.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::optional<std::string> r = test::answerIfClosed(fd, kCloseBound);
    ::close(fd);
    EXPECT_EQ(r, std::optional<std::string>(""));
}

// A head that never completes is closed without an answer at the head's
// deadline, however the client keeps its connection; a client silent for
// the wait limit is closed at that. Each case sets the other limit out of
// reach, so only the one it names can close the connection.
TEST(Front, UnfinishedHeadsAreClosedAtTheirLimits) {
    struct {
        const char* name;
        std::chrono::milliseconds wait, head;
        std::string sent;
    } cases[] = {
        {"head deadline, half a head", 10min, 200ms, "GET / HTTP/1.1\r\nhost: "},
        {"head deadline, nothing", 10min, 200ms, ""},
        {"wait limit, nothing", 200ms, 10min, ""},
        {"wait limit, a request line", 200ms, 10min, "GET / HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        FrameLimits limits;
        limits.wait = c.wait;
        limits.head = c.head;
        FrontServer server(handlerEcho, 1, limits);
        int fd = openWith(server.port(), c.sent);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(test::answerIfClosed(fd, kCloseBound), std::optional<std::string>("")) << c.name;
        ::close(fd);
    }
}

// Past its bound on connections, or on bytes, the accept loop closes the
// connection it has held longest, and keeps the others: the three newest
// are still open once the first has been closed, and a request is still
// answered.
TEST(Front, PastItsBoundsTheLongestHeldConnectionGoes) {
    const std::string line = "x: " + std::string(8000, 'v') + "\r\n";
    struct {
        const char* name;
        FrontLimits front;
        std::string sent;
    } cases[] = {
        {"three connections", {.connections = 3}, "GET / HTTP/1.1\r\n"},
        // Three heads of 8016 bytes fit, the fourth does not.
        {"30000 bytes", {.bytes = 30000}, "GET / HTTP/1.1\r\n" + line},
    };
    for (const auto& c : cases) {
        FrontServer server(handlerEcho, 1, patient(), c.front);
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i) {
            int fd = openWith(server.port(), c.sent);
            ASSERT_GE(fd, 0) << c.name;
            fds.push_back(fd);
        }
        EXPECT_EQ(test::answerIfClosed(fds[0], kCloseBound), std::optional<std::string>("")) << c.name;
        for (int i = 1; i < 4; ++i) EXPECT_TRUE(stillOpen(fds[i])) << c.name << " " << i;
        std::string r = test::rawExchange(server.port(), "GET /after HTTP/1.1\r\n\r\n", 60s);
        EXPECT_EQ(test::bodyOf(r), echoed("/after", "")) << c.name;
        for (int fd : fds) ::close(fd);
    }
}

// A server of one worker, busy with a first request until the gate opens.
struct OneBusyWorker {
    Gate gate;
    FrontServer server{handlerHeld, 1, patient()};
    int busy = openWith(server.port(), "GET /busy HTTP/1.1\r\n\r\n");
    OneBusyWorker() {
        EXPECT_GE(busy, 0);
        EXPECT_TRUE(gate.waitEntered());
    }
    ~OneBusyWorker() { ::close(busy); }
};

// At stop, connections still sending their heads are closed unanswered,
// while one already waiting for a worker is served before the pool ends.
TEST(Front, StopClosesHeldConnectionsAndServesTheQueue) {
    OneBusyWorker one;
    FrontServer& server = one.server;
    int held = openWith(server.port(), "GET /held HTTP/1.1\r\n");
    ASSERT_GE(held, 0);
    int queued = openWith(server.port(), "GET /queued HTTP/1.1\r\n\r\n");
    ASSERT_GE(queued, 0);
    // Accepted in the order they connected: once the second waits in the
    // queue, the accept loop holds the first.
    EXPECT_TRUE(test::eventually([&] { return queueState(server.pool()).waiting == 1; }));

    server.stopAccepting();
    EXPECT_EQ(test::answerIfClosed(held, kCloseBound), std::optional<std::string>(""));
    one.gate.open(2);
    EXPECT_EQ(test::bodyOf(test::answerIfClosed(one.busy, kCloseBound).value_or("")), echoed("/busy", ""));
    EXPECT_EQ(test::bodyOf(test::answerIfClosed(queued, kCloseBound).value_or("")), echoed("/queued", ""));
    for (int fd : {queued, held}) ::close(fd);
}

// A head that already breaks the parser's rules is closed without a byte by
// the accept loop itself, as the frame would close it: here while the only
// worker is busy, so none had to see it.
TEST(Front, MalformedHeadsAreClosedWithoutAWorker) {
    OneBusyWorker one;
    const std::string cases[] = {
        "get / HTTP/1.1\r\n",
        "GET a:b ",
        "GET / HTTP/1.0\r\n",
        "GET / HTTP/1.1\r\nX_Y: 1\r\n",
        "GET / HTTP/1.1\r\nx: " + std::string(8200, 'v'),
    };
    for (const std::string& sent : cases) {
        int fd = openWith(one.server.port(), sent);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(test::answerIfClosed(fd, kCloseBound), std::optional<std::string>("")) << sent.substr(0, 30);
        ::close(fd);
    }
    one.gate.open(1);
    EXPECT_EQ(test::bodyOf(test::answerIfClosed(one.busy, kCloseBound).value_or("")), echoed("/busy", ""));
}

// Under load the newest connection goes first, but none waits past the
// queue's bound while newer ones are served: past it the oldest goes next.
// Here the only worker is held until every queued connection has waited
// the bound, so they are served strictly oldest first. (Before the bound
// they go newest first; that order, and the switch between the two at the
// bound, are shown with a given clock above.)
TEST(Front, QueuedConnectionsPastTheBoundAreServedOldestFirst) {
    OneBusyWorker one;
    FrontServer& server = one.server;
    // Queued one after another: each is in the queue before the next
    // connects.
    std::vector<int> queued;
    for (size_t i = 0; i < 4; ++i) {
        int fd = openWith(server.port(), "GET /q" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        ASSERT_GE(fd, 0);
        queued.push_back(fd);
        ASSERT_TRUE(test::eventually([&] { return queueState(server.pool()).waiting == i + 1; })) << i;
    }
    // The newest has waited the bound: so have all the others.
    ASSERT_TRUE(test::eventually([&] { return queueState(server.pool()).newestWaited >= kQueueWaitMax; }));
    one.gate.open(1 + queued.size());
    // The worker serves one at a time, so the order of the answers'
    // arrival is the order of service.
    std::vector<int> order;
    std::vector<bool> done(queued.size(), false);
    for (int round = 0; round < 1200 && order.size() < queued.size(); ++round) {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < queued.size(); ++i) {
            if (!done[i]) fds.push_back({queued[i], POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            size_t i = static_cast<size_t>(std::find(queued.begin(), queued.end(), p.fd) - queued.begin());
            EXPECT_EQ(test::bodyOf(test::answerIfClosed(p.fd, kCloseBound).value_or("")),
                      echoed("/q" + std::to_string(i), ""));
            done[i] = true;
            order.push_back(static_cast<int>(i));
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(test::bodyOf(test::answerIfClosed(one.busy, kCloseBound).value_or("")), echoed("/busy", ""));
    for (int fd : queued) ::close(fd);
}

// A form that streams without end, 64 KiB at a time, until a write fails:
// with a client that reads nothing, its worker waits on the client's
// socket for as long as the pace allows.
Status handlerEndless(Request&, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    body.streamWhenLarge();
    const std::string piece(65536, 's');
    for (int i = 0; i < 65536; ++i) TRY(body.write(piece));
    return {};
}

// How a connection ended for a client that reads it to its end: the bytes
// it got, and whether the end was a reset.
struct Ending {
    size_t bytes = 0;
    bool reset = false;
};
Ending readToTheEnd(int fd) {
    Ending e;
    char buf[65536];
    for (int round = 0; round < 100000; ++round) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            e.bytes += static_cast<size_t>(n);
            continue;
        }
        e.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    return e;
}

// A stop whose grace runs out cuts what is under way: the request waiting
// on a client that reads nothing (its pace would keep it for minutes) has
// its connection reset, the one still queued is closed unserved with a
// reset too, and the workers return, so that the pool is joined. The grace
// is given short; nothing here ends by itself.
TEST(Front, AtTheEndOfTheStopsGraceRequestsUnderWayAreCut) {
    FrameLimits limits = patient();
    limits.pace.grace = 10min;
    limits.held = 65536;
    FrontServer server(handlerEndless, 1, limits);
    // A small window, so that the answer soon fills what the kernel holds.
    const int slow = test::connectLoopback(server.port(), 4096);
    ASSERT_GE(slow, 0);
    const std::string get = "GET /endless HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(slow, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // The head has come: the body streams, and the worker is at it.
    char first[16];
    pollfd p{slow, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    ASSERT_GT(::recv(slow, first, sizeof first, 0), 0);
    const int queued = openWith(server.port(), "GET /queued HTTP/1.1\r\n\r\n");
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(test::eventually([&] { return queueState(server.pool()).waiting == 1; }));

    server.stopAccepting();
    const StopOutcome stopped = stopPool(server.pool(), 100ms);
    EXPECT_EQ(stopped.cut, 2u);
    EXPECT_FALSE(stopped.stuck);
    EXPECT_TRUE(server.pool().threads.empty());
    EXPECT_FALSE(stopCut());
    const Ending cut = readToTheEnd(slow);
    EXPECT_TRUE(cut.reset) << cut.bytes << " bytes, then an orderly close";
    EXPECT_LT(cut.bytes, size_t(1) << 30);
    const Ending unserved = readToTheEnd(queued);
    EXPECT_TRUE(unserved.reset);
    EXPECT_EQ(unserved.bytes, 0u);
    for (int fd : {slow, queued}) ::close(fd);
}

}  // namespace
}  // namespace mk
