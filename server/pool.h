// pool.h: the listening socket, the accept loop and the worker pool.
//
// The accept loop runs on the main thread. It holds each new connection,
// reading without ever blocking, until the connection's request head has
// arrived whole; only then does the connection become a ConnectionTask,
// with the bytes read so far, pushed
// on the front of the pool's queue (last in, first out: under load the
// newest connection is served first, unless the oldest has waited
// kQueueWaitMax). So a client that sends half a head, or nothing, costs a
// descriptor and a few bytes, never a worker. `nproc` workers with 16 MiB
// stacks each serve one connection at a time. At stop, the connections
// still sending their heads are closed, and workers drain what is queued
// before they end, within the stop's grace (stopPool).
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

struct WorkerPool;
struct FrameLimits;
struct Request;
struct Response;
class ResponseBody;

// The application handler the request frame calls (see frame.h).
using HandlerFn = Status (*)(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                             Response& response);

// What start-up hands the accept loop to serve with: the application's
// handler, and what the frame runs at the end of every request, on every
// path, to reset the state the application keeps on the worker for one
// request (none when it keeps none).
// The limits on slow clients (frame.h) are the server's own unless
// `limits` gives others; the accept loop applies the head's to the
// connections it holds.
struct Service {
    HandlerFn handler = nullptr;
    void (*endRequest)() = nullptr;
    const FrameLimits* limits = nullptr;
};

struct ConnectionTask {
    sockaddr_storage peer{};
    // -1 for a connection the accept loop has closed before its head was
    // whole, when traces are exported: every connection exports one, an
    // empty one when it brought no request, and that is the worker's part.
    int socket = -1;
    const std::string* dataDir = nullptr;
    HandlerFn handler = nullptr;
    void (*endRequest)() = nullptr;
    const FrameLimits* limits = nullptr;  // the server's own when none
    // What the accept loop read of the connection: the head, and whatever
    // the client sent with it (the start of a body). The frame reads these
    // bytes before the socket's.
    std::string early;
    WorkerPool* pool = nullptr;
    ConnectionTask* next = nullptr;  // the next older connection
    ConnectionTask* prev = nullptr;  // the next newer one
    std::chrono::steady_clock::time_point queuedAt{};
    // A request that waited for a costly place without a worker (server/
    // lot.h) and is served again: the place reserved for it under this
    // ticket, or, its wait past its bound, the 503 it is owed.
    uint64_t costlyTicket = 0;
    bool costlyExpired = false;
};

// Under load the newest connection is served first, but none waits longer
// than this: past it, the oldest waiting connection goes next, so a crowd of
// clients cannot keep one waiting for ever.
inline constexpr std::chrono::milliseconds kQueueWaitMax{1000};

struct WorkerPool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    ConnectionTask* queue = nullptr;  // the newest waiting connection
    ConnectionTask* tail = nullptr;   // the oldest
    bool running = false;
    std::vector<pthread_t> threads;
    // Workers that have ended, told on `endedCond` (on the monotonic clock,
    // made by startPool), and queued connections closed unserved once a
    // stop's grace ran out; under `mutex`.
    pthread_cond_t endedCond;
    size_t ended = 0;
    size_t dropped = 0;
};

// How long a stop lets the requests under way, and those already queued,
// finish; past it they are cut (stopPool). Then how long the workers have to
// return once cut: each of their waits on a client or a child ends at once,
// and a page being made ends at its next write.
inline constexpr std::chrono::seconds kStopGrace{5};
inline constexpr std::chrono::seconds kCutBound{2};
// kCutBound, or MK_STOP_CUT_BOUND (whole seconds) read as the process
// starts: a test that holds a worker until it has seen the cut needs longer
// on a busy machine than a worker that returns at once.
std::chrono::seconds cutBound();

struct StopOutcome {
    size_t cut = 0;      // requests reset or queued connections closed unserved
    bool stuck = false;  // workers still running cutBound() after the cut: not joined
};

// Opens the listening socket on 0.0.0.0 and `port` (the option's text, or
// "8000"); fills process().listenServer and listenPort.
Status openListener(std::optional<std::string_view> portOption);

// The number of workers from /proc/cpuinfo: per "cpu cores" line, the last
// "siblings" value divided by it, summed. 0 when nothing could be counted.
uint32_t workerCountFromCpuinfo(std::string_view content);

// The worker count: cpuinfo, else the affinity mask, else 16; `nproc`
// replaces it when it parses and is not 0.
uint32_t settleWorkerCount(std::optional<std::string_view> nprocOption);

// `count` workers, and `costly` threads more for costly work: one queue
// serves them all, and the places' bound on what holds a thread for costly
// work (setCostlyWorkers) leaves the workers to cheap pages.
Status startPool(WorkerPool& pool, uint32_t count, size_t costly = 0);
// Ends the workers once they have drained the queue. With a `grace`, the
// requests still under way when it runs out are cut: their connections
// reset, which no client takes for a whole answer and which ends the git
// runs that watch them, and what is still queued closed unserved; workers
// still running cutBound() later are left to the process's exit (which ends
// every process the server started), unjoined. Without
// one, it waits for them however long they take.
StopOutcome stopPool(WorkerPool& pool, std::optional<std::chrono::milliseconds> grace = std::nullopt);

// Adds a connection as the newest, and takes the next to serve (the newest,
// or the oldest once it has waited kQueueWaitMax at `now`); under the
// pool's mutex.
void pushTask(WorkerPool& pool, ConnectionTask* task);
ConnectionTask* takeTask(WorkerPool& pool, std::chrono::steady_clock::time_point now);

// What the accept loop holds of connections whose heads are still on the
// way. Past either bound the connection held longest is closed to make
// room: every head a client means to send arrives within moments, so the
// one that has taken longest is the likeliest to be a client that stalls
// on purpose, and turning the newcomer away instead would let a crowd of
// stalled connections shut everybody else out. `connections` is lowered to
// half the process's descriptor limit, so that the workers keep room for
// their files.
struct FrontLimits {
    size_t connections = 4096;
    // Each head may take up to about a megabyte (kHeadBytesMax), which a few
    // hundred clients could otherwise multiply into all the memory there is.
    size_t bytes = size_t(64) << 20;
};

// Runs until the listening socket is shut down; every connection is served
// with `service` once its head has arrived. A connection is closed unserved,
// as the frame would close it, when it ends before its head does, when it
// stays silent for the wait limit, when its head has not arrived within
// the head's deadline from its accept (the limits of `service`), or when
// its bytes already break the head's rules of shape (HeadScan; what the
// scan leaves to the parser is refused on a worker). When descriptors run
// out, a new connection takes the descriptor of the one held longest, or,
// with none held, is answered 503 on a descriptor kept in reserve and
// closed; the shortage is told once (descriptors.h), never per accept.
void acceptLoop(WorkerPool& pool, const Service& service, const FrontLimits& front = {});

// SIGINT and SIGTERM: logs, clears serverRunning, shuts the socket down.
void handleSignal(int sig);

}  // namespace mk
