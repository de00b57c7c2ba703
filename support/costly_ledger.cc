/*
 * Keeps the total of places held and a count per repository and per client, both kinds in one list
 * told apart by a flag. Each give must match an earlier take with the same keys, as the total is
 * lowered unchecked.
 */
#include "support/costly_ledger.h"

#include <utility>

namespace mk {

bool CostlyLedger::atShare(std::string_view repo, std::string_view client) const {
    if (places_ == 0) return false;
    // An empty key is never counted, so it is never at a share.
    return (!repo.empty() && heldBy(repo, true) >= repositoryShare_) ||
           (!client.empty() && heldBy(client, false) >= clientShare_);
}

size_t CostlyLedger::heldBy(std::string_view key, bool repo) const {
    for (const Holder& h : holders_)
        if (h.repo == repo && h.key == key) return h.count;
    return 0;
}

void CostlyLedger::add(std::string_view key, bool repo, int delta) {
    if (key.empty()) return;
    for (size_t i = 0; i < holders_.size(); ++i) {
        Holder& h = holders_[i];
        if (h.repo != repo || h.key != key) continue;
        h.count = static_cast<size_t>(static_cast<long>(h.count) + delta);
        if (h.count == 0) {
            // The last entry fills the gap, since lookups do not depend on order; h must not be
            // used after this.
            holders_[i] = std::move(holders_.back());
            holders_.pop_back();
        }
        return;
    }
    if (delta > 0) holders_.push_back(Holder{std::string(key), repo, static_cast<size_t>(delta)});
}

void CostlyLedger::take(std::string_view repo, std::string_view client) {
    ++held_;
    add(repo, true, 1);
    add(client, false, 1);
}

void CostlyLedger::give(std::string_view repo, std::string_view client) {
    --held_;
    add(repo, true, -1);
    add(client, false, -1);
}

}  // namespace mk
