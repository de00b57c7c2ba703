/*
 * Recognises the user behind a request from a cookie holding a session id and an HMAC over that
 * session's row. A successful check stores the session in a thread-local cache, and later calls on
 * the thread rely on it without looking at the cookie. endRequestState therefore has to run before
 * the thread takes up another request, or that one would act as the previous user.
 */
#include "site/session.h"

#include <cstring>

#include "server/forms.h"
#include "server/guards.h"
#include "support/process.h"
#include "support/datetime.h"
#include "support/encode.h"
#include "support/parse.h"
#include "tracing/trace.h"

namespace mk {

namespace {

thread_local SessionCache tlsSession;

// Session ids are signed 64-bit in the table: a larger number names no row.
constexpr uint64_t kMaxSessionId = (uint64_t{1} << 63) - 1;

void putLittleEndian(char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

enum class Check { Good, Failed };

// Stages "cookie" to "hmac" of the check, each announced in "x-sess". On
// "good" the session is in the cache. `sent` tells whether a "SessionID"
// cookie was present.
Result<Check> checkSessionCookie(const Request& request, Response& response, std::pmr::memory_resource& mem,
                                 bool& sent) {
    CookieMap cookies = TRY(parseCookies(mem, request.headers.getHeader("cookie")));
    std::optional<std::string_view> value = findCookie(cookies, kSessionCookieName);
    sent = value.has_value();

    // Each stage names itself before its test, so the last name set tells where the check stopped.
    // A missing cookie is split as empty text, has no dot and fails here.
    TRY(response.headers.setHeader("x-sess", "cookie"));
    auto pieces = splitSessionCookie(value.value_or(std::string_view()));
    if (!pieces) return Check::Failed;

    TRY(response.headers.setHeader("x-sess", "digits"));
    Result<uint64_t> id = parseDigitsU64(pieces->first);
    if (!id) return Check::Failed;

    TRY(response.headers.setHeader("x-sess", "hex"));
    for (char c : pieces->second)
        if (!isHexDigit(c)) return Check::Failed;

    TRY(response.headers.setHeader("x-sess", "db"));
    if (*id > kMaxSessionId) return Check::Failed;
    std::optional<Session> row = TRY(byKeySessions(*id, &mem));
    if (!row) return Check::Failed;

    // The HMAC is computed from the stored row, so the cookie must match that row's uuid and user
    // as well as its id.
    Sha256Digest mac = TRY(sessionHmac(*row));
    char hex[64];
    hexLowerInto(mac, hex);
    TRY(response.headers.setHeader("x-sess", "hmac"));
    if (!constantTimeEqual(pieces->second, std::string_view(hex, sizeof hex))) return Check::Failed;

    TRY(response.headers.setHeader("x-sess", "good"));
    tlsSession.good = true;
    tlsSession.session.id = row->id;
    tlsSession.session.uuid = row->uuid;
    tlsSession.session.user = row->user;
    // The row was read with `mem`, which the thread-local cache may outlive, so assign copies the
    // bytes into the cache's own string.
    tlsSession.session.ip_hash.assign(row->ip_hash);
    tlsSession.session.last_updated = row->last_updated;
    return Check::Good;
}

}  // namespace

SessionCache& sessionCache() { return tlsSession; }

void clearSessionCache() { tlsSession = SessionCache{}; }

void endRequestState() {
    clearSessionCache();
    zoneOffset = 0;
}

// Wants exactly one dot: "12.ab" gives "12" and "ab", while "12" and "1.2.3" give none. Either
// piece may be empty; that is left to the caller.
std::optional<std::pair<std::string_view, std::string_view>> splitSessionCookie(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view second = text.substr(dot + 1);
    if (second.find('.') != std::string_view::npos) return std::nullopt;
    return std::pair(text.substr(0, dot), second);
}

// The message has fixed places: id in bytes 0 to 7, the 26 characters of the uuid in 8 to 33, user
// in 34 to 41, 42 in all. Any change to this layout makes cookies already handed out fail the
// check.
Result<Sha256Digest> sessionHmacWithKey(std::span<const uint8_t> key, const Session& session) {
    char message[42];
    putLittleEndian(message, session.id);
    const std::array<char, 26> uuid = formatUlid(session.uuid);
    std::memcpy(message + 8, uuid.data(), uuid.size());
    putLittleEndian(message + 34, session.user);
    return hmacSha256(key, std::string_view(message, sizeof message));
}

Result<Sha256Digest> sessionHmac(const Session& session) {
    return sessionHmacWithKey(process().sessionSecret, session);
}

Result<std::string> sessionCookieValue(const Session& session) {
    Sha256Digest mac = TRY(sessionHmac(session));
    return std::to_string(session.id) + "." + hexLower(mac);
}

Result<std::optional<User>> getUserOp(const Request& request, Response& response, std::pmr::memory_resource& mem) {
    SpanScope span(MK_HERE);
    if (!tlsSession.good) {
        bool sent = false;
        Check check = TRY(checkSessionCookie(request, response, mem, sent));
        if (check == Check::Failed) {
            if (sent) TRY(logout(response));
            return std::optional<User>();
        }
    }
    // The user is read on every call: a renamed or removed user shows at
    // once, also within the request that changed it.
    return byKeyUsers(tlsSession.session.user, &mem);
}

Result<User> getUser(const Request& request, Response& response, std::pmr::memory_resource& mem,
                     std::string_view loginPath) {
    SpanScope span(MK_HERE);
    std::optional<User> user = TRY(getUserOp(request, response, mem));
    if (user) return std::move(*user);
    TRY(redirectTo(response, loginPath));
    return answered();
}

// Answers for the session alone: unlike getUserOp it reads no user row and leaves a failed cookie
// in place.
Result<bool> isLoggedIn(const Request& request, Response& response, std::pmr::memory_resource& mem) {
    SpanScope span(MK_HERE);
    if (tlsSession.good) return true;
    bool sent = false;
    Check check = TRY(checkSessionCookie(request, response, mem, sent));
    return check == Check::Good;
}

Status logout(Response& response) {
    SpanScope span(MK_HERE);
    return response.headers.addHeader("set-cookie", kSessionCookieCleared);
}

// Deletes the row only when a check has already succeeded on this thread during the request, since
// the id comes from the cache; otherwise just the cookie is cleared. If the delete fails, the
// cache and the cookie stay as they were.
Status endSession(Response& response) {
    if (tlsSession.good) {
        TRY(deleteSessionsById(tlsSession.session.id));
        tlsSession = SessionCache{};
    }
    return logout(response);
}

}  // namespace mk
