#include "server/lot.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/pool.h"
#include "support/costly.h"
#include "support/departure.h"
#include "support/env_bound.h"
#include "support/log.h"

namespace mk {

namespace {

using Clock = std::chrono::steady_clock;

// Wakes the thread (its data in the watch; tickets start at 1).
constexpr uint64_t kWake = 0;
// The longest the thread sleeps without a look at the clock: a claim made
// meanwhile ends no later than this after its time.
constexpr std::chrono::milliseconds kLookEvery{250};

// An operator is told of waits by their episodes (support/costly.h); the
// suite, which decides by counts and not by time, sets
// MK_COSTLY_TELL_EACH_WAIT to be told of each request parked in a line.
const bool gTellEachWait = envNumber("MK_COSTLY_TELL_EACH_WAIT", 0, 0, 1, "0 or 1",
                                     "the requests parked are told by their episodes alone") != 0;

// What a parked request holds while it waits: its head, kept for its
// replay, and the task around it.
size_t heldBy(const ConnectionTask* task) { return task->early.capacity() + sizeof(ConnectionTask); }

struct Lot {
    std::mutex mutex;
    // The heads' memory goes back to the system through the idle workers'
    // trim (server/pool.cc), never here: a trim takes up to a quarter
    // second, in which the lot would watch no departure nor expiry.
    std::unordered_map<uint64_t, ConnectionTask*> parked;  // under mutex
    bool running = false;                                  // under mutex
    bool stopping = false;                                 // under mutex
    int epoll = -1;
    int wake = -1;
    pthread_t thread{};
    WorkerPool* pool = nullptr;
};

Lot gLot;

// The task under `ticket`, taken from the lot and out of the watch; none
// when another way has taken it already.
ConnectionTask* takeParked(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(gLot.mutex);
    auto it = gLot.parked.find(ticket);
    if (it == gLot.parked.end()) return nullptr;
    ConnectionTask* task = it->second;
    gLot.parked.erase(it);
    (void)::epoll_ctl(gLot.epoll, EPOLL_CTL_DEL, task->socket, nullptr);
    return task;
}

// A parked client's stream has ended: nothing of its answer has gone, so
// it is asked whether it has closed or only shut its side
// (support/departure.h). True when it waits on, watched from now on for a
// reset or a hang-up alone, or when its turn has come meanwhile; false when
// it has gone.
bool askParked(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(gLot.mutex);
    auto it = gLot.parked.find(ticket);
    if (it == gLot.parked.end()) return true;
    const int socket = it->second->socket;
    if (!askClient(socket)) return false;
    epoll_event ev{};
    ev.data.u64 = ticket;
    return ::epoll_ctl(gLot.epoll, EPOLL_CTL_MOD, socket, &ev) == 0;
}

// Back to the workers, ahead of the connections that came meanwhile: it
// has waited its turn already.
void handToPool(ConnectionTask* task) {
    WorkerPool& pool = *task->pool;
    task->queuedAt = Clock::now();
    pthread_mutex_lock(&pool.mutex);
    pushTask(pool, task);
    pthread_mutex_unlock(&pool.mutex);
    pthread_cond_signal(&pool.cond);
}

// The costly places' call, under their lock, when a parked request's turn
// has come: its place is reserved under its ticket.
void serveTicket(uint64_t ticket) {
    ConnectionTask* task = takeParked(ticket);
    if (task == nullptr) return;
    task->costlyTicket = ticket;
    handToPool(task);
}

// Its client went while it waited: nothing is owed to anybody.
void closeGone(ConnectionTask* task) {
    ::close(task->socket);
    delete task;
}

void answerExpired(ConnectionTask* task) {
    task->costlyExpired = true;
    handToPool(task);
}

void* lotLoop(void*) {
    epoll_event events[64];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gLot.mutex);
            if (gLot.stopping) break;
        }
        const Clock::time_point now = Clock::now();
        std::chrono::milliseconds wait = kLookEvery;
        if (const std::optional<Clock::time_point> next = tickCostly())
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds(0),
                              kLookEvery);
        const int n = ::epoll_wait(gLot.epoll, events, 64, static_cast<int>(wait.count()));
        if (n < 0 && errno != EINTR) {
            log::error("server.lot: ", errorName(lastErrno()));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t ticket = events[i].data.u64;
            if (ticket == kWake) {
                uint64_t count = 0;
                (void)!::read(gLot.wake, &count, sizeof count);
                continue;
            }
            // The end of its stream alone may be a client that only shut
            // its side: it is asked, and waits on.
            if ((events[i].events & (EPOLLERR | EPOLLHUP)) == 0 && askParked(ticket)) continue;
            // Still waiting: its turn is forgotten and it is closed. Its
            // turn came meanwhile: it is a worker's, and out of the watch.
            if (!leaveCostlyQueue(ticket)) continue;
            if (ConnectionTask* task = takeParked(ticket)) closeGone(task);
        }
        for (uint64_t ticket : expiredCostlyWaits(Clock::now()))
            if (ConnectionTask* task = takeParked(ticket)) answerExpired(task);
    }
    return nullptr;
}

Status startLotThread(WorkerPool& pool) {
    std::lock_guard<std::mutex> lock(gLot.mutex);
    if (gLot.running) return {};
    gLot.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (gLot.epoll < 0) return lastErrno();
    gLot.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (gLot.wake < 0) {
        const Error e = lastErrno();
        ::close(gLot.epoll);
        return e;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake;
    (void)::epoll_ctl(gLot.epoll, EPOLL_CTL_ADD, gLot.wake, &ev);
    gLot.pool = &pool;
    gLot.stopping = false;
    if (int rc = pthread_create(&gLot.thread, nullptr, lotLoop, nullptr); rc != 0) {
        ::close(gLot.wake);
        ::close(gLot.epoll);
        return errorFromErrno(rc);
    }
    gLot.running = true;
    return {};
}

}  // namespace

Status startLot(WorkerPool& pool) {
    TRY(startLotThread(pool));
    // Outside the lot's lock: the places call serveTicket under theirs,
    // which takes the lot's, so the lot never takes theirs under its own.
    setCostlyLot(serveTicket);
    return {};
}

void stopLot() {
    {
        std::lock_guard<std::mutex> lock(gLot.mutex);
        if (!gLot.running) return;
        gLot.stopping = true;
    }
    const uint64_t one = 1;
    (void)!::write(gLot.wake, &one, sizeof one);
    pthread_join(gLot.thread, nullptr);
    std::vector<uint64_t> tickets;
    {
        std::lock_guard<std::mutex> lock(gLot.mutex);
        for (const auto& [ticket, task] : gLot.parked) tickets.push_back(ticket);
    }
    // Whatever still waits is told to come back, by the workers that drain
    // before they end. The places still hand turns here meanwhile: one
    // whose turn comes as the others leave is served with its place, which
    // would otherwise be reserved for nobody and lost.
    for (uint64_t ticket : tickets) {
        if (!leaveCostlyQueue(ticket)) continue;
        if (ConnectionTask* task = takeParked(ticket)) answerExpired(task);
    }
    setCostlyLot(nullptr);
    {
        std::lock_guard<std::mutex> lock(gLot.mutex);
        gLot.running = false;
    }
    ::close(gLot.wake);
    ::close(gLot.epoll);
    gLot.wake = gLot.epoll = -1;
}

bool parkTask(ConnectionTask* task) {
    const uint64_t ticket = drawCostlyTicket();
    // Held while it waits, and counted in the waiting requests' bytes: no
    // more than the head itself.
    task->early.shrink_to_fit();
    const size_t bytes = heldBy(task);
    {
        std::lock_guard<std::mutex> lock(gLot.mutex);
        if (!gLot.running || gLot.stopping) return false;
        // A client that closes or resets is seen, one that only shuts its
        // side is asked; its bytes still on the way (a body the step has
        // not read) are not watched.
        epoll_event ev{};
        ev.events = EPOLLRDHUP;
        ev.data.u64 = ticket;
        if (::epoll_ctl(gLot.epoll, EPOLL_CTL_ADD, task->socket, &ev) != 0) return false;
        gLot.parked.emplace(ticket, task);
    }
    if (joinCostlyQueue(ticket, bytes) == CostlyJoin::Waiting) {
        if (gTellEachWait) log::debug("a request waits for a costly place without its worker");
        // Its wait may end before the thread's next look.
        std::lock_guard<std::mutex> lock(gLot.mutex);
        if (!gLot.stopping) {
            const uint64_t one = 1;
            (void)!::write(gLot.wake, &one, sizeof one);
        }
        return true;
    }
    // Past the queue's bounds: the caller answers it, as the one that still
    // has it.
    (void)takeParked(ticket);
    return false;
}

size_t parkedCount() {
    std::lock_guard<std::mutex> lock(gLot.mutex);
    return gLot.parked.size();
}

}  // namespace mk
