// run_bound.h: the bound of a git run that answers a request.
#pragma once

#include <chrono>

namespace mk::git {

// A run of git answers one request: past its deadline, or once the client
// it works for has gone (its connection reset or its side closed), the
// child is killed with everything it started and the run fails with
// ETIMEDOUT or ECONNRESET. A repository whose store blocks git (a file that
// never ends, a hung disk) then costs a worker the deadline, not for ever.
// The deadline only bites for a client that waits (a proxy in front
// usually gives up at a minute), so it is set for the longest page worth
// the wait: a blame of 20,000 lines changed through 1,500 commits took
// about 20 s on a busy machine, and two minutes is six times that.
inline constexpr std::chrono::milliseconds kGitRunDeadline = std::chrono::minutes(2);
struct RunBound {
    std::chrono::milliseconds deadline = kGitRunDeadline;
    int client = -1;  // the request's socket, or -1
};

}  // namespace mk::git
