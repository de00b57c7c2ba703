#include "server/closer.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "server/frame.h"
#include "support/error.h"
#include "support/env_bound.h"
#include "support/log.h"
#include "support/strings.h"

namespace mk {

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds gDrainTime(envNumber(
    "MK_DRAIN_MS", uint64_t(std::chrono::milliseconds(kDrainTime).count()), 1, 3'600'000, "MILLISECONDS (1 to 3600000)",
    strCat("a connection is drained for ", std::chrono::milliseconds(kDrainTime).count(), " ms at most")));

// The most connections draining at once, and a quarter of the descriptors
// at most: past it the one drained longest is closed at once, since its
// client has had the longest to read its answer.
constexpr size_t kDrainingMax = 4096;

struct Draining {
    int fd = -1;  // -1 once closed; freed when it reaches the front
    Clock::time_point closeBy;
    size_t drained = 0;
};

struct Closer {
    std::mutex mutex;
    std::vector<int> inbox;  // under mutex
    bool running = false;    // under mutex
    bool stopping = false;   // under mutex
    int epoll = -1;
    int wake = -1;
    pthread_t thread{};
    std::atomic<size_t> open{0};
    size_t most = kDrainingMax;
};

Closer gCloser;

// The closer's own state, on its thread only.
class Drains {
  public:
    explicit Drains(Closer& c) : c_(c) {}
    ~Drains() {
        for (Draining* d : order_) {
            finish(d);
            delete d;
        }
    }

    void take(int fd, Clock::time_point now) {
        auto* d = new (std::nothrow) Draining{fd, now + gDrainTime, 0};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = d;
        if (d == nullptr || ::epoll_ctl(c_.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            delete d;
            ::close(fd);
            return;
        }
        order_.push_back(d);
        c_.open.fetch_add(1, std::memory_order_relaxed);
        if (c_.open.load(std::memory_order_relaxed) > c_.most) finishOldest();
    }

    void onReadable(Draining* d) {
        if (d->fd < 0) return;  // closed earlier in the batch
        char scratch[16384];
        for (;;) {
            ssize_t n = ::recv(d->fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n > 0) d->drained += static_cast<size_t>(n);
            if (n <= 0 || d->drained >= kDrainBytesMax) {
                finish(d);
                return;
            }
        }
    }

    // Closes those whose time is up, and frees the closed ones in front.
    void expire(Clock::time_point now) {
        while (!order_.empty()) {
            Draining* d = order_.front();
            if (d->fd >= 0 && now < d->closeBy) break;
            finish(d);
            order_.pop_front();
            delete d;
        }
    }

    int waitMs(Clock::time_point now) const {
        for (const Draining* d : order_) {
            if (d->fd < 0) continue;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(d->closeBy - now).count();
            return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
        }
        return -1;
    }

  private:
    void finish(Draining* d) {
        if (d->fd < 0) return;
        // The watch ends first: a child being started elsewhere may hold a
        // copy of the descriptor for a moment, and the watch lasts as long
        // as any copy does, naming a Draining that is gone.
        (void)::epoll_ctl(c_.epoll, EPOLL_CTL_DEL, d->fd, nullptr);
        ::close(d->fd);
        d->fd = -1;
        c_.open.fetch_sub(1, std::memory_order_relaxed);
    }

    void finishOldest() {
        for (Draining* d : order_) {
            if (d->fd >= 0) {
                finish(d);
                return;
            }
        }
    }

    Closer& c_;
    // In the order they came, which is the order of their time running out:
    // every connection is drained for the same time.
    std::deque<Draining*> order_;
};

void* closerLoop(void* arg) {
    auto& c = *static_cast<Closer*>(arg);
    Drains drains(c);
    epoll_event events[64];
    std::vector<int> taken;
    for (;;) {
        int n = ::epoll_wait(c.epoll, events, 64, drains.waitMs(Clock::now()));
        if (n < 0 && errno != EINTR) {
            log::error("server.closer: ", errorName(lastErrno()));
            n = 0;
        }
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t count = 0;
                (void)!::read(c.wake, &count, sizeof count);
                {
                    std::lock_guard<std::mutex> lock(c.mutex);
                    if (c.stopping) return nullptr;
                    taken.swap(c.inbox);
                }
                for (int fd : taken) drains.take(fd, now);
                taken.clear();
            } else {
                drains.onReadable(static_cast<Draining*>(events[i].data.ptr));
            }
        }
        drains.expire(now);
    }
}

}  // namespace

std::chrono::milliseconds drainTime() { return gDrainTime; }

bool startCloser() {
    Closer& c = gCloser;
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.running) return true;
    c.most = kDrainingMax;
    if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        c.most = std::clamp<size_t>(nofile.rlim_cur / 4, 1, kDrainingMax);
    c.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    bool ok = c.epoll >= 0 && c.wake >= 0 && ::epoll_ctl(c.epoll, EPOLL_CTL_ADD, c.wake, &ev) == 0;
    if (ok) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256u << 10);
        ok = pthread_create(&c.thread, &attr, closerLoop, &c) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        log::warning("connections are drained on their workers: the closer could not start (", errorName(lastErrno()),
                     ")");
        if (c.epoll >= 0) ::close(c.epoll);
        if (c.wake >= 0) ::close(c.wake);
        c.epoll = c.wake = -1;
        return false;
    }
    c.running = true;
    c.stopping = false;
    return true;
}

void stopCloser() {
    Closer& c = gCloser;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.running) return;
        c.stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(c.wake, &one, sizeof one);
    pthread_join(c.thread, nullptr);
    std::lock_guard<std::mutex> lock(c.mutex);
    for (int fd : c.inbox) ::close(fd);
    c.inbox.clear();
    ::close(c.epoll);
    ::close(c.wake);
    c.epoll = c.wake = -1;
    c.running = false;
    c.stopping = false;
    c.open.store(0, std::memory_order_relaxed);
}

bool handToCloser(int fd) {
    Closer& c = gCloser;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.running || c.stopping) return false;
        c.inbox.push_back(fd);
    }
    uint64_t one = 1;
    (void)!::write(c.wake, &one, sizeof one);
    return true;
}

size_t closerCount() { return gCloser.open.load(std::memory_order_relaxed); }

}  // namespace mk
