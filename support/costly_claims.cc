/*
 * Keeps two kinds of short-lived promise about costly work, both keyed by repository, client and
 * service and both ending at a time the caller's clock decides. A claim records a place that a
 * later request may take over; if it ends unused, the place goes back to the ledger. A step owed
 * is counted per key, and one that lapses or is pushed out is forgiven in the queue instead.
 * Nothing here runs by itself: the caller passes `now`, and earliest() tells when something next
 * lapses.
 */
#include "support/costly_claims.h"

#include "support/strings.h"

namespace mk {

void CostlyClaims::claim(std::string_view repo, std::string_view client, std::string_view service,
                         Clock::time_point now) {
    claims_.push_back(Claim{std::string(repo), std::string(client), std::string(service), now + lasts_});
}

// Removes the first match without calling ledger.give, so what the ledger counts passes to the
// caller. A lapsed claim does not match and stays until it is ended. Equal claims are separate:
// one use takes one.
bool CostlyClaims::use(std::string_view repo, std::string_view client, std::string_view service,
                       Clock::time_point now) {
    for (size_t i = 0; i < claims_.size(); ++i) {
        const Claim& c = claims_[i];
        if (c.repo != repo || c.client != client || c.service != service || now >= c.until) continue;
        claims_.erase(claims_.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

size_t CostlyClaims::expire(CostlyLedger& ledger, Clock::time_point now) {
    return endWhere(ledger, [now](const Claim& c) { return now >= c.until; });
}

size_t CostlyClaims::release(CostlyLedger& ledger, std::string_view client) {
    return endWhere(ledger, [client](const Claim& c) { return c.client == client; });
}

// Ends the client's claims on anything but this repository and service together; the same
// repository under another service is ended too.
size_t CostlyClaims::releaseOtherThan(CostlyLedger& ledger, std::string_view client, std::string_view repo,
                                      std::string_view service) {
    return endWhere(ledger, [&](const Claim& c) {
        return c.client == client && (c.repo != repo || c.service != service);
    });
}

size_t CostlyClaims::release(CostlyLedger& ledger, std::string_view repo, std::string_view client,
                             std::string_view service) {
    return endWhere(ledger, [&](const Claim& c) { return c.repo == repo && c.client == client && c.service == service; });
}

std::optional<CostlyClaims::Clock::time_point> CostlyClaims::earliest() const {
    std::optional<Clock::time_point> out;
    for (const Claim& c : claims_)
        if (!out || c.until < *out) out = c.until;
    return out;
}

// Gives back before erasing, because the names are read from the claim. After an erase `i` stays,
// as the next claim has moved into its place.
template <class Ends>
size_t CostlyClaims::endWhere(CostlyLedger& ledger, Ends ends) {
    size_t ended = 0;
    for (size_t i = 0; i < claims_.size();) {
        if (!ends(claims_[i])) {
            ++i;
            continue;
        }
        ledger.give(claims_[i].repo, claims_[i].client);
        claims_.erase(claims_.begin() + static_cast<long>(i));
        ++ended;
    }
    return ended;
}

// The explicit length of 1 keeps the NUL, which a bare literal would lose. It keeps "ab", "c"
// apart from "a", "bc".
std::string CostlyStepsOwed::keyOf(std::string_view repo, std::string_view client, std::string_view service) {
    // No name, address or service holds a NUL.
    return strCat(repo, std::string_view("\0", 1), client, std::string_view("\0", 1), service);
}

// The map entry goes first, since its key is read from the list node.
void CostlyStepsOwed::letGo(CostlyQueue& queue, Oldest::iterator owed) {
    for (size_t i = 0; i < owed->count; ++i) queue.forgive(owed->client);
    byKey_.erase(owed->key);
    oldest_.erase(owed);
}

void CostlyStepsOwed::handOn(CostlyQueue& queue, std::string_view repo, std::string_view client,
                             std::string_view service, Clock::time_point now) {
    expire(queue, now);
    std::string key = keyOf(repo, client, service);
    auto found = byKey_.find(key);
    if (found == byKey_.end()) {
        // The oldest goes: a new transfer's steps are owed as much as an
        // old one's, and the old one's client has had the longest to come.
        if (keys_ == 0) {
            // With room for no keys the step is forgiven at once; going on would let go of the
            // front of an empty list.
            queue.forgive(client);
            return;
        }
        if (byKey_.size() >= keys_) letGo(queue, oldest_.begin());
        oldest_.push_back(Owed{key, std::string(client)});
        found = byKey_.emplace(std::move(key), std::prev(oldest_.end())).first;
    } else {
        // Moving the node to the end keeps the list ordered by `until`, and the map's iterator to
        // it stays valid.
        oldest_.splice(oldest_.end(), oldest_, found->second);
    }
    Owed& owed = *found->second;
    ++owed.count;
    owed.until = now + lasts_;
}

bool CostlyStepsOwed::take(CostlyQueue& queue, std::string_view repo, std::string_view client,
                           std::string_view service, Clock::time_point now) {
    expire(queue, now);
    auto found = byKey_.find(keyOf(repo, client, service));
    if (found == byKey_.end()) return false;
    Owed& owed = *found->second;
    // Of 2 steps owed, one take leaves 1 with its time unchanged. A step taken is not forgiven.
    if (--owed.count == 0) {
        oldest_.erase(found->second);
        byKey_.erase(found);
    }
    return true;
}

// Stops at the first entry still in time, which relies on the list's order and on `now` not going
// backwards.
void CostlyStepsOwed::expire(CostlyQueue& queue, Clock::time_point now) {
    while (!oldest_.empty() && now >= oldest_.front().until) letGo(queue, oldest_.begin());
}

std::optional<CostlyStepsOwed::Clock::time_point> CostlyStepsOwed::earliest() const {
    if (oldest_.empty()) return std::nullopt;
    return oldest_.front().until;
}

}  // namespace mk
