// signin.h: signing in through the configured identity provider.
//
// The road, as the browser travels it:
//   1. "/-/login" (loginWithProvider): 302 to the provider's authorize
//      address (authorizeLocation: a query it has is kept) with, in this
//      order, client_id, redirect_uri (callbackUrl),
//      response_type=code, scope, duration=temporary and state. The state is
//      a fresh random value, also set in the cookie "SignInState"
//      (HttpOnly, Secure, SameSite=Lax, Path=/-/callback, ten minutes).
//   2. The provider sends the browser to "/-/callback?code=...&state=...".
//   3. The callback (handler_meta_callback) refuses a state that is not the
//      browser's own cookie, or that a callback has taken before, before it
//      asks the provider anything, exchanges
//      the code at the token address (Basic client credentials), reads the
//      profile at the userinfo address (Bearer token), finds or makes the
//      user, makes a new session and sets the "SessionID" cookie
//      (site/session.h), and answers 302 to "/-/dashboard".
//
// Why the state is random and kept in a cookie: a constant state would let
// anyone finish a sign-in of their own in a victim's browser (login CSRF).
// Why the session is made only here: nothing the browser brought before the
// provider answered is adopted (no session fixation). No redirect target is
// ever taken from the request.
//
// Answers of the callback that end a sign-in without a session:
//   no "state", no "code"               400, empty body
//   no provider configured              400 "error: No handler found for provider: " + state
//   state cookie missing or different   400 status text naming the mismatch
//   a state taken before                400 status text saying so
//   no "host" header                    400 status text
//   token reply not 200                 OauthBadToken (debug line of the reply)
//   userinfo reply not 200              OauthBadUserinfo (debug line of the reply)
//   a reply of 5 MiB or more            StreamTooLong
//   a reply that is not JSON            the parser's error
//   token type not "bearer" (any case)  400 "oauth2: invalid token type: expected 'bearer', got '...'"
//   a reply whose root is no object,
//   no string "access_token", no id or
//   name member in the profile          400 "Identity Provider Login Error!" and the reply
// Answers that repeat request or provider text are
// "text/plain; charset=utf-8". The state cookie is cleared on every answer
// the callback writes itself (the frame's 500 answers carry no handler
// headers; the cookie then lapses by its age).
#pragma once

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/provider.h"
#include "server/header_list.h"
#include "server/request.h"
#include "server/response.h"
#include "support/error.h"
#include "support/json.h"

namespace mk {

// The largest provider reply kept in memory; a reply of this size or more is
// StreamTooLong. Profiles and tokens are a few hundred bytes.
inline constexpr size_t kMaxProviderReply = 5 * 1024 * 1024;

inline constexpr std::string_view kStateCookieName = "SignInState";
// Long enough to finish a sign-in at the provider, short enough that a
// forgotten one does not linger.
inline constexpr int kStateCookieMaxAge = 600;

// Each state is taken once: a callback replayed with the same state, cookie
// and code (from a history, a log or a shared link) makes no second
// session. The states taken are remembered, as digests, for as long as
// their cookie can live, and at most this many (the oldest forgotten
// first); a state matching its cookie that this process has not seen is
// taken as always, so that servers sharing one address still sign in.
inline constexpr size_t kConsumedStatesMax = 8192;

// Takes `state`: true the first time within kStateCookieMaxAge, false for a
// repeat (OutOfMemory when its digest cannot be made).
Result<bool> consumeSignInState(std::string_view state);

// The application/x-www-form-urlencoded form of one name or value, appended
// to `out`: ASCII letters, digits and "*-._" as they are, the space as "+",
// every other byte as "%" and two upper-case hex digits.
void percentEncode(std::string_view text, std::string& out);

// The pairs, each name=value percent-encoded, joined by "&".
std::string formEncode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The provider's authorization address with `params` (form-encoded pairs)
// added to its query: after "&" when the address holds a query of its own,
// which the provider reads as well (RFC 6749, section 3.1, keeps it), after
// nothing more when that query is empty or already ends in "&", else after
// "?". A fragment stays last, where a browser keeps it to itself.
//   authorizeLocation("https://p/a?tenant=1", "client_id=x")
//     -> "https://p/a?tenant=1&client_id=x"
std::string authorizeLocation(std::string_view authorizeUrl, std::string_view params);

// "https" when "x-forwarded-proto" is exactly "https", else "http"; "://",
// the "host" header as received, "/-/callback". None without a "host".
std::optional<std::string> callbackUrl(const HeaderList& headers);

// The text of a string or number value, as the reply wrote it; none for
// other kinds.
std::optional<std::string_view> jsonIdText(JsonValue value);

// "/-/login" for the provider `provider`.
Status loginWithProvider(const Request& request, Writer& body, std::pmr::memory_resource& mem,
                         const Provider& provider, Response& response);

// "/-/callback".
Status handler_meta_callback(Request& request, Writer& body, std::pmr::memory_resource& mem, Response& response);

// Finds or makes the user of `snowflake` at `provider`, stores `name` as its
// name, makes a new session for it and adds the "SessionID" cookie.
Status completeLogin(const Request& request, std::pmr::memory_resource& mem, const Provider& provider,
                     std::string_view snowflake, std::string_view name, Response& response);

// The SHA-256 of the client's address in dotted-decimal text, as 64
// lower-case hex digits (the empty text's digest without a connection).
Result<std::string> clientIpHash(const Request& request);

}  // namespace mk
