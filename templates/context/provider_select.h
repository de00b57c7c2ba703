// provider_select.h: the context of the identity-provider selection page
// (templates/src/provider_select.vimo), which "/-/login" shows when the
// visitor named no provider and the server does not have exactly one.
#pragma once

#include <span>
#include <string_view>

namespace mk {

// One provider as the page shows it: its id (the value sent as "with"), the
// address of its icon, and its provider key (the name under the icon).
struct ProviderChoice {
    std::string_view id;
    std::string_view logo;
    std::string_view key;
};

struct ProviderSelectContext {
    std::span<const ProviderChoice> providers;  // in configuration order, none chosen
};

}  // namespace mk
