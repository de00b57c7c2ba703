// costly_episodes.h: the lines that tell the places' busy times, apart
// from the clock and the log.
//
// A busy time is told twice, however many requests it counts: when it
// begins, and with the count once it has been calm for a while. Refusals
// (a request past a bound, answered 503) are one kind of episode, waits
// (requests waiting their turn for a place) another.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>


namespace mk {

// What a request refused met, for the line that tells it: every place
// taken, the workers costly work may hold taken, its wait's time out, or
// the requests waiting at one of their bounds (its client's, all, bytes).
enum class CostlyShort { Places, Workers, Waited, ClientWaiting, AllWaiting, WaitingBytes };

// The episodes of refusals: one begins with the first refusal, told at
// once, and ends once `calm` has passed without one; its end is told then,
// with the count of requests refused.
class CostlyEpisodes {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyEpisodes(Clock::duration calm = std::chrono::seconds(5)) : calm_(calm) {}
    // `bound` is the count that was short (places, workers, the waiting
    // requests, their bytes, or the seconds waited).
    std::optional<std::string> refused(std::string_view what, CostlyShort why, size_t bound,
                                       Clock::time_point now);
    std::optional<std::string> settle(Clock::time_point now);
    bool inEpisode() const { return inEpisode_; }

  private:
    Clock::duration calm_;
    bool inEpisode_ = false;
    Clock::time_point lastRefusal_{};
    size_t refusedCount_ = 0;
};

// The episodes of waits: one begins with the first request that waits for
// a place, told at once, and ends once no request has waited for `calm`;
// its end is told then, with how many waited and the most at once.
class CostlyWaitEpisodes {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyWaitEpisodes(Clock::duration calm = std::chrono::seconds(5)) : calm_(calm) {}
    // A request begins to wait, `waiting` in all with it.
    std::optional<std::string> waits(size_t waiting, size_t places);
    // A look at the queue, `waiting` in it, at `now`.
    std::optional<std::string> settle(size_t waiting, Clock::time_point now);
    bool inEpisode() const { return inEpisode_; }

  private:
    Clock::duration calm_;
    bool inEpisode_ = false;
    std::optional<Clock::time_point> emptySince_;
    size_t waited_ = 0;
    size_t most_ = 0;
};

}  // namespace mk
