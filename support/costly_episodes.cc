/*
 * Turns many refusals and many waits into two lines per busy time, handed back to the caller as
 * strings. In both classes the method for the event counts it and returns a line just when it
 * opens an episode, while settle closes the episode, returns the totals and clears them. No timer
 * runs here: an episode ends at the first settle call that finds the calm long enough, so the
 * caller has to keep calling it.
 */
#include "support/costly_episodes.h"

#include <algorithm>

#include "support/strings.h"

namespace mk {

namespace {

std::string_view plural(size_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

}  // namespace

std::optional<std::string> CostlyEpisodes::refused(std::string_view what, CostlyShort why, size_t bound,
                                                   Clock::time_point now) {
    // Noted before the early return: a refusal within an episode gives no line but still counts
    // and puts off the end.
    lastRefusal_ = now;
    ++refusedCount_;
    if (inEpisode_) return std::nullopt;
    inEpisode_ = true;
    std::string met;
    switch (why) {
        case CostlyShort::Workers:
            met = strCat("found all ", bound, plural(bound, " worker", " workers"), " that costly work may hold taken");
            break;
        case CostlyShort::Waited:
            met = strCat("waited ", bound, " s for a place");
            break;
        case CostlyShort::ClientWaiting:
            met = strCat("found ", bound, plural(bound, " request", " requests"), " of its client waiting already");
            break;
        case CostlyShort::AllWaiting:
            met = strCat("found ", bound, plural(bound, " request", " requests"), " waiting already");
            break;
        case CostlyShort::WaitingBytes:
            met = strCat("found the requests waiting already holding their bound of ", bound, " bytes");
            break;
        case CostlyShort::Places:
            met = strCat("found all ", bound, plural(bound, " place", " places"), " taken");
            break;
    }
    return strCat("costly work at its bound (", what, " ", met,
                  "): until it eases, such requests past it are answered 503 with retry-after, and this is "
                  "told once, with the count when it is over");
}

std::optional<std::string> CostlyEpisodes::settle(Clock::time_point now) {
    // With a calm of 5 s and the last refusal at 104 s, a call at 108 s gives nothing and one at
    // 109 s the closing line.
    if (!inEpisode_ || now - lastRefusal_ < calm_) return std::nullopt;
    inEpisode_ = false;
    std::string line = strCat("costly work within its bound again: meanwhile ", refusedCount_,
                              plural(refusedCount_, " request was", " requests were"), " answered 503");
    refusedCount_ = 0;
    return line;
}

std::optional<std::string> CostlyWaitEpisodes::waits(size_t waiting, size_t places) {
    ++waited_;
    most_ = std::max(most_, waiting);
    // A new wait breaks the calm, which settle must then measure afresh.
    emptySince_.reset();
    if (inEpisode_) return std::nullopt;
    inEpisode_ = true;
    return strCat("costly work is busy: ", places == 1 ? "its one place is" : strCat("its ", places, " places are"),
                  " taken and requests wait their turn, which is told once, with the count when none has waited for a "
                  "while");
}

std::optional<std::string> CostlyWaitEpisodes::settle(size_t waiting, Clock::time_point now) {
    if (!inEpisode_) return std::nullopt;
    if (waiting > 0) {
        emptySince_.reset();
        return std::nullopt;
    }
    // The calm runs from the first look that finds the queue empty, not from when it emptied: with
    // 5 s, looks at 101, 105 and 106 s give the line at 106.
    if (!emptySince_) emptySince_ = now;
    if (now - *emptySince_ < calm_) return std::nullopt;
    inEpisode_ = false;
    emptySince_.reset();
    std::string line = strCat("costly work no longer busy: meanwhile ", waited_,
                              plural(waited_, " request waited", " requests waited"), " for a place, at most ", most_,
                              " at once");
    waited_ = most_ = 0;
    return line;
}

}  // namespace mk
