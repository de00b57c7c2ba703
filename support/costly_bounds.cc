// costly_bounds.cc: the bounds on costly work, from the options.
#include "support/costly_bounds.h"

#include <algorithm>
#include <cstdint>

#include "support/env_bound.h"
#include "support/options.h"
#include "support/parse.h"
#include "support/strings.h"

namespace mk {

namespace {

constexpr uint64_t kMostPlaces = 4096;
constexpr uint64_t kMostWaitSeconds = 86400;
constexpr uint64_t kMostClientWaiting = 65536;
// A megabyte holds one head of the largest kind; 64 GiB is more memory
// than a server this size has.
constexpr uint64_t kLeastWaitingBytes = uint64_t(1) << 20;
constexpr uint64_t kMostWaitingBytes = uint64_t(64) << 30;

// Read as the process starts, before main and any thread: a value of the
// wrong form is logged then, not at the first costly page. 0 where the
// variable is unset or does not read.
const size_t gPlacesGiven = envNumber("MK_COSTLY_PLACES", 0, 1, kMostPlaces, "a COUNT (1 to 4096)",
                                      "costly work takes half the workers' places");
const size_t gShareGiven = envNumber("MK_COSTLY_SHARE", 0, 1, kMostPlaces, "a COUNT (1 to 4096)",
                                     "a repository and a client hold 2 places at most");

CostlyBounds defaults() {
    CostlyBounds b;
    if (gPlacesGiven != 0) b.places = gPlacesGiven;
    if (gShareGiven != 0) b.share = gShareGiven;
    return b;
}

CostlyBounds& bounds() {
    static CostlyBounds* b = new CostlyBounds(defaults());  // never destroyed: workers may outlive main's statics
    return *b;
}

// One option's whole number from `least` to `most`, or its fault.
Result<uint64_t> readNumber(const OptionMap& options, const char* name, uint64_t fallback, uint64_t least,
                            uint64_t most, std::string_view unit, std::string* option, std::string* fault) {
    const std::optional<std::string_view> text = options.getOption(name);
    if (!text) return fallback;
    Result<uint64_t> n = parseDigitsU64(*text);
    Error error = Error::E_ERANGE;
    if (n && *n >= least && *n <= most) return *n;
    if (!n) error = n.error();
    if (option != nullptr) *option = name;
    if (fault != nullptr) *fault = strCat("\"", *text, "\" is not ", unit, " from ", least, " to ", most);
    return error;
}

std::string plural(size_t n, std::string_view one, std::string_view many) {
    return strCat(n, " ", n == 1 ? one : many);
}

}  // namespace

const CostlyBounds& costlyBounds() { return bounds(); }

void setCostlyBounds(const CostlyBounds& given) { bounds() = given; }

Result<CostlyBounds> readCostlyBounds(const OptionMap& options, std::string* option, std::string* fault) {
    CostlyBounds b = defaults();
    b.places = TRY(readNumber(options, "costly-places", b.places, 0, kMostPlaces, "a count", option, fault));
    b.share = TRY(readNumber(options, "costly-share", b.share, 1, kMostPlaces, "a count", option, fault));
    b.pageWait = std::chrono::seconds(TRY(readNumber(options, "costly-page-wait",
                                                     static_cast<uint64_t>(b.pageWait.count()), 0,
                                                     kMostWaitSeconds, "a number of seconds", option, fault)));
    b.transferWait = std::chrono::seconds(TRY(readNumber(options, "costly-transfer-wait",
                                                         static_cast<uint64_t>(b.transferWait.count()), 0,
                                                         kMostWaitSeconds, "a number of seconds", option, fault)));
    b.clientWaiting = TRY(readNumber(options, "costly-client-waiting", b.clientWaiting, 0, kMostClientWaiting,
                                     "a count", option, fault));
    b.waitingBytes = TRY(readNumber(options, "costly-waiting-bytes", b.waitingBytes, kLeastWaitingBytes,
                                    kMostWaitingBytes, "a number of bytes", option, fault));
    return b;
}

size_t costlyPlacesFor(size_t workers) {
    if (workers == 0) return 0;
    const size_t given = costlyBounds().places;
    // Two at least: a small server's git ran two transfers at once, one a
    // worker, and a team's clones or a CI's fetches queued one by one
    // behind a single place take twice as long. No more than the workers:
    // as much costly work at once as a pool of workers alone would run.
    size_t count = given != 0 ? given : std::max<size_t>(workers / 2, 2);
    return std::clamp<size_t>(count, 1, workers);
}

size_t costlyThreadsFor(size_t workers) { return workers > 1 ? costlyPlacesFor(workers) : 0; }

std::string costlyBoundsLine(size_t workers) {
    const CostlyBounds& b = costlyBounds();
    const size_t places = costlyPlacesFor(workers);
    std::string line = strCat("costly work: ", plural(places, "place", "places"));
    if (const size_t threads = costlyThreadsFor(workers); threads == 0)
        line += " on the one worker";
    else
        line += strCat(", with ", plural(threads, "thread", "threads"), " added to the pool's ",
                       plural(workers, "worker", "workers"));
    if (b.places != 0 && b.places != places) line += strCat(" (", b.places, " asked for)");
    const size_t mib = size_t(1) << 20;
    const std::string bytes =
        b.waitingBytes % mib == 0 ? strCat(b.waitingBytes / mib, " MiB") : strCat(b.waitingBytes, " bytes");
    line += strCat(", a repository's and a client's share ", b.share, "; a page waits for a place at most ",
                   b.pageWait.count(), " s, a git transfer's first step ", b.transferWait.count(), " s, and at most ",
                   plural(b.clientWaiting, "request", "requests"), " of one client wait, holding at most ", bytes,
                   " in all");
    return line;
}

}  // namespace mk
