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
// - a step due (CostlyStepsDue): the next step, should it find no place
//   (its claim given up or gone), waits its turn past every count of
//   waiting requests and for as long as its client stays: a transfer let
//   in is refused, if at all, at its first step, where git tells its user
//   the site is busy, never at a later one, which git can only report as
//   a broken protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/costly_ledger.h"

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

// The steps due: for each client, repository and service, how many steps
// of transfers let in are still to come, and until when. A client's
// transfers behind one address (a CI fleet behind one NAT) share theirs.
class CostlyStepsDue {
  public:
    using Clock = std::chrono::steady_clock;
    // A step is due for at most `lasts` after the step that made it due,
    // no more than `most` are due for one key (a client looping on ref
    // listings gains no more), and no more than `keys` keys are kept.
    CostlyStepsDue(Clock::duration lasts, size_t most, size_t keys = 4096)
        : lasts_(lasts), most_(most), keys_(keys) {}
    void configure(Clock::duration lasts, size_t most) {
        lasts_ = lasts;
        most_ = most;
    }
    // One more step of `service` in `repo` is due from `client`.
    void due(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // A step of theirs comes: true when one was due (and is no longer).
    bool take(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    size_t keys() const { return due_.size(); }

  private:
    struct Due {
        size_t count = 0;
        Clock::time_point until{};
    };
    static std::string keyOf(std::string_view repo, std::string_view client, std::string_view service);
    Clock::duration lasts_;
    size_t most_;
    size_t keys_;
    std::unordered_map<std::string, Due> due_;
};

}  // namespace mk
