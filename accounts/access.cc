#include "accounts/access.h"

#include <utility>

namespace mk {

bool isAdminOrRepoOwner(const User* user, int64_t ownerId) {
    if (user == nullptr) return false;
    return user->id == 1 || std::cmp_equal(user->id, ownerId);
}

bool canShowLevel(AccessLevel level, const User* user, int64_t ownerId) {
    switch (static_cast<uint8_t>(level) & 3) {
    case static_cast<uint8_t>(AccessLevel::Off): return false;
    case static_cast<uint8_t>(AccessLevel::Public): return true;
    default:
        // Unlisted is offered exactly like private: its pages stay reachable
        // by address, but only the owner and the administrator see the tab.
        // span: the owner test is where a traced span will wrap this.
        return isAdminOrRepoOwner(user, ownerId);
    }
}

}  // namespace mk
