#include "server/pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "server/bit_allocator.h"
#include "server/closer.h"
#include "server/descriptors.h"
#include "server/frame.h"
#include "storage/db.h"
#include "support/costly.h"
#include "support/env_bound.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/process.h"
#include "support/stop.h"
#include "support/strings.h"

namespace mk {

Status openListener(std::optional<std::string_view> portOption) {
    auto port = parseDigitsU16(portOption.value_or("8000"));
    if (!port) {
        log::error("bad --port");
        std::exit(1);
    }
    FileDesc fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return lastErrno();
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return lastErrno();
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return lastErrno();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(*port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return lastErrno();
    if (::listen(fd.get(), 511) != 0) return lastErrno();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return lastErrno();
    process().listenPort = ntohs(bound.sin_port);
    process().listenServer = std::move(fd);
    log::debug("listening on :", *port);
    return {};
}

uint32_t workerCountFromCpuinfo(std::string_view content) {
    uint32_t sum = 0;
    uint32_t siblings = 0;
    // The value after the first ": ", up to the next ": " or the end.
    auto value = [](std::string_view line) -> std::optional<uint32_t> {
        size_t sep = line.find(": ");
        if (sep == std::string_view::npos) return std::nullopt;
        std::string_view v = line.substr(sep + 2);
        v = v.substr(0, v.find(": "));
        auto n = parseDigitsRadix(v, 10);
        if (!n) return std::nullopt;
        return *n;
    };
    while (!content.empty()) {
        size_t nl = content.find('\n');
        // Lines live in a 2048-byte buffer; one that fills it without a
        // newline ends the reading, and so does a last line without one.
        if (nl == std::string_view::npos || nl >= 2048) break;
        std::string_view line = content.substr(0, nl);
        content.remove_prefix(nl + 1);
        if (line.size() < 8) continue;
        if (line.starts_with("siblings")) {
            if (auto v = value(line)) siblings = *v;
        } else if (line.starts_with("cpu cores")) {
            // A count of 0 or one that does not parse cannot divide anything.
            if (auto v = value(line); v && *v != 0) sum += siblings / *v;
        }
    }
    return sum;
}

uint32_t settleWorkerCount(std::optional<std::string_view> nprocOption) {
    uint32_t count = 0;
    {
        FileDesc fd(::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC));
        if (fd.valid()) {
            // About 1.5 KiB a processor: the cap leaves room for tens of
            // thousands; a failed read counts what came before it.
            std::string content;
            (void)readToEnd(fd.get(), content, 64u << 20);
            count = workerCountFromCpuinfo(content);
        }
    }
    if (count == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<uint32_t>(CPU_COUNT(&set));
        if (count == 0) count = 16;
    }
    if (nprocOption) {
        // Zero workers would leave every connection unserved: keep the count.
        if (auto n = parseDigitsUsize(*nprocOption); n && *n > 0 && *n <= 4096)
            count = static_cast<uint32_t>(*n);
    }
    return count;
}

void pushTask(WorkerPool& pool, ConnectionTask* task) {
    task->prev = nullptr;
    task->next = pool.queue;
    if (pool.queue != nullptr) pool.queue->prev = task;
    else pool.tail = task;
    pool.queue = task;
}

ConnectionTask* takeTask(WorkerPool& pool, std::chrono::steady_clock::time_point now) {
    if (pool.queue == nullptr) return nullptr;
    ConnectionTask* task = now - pool.tail->queuedAt >= kQueueWaitMax ? pool.tail : pool.queue;
    if (task->prev != nullptr) task->prev->next = task->next;
    else pool.queue = task->next;
    if (task->next != nullptr) task->next->prev = task->prev;
    else pool.tail = task->prev;
    task->next = task->prev = nullptr;
    return task;
}

namespace {

void runTask(ConnectionTask* task) {
    static const FrameLimits server;
    // A request parked to wait for a costly place is the lot's now.
    if (handler1(*task, task->limits != nullptr ? *task->limits : server)) return;
    WorkerPool* pool = task->pool;
    pthread_mutex_lock(&pool->mutex);
    delete task;
    pthread_mutex_unlock(&pool->mutex);
}

// A worker that has had nothing to do for this long gives back the memory it
// keeps for the next request.
constexpr std::chrono::seconds kIdleRelease{1};

// Under the sanitizers the heap is theirs, and glibc's own allocator is
// never set up: its trim has nothing to give back, and two threads' first
// trims race to set it up (and crash).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapTrims = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kHeapTrims = false;
#else
constexpr bool kHeapTrims = true;
#endif
#else
constexpr bool kHeapTrims = true;
#endif

// One trim at a time, by whichever idle worker comes first: a trim walks
// every arena under its lock for up to a quarter second, and a second one
// meanwhile would find nothing left to give.
std::atomic<bool> gTrimming{false};

// What a worker holds between requests goes back to the kernel: the pages
// its pager keeps, and the free memory of the general heap, which a large
// request (or the heads of a crowd that waited for costly places) leaves
// scattered over its arenas.
void releaseIdleMemory() {
    Pager::forThread().release();
    if (!kHeapTrims || gTrimming.exchange(true, std::memory_order_acquire)) return;
    (void)::malloc_trim(0);
    gTrimming.store(false, std::memory_order_release);
}

// A queued connection that a stop has no time left for: closed unserved, with
// a reset, so that its client knows it got no answer.
void dropTask(ConnectionTask* task) {
    if (task->socket >= 0) {
        linger reset{1, 0};
        ::setsockopt(task->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(task->socket);
    }
    delete task;
}

void* workerLoop(void* arg) {
    auto* pool = static_cast<WorkerPool*>(arg);
    pthread_mutex_lock(&pool->mutex);
    bool served = false;  // since the memory was last given back
    for (;;) {
        while (pool->queue != nullptr) {
            ConnectionTask* task = takeTask(*pool, std::chrono::steady_clock::now());
            if (stopCut()) {
                ++pool->dropped;
                dropTask(task);
                continue;
            }
            pthread_mutex_unlock(&pool->mutex);
            runTask(task);
            served = true;
            pthread_mutex_lock(&pool->mutex);
        }
        if (!pool->running) break;
        if (!served) {
            pthread_cond_wait(&pool->cond, &pool->mutex);
            continue;
        }
        // The condition variable runs on the wall clock: a clock set
        // meanwhile only moves the release earlier or later.
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += kIdleRelease.count();
        if (pthread_cond_timedwait(&pool->cond, &pool->mutex, &until) == ETIMEDOUT && pool->queue == nullptr &&
            pool->running) {
            pthread_mutex_unlock(&pool->mutex);
            releaseIdleMemory();
            served = false;
            pthread_mutex_lock(&pool->mutex);
        }
    }
    pthread_mutex_unlock(&pool->mutex);
    // The worker's own database connection ends with it.
    closeThreadConnection();
    pthread_mutex_lock(&pool->mutex);
    ++pool->ended;
    pthread_mutex_unlock(&pool->mutex);
    pthread_cond_broadcast(&pool->endedCond);
    return nullptr;
}

// Waits until every worker has ended, or `deadline` on the monotonic clock;
// true when they all have.
bool waitEnded(WorkerPool& pool, std::chrono::steady_clock::time_point deadline) {
    const auto since = deadline.time_since_epoch();
    timespec until{};
    until.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    until.tv_nsec = static_cast<long>((since - std::chrono::seconds(until.tv_sec)).count() % 1000000000);
    pthread_mutex_lock(&pool.mutex);
    int rc = 0;
    while (pool.ended < pool.threads.size() && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&pool.endedCond, &pool.mutex, &until);
    const bool all = pool.ended >= pool.threads.size();
    pthread_mutex_unlock(&pool.mutex);
    return all;
}

}  // namespace

Status startPool(WorkerPool& pool, uint32_t workers, size_t costly) {
    const size_t count = workers + costly;
    pool.running = true;
    pool.ended = 0;
    pool.dropped = 0;
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&pool.endedCond, &condAttr);
    pthread_condattr_destroy(&condAttr);
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return errorFromErrno(rc);
    pthread_attr_setstacksize(&attr, 16u << 20);
    pthread_attr_setguardsize(&attr, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    pool.threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        pthread_t t;
        if (int rc = pthread_create(&t, &attr, workerLoop, &pool); rc != 0) {
            pthread_attr_destroy(&attr);
            stopPool(pool);
            return errorFromErrno(rc);
        }
        pool.threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    // Without the closer, connections are drained on their workers.
    (void)startCloser();
    if (costly == 0)
        log::debug("started pool with ", workers, " threads");
    else
        log::debug("started pool with ", workers, " threads and ", costly, " more for costly work");
    return {};
}

namespace {
const std::chrono::seconds gCutBound(envNumber("MK_STOP_CUT_BOUND", uint64_t(kCutBound.count()), 1, 3600,
                                               "SECONDS (1 to 3600)",
                                               strCat("the workers have ", kCutBound.count(), " s to return once cut")));
}  // namespace

std::chrono::seconds cutBound() { return gCutBound; }

StopOutcome stopPool(WorkerPool& pool, std::optional<std::chrono::milliseconds> grace) {
    pthread_mutex_lock(&pool.mutex);
    pool.running = false;
    pthread_mutex_unlock(&pool.mutex);
    pthread_cond_broadcast(&pool.cond);
    StopOutcome outcome;
    if (grace && !waitEnded(pool, std::chrono::steady_clock::now() + *grace)) {
        setStopCut(true);
        // Every git run behind a request watches its client, and the
        // backend of Git over HTTP is stopped with its connection: the
        // reset ends them too.
        outcome.cut = cutLiveConnections();
        if (!waitEnded(pool, std::chrono::steady_clock::now() + cutBound())) {
            outcome.stuck = true;
            return outcome;
        }
    }
    for (pthread_t t : pool.threads) pthread_join(t, nullptr);
    pool.threads.clear();
    stopCloser();
    outcome.cut += pool.dropped;
    setStopCut(false);
    return outcome;
}

namespace {

using Clock = std::chrono::steady_clock;

// A connection the accept loop holds while its head arrives.
struct Held;

struct Link {
    Held* older = nullptr;
    Held* newer = nullptr;
};

struct Held {
    ConnectionTask* task = nullptr;  // none once closed or handed over
    HeadScan scan;
    Clock::time_point acceptedAt;
    Clock::time_point lastBytes;  // the accept, then each read that brought bytes
    Link byAccept;
    Link byBytes;
    // A head the parser would refuse: the connection is closed as the frame
    // closes one, its sending side ended and its last bytes drained (by
    // `closeBy`, kDrainBytesMax at most), without waiting on a worker.
    bool refused = false;
    Clock::time_point closeBy;
    size_t drained = 0;
    Link byClose;
};

// Held connections in the order of one of their times, oldest first: since
// every connection has the same limits, the first is always the first to
// run out of time.
class HeldList {
  public:
    explicit HeldList(Link Held::*link) : link_(link) {}
    Held* oldest() const { return oldest_; }
    void append(Held* h) {
        (h->*link_) = Link{newest_, nullptr};
        if (newest_ != nullptr) (newest_->*link_).newer = h;
        else oldest_ = h;
        newest_ = h;
    }
    void remove(Held* h) {
        Link& l = h->*link_;
        if (l.older != nullptr) (l.older->*link_).newer = l.newer;
        else oldest_ = l.newer;
        if (l.newer != nullptr) (l.newer->*link_).older = l.older;
        else newest_ = l.older;
        l = Link{};
    }
    void moveToNewest(Held* h) {
        remove(h);
        append(h);
    }

  private:
    Link Held::*link_;
    Held* oldest_ = nullptr;
    Held* newest_ = nullptr;
};

// The accept loop's state: the listening socket and the held connections,
// all watched by one epoll instance.
class Front {
  public:
    Front(WorkerPool& pool, const Service& service, const FrontLimits& front)
        : pool_(pool), service_(service), front_(front) {}
    ~Front() {
        while (Held* h = longestHeld()) drop(h);
        release();
        if (epoll_ >= 0) ::close(epoll_);
        if (reserve_ >= 0) ::close(reserve_);
    }

    void run();

  private:
    enum class Step { Wait, HandOver, Refuse, Drop };

    bool acceptOne();
    void onShortage(int err, Clock::time_point now);
    bool shed(int err);
    void pauseListening(Clock::time_point now);
    void resumeListening();
    Step readSome(ConnectionTask& task, HeadScan& scan);
    void onReadable(Held* h, Clock::time_point now);
    void handOver(ConnectionTask* task);
    void refuse(Held* h, Clock::time_point now);
    void drain(Held* h);
    Held* longestHeld() const;
    void forget(Held* h);
    void drop(Held* h);
    void closedUnserved(ConnectionTask* task);
    void release();
    void expire(Clock::time_point now);
    int waitMs(Clock::time_point now) const;

    WorkerPool& pool_;
    const Service& service_;
    FrontLimits front_;
    FrameLimits limits_;
    int listen_ = -1;
    int epoll_ = -1;
    HeldList byAccept_{&Held::byAccept};
    HeldList byBytes_{&Held::byBytes};
    HeldList byClose_{&Held::byClose};
    size_t held_ = 0;
    size_t heldBytes_ = 0;
    // Connections let go of while a batch of events is handled: a later
    // event of the batch may still name one, so they are freed after it.
    std::vector<Held*> released_;
    // A descriptor kept in hand (/dev/null) for when all the others are
    // taken: a full table fails accept before it even looks for a
    // connection, and one left in the backlog waits there unanswered while
    // the listening socket reports it over and over. Closing the reserve
    // lets the loop take the connection, answer 503 and close it, then take
    // the reserve back.
    int reserve_ = -1;
    // Accepts fail for want of descriptors. The shortage is over when one
    // succeeds without a descriptor freed for it (`helped_`: a held
    // connection was closed to make room).
    bool short_ = false;
    bool helped_ = false;
    // Out of memory or buffers at accept; told once until an accept works.
    bool memoryShort_ = false;
    // The listening socket leaves the watch for a moment when nothing can
    // be done for its connections (no descriptor, not even the reserve),
    // which it would otherwise report at once, over and over.
    bool listening_ = true;
    Clock::time_point retryAt_{};
};

// How long the listening socket stays out of the watch when not even the
// reserve could be had: a worker that took the last descriptor gives it
// back within a request.
constexpr std::chrono::milliseconds kShortageRetry{200};

// What a connection that cannot be served hears before it is closed.
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "content-type: text/plain; charset=utf-8\r\n"
    "content-length: 24\r\n"
    "retry-after: 1\r\n"
    "connection: close\r\n"
    "\r\n"
    "503 Service Unavailable\n";

void Front::run() {
    if (service_.limits != nullptr) limits_ = *service_.limits;
    // Half the descriptors at most, so that the workers keep room for the
    // files and pipes they open.
    if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        front_.connections = std::min<size_t>(front_.connections, std::max<size_t>(16, nofile.rlim_cur / 2));
    front_.connections = std::max<size_t>(front_.connections, 1);

    listen_ = process().listenServer.get();
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    reserve_ = takeReserveDescriptor();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    // The kernel hands over a connection once its first bytes are there:
    // the head is then usually read at the accept, without a watch. One
    // that stays silent is handed over after about a second all the same.
    int deferSeconds = 1;
    (void)::setsockopt(listen_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev) != 0) {
        log::error("server.accept: ", errorName(lastErrno()));
        return;
    }
    epoll_event events[64];
    while (serverRunning.load(std::memory_order_acquire) != 0) {
        // With nothing held the loop waits in accept itself, as cheaply as
        // a loop that only accepts; the watch is for when heads are on the
        // way.
        // Short of descriptors, accept fails at once whether a connection
        // waits or not: the watch tells when one does. While a shortage is
        // being told, the loop also looks every second at whether it is
        // over, connections or none; so it does while costly work is past
        // its bound.
        if (held_ == 0 && !short_ && listening_ && !descriptorShortage() && !costlyEpisode()) {
            if (!acceptOne()) return;
            release();
            continue;
        }
        if (!listening_ && Clock::now() >= retryAt_) resumeListening();
        int n = ::epoll_wait(epoll_, events, 64, waitMs(Clock::now()));
        if (n < 0 && errno != EINTR) {
            log::error("server.accept: ", errorName(lastErrno()));
            return;
        }
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                // One at a time: the watch reports the socket again while
                // connections wait, and held ones are read in between.
                if (!acceptOne()) return;
            } else {
                onReadable(static_cast<Held*>(events[i].data.ptr), now);
            }
        }
        expire(now);
        release();
        settleDescriptorShortage();
        settleCostlyEpisode();
    }
}

// Takes the next connection from the listening socket, waiting for one
// unless the watch has just reported it; false at the end. The listening
// socket blocks, and nothing else takes from it, so a connection reported
// is there to take.
bool Front::acceptOne() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The connection's socket blocks too, for the worker, which waits on
    // it with time-outs; this loop never waits on it (MSG_DONTWAIT).
    int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // The signal handler shut the socket down: the end, not an error.
        if (serverRunning.load(std::memory_order_acquire) == 0) return false;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return true;
        if (err == EINVAL || err == ENOTSOCK) {
            log::error(errorName(errorFromErrno(err)));
            return false;
        }
        if (err == EMFILE || err == ENFILE) {
            onShortage(err, Clock::now());
            return true;
        }
        if (err == ENOBUFS || err == ENOMEM) {
            if (!memoryShort_) log::error("server.accept: ", errorName(errorFromErrno(err)));
            memoryShort_ = true;
            // The connection held longest gives its memory back; with none
            // held, the workers are given a moment to finish theirs.
            if (Held* oldest = longestHeld()) drop(oldest);
            else pauseListening(Clock::now());
            return true;
        }
        log::error("server.accept: ", errorName(errorFromErrno(err)));
        return true;
    }
    memoryShort_ = false;
    if (helped_) {
        helped_ = false;
    } else {
        short_ = false;
        noteDescriptorsFree();
    }
    const Clock::time_point now = Clock::now();
    auto* task = new (std::nothrow) ConnectionTask;
    if (task == nullptr) {
        ::close(fd);
        return true;
    }
    task->peer = peer;
    task->socket = fd;
    task->dataDir = &process().dataDir;
    task->handler = service_.handler;
    task->endRequest = service_.endRequest;
    task->limits = service_.limits;
    task->pool = &pool_;

    // Most clients send their head with the connection: it is often
    // here already, and then no watching is needed.
    HeadScan scan;
    Step step = readSome(*task, scan);
    if (step == Step::HandOver) {
        handOver(task);
        return true;
    }
    auto* h = step != Step::Drop ? new (std::nothrow) Held : nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = h;
    if (h == nullptr || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete h;
        ::close(fd);
        closedUnserved(task);
        return true;
    }
    if (held_ == front_.connections) drop(longestHeld());
    h->task = task;
    h->scan = scan;
    h->acceptedAt = h->lastBytes = now;
    byAccept_.append(h);
    byBytes_.append(h);
    ++held_;
    heldBytes_ += task->early.size();
    if (step == Step::Refuse) refuse(h, now);
    while (heldBytes_ > front_.bytes) drop(byAccept_.oldest());
    return true;
}

// Accept failed for want of descriptors. A connection whose head is still
// on the way gives its descriptor to the newcomer, the one held longest as
// when the held ones are too many; with none held, the reserve lets the
// waiting connection be answered.
void Front::onShortage(int err, Clock::time_point now) {
    short_ = true;
    if (Held* oldest = longestHeld()) {
        drop(oldest);
        helped_ = true;
        noteDescriptorShortage(errorFromErrno(err), "accepting a connection");
        noteClosedWaiting();
        return;
    }
    if (!shed(err)) pauseListening(now);
}

// Answers the waiting connection, if there is one, with 503 on the
// reserve's descriptor. False when not even the reserve could be had.
bool Front::shed(int err) {
    if (reserve_ < 0) reserve_ = openReserve();
    if (reserve_ < 0) {
        noteDescriptorShortage(errorFromErrno(err), "accepting a connection");
        return false;
    }
    ::close(reserve_);
    reserve_ = -1;
    // Counted with the reserve's descriptor, at the first failure only.
    noteDescriptorShortage(errorFromErrno(err), "accepting a connection");
    pollfd waiting{listen_, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            (void)::send(fd, kUnavailable.data(), kUnavailable.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // What the client sent is read first, within a bound, so that
            // the close is an end of stream and the answer is not lost to a
            // reset.
            char scratch[16384];
            for (int i = 0; i < 4; ++i) {
                if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
            }
            ::close(fd);
            noteAnswered503();
        }
    }
    reserve_ = openReserve();
    return reserve_ >= 0;
}

void Front::pauseListening(Clock::time_point now) {
    retryAt_ = now + kShortageRetry;
    if (!listening_) return;
    epoll_event ev{};
    ev.data.ptr = nullptr;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
    listening_ = false;
}

void Front::resumeListening() {
    if (reserve_ < 0) reserve_ = openReserve();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
    listening_ = true;
}

// One read of what the client has sent, added to the task's bytes.
Front::Step Front::readSome(ConnectionTask& task, HeadScan& scan) {
    char scratch[16384];
    ssize_t n;
    do n = ::recv(task.socket, scratch, sizeof scratch, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Wait : Step::Drop;
    // An end before the head's: nothing to answer, as the frame would find.
    if (n == 0) return Step::Drop;
    task.early.append(scratch, static_cast<size_t>(n));
    switch (scan.feed(task.early)) {
        case HeadScan::State::More: return Step::Wait;
        case HeadScan::State::Complete: return Step::HandOver;
        case HeadScan::State::Malformed: break;
    }
    return Step::Refuse;
}

void Front::onReadable(Held* h, Clock::time_point now) {
    if (h->task == nullptr) return;  // let go of earlier in the batch
    if (h->refused) {
        drain(h);
        return;
    }
    const size_t before = h->task->early.size();
    Step step = readSome(*h->task, h->scan);
    heldBytes_ += h->task->early.size() - before;
    if (step == Step::Drop) {
        drop(h);
        return;
    }
    if (step == Step::Refuse) {
        refuse(h, now);
        return;
    }
    if (step == Step::HandOver) {
        ConnectionTask* task = h->task;
        // The worker owns the descriptor from now on: it must leave the
        // watch first, or its number, once reused, could be read here.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, task->socket, nullptr);
        forget(h);
        handOver(task);
        return;
    }
    if (h->task->early.size() > before) {
        h->lastBytes = now;
        byBytes_.moveToNewest(h);
    }
    // Over the bytes' bound: the connections held longest go first, this
    // one too if it is the oldest.
    while (heldBytes_ > front_.bytes) drop(byAccept_.oldest());
}

void Front::handOver(ConnectionTask* task) {
    task->queuedAt = Clock::now();
    pthread_mutex_lock(&pool_.mutex);
    pushTask(pool_, task);
    pthread_mutex_unlock(&pool_.mutex);
    pthread_cond_signal(&pool_.cond);
}

// Closes a held connection unanswered. What it sent and was not read yet is
// taken first, within a bound, so that the close is an end of stream rather
// than a reset.
void Front::drop(Held* h) {
    ConnectionTask* task = h->task;
    char scratch[16384];
    for (int i = 0; i < 4; ++i) {
        if (::recv(task->socket, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
    }
    // The watch ends first: a child being started on a worker may hold a
    // copy of the descriptor for a moment, and the watch lasts as long as
    // any copy does, naming a connection that is gone.
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, task->socket, nullptr);
    ::close(task->socket);
    forget(h);
    closedUnserved(task);
}

// A connection closed before its head was whole still has its trace
// exported, empty, as the frame exports one for every connection: a worker
// does that, without the socket. Without an endpoint there is nothing to do.
void Front::closedUnserved(ConnectionTask* task) {
    if (!process().traceEndpoint) {
        delete task;
        return;
    }
    task->socket = -1;
    std::string().swap(task->early);
    handOver(task);
}

// The frame's way with a malformed head (see kDrainTime), without the
// frame: the head's bytes go, the sending side is ended, and the client's
// last bytes are read as they come until it closes or the drain's bounds.
void Front::refuse(Held* h, Clock::time_point now) {
    heldBytes_ -= h->task->early.size();
    std::string().swap(h->task->early);
    byAccept_.remove(h);
    byBytes_.remove(h);
    h->refused = true;
    h->closeBy = now + drainTime();
    byClose_.append(h);
    ::shutdown(h->task->socket, SHUT_WR);
}

void Front::drain(Held* h) {
    char scratch[16384];
    ssize_t n = ::recv(h->task->socket, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) h->drained += static_cast<size_t>(n);
    if (n <= 0 || h->drained >= kDrainBytesMax) drop(h);
}

// The first to go when room is needed: a refused connection, whose client
// has nothing more to get, else the one held longest.
Held* Front::longestHeld() const { return byClose_.oldest() != nullptr ? byClose_.oldest() : byAccept_.oldest(); }

// Takes a connection off the books; what held it is freed with the batch.
void Front::forget(Held* h) {
    heldBytes_ -= h->task->early.size();
    if (h->refused) {
        byClose_.remove(h);
    } else {
        byAccept_.remove(h);
        byBytes_.remove(h);
    }
    --held_;
    h->task = nullptr;
    released_.push_back(h);
}

void Front::release() {
    for (Held* h : released_) delete h;
    released_.clear();
}

// The same limits as the frame's on a head: one wait at most between
// bytes, and the whole head within its deadline from the accept.
void Front::expire(Clock::time_point now) {
    while (Held* h = byAccept_.oldest()) {
        if (now < h->acceptedAt + limits_.head) break;
        drop(h);
    }
    while (Held* h = byBytes_.oldest()) {
        if (now < h->lastBytes + limits_.wait) break;
        drop(h);
    }
    while (Held* h = byClose_.oldest()) {
        if (now < h->closeBy) break;
        drop(h);
    }
}

// Until the first held connection runs out of time, and at most a second,
// so that a missed wake-up at stop costs no more than that.
int Front::waitMs(Clock::time_point now) const {
    Clock::time_point next = now + std::chrono::seconds(1);
    if (Held* h = byAccept_.oldest()) next = std::min(next, h->acceptedAt + limits_.head);
    if (Held* h = byBytes_.oldest()) next = std::min(next, h->lastBytes + limits_.wait);
    if (Held* h = byClose_.oldest()) next = std::min(next, h->closeBy);
    if (!listening_) next = std::min(next, retryAt_);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

void acceptLoop(WorkerPool& pool, const Service& service, const FrontLimits& front) {
    Front loop(pool, service, front);
    loop.run();
}

void handleSignal(int sig) {
    // Only async-signal-safe work: raw writes, an atomic store, shutdown(2).
    int saved = errno;
    (void)!::write(STDERR_FILENO, "\n", 1);
    char num[16];
    int n = 0;
    char digits[16];
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) num[i] = digits[n - 1 - i];
    char text[40] = "caught signal: ";
    size_t tl = 15;
    for (int i = 0; i < n; ++i) text[tl++] = num[i];
    log::lineRaw(log::Level::Info, {}, std::string_view(text, tl));
    log::lineRaw(log::Level::Info, {}, "exiting safely...");
    serverRunning.store(0, std::memory_order_release);
    ::shutdown(process().listenServer.get(), SHUT_RDWR);
    errno = saved;
}

}  // namespace mk
