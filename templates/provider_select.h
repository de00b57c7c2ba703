// provider_select.h: the identity-provider selection page, which "/-/login"
// shows when the visitor named no provider and the server does not have
// exactly one. It stands apart from the other pages: its own head (the
// Fomantic-UI style sheet from the CDN and a short style element), no site
// header, navigation or footer, and no template source: two writers put it
// together from the shared pieces and the text writer.
//
//   <html lang="en"><head>...</head><body>
//     <div class="ui main menu">...Powered by...</div>
//     <div><form action="login" method="get"><fieldset><legend>Select a Provider:</legend>
//       <div class="prov"><input type="radio" name="with" value="ID" id="p-ID">
//         <label for="p-ID"><object type="image/svg+xml" height="48" data="LOGO"></object>
//         <div>KEY</div></label></div>   (one per provider)
//     </fieldset><button class="ui button" type="submit">Login</button></form></div>
//   </body></html>
//
// The caller writes "<!DOCTYPE html>" and a line feed first. Every literal
// text and every value goes through the text writer (values trimmed of line
// feeds first); the style text is written as it stands.
#pragma once

#include <span>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"
#include "templates/lib/cdn.h"

namespace mk {

// One provider as the page shows it: its id (the value sent as "with"), the
// address of its icon, and its provider key (the name under the icon).
struct ProviderChoice {
    std::string_view id;
    std::string_view logo;
    std::string_view key;
};

// The style sheet behind the page, from the same CDN as the other pages'
// font, with its Subresource Integrity value (SHA-256 of the file's bytes,
// Base64).
inline constexpr std::string_view kFomanticCssUrl = MK_CDN_ORIGIN "/npm/fomantic-ui-css@2.7.5/semantic.min.css";
inline constexpr std::string_view kFomanticCssIntegrity = "sha256-S4n5rcKkPwT9YZGXPue8OorJ7GCPxBA5o/Z0ALWXyHs=";

// The sign-in library named beside "Powered by".
inline constexpr std::string_view kKeyrelayHome = "https://kevra.dev/keyrelay/";

// The `html` element: head and body.
Status provider_select_html(Writer& w, std::span<const ProviderChoice> providers);
// The form: one radio button per provider, in list order, none chosen.
Status provider_select_form(Writer& w, std::span<const ProviderChoice> providers);

}  // namespace mk
