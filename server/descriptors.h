// descriptors.h: how many file descriptors the server may hold, and what it
// tells the operator when they run short.
//
// A login shell or a service starts the server with a soft limit of 1,024
// open files and a much higher hard limit; the soft limit is raised to the
// hard one before anything is opened. When descriptors run short all the
// same (the accept loop's accept, or any open a request makes), the
// shortage is told once, with the counts, when it begins, and once more
// when it is over, never a line per failure: a full descriptor table makes
// every accept fail at once, which a line each would turn into a flood.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

// The soft limit on open files before and after start-up raised it, the
// hard limit, and the error when the raise failed.
struct OpenFilesLimit {
    rlim_t before = 0;
    rlim_t soft = 0;
    rlim_t hard = 0;
    std::optional<Error> failure;
};

// Raises the soft limit on open files to the hard limit.
OpenFilesLimit raiseOpenFilesLimit();
// The start-up line that tells it, and whether it is a warning.
std::string openFilesLine(const OpenFilesLimit& limit);

// The descriptor the accept loop keeps in reserve for when all the others
// are taken (/dev/null, close-on-exec). Start-up opens it before anything
// else, since the repositories may take every one there is; the accept loop
// takes it over, or opens one itself when start-up did not. -1 when none
// can be had.
void openReserveDescriptor();
int takeReserveDescriptor();
int openReserve();

// The soft limit on open files now; 0 when it cannot be read.
size_t openFilesSoftLimit();
// The descriptors the process holds; none when the count itself needs a
// descriptor that is not there.
std::optional<size_t> descriptorsHeld();

// What happened to connections and requests while descriptors were short.
struct ShortageCounts {
    size_t answered503 = 0;    // accepted on the reserve and answered 503 at once
    size_t closedWaiting = 0;  // held connections closed before their heads came
    size_t failedRequests = 0;
};

// The episodes of a shortage and the lines that tell them, apart from the
// clock and the log. An episode begins with the first failure and ends
// when the accept loop takes a connection with no descriptor freed for
// it. Its first line is written only when the last first line is at least
// `interval` old: a table that fills and empties over and over is told once
// an interval, and the next line says how many went untold.
class ShortageLog {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ShortageLog(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}

    // A failure for want of descriptors: `doing` says what failed ("accepting
    // a connection"). The line to write when this begins a told episode;
    // `held` and `limit` are asked for only then.
    std::optional<std::string> failed(Error e, std::string_view doing, Clock::time_point now,
                                      const std::function<std::optional<size_t>()>& held, size_t limit);
    void answered503() { ++counts_.answered503; }
    void closedWaiting() { ++counts_.closedWaiting; }
    void failedRequest() { ++counts_.failedRequests; }
    // The accept loop took a connection without help: the episode, if any,
    // is over. The line that tells it, for a told episode.
    std::optional<std::string> relieved(const std::function<std::optional<size_t>()>& held, size_t limit);
    bool inEpisode() const { return inEpisode_; }

  private:
    Clock::duration interval_;
    bool inEpisode_ = false;
    bool told_ = false;  // the running episode's first line was written
    std::optional<Clock::time_point> lastTold_;
    size_t untold_ = 0;  // episodes since the last told one
    ShortageCounts counts_;
};

// The process's one ShortageLog, which writes its lines to the log; any
// thread.
void noteDescriptorShortage(Error e, std::string_view doing);
void noteAnswered503();
void noteClosedWaiting();
void noteFailedRequest();
void noteDescriptorsFree();
bool descriptorShortage();

// True for the errors that mean no descriptor could be had.
inline bool isDescriptorShortage(Error e) { return e == Error::E_EMFILE || e == Error::E_ENFILE; }

}  // namespace mk
