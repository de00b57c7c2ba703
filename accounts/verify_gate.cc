#include "accounts/verify_gate.h"

#include <algorithm>

namespace mk {

Result<VerifyGate::Turn> VerifyGate::enter(std::string_view name, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(std::string(name), NameState{}).first;
    NameState& state = it->second;
    // Nobody queued ahead and room: straight in. Otherwise behind the
    // others, so a crowd cannot keep overtaking one who waits.
    if (state.queue.empty() && state.running < perName_) {
        ++state.running;
        return Turn(this, std::string(name));
    }
    Waiter me;
    state.queue.push_back(&me);
    cv_.wait_until(lock, deadline, [&] { return me.granted; });
    if (!me.granted) {
        // Given up: out of the queue, and the name forgotten if that was
        // all that kept it.
        state.queue.remove(&me);
        if (state.running == 0 && state.queue.empty()) names_.erase(it);
        return Error::E_ETIMEDOUT;
    }
    return Turn(this, std::string(name));
}

void VerifyGate::leave(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    if (it == names_.end()) return;
    NameState& state = it->second;
    // The turn passes straight to the oldest waiter, so the count never
    // drops for a newcomer to take.
    if (!state.queue.empty()) {
        state.queue.front()->granted = true;
        state.queue.pop_front();
        cv_.notify_all();
        return;
    }
    if (state.running > 0) --state.running;
    if (state.running == 0) names_.erase(it);
}

size_t VerifyGate::running(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    return it == names_.end() ? 0 : it->second.running;
}

size_t VerifyGate::waiting(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    return it == names_.end() ? 0 : it->second.queue.size();
}

}  // namespace mk
