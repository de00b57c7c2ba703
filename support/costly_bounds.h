// costly_bounds.h: the bounds an operator sets on costly work.
//
// How many places costly work takes, each on a thread of its own beside the
// workers, how much of them one
// repository's or one client's requests weigh while others wait, how long a
// request waits for a place before it is refused, how many requests of one
// client may wait at once, and how many bytes the waiting requests hold. Each is an option (a flag, its environment
// variable, a README row), read once at start-up; a value that does not
// read stops the server with a line naming the option and the fault:
//
//   option                  variable               default   values
//   costly-places           COSTLY_PLACES          0         0 (half the workers, 2 at least) to 4096
//   costly-share            COSTLY_SHARE           2         1 to 4096
//   costly-page-wait        COSTLY_PAGE_WAIT       60        seconds, 0 to 86400
//   costly-transfer-wait    COSTLY_TRANSFER_WAIT   300       seconds, 0 to 86400
//   costly-client-waiting   COSTLY_CLIENT_WAITING  256       0 to 65536
//   costly-waiting-bytes    COSTLY_WAITING_BYTES   67108864  bytes, 1048576 to 68719476736
//
// The suite's own variables MK_COSTLY_PLACES and MK_COSTLY_SHARE, read as
// the process starts, still give the places and the share where the option
// is not given: they are no options (an option's variable is its name in
// capitals, and the "MK_" prefix marks the bounds tests set).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "support/error.h"

namespace mk {

class OptionMap;

struct CostlyBounds {
    // All the places; 0 for half the workers, two at least. Whatever is
    // given, at least one and at most the workers (costlyPlacesFor).
    size_t places = 0;
    // A repository's weight, and a client's: how many places one of them
    // holds while others wait for theirs.
    size_t share = 2;
    // How long a request waits for a place before it is answered 503: a
    // page, which a person watches, and a git transfer, which git waits for
    // without a timeout of its own.
    std::chrono::seconds pageWait{60};
    std::chrono::seconds transferWait{300};
    // Most requests of one client waiting at once; its next is refused.
    size_t clientWaiting = 256;
    // Most bytes the requests waiting without a worker hold in all (their
    // heads, kept for their replay); the next is refused.
    size_t waitingBytes = size_t(64) << 20;
};

// The bounds in force: the defaults above (with MK_COSTLY_PLACES and
// MK_COSTLY_SHARE applied) until start-up sets the options' values.
const CostlyBounds& costlyBounds();
// Set by start-up before the workers serve, never changed after.
void setCostlyBounds(const CostlyBounds& bounds);

// The bounds `options` give, over the defaults. A value that does not read
// is refused: the error, with `option` set to its name and `fault` to what
// is wrong with it.
Result<CostlyBounds> readCostlyBounds(const OptionMap& options, std::string* option = nullptr,
                                      std::string* fault = nullptr);

// The places costly work takes with `workers` workers, by costlyBounds():
// the given count or half the workers and two at least, never more than
// the workers. 0 workers: 0 (no bound at all; tests of a part alone).
size_t costlyPlacesFor(size_t workers);

// The threads the pool has for costly work beside its `workers` workers:
// one a place, so that the workers are left to the cheap pages; none with
// one worker, which does everything.
size_t costlyThreadsFor(size_t workers);

// The start-up line that tells the bounds in force with `workers` workers.
std::string costlyBoundsLine(size_t workers);

}  // namespace mk
