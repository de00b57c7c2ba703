#include "server/pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "server/frame.h"
#include "storage/db.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/process.h"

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
    handler1(*task);
    WorkerPool* pool = task->pool;
    pthread_mutex_lock(&pool->mutex);
    delete task;
    pthread_mutex_unlock(&pool->mutex);
}

void* workerLoop(void* arg) {
    auto* pool = static_cast<WorkerPool*>(arg);
    pthread_mutex_lock(&pool->mutex);
    for (;;) {
        while (pool->queue != nullptr) {
            ConnectionTask* task = takeTask(*pool, std::chrono::steady_clock::now());
            pthread_mutex_unlock(&pool->mutex);
            runTask(task);
            pthread_mutex_lock(&pool->mutex);
        }
        if (!pool->running) break;
        pthread_cond_wait(&pool->cond, &pool->mutex);
    }
    pthread_mutex_unlock(&pool->mutex);
    // The worker's own database connection ends with it.
    closeThreadConnection();
    return nullptr;
}

}  // namespace

Status startPool(WorkerPool& pool, uint32_t count) {
    pool.running = true;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return errorFromErrno(rc);
    pthread_attr_setstacksize(&attr, 16u << 20);
    pthread_attr_setguardsize(&attr, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    pool.threads.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        pthread_t t;
        if (int rc = pthread_create(&t, &attr, workerLoop, &pool); rc != 0) {
            pthread_attr_destroy(&attr);
            stopPool(pool);
            return errorFromErrno(rc);
        }
        pool.threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    log::debug("started pool with ", count, " threads");
    return {};
}

void stopPool(WorkerPool& pool) {
    pthread_mutex_lock(&pool.mutex);
    pool.running = false;
    pthread_mutex_unlock(&pool.mutex);
    pthread_cond_broadcast(&pool.cond);
    for (pthread_t t : pool.threads) pthread_join(t, nullptr);
    pool.threads.clear();
}

void acceptLoop(WorkerPool& pool, const Service& service) {
    int listenFd = process().listenServer.get();
    while (serverRunning.load(std::memory_order_acquire) != 0) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // The signal handler shut the socket down: the end, not an error.
            if (serverRunning.load(std::memory_order_acquire) == 0) break;
            if (err == EINVAL || err == ENOTSOCK) {
                log::error(errorName(errorFromErrno(err)));
                break;
            }
            log::error("server.accept: ", errorName(errorFromErrno(err)));
            // Out of descriptors or buffers: retrying at once would spin and
            // flood the log. A short pause lets connections finish, and is
            // short enough not to delay a shutdown.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                timespec pause{0, 50 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        pthread_mutex_lock(&pool.mutex);
        auto* task = new (std::nothrow) ConnectionTask;
        if (task == nullptr) {
            pthread_mutex_unlock(&pool.mutex);
            ::close(fd);
            continue;
        }
        task->peer = peer;
        task->socket = fd;
        task->dataDir = &process().dataDir;
        task->handler = service.handler;
        task->endRequest = service.endRequest;
        task->pool = &pool;
        task->queuedAt = std::chrono::steady_clock::now();
        pushTask(pool, task);
        pthread_mutex_unlock(&pool.mutex);
        pthread_cond_signal(&pool.cond);
    }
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
