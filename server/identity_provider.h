// identity_provider.h: the start-up step that turns the option oauth2-client
// into the process-wide Provider record (accounts/provider.h), with OpenID
// Connect discovery for the provider kind oidc.
//
// The option is ID|CLIENT_ID|CLIENT_SECRET. ID is one of the fixed ids
// ("github", "google", ...) or KIND,DOMAIN with KIND one of gitea, forgejo,
// gitlab, mastodon, pleroma, oidc, waffle; the addresses of a domain kind are
// "https://" + DOMAIN + the kind's paths, and oidc learns them from
// DOMAIN's discovery document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/provider.h"
#include "support/error.h"

namespace mk {

// The option's three parts. `complete` is false when the value has fewer
// than two "|"; the secret ends at a third "|", whatever follows is ignored.
struct OauthClientOption {
    std::string_view id;
    std::string_view clientId;
    std::string_view clientSecret;
    bool complete = false;
};
OauthClientOption splitOauthClientOption(std::string_view value);

struct OpenidEndpoints {
    std::string authorization;
    std::string token;
    std::string userinfo;
};

// Discovery: GET "https://" + domain + "/.well-known/openid-configuration"
// (https only, no redirects, connect within 10 s, all within 60 s, body at
// most 5 MiB) and read the three endpoint members, copied as they are.
// Returns absent when the provider answered but not usably: a status other
// than 200 (the GET line and the body are logged) or a document without one
// of the three string members (its line is logged). The exchange's own
// failures and a body that is not JSON are errors.
// When absent, `why` (if given) gets what went wrong in a few words: the
// status ("404"), or the member missing.
Result<std::optional<OpenidEndpoints>> discoverOpenidConfiguration(std::string_view domain,
                                                                   std::string* why = nullptr);

// The provider named by `id`, without credentials; absent when the id names
// no provider or its discovery was refused as above (`why` as there).
Result<std::optional<Provider>> resolveProvider(std::string_view id, std::string* why = nullptr);

// Whether `id` names a fixed provider or KIND,DOMAIN with a known kind;
// the only question about an id that needs no connection.
bool providerIdKnown(std::string_view id);

// The option's value as far as it can be judged before anything is
// opened: an unknown id stops start-up (failUnknownProvider); a value with
// fewer than two "|" logs its line and gives false.
bool checkOauthClientOption();

// The start-up step: without the option (or with it empty) nothing happens.
// Otherwise logs "setting up oauth2 client...", resolves the provider and
// stores it in providers(). An id that names no provider, or an oidc
// discovery that fails in any way, stops start-up with status 1 through
// failUnknownProvider, with one line naming the discovery's address and
// what went wrong; a value with fewer than two "|" stops it with status 1.
Status configureProvider();

}  // namespace mk
