/*
 * Holds the session cache per thread; getUserOp only marks it filled and leaves its user field
 * untouched.
 */
#include "accounts/session.h"

namespace mk {

namespace {
thread_local SessionCache tlsSession;
}  // namespace

SessionCache& sessionCache() { return tlsSession; }

void clearSessionCache() { tlsSession = SessionCache{}; }

Result<std::optional<User>> getUserOp(std::pmr::memory_resource&) {
    tlsSession.filled = true;
    return std::optional<User>();
}

}  // namespace mk
