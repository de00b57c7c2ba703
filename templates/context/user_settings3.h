// user_settings3.h: the context of the account settings page
// (templates/src/user_settings3.vimo).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/records.h"
#include "support/datetime.h"

namespace mk {

// A personal token as the page reads it: the row id by "id.id", the times
// by "created_on.ctx" and "last_updated.ctx". Never the secret.
struct TokenRow {
    struct Id {
        uint64_t id = 0;
    };
    struct At {
        DateTime ctx;
    };
    Id id;
    std::string_view label;
    At created_on;
    At last_updated;
};

struct UserSettings3Context {
    std::string_view server_title;
    const User* user = nullptr;  // always set: visitors are sent to sign in
    std::span<const TokenRow> personal_tokens;
    // A new token's secret, shown once when secret_type is exactly "text";
    // otherwise a placeholder that the page never writes.
    std::string_view secret;
    std::string_view secret_type;
};

}  // namespace mk
