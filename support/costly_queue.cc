#include "support/costly_queue.h"

namespace mk {

CostlyJoin CostlyQueue::join(Waiter waiter, size_t perClient, size_t total, size_t bytes) {
    auto found = byClient_.find(waiter.client);
    if (!waiter.letIn) {
        if (size() >= total) return CostlyJoin::AllFull;
        if (perClient == 0 || (found != byClient_.end() && found->second->waiting.size() >= perClient))
            return CostlyJoin::ClientFull;
        if (waiter.bytes > bytes || bytes_ > bytes - waiter.bytes) return CostlyJoin::BytesFull;
    }
    if (found == byClient_.end()) {
        turns_.push_back(Turn{waiter.client, {}});
        found = byClient_.emplace(waiter.client, std::prev(turns_.end())).first;
    }
    const Turns::iterator turn = found->second;
    bytes_ += waiter.bytes;
    if (waiter.until != Clock::time_point::max()) deadlines_.emplace(waiter.until, waiter.ticket);
    const uint64_t ticket = waiter.ticket;
    turn->waiting.push_back(std::move(waiter));
    byTicket_.emplace(ticket, Where{turn, std::prev(turn->waiting.end())});
    return CostlyJoin::Waiting;
}

CostlyQueue::Waiter CostlyQueue::remove(Where where) {
    Waiter out = std::move(*where.waiter);
    where.turn->waiting.erase(where.waiter);
    byTicket_.erase(out.ticket);
    if (out.until != Clock::time_point::max()) deadlines_.erase({out.until, out.ticket});
    bytes_ -= out.bytes;
    if (where.turn->waiting.empty()) {
        byClient_.erase(where.turn->client);
        turns_.erase(where.turn);
    }
    return out;
}

std::optional<CostlyQueue::Waiter> CostlyQueue::next(const CostlyLedger& ledger) {
    if (turns_.empty()) return std::nullopt;
    Turns::iterator pick = turns_.begin();
    size_t looked = 0;
    for (Turns::iterator t = turns_.begin(); t != turns_.end() && looked < kShareLookAhead; ++t, ++looked) {
        const Waiter& first = t->waiting.front();
        if (!ledger.atShare(first.repo, first.client)) {
            pick = t;
            break;
        }
    }
    // The client served goes to the end of the turns, with whatever else
    // it has waiting.
    if (pick->waiting.size() > 1) turns_.splice(turns_.end(), turns_, pick);
    return remove(Where{pick, pick->waiting.begin()});
}

std::optional<CostlyQueue::Waiter> CostlyQueue::take(uint64_t ticket) {
    auto found = byTicket_.find(ticket);
    if (found == byTicket_.end()) return std::nullopt;
    return remove(found->second);
}

std::vector<CostlyQueue::Waiter> CostlyQueue::expire(Clock::time_point now) {
    std::vector<Waiter> out;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const uint64_t ticket = deadlines_.begin()->second;
        out.push_back(remove(byTicket_.at(ticket)));
    }
    return out;
}

std::optional<CostlyQueue::Clock::time_point> CostlyQueue::earliest() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

}  // namespace mk
