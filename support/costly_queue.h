// costly_queue.h: the requests waiting for a place for costly work, apart
// from the clock, the threads and the lot.
//
// In turn by client, each client's own in the order they came: every
// waiting client is served once before any is served twice, and a client
// that joins anew joins at the end of the turns. Each step costs the same
// however long the queue: clients and tickets are indexed, the deadlines
// kept in order, and the look for a client within its shares goes no
// further than a few turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/costly_ledger.h"

namespace mk {

enum class CostlyJoin { Waiting, ClientFull, AllFull, BytesFull };

// A later step's head (git's are a few hundred bytes), and what a step owed
// counts for in the bytes that wait: should it wait, its head, what was
// read with it of its body (the accept loop reads 16 KiB at a time), and
// the task around them.
inline constexpr size_t kCostlyStepHeadBytes = size_t(8) << 10;
inline constexpr size_t kCostlyOwedBytes = size_t(32) << 10;

class CostlyQueue {
  public:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        uint64_t ticket = 0;
        std::string repo, client;
        // When it stops waiting, refused; max() for a wait that ends only
        // with its turn or its client.
        Clock::time_point until = Clock::time_point::max();
        // A git transfer's step, which waits longer. It counts at least a
        // step owed's bytes (see owe), and leaves the queue, however it
        // leaves, as the step owed to its transfer: from its first step
        // let in to its last, a transfer holds one room among the waits.
        bool transfer = false;
        // A step owed: a later step of a transfer let in, which the step
        // owed it holds counts for. It joins past every bound, since
        // refusing it would cut a transfer begun, and waits its turn to
        // the end.
        bool owed = false;
        // What it holds while it waits (its head kept for its replay).
        size_t bytes = 0;
    };
    // Joins unless, for one not owed, `client` would have more than
    // `perClient` waiting or owed, the queue more than `total`, or the
    // bytes held would pass `bytes`.
    CostlyJoin join(Waiter waiter, size_t perClient, size_t total, size_t bytes = SIZE_MAX);
    // The steps owed: a git transfer let in is owed its later step, which
    // must not be refused. It is reserved while the transfer is let in,
    // within the bounds of everything that waits, each counting one
    // request of its client and kCostlyOwedBytes: a later step's head is
    // small, and one past kCostlyStepHeadBytes is owed nothing. `owe`
    // reserves one for `client` (Waiting, or the bound it would pass);
    // `forgive` ends one.
    CostlyJoin owe(std::string_view client, size_t perClient, size_t total, size_t bytes = SIZE_MAX);
    void forgive(std::string_view client);
    size_t owed() const { return owed_; }
    size_t owedBy(std::string_view client) const;
    // The next to serve, taken out: the first client in turn whose first
    // waiter's repository and client are both within their shares in
    // `ledger` (looked for among the first kShareLookAhead turns), else the
    // first client in turn. None when the queue is empty.
    std::optional<Waiter> next(const CostlyLedger& ledger);
    // `ticket`, taken out whatever its turn; none when it is not waiting.
    std::optional<Waiter> take(uint64_t ticket);
    // Takes `ticket` out; false when it is not waiting.
    bool leave(uint64_t ticket) { return take(ticket).has_value(); }
    // Takes out those whose time is out at `now`, the earliest first.
    std::vector<Waiter> expire(Clock::time_point now);
    std::optional<Clock::time_point> earliest() const;
    // The requests waiting (the steps owed not counted), and the bytes they
    // and the steps owed hold.
    size_t size() const { return byTicket_.size(); }
    bool empty() const { return byTicket_.empty(); }
    size_t bytes() const { return bytes_ + owed_ * kCostlyOwedBytes; }

    // How many turns ahead the look for a client within its shares goes:
    // shares are weights, and a long line of clients at theirs (every one
    // of them waiting for one busy repository) costs no more to pass.
    static constexpr size_t kShareLookAhead = 16;

  private:
    struct Turn {
        std::string client;
        std::list<Waiter> waiting;
    };
    using Turns = std::list<Turn>;
    struct Where {
        Turns::iterator turn;
        std::list<Waiter>::iterator waiter;
    };
    // Takes the waiter at `where` out of every index.
    Waiter remove(Where where);
    // Whether `client` may have `more` waiting or owed within the bounds.
    CostlyJoin room(std::string_view client, size_t more, size_t moreBytes, size_t perClient, size_t total,
                    size_t bytes) const;
    void addOwed(std::string_view client, int delta);
    // The clients with requests waiting, in the order of their turns.
    Turns turns_;
    std::unordered_map<std::string, Turns::iterator> byClient_;
    std::unordered_map<uint64_t, Where> byTicket_;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
    size_t bytes_ = 0;
    // The steps owed, by client: few clients at once, each a count.
    std::unordered_map<std::string, size_t> owedBy_;
    size_t owed_ = 0;
};

}  // namespace mk
