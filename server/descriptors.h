// descriptors.h: how many file descriptors the server may hold, and what it
// tells the operator when they run short.
//
// A login shell or a service starts the server with a soft limit of 1,024
// open files and a much higher hard limit; the soft limit is raised to the
// hard one before anything is opened. When descriptors run short all the
// same (the accept loop's accept, or any open a request makes), the
// shortage is told once when it begins, and once more, with the counts,
// when it is over, never a line per failure: a full descriptor table makes
// every accept fail at once, which a line each would turn into a flood. A
// request that fails for want of a descriptor is answered 503, as a
// connection the accept loop cannot serve is: the site is short of
// something that comes back, and the client should come back with it.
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
    size_t requests503 = 0;    // requests answered 503 for want of a descriptor of their own
};

// What a client turned away for want of descriptors, or of the database, is
// told to wait before it tries again ("retry-after").
inline constexpr std::string_view kRetryAfterSeconds = "1";

// The episodes of a shortage and the lines that tell them, apart from the
// clock and the log. An episode begins with the first failure and is told
// at once. It ends once no failure has come for `calm` and a descriptor has
// been seen free since the last one (the accept loop took a connection
// without one freed for it, or a count came out below the limit); its end
// is told then, with what it turned away. A table that fills and empties
// many times a second, as a busy site's does while its limit is too low, is
// one episode, told in two lines, not two lines a flap; and every episode is
// told, however soon after another it comes.
class ShortageLog {
  public:
    using Clock = std::chrono::steady_clock;
    using Held = std::function<std::optional<size_t>()>;
    explicit ShortageLog(Clock::duration calm = std::chrono::seconds(5)) : calm_(calm) {}

    // A failure for want of descriptors: `doing` says what failed ("accepting
    // a connection"). The line to write when this begins an episode; `held`
    // and `limit` are asked for only then.
    std::optional<std::string> failed(Error e, std::string_view doing, Clock::time_point now, const Held& held,
                                      size_t limit);
    void answered503() { ++counts_.answered503; }
    void closedWaiting() { ++counts_.closedWaiting; }
    void request503() { ++counts_.requests503; }
    // The accept loop took a connection without help: a descriptor was free.
    void eased(Clock::time_point now);
    // The episode's end, once it has been calm for long enough: the line
    // that tells it. `held` is asked when no descriptor was seen free since
    // the last failure, and when the line is written.
    std::optional<std::string> settle(Clock::time_point now, const Held& held, size_t limit);
    bool inEpisode() const { return inEpisode_; }

  private:
    Clock::duration calm_;
    bool inEpisode_ = false;
    Clock::time_point lastFailure_{};
    bool easedSince_ = false;  // a descriptor was seen free since the last failure
    ShortageCounts counts_;
};

// The process's one ShortageLog, which writes its lines to the log; any
// thread.
void noteDescriptorShortage(Error e, std::string_view doing);
void noteAnswered503();
void noteClosedWaiting();
// A request that failed for want of a descriptor, `doing` what ("serving a
// request"): it is answered 503 and counted in the episode, which it begins
// if none is running.
void noteRequestShortage(Error e, std::string_view doing);
void noteDescriptorsFree();
// The accept loop's look, at least once a second while an episode runs,
// at whether it is over.
void settleDescriptorShortage();
bool descriptorShortage();

}  // namespace mk
