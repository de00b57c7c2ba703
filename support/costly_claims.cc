#include "support/costly_claims.h"

#include "support/strings.h"

namespace mk {

void CostlyClaims::claim(std::string_view repo, std::string_view client, std::string_view service,
                         Clock::time_point now) {
    claims_.push_back(Claim{std::string(repo), std::string(client), std::string(service), now + lasts_});
}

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

std::string CostlyStepsDue::keyOf(std::string_view repo, std::string_view client, std::string_view service) {
    // No name, address or service holds a NUL.
    return strCat(repo, std::string_view("\0", 1), client, std::string_view("\0", 1), service);
}

void CostlyStepsDue::due(std::string_view repo, std::string_view client, std::string_view service,
                         Clock::time_point now) {
    std::string key = keyOf(repo, client, service);
    auto found = due_.find(key);
    if (found == due_.end()) {
        if (due_.size() >= keys_) std::erase_if(due_, [now](const auto& kv) { return now >= kv.second.until; });
        // Still full: this step waits as a first one would.
        if (due_.size() >= keys_) return;
        found = due_.emplace(std::move(key), Due{}).first;
    }
    Due& d = found->second;
    if (now >= d.until) d.count = 0;
    if (d.count < most_) ++d.count;
    d.until = now + lasts_;
}

bool CostlyStepsDue::take(std::string_view repo, std::string_view client, std::string_view service,
                          Clock::time_point now) {
    auto found = due_.find(keyOf(repo, client, service));
    if (found == due_.end()) return false;
    Due& d = found->second;
    const bool was = now < d.until && d.count > 0;
    if (was) --d.count;
    if (d.count == 0 || now >= d.until) due_.erase(found);
    return was;
}

}  // namespace mk
