/*
 * Keeps the waiting requests in a list of turns, one per client, each with its own list of
 * waiters, and indexes them by client, ticket and deadline. Every departure, whether served, taken
 * or expired, goes through remove, which keeps the indexes, the byte count and the steps owed in
 * agreement. The indexes store list iterators, which stay valid while other entries come and go.
 */
#include "support/costly_queue.h"

#include <algorithm>

namespace mk {

size_t CostlyQueue::owedBy(std::string_view client) const {
    auto found = owedBy_.find(std::string(client));
    return found == owedBy_.end() ? 0 : found->second;
}

void CostlyQueue::addOwed(std::string_view client, int delta) {
    owed_ = static_cast<size_t>(static_cast<long>(owed_) + delta);
    auto found = owedBy_.find(std::string(client));
    if (found == owedBy_.end()) {
        if (delta > 0) owedBy_.emplace(std::string(client), static_cast<size_t>(delta));
        return;
    }
    found->second = static_cast<size_t>(static_cast<long>(found->second) + delta);
    if (found->second == 0) owedBy_.erase(found);
}

CostlyJoin CostlyQueue::room(std::string_view client, size_t more, size_t moreBytes, size_t perClient,
                             size_t total, size_t bytes) const {
    // Steps owed use up room as waiters do: with 3 waiting, 2 owed and a total of 5, one more
    // makes 6 and is refused.
    if (size() + owed_ + more > total) return CostlyJoin::AllFull;
    auto found = byClient_.find(std::string(client));
    const size_t waiting = found == byClient_.end() ? 0 : found->second->waiting.size();
    if (waiting + owedBy(client) + more > perClient) return CostlyJoin::ClientFull;
    // The first test keeps the subtraction from wrapping below zero, and subtracting avoids a sum
    // that could overflow when the bound is SIZE_MAX.
    if (moreBytes > bytes || this->bytes() > bytes - moreBytes) return CostlyJoin::BytesFull;
    return CostlyJoin::Waiting;
}

CostlyJoin CostlyQueue::owe(std::string_view client, size_t perClient, size_t total, size_t bytes) {
    const CostlyJoin fits = room(client, 1, kCostlyOwedBytes, perClient, total, bytes);
    // Each step reserved here must later be ended by forgive or stood for by an owed waiter that
    // joins.
    if (fits == CostlyJoin::Waiting) addOwed(client, 1);
    return fits;
}

void CostlyQueue::forgive(std::string_view client) { addOwed(client, -1); }

CostlyJoin CostlyQueue::join(Waiter waiter, size_t perClient, size_t total, size_t bytes) {
    // Marked as a transfer so that remove turns it back into a step owed when it leaves.
    if (waiter.owed) waiter.transfer = true;
    // A transfer's step holds its room from here to its transfer's end:
    // waiting, then as the step owed it becomes when it leaves.
    if (waiter.transfer) waiter.bytes = std::max(waiter.bytes, kCostlyOwedBytes);
    if (waiter.owed) {
        // The step owed stands for it while it waits: no more than a
        // step's head, within what that step counts for.
        addOwed(waiter.client, -1);
    } else {
        // Checked before any index is touched, so a refused waiter leaves no trace; a transfer's
        // step of 10 bytes is checked as kCostlyOwedBytes.
        const CostlyJoin fits = room(waiter.client, 1, waiter.bytes, perClient, total, bytes);
        if (fits != CostlyJoin::Waiting) return fits;
    }
    auto found = byClient_.find(waiter.client);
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

// `where` is taken by value because take passes the copy held in byTicket_, whose entry is erased
// here while the iterators are still needed.
CostlyQueue::Waiter CostlyQueue::remove(Where where) {
    Waiter out = std::move(*where.waiter);
    where.turn->waiting.erase(where.waiter);
    byTicket_.erase(out.ticket);
    if (out.until != Clock::time_point::max()) deadlines_.erase({out.until, out.ticket});
    bytes_ -= out.bytes;
    // A transfer's step leaves as the step owed to it: whoever took it out
    // holds that.
    if (out.transfer) addOwed(out.client, 1);
    if (where.turn->waiting.empty()) {
        // The index entry goes first, as its key is read from the turn erased next.
        byClient_.erase(where.turn->client);
        turns_.erase(where.turn);
    }
    return out;
}

std::optional<CostlyQueue::Waiter> CostlyQueue::next(const CostlyLedger& ledger) {
    if (turns_.empty()) return std::nullopt;
    // The front turn stays the pick if no client looked at is within its shares, so a place is not
    // left idle for their sake.
    Turns::iterator pick = turns_.begin();
    size_t looked = 0;
    for (Turns::iterator t = turns_.begin(); t != turns_.end() && looked < kShareLookAhead; ++t, ++looked) {
        // A turn in the list has at least one waiter, since remove drops a turn it empties.
        const Waiter& first = t->waiting.front();
        if (!ledger.atShare(first.repo, first.client)) {
            pick = t;
            break;
        }
    }
    // The client served goes to the end of the turns, with whatever else
    // it has waiting.
    if (pick->waiting.size() > 1) turns_.splice(turns_.end(), turns_, pick);
    // The splice relinks the turn without copying it, so pick and the stored iterators still hold.
    return remove(Where{pick, pick->waiting.begin()});
}

std::optional<CostlyQueue::Waiter> CostlyQueue::take(uint64_t ticket) {
    auto found = byTicket_.find(ticket);
    if (found == byTicket_.end()) return std::nullopt;
    return remove(found->second);
}

std::vector<CostlyQueue::Waiter> CostlyQueue::expire(Clock::time_point now) {
    std::vector<Waiter> out;
    // A deadline equal to `now` is out. Each remove erases the front deadline, which moves the
    // loop on.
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
