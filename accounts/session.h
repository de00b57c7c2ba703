// session.h: the signed-in user of the current request.
//
// getUserOp reads the request's "SessionID" cookie, checks its signature and
// its session row, and keeps the session and user in the thread's session
// cache for the rest of the request; the request frame clears the cache at
// the end of every request.
//
// First cut: every request is anonymous. The session check replaces the body
// of getUserOp and the cache's contents without changing this interface.
#pragma once

#include <memory_resource>
#include <optional>

#include "storage/model.h"
#include "support/error.h"

namespace mk {

struct SessionCache {
    bool filled = false;
    std::optional<User> user;
};

// The thread's session cache.
SessionCache& sessionCache();
// Clears the cache to its empty state; the frame calls it after every request.
void clearSessionCache();

// The signed-in user, or none for an anonymous request.
Result<std::optional<User>> getUserOp(std::pmr::memory_resource& mem);

}  // namespace mk
