/*
 * Manages the process's file descriptors: raises the limit on them, keeps one in reserve, counts
 * those held and reports when they run out. Failures open an episode in one shared ShortageLog,
 * which is told once; later failures prolong it, and settleDescriptorShortage() closes it after a
 * calm spell with a line of counts. The shared log is used under a mutex, with an atomic flag
 * beside it that lets the frequent calls return without locking.
 */
#include "server/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "support/log.h"
#include "support/strings.h"

namespace mk {

// A failure to raise is not fatal: the result then carries the error, with soft still at the limit
// in force.
OpenFilesLimit raiseOpenFilesLimit() {
    OpenFilesLimit r;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        r.failure = lastErrno();
        return r;
    }
    r.before = r.soft = lim.rlim_cur;
    r.hard = lim.rlim_max;
    if (lim.rlim_cur == lim.rlim_max) return r;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        r.failure = lastErrno();
        return r;
    }
    r.soft = lim.rlim_max;
    return r;
}

namespace {

std::string limitText(rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : strCat(uint64_t(v)); }

}  // namespace

std::string openFilesLine(const OpenFilesLimit& limit) {
    std::string line = strCat("open files: the server may hold ", limitText(limit.soft), " descriptors");
    // A hard limit of 0 beside a failure is taken to mean that getrlimit itself failed, so there
    // are no numbers to print.
    if (limit.failure && limit.hard == 0)
        return strCat("open files: the limit cannot be read: ", errorName(*limit.failure));
    if (limit.failure)
        return strCat(line, "; raising the soft limit to the hard limit ", limitText(limit.hard),
                      " failed: ", errorName(*limit.failure));
    if (limit.before != limit.soft)
        return strCat(line, " (soft limit raised from ", limitText(limit.before), " to the hard limit ",
                      limitText(limit.hard), ")");
    return strCat(line, " (soft and hard limit)");
}

namespace {
// Holds the reserve until it is taken; -1 when there is none.
std::atomic<int> startReserve{-1};
}  // namespace

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void openReserveDescriptor() {
    int fd = openReserve();
    // The exchange hands back any earlier reserve, which is closed here so that it does not leak.
    // When the open fails, the earlier one stays in place.
    if (fd >= 0 && startReserve.exchange(fd) >= 0) ::close(fd);
}

int takeReserveDescriptor() {
    // Swapping in -1 gives the stored descriptor to one caller only, who then owns it. Later
    // callers get a newly opened one, or -1 if that fails.
    int fd = startReserve.exchange(-1);
    return fd >= 0 ? fd : openReserve();
}

size_t openFilesSoftLimit() {
    rlimit lim{};
    // With 0 for an unreadable limit, any count reaches it, so settle() then ends an episode only
    // after an easing.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

std::optional<size_t> descriptorsHeld() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    size_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are descriptor numbers. With 0, 1 and 2 open, the
        // listing also shows the one opendir uses, so n is 4 and the result 3.
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    // The directory's own descriptor was one of them.
    return n > 0 ? n - 1 : 0;
}

namespace {

std::string heldText(std::optional<size_t> n, size_t limit) {
    std::string limitPart = limit == SIZE_MAX ? std::string("no limit") : strCat("a limit of ", limit);
    // Counting takes a descriptor too: without one, every one is held.
    if (!n) return strCat("all held, of ", limitPart);
    return strCat(*n, " held, of ", limitPart);
}

}  // namespace

std::optional<std::string> ShortageLog::failed(Error e, std::string_view doing, Clock::time_point now,
                                               const Held& held, size_t limit) {
    // Each failure restarts the calm spell and cancels an earlier easing, but only the one that
    // begins an episode gets a line, and only then is held() called.
    lastFailure_ = now;
    easedSince_ = false;
    if (inEpisode_) return std::nullopt;
    inEpisode_ = true;
    return strCat("out of file descriptors (", errorName(e), ", ", doing, "): ", heldText(held(), limit),
                  "; until some are free, connections and requests that cannot be served are answered 503 or "
                  "closed, and this is told once, with the counts when it is over");
}

void ShortageLog::eased(Clock::time_point now) {
    // A success older than the last failure proves nothing about the present, so it does not
    // count.
    if (inEpisode_ && now >= lastFailure_) easedSince_ = true;
}

std::optional<std::string> ShortageLog::settle(Clock::time_point now, const Held& held, size_t limit) {
    // The calm is measured from the last failure, not the first: were calm_ 10 s, failures at 0 s
    // and 8 s would keep the episode open until 18 s.
    if (!inEpisode_ || now - lastFailure_ < calm_) return std::nullopt;
    std::optional<size_t> n;
    if (!easedSince_) {
        // Nothing was accepted meanwhile: a count below the limit says as
        // much, one that cannot be taken says the table is still full.
        n = held();
        // Quiet alone is not enough without an easing: 1024 held of 1024 keeps the episode open,
        // 1000 held lets it end.
        if (!n || *n >= limit) return std::nullopt;
    }
    inEpisode_ = false;
    easedSince_ = false;
    // After an easing no count was needed to decide, so it is taken now for the line.
    if (!n) n = held();
    std::string line = strCat("file descriptors free again: ", heldText(n, limit), "; meanwhile ", counts_.answered503, " connections were answered 503, ",
                              counts_.closedWaiting, " were closed before their requests came, and ",
                              counts_.requests503, " requests were answered 503 for want of one");
    // Cleared so that the next episode counts from zero.
    counts_ = ShortageCounts{};
    return line;
}

namespace {

pthread_mutex_t shortageMutex = PTHREAD_MUTEX_INITIALIZER;
ShortageLog shortageLog;
// The log's inEpisode, for the accept loop's look at every connection
// without the mutex.
std::atomic<bool> inShortage{false};

// Runs f on the shared log under the mutex and refreshes the flag before unlocking, so the flag
// follows each change of state in order. Callers write the returned line to the server's log after
// the unlock, which keeps that output out of the locked section.
template <class F>
auto withShortageLog(F f) {
    pthread_mutex_lock(&shortageMutex);
    auto r = f(shortageLog);
    inShortage.store(shortageLog.inEpisode(), std::memory_order_relaxed);
    pthread_mutex_unlock(&shortageMutex);
    return r;
}

}  // namespace

void noteDescriptorShortage(Error e, std::string_view doing) {
    auto line = withShortageLog([&](ShortageLog& l) {
        return l.failed(e, doing, ShortageLog::Clock::now(), descriptorsHeld, openFilesSoftLimit());
    });
    if (line) log::warning(*line);
}

void noteAnswered503() {
    // The 0 gives withShortageLog() a value to keep and return, as it cannot store a void result.
    withShortageLog([](ShortageLog& l) { return (l.answered503(), 0); });
}

void noteClosedWaiting() {
    withShortageLog([](ShortageLog& l) { return (l.closedWaiting(), 0); });
}

void noteRequestShortage(Error e, std::string_view doing) {
    // One look under the mutex: the request is counted in the episode it
    // begins or finds, never in the next one.
    auto line = withShortageLog([&](ShortageLog& l) {
        auto begun = l.failed(e, doing, ShortageLog::Clock::now(), descriptorsHeld, openFilesSoftLimit());
        l.request503();
        return begun;
    });
    if (line) log::warning(*line);
}

void noteDescriptorsFree() {
    // Outside an episode there is nothing to ease, so the usual case costs one atomic load.
    if (!inShortage.load(std::memory_order_relaxed)) return;
    withShortageLog([](ShortageLog& l) { return (l.eased(ShortageLog::Clock::now()), 0); });
}

// Nothing here runs on a timer: an episode ends only when this is called after the calm has
// passed, so it has to be called repeatedly. The flag is just a shortcut, and settle() checks the
// episode again under the mutex.
void settleDescriptorShortage() {
    if (!inShortage.load(std::memory_order_relaxed)) return;
    auto line = withShortageLog(
        [](ShortageLog& l) { return l.settle(ShortageLog::Clock::now(), descriptorsHeld, openFilesSoftLimit()); });
    if (line) log::info(*line);
}

bool descriptorShortage() { return inShortage.load(std::memory_order_relaxed); }

}  // namespace mk
