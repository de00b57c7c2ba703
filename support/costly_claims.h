// costly_claims.h: what a git transfer let in keeps for its next step,
// apart from the clock, the threads and the counts of the places.
//
// A git transfer over HTTP is a few requests in turn: the ref listing's
// start (info/refs), then for a clone or fetch the refs and the pack (the
// protocol's version 2) or the pack alone (its first version), for a push
// the pack sent. Each step answered while more of the transfer is due
// leaves two things for its client's next step of the same service in the
// same repository:
// - a claim (CostlyClaims): its place, kept for a moment, which the next
//   step takes over without waiting its turn again;
// - a step owed (CostlyStepsOwed): reserved when the transfer was let in,
//   within the bounds of everything that waits, and handed on from step
//   to step; the next step, should it find no place (its claim given up or
//   gone), waits its turn with it and for as long as its client stays: a
//   transfer let in is refused, if at all, at its first step, where git
//   tells its user the site is busy, never at a later one, which git can
//   only report as a broken protocol.
#pragma once

#include <chrono>
#include <list>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/costly_ledger.h"
#include "support/costly_queue.h"

namespace mk {

// How long a claim lasts (MK_COSTLY_CLAIM_MS, read as the process starts,
// sets another, in milliseconds: tests that must not depend on a
// machine's pace).
inline constexpr std::chrono::milliseconds kCostlyClaimFor{3000};

// The claims: each is a place still taken in the ledger, kept for one
// client's next step of one service in one repository until its time is
// out.
class CostlyClaims {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyClaims(Clock::duration lasts = kCostlyClaimFor) : lasts_(lasts) {}
    // The place `repo` and `client` hold, taken in the ledger, is kept for
    // their next step of `service` until `now` and the claim's time.
    void claim(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // A step of `service` for `repo` from `client`: true when a claim of
    // theirs is still in time, which is then the request's own place (no
    // longer a claim, still taken in the ledger).
    bool use(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // The claims whose time is out give their places back to `ledger`; how
    // many did.
    size_t expire(CostlyLedger& ledger, Clock::time_point now);
    // `client`'s claims, whatever their repository and service, give their
    // places back to `ledger`; how many did.
    size_t release(CostlyLedger& ledger, std::string_view client);
    // `client`'s claims but those on `service` in `repo` give their places
    // back; how many did.
    size_t releaseOtherThan(CostlyLedger& ledger, std::string_view client, std::string_view repo,
                            std::string_view service);
    // `client`'s claim on `service` in `repo`, if any, gives its place back:
    // a new transfer of theirs has begun.
    size_t release(CostlyLedger& ledger, std::string_view repo, std::string_view client, std::string_view service);
    size_t count() const { return claims_.size(); }
    std::optional<Clock::time_point> earliest() const;

  private:
    struct Claim {
        std::string repo, client, service;
        Clock::time_point until;
    };
    // Ends the claims `ends` picks, each place given back to `ledger`.
    template <class Ends>
    size_t endWhere(CostlyLedger& ledger, Ends ends);
    Clock::duration lasts_;
    // Few entries (no more than the places): a short list beats a map.
    std::vector<Claim> claims_;
};

// The steps owed, kept between a step's answer and its client's next step:
// for each client, repository and service, how many of their transfers'
// later steps are owed (each counted in the queue, CostlyQueue::owe), and
// until when. A client's transfers behind one address (a CI fleet behind
// one NAT) share theirs. A key lasts `lasts` after the last step that made
// one owed; past `keys` keys, the oldest is let go. Neither looks further
// than the keys it lets go.
class CostlyStepsOwed {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyStepsOwed(Clock::duration lasts, size_t keys = 4096) : lasts_(lasts), keys_(keys) {}
    void configure(Clock::duration lasts) { lasts_ = lasts; }
    // A step answered hands the step it was owed on to its client's next
    // step of `service` in `repo`.
    void handOn(CostlyQueue& queue, std::string_view repo, std::string_view client, std::string_view service,
                Clock::time_point now);
    // A step of theirs comes: true when one was owed, which is now the
    // step's own (still counted in `queue`).
    bool take(CostlyQueue& queue, std::string_view repo, std::string_view client, std::string_view service,
              Clock::time_point now);
    // The keys whose time is out let their steps go; the earliest time a
    // key's is.
    void expire(CostlyQueue& queue, Clock::time_point now);
    std::optional<Clock::time_point> earliest() const;
    size_t keys() const { return byKey_.size(); }

  private:
    struct Owed {
        std::string key, client;
        size_t count = 0;
        Clock::time_point until{};
    };
    using Oldest = std::list<Owed>;
    static std::string keyOf(std::string_view repo, std::string_view client, std::string_view service);
    void letGo(CostlyQueue& queue, Oldest::iterator owed);
    Clock::duration lasts_;
    size_t keys_;
    // Oldest first: each key is moved to the end when a step is handed on
    // to it, so that its time is the latest.
    Oldest oldest_;
    std::unordered_map<std::string, Oldest::iterator> byKey_;
};

}  // namespace mk
