// session.h: the signed "SessionID" cookie and the signed-in user of the
// current request.
//
// A signed-in browser carries
//
//   SessionID=<session id in decimal>.<64 lower-case hex digits>
//
// where the digits are the HMAC-SHA-256, under the process's session secret,
// of the session row's id (8 bytes, little-endian), its uuid (the 26
// characters of its Ulid text) and its user id (8 bytes, little-endian).
// The cookie is issued by a completed sign-in (site/signin.h) as
//
//   SessionID=<value>; Secure; HttpOnly; Path=/; SameSite=Lax
//
// SameSite=Lax keeps the cookie off cross-site POSTs and sub-requests while
// the top-level navigations of a sign-in still carry it.
//
// getUserOp turns the cookie back into the user. Each stage of the check
// sets the response header "x-sess" to its name, so the header's final value
// says how far the check got:
//
//   cookie  the value splits at "." into exactly two pieces
//   digits  the id is a decimal number of at most 64 bits
//   hex     the signature holds only hex digits (an empty one passes)
//   db      a session row has that id
//   hmac    the signature is the row's HMAC, lower case, compared in
//           constant time
//   good    the session is kept in the thread's session cache
//
// A failed check leaves the request anonymous and, when a "SessionID" cookie
// was sent at all, adds the clearing "set-cookie". Database and allocation
// errors are returned, never taken for "no user". Within one request only the
// first full check reads the session row and computes the HMAC; later calls
// reuse the cache and read the user row again.
//
// Sign-out deletes the session row, so a copy of the cookie stops working
// (its next check fails at "db").
#pragma once

#include <array>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <utility>

#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"
#include "support/digest.h"
#include "support/error.h"

namespace mk {

inline constexpr std::string_view kSessionCookieName = "SessionID";
// The clearing value of the cookie, sent as a "set-cookie" of its own.
inline constexpr std::string_view kSessionCookieCleared = "SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
// What follows the value when the cookie is issued.
inline constexpr std::string_view kSessionCookieAttributes = "; Secure; HttpOnly; Path=/; SameSite=Lax";

// The per-request memory of a check that reached "good". Empty at the start
// of every request; the frame empties it when the request ends.
struct SessionCache {
    bool good = false;
    Session session{};
};

// The thread's session cache.
SessionCache& sessionCache();
// Empties the cache.
void clearSessionCache();
// Forgets everything kept beside the request (the session cache and the
// request's time zone); the pool calls it after every request.
void endRequestState();

// The text split at every "."; present only for exactly two pieces (either
// may be empty).
std::optional<std::pair<std::string_view, std::string_view>> splitSessionCookie(std::string_view text);

// HMAC-SHA-256 under the process's session secret over the 42-byte message
// of id, uuid text and user id.
Result<Sha256Digest> sessionHmac(const Session& session);
// The same under a given key (tests).
Result<Sha256Digest> sessionHmacWithKey(std::span<const uint8_t> key, const Session& session);

// "<id>.<64 hex digits>", the cookie value of a session.
Result<std::string> sessionCookieValue(const Session& session);

// The signed-in user of `request`, or none. May set "x-sess" and add one
// clearing "set-cookie" to `response`.
Result<std::optional<User>> getUserOp(const Request& request, Response& response, std::pmr::memory_resource& mem);

// The signed-in user; without one, status 303 with "location" `loginPath`
// (a fixed path of the caller's, never one taken from the request) and
// `answered()`.
Result<User> getUser(const Request& request, Response& response, std::pmr::memory_resource& mem,
                     std::string_view loginPath);

// Whether the request carries a good session cookie: the same check, but a
// failure adds no "set-cookie".
Result<bool> isLoggedIn(const Request& request, Response& response, std::pmr::memory_resource& mem);

// Adds the clearing "set-cookie".
Status logout(Response& response);

// Signs the session of the current request out: deletes the row the cache
// holds (only a check that reached "good" names one, so a forged cookie
// deletes nothing) and adds the clearing "set-cookie".
Status endSession(Response& response);

}  // namespace mk
