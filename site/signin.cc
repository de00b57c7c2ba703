/*
 * Signs a visitor in through an outside OAuth provider. The first step sends the browser to the
 * provider with a random state, kept in a short-lived cookie as well as in the address. The
 * callback accepts only a state that matches that cookie and has not been used before, then trades
 * the code for a token and the token for a profile. From the profile it finds or creates the user,
 * opens a session and issues the signed session cookie. The used states are kept in one table for
 * the whole process, and both steps must build the same callback address.
 */
#include "site/signin.h"

#include <sys/random.h>

#include <cerrno>

#include "accounts/recent.h"
#include "server/forms.h"
#include "server/guards.h"
#include "site/session.h"
#include "storage/model.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/https.h"
#include "support/log.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The debug line of a provider reply that ended a sign-in, in the scope
// "oauth": the status's reason phrase (or "status " and the code when it has
// none), ": ", and the reply as logOauthText cuts and escapes it.
void logOauthResponse(uint16_t status, std::string_view body) {
    std::optional<std::string_view> phrase = reasonPhrase(status);
    std::string head = phrase ? std::string(*phrase) : strCat("status ", status);
    log::debugIn("oauth", head, ": ", oauthLogSafe(body));
}

// Shared by the issuing and the clearing of the state cookie: a browser replaces a cookie only
// when name and path agree, so a different path would leave the old one alive. Lax lets the cookie
// come along on the provider's top-level redirect back, and the path keeps it off other pages.
constexpr std::string_view kStateCookieAttributes = "; Secure; HttpOnly; SameSite=Lax; Path=/-/callback";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kLoginError = "Identity Provider Login Error!\n";

// The bytes that form encoding leaves as they are; "~" is not among them and becomes %7E. Written
// as ASCII ranges, so the locale has no say, and taking an unsigned char, so bytes from 0x80 up
// fall outside every range.
bool passesUnencoded(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
           b == '.' || b == '_';
}

// 256 bits from the kernel's generator, as 64 lower-case hex digits.
Result<std::string> freshState() {
    uint8_t bytes[32];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks for the rest until all 32 are there.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; otherwise a call that delivers nothing would keep the loop
        // running forever.
        if (n <= 0) return Error::NoRandomBytes;
        got += static_cast<size_t>(n);
    }
    return hexLower(bytes);
}

// Folds only A to Z, independent of the locale; other bytes must match exactly. "Bearer" equals
// "bearer", while texts of different length are unequal at once.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A refusal whose text may repeat what the request or the provider sent:
// plain text, so no browser takes it for markup.
Status answerPlain(Writer& body, Response& response, uint16_t status, std::initializer_list<std::string_view> parts) {
    response.status = status;
    TRY(response.headers.addHeader("content-type", kPlainUtf8));
    for (std::string_view p : parts) TRY(body.write(p));
    return {};
}

Status answerEmpty(Response& response, uint16_t status) {
    response.status = status;
    return {};
}

// Sends an empty value with Max-Age=0, which tells the browser to drop the cookie at once.
Status clearStateCookie(Response& response) {
    std::string value = std::string(kStateCookieName) + "=" + std::string(kStateCookieAttributes) + "; Max-Age=0";
    return response.headers.addHeader("set-cookie", value);
}

// Write failures are ignored here, so the function returns success and the 400 stands whatever
// becomes of the explanatory text.
Status answerNoHost(Writer& body, Response& response) {
    response.status = 400;
    (void)writeStatusLine(body, 400);
    (void)body.write("the request has no \"host\" header, so there is no address to come back to\n");
    return {};
}

// A provider reply that is no JSON at all is the provider's fault, not
// ours: the visitor is told so (502), and the operator is warned which
// provider sent it. Nothing of the reply is shown or logged.
Status answerMalformed(Writer& body, Response& response, const Provider& provider, std::string_view what,
                       Error why) {
    log::warningIn("oauth", "the provider ", provider.id, " answered ", what, " with no JSON: ", errorName(why));
    response.status = 502;
    TRY(response.headers.addHeader("content-type", kPlainUtf8));
    TRY(writeStatusLine(body, 502));
    return body.write("the identity provider's answer was malformed; try signing in again later\n");
}

// One exchange with the provider. The client lives for this call alone.
Result<HttpsResponse> askProvider(HttpsRequest request) {
    // A reply of exactly kMaxProviderReply bytes is already too long.
    request.maxBody = kMaxProviderReply - 1;
    // Some providers, GitHub among them, answer a token request in form encoding unless JSON is
    // asked for, and the callback parses nothing but JSON.
    request.headers.emplace_back("Accept: application/json");
    return httpsRequest(request);
}

}  // namespace

// Appends to `out` and keeps what is already there, so formEncode can build a whole list in one
// string. "c&d" becomes "c%26d": "&" is 0x26, whose halves 2 and 6 pick the digits.
void percentEncode(std::string_view text, std::string& out) {
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and its shifted value would
        // index in front of the digit table.
        auto b = static_cast<unsigned char>(c);
        if (passesUnencoded(b)) {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[b >> 4]);
            out.push_back(kUpperHex[b & 15]);
        }
    }
}

// Keeps the order of the pairs and any repeated names. "&" stands only between pairs, so an empty
// list gives an empty string.
std::string formEncode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.push_back('&');
        percentEncode(pairs[i].first, out);
        out.push_back('=');
        percentEncode(pairs[i].second, out);
    }
    return out;
}

std::optional<std::string> callbackUrl(const HeaderList& headers) {
    std::optional<std::string_view> host = headers.getHeader("host");
    if (!host) return std::nullopt;
    const bool https = headers.getHeader("x-forwarded-proto") == std::optional<std::string_view>("https");
    std::string url = https ? "https://" : "http://";
    url.append(*host);
    url.append("/-/callback");
    return url;
}

// Providers send ids either as JSON strings or as numbers, so both are taken; null, booleans,
// arrays and objects give none.
std::optional<std::string_view> jsonIdText(JsonValue value) {
    JsonTag tag = json::tagOf(value);
    if (tag != JsonTag::String && tag != JsonTag::Number) return std::nullopt;
    return json::scalarText(value);
}

// A request without a connection is hashed as the empty text, so a session can still be created
// for it.
Result<std::string> clientIpHash(const Request& request) {
    const std::string text = request.connection != nullptr ? peerAddressText(request.connection->peer) : std::string();
    Sha256Digest d = TRY(sha256(text));
    return hexLower(d);
}

std::string authorizeLocation(std::string_view authorizeUrl, std::string_view params) {
    // The fragment is cut off before the search for "?", and goes back on at the very end, since
    // parameters placed after "#" would never reach the provider's server. Without a "#", substr
    // up to npos keeps the whole address.
    const size_t hash = authorizeUrl.find('#');
    std::string_view address = authorizeUrl.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : authorizeUrl.substr(hash);
    std::string out(address);
    const size_t query = address.find('?');
    if (query == std::string_view::npos)
        out.push_back('?');
    else if (query + 1 != address.size() && !address.ends_with('&'))
        out.push_back('&');
    out.append(params);
    out.append(fragment);
    return out;
}

// Sends a visitor with a good session straight to the dashboard and anyone else to the provider.
// isLoggedIn is used because its failure adds no clearing cookie, so a fresh sign-in answers with
// the state cookie alone.
Status loginWithProvider(const Request& request, Writer& body, std::pmr::memory_resource& mem,
                         const Provider& provider, Response& response) {
    {
        SpanScope span(SourceLocation::from("isLoggedIn"));
        if (TRY(isLoggedIn(request, response, mem))) {
            TRY(response.headers.addHeader("location", "/-/dashboard"));
            response.status = 302;
            return {};
        }
    }
    std::optional<std::string> callback = callbackUrl(request.headers);
    if (!callback) return answerNoHost(body, response);
    // The same value goes into the provider's address and into the browser's cookie. The provider
    // hands it back in the callback's query, where it is compared with the cookie.
    std::string state = TRY(freshState());
    std::string location = authorizeLocation(provider.authorize_url, formEncode({{"client_id", provider.client_id},
                                                                                 {"redirect_uri", *callback},
                                                                                 {"response_type", "code"},
                                                                                 {"scope", provider.scope},
                                                                                 {"duration", "temporary"},
                                                                                 {"state", state}}));
    TRY(response.headers.addHeader("location", location));
    TRY(response.headers.addHeader("set-cookie", std::string(kStateCookieName) + "=" + state +
                                                     std::string(kStateCookieAttributes) +
                                                     "; Max-Age=" + std::to_string(kStateCookieMaxAge)));
    response.status = 302;
    return {};
}

// Expects an id and a name that the provider itself has just vouched for; nothing is checked again
// here. Each step needs the one before it: the session row needs the user's id, and the cookie's
// signature covers the id and uuid of the session row.
Status completeLogin(const Request& request, std::pmr::memory_resource& mem, const Provider& provider,
                     std::string_view snowflake, std::string_view name, Response& response) {
    SpanScope span(MK_HERE);
    User user(&mem);
    {
        SpanScope find(SourceLocation::from("findByProvider"));
        // The account is looked up by provider key and the provider's own id, not by name, so a
        // visitor who is renamed there keeps the account and another who takes the old name does
        // not get it.
        user = TRY(findOrCreateUser(providerKey(provider.id), snowflake, name, nullptr, &mem));
    }
    // Also for a returning user: the provider's current name wins.
    TRY(updateUsersName(user.id, name));
    std::string ipHash = TRY(clientIpHash(request));
    Session session = TRY(createSession(user.id, ipHash, &mem));
    std::string value = TRY(sessionCookieValue(session));
    return response.headers.addHeader("set-cookie", std::string(kSessionCookieName) + "=" + value +
                                                        std::string(kSessionCookieAttributes));
}

// True the first time a state is seen, false for a repeat. The table is given the cookie's own
// lifetime, kStateCookieMaxAge: once that has passed, the browser has dropped the cookie and the
// comparison with it fails anyway. States go in as SHA-256 digests, not as text.
Result<bool> consumeSignInState(std::string_view state) {
    // Empty because only the presence of an entry counts.
    struct Taken {};
    static RecentDigests<Taken> taken(kConsumedStatesMax, std::chrono::seconds(kStateCookieMaxAge));
    return taken.insertIfAbsent(TRY(sha256(state)), Taken{});
}

namespace {

// Runs the callback from cheap local checks to network calls: parameters, cookie, single use, then
// token, profile and session. Refusals the visitor can be told about set a status and return
// success; internal failures and provider statuses other than 200 come back as errors.
Status callbackAnswer(Request& request, Writer& body, std::pmr::memory_resource& mem, Response& response) {
    std::string_view query = request.query();
    // Drops the "?" in front of the parameters. The test for empty matters, as removing a
    // character from an empty view is undefined.
    if (!query.empty()) query.remove_prefix(1);
    FormFields form = TRY(parseForm(mem, query));
    std::optional<std::string_view> state = getFormValue(form, "state");
    if (!state) return answerEmpty(response, 400);
    if (providers().empty())
        return answerPlain(body, response, 400, {"error: No handler found for provider: ", *state, "\n"});
    const Provider& provider = providers().front();
    std::optional<std::string_view> code = getFormValue(form, "code");
    if (!code) return answerEmpty(response, 400);

    // Before anything reaches the provider: this browser must be the one
    // that started the sign-in.
    CookieMap cookies = TRY(parseCookies(mem, request.headers.getHeader("cookie")));
    std::optional<std::string_view> expected = findCookie(cookies, kStateCookieName);
    // An empty cookie is refused on its own, since otherwise a callback with an empty "state"
    // parameter would match it.
    if (!expected || expected->empty() || !constantTimeEqual(*expected, *state)) {
        response.status = 400;
        (void)writeStatusLine(body, 400);
        (void)body.write("this sign-in was not started in this browser, or it took too long; start again at "
                         "/-/login\n");
        return {};
    }
    // Taken here, before the provider is asked, so that two replays at
    // once cannot both get through.
    if (!TRY(consumeSignInState(*state))) {
        response.status = 400;
        (void)writeStatusLine(body, 400);
        (void)body.write("this sign-in has been finished already; start again at /-/login\n");
        return {};
    }
    // The token request repeats this address, so the callback has to arrive under the same host
    // and scheme as the page that started the sign-in; otherwise the provider refuses the code.
    std::optional<std::string> callback = callbackUrl(request.headers);
    if (!callback) return answerNoHost(body, response);

    // The code for a token.
    HttpsRequest tokenRequest;
    tokenRequest.method = HttpsMethod::Post;
    tokenRequest.url = provider.token_url;
    // The client's id and secret travel twice, here as HTTP Basic and again in the form below,
    // because providers differ in which of the two they read.
    tokenRequest.headers.push_back("authorization: Basic " +
                                   base64Encode(provider.client_id + ":" + provider.client_secret));
    tokenRequest.headers.emplace_back("content-type: application/x-www-form-urlencoded");
    const std::string tokenForm = formEncode({{"client_id", provider.client_id},
                                              {"client_secret", provider.client_secret},
                                              {"grant_type", "authorization_code"},
                                              {"code", *code},
                                              {"redirect_uri", *callback},
                                              {"state", "none"}});
    tokenRequest.body = tokenForm;
    HttpsResponse tokenReply = TRY(askProvider(std::move(tokenRequest)));
    // The reply's text goes only to the debug log; the caller gets a bare error.
    if (tokenReply.status != 200) {
        logOauthResponse(tokenReply.status, tokenReply.body);
        return Error::OauthBadToken;
    }
    // Declared outside the block so that the token, copied out of the reply, outlives the parsed
    // document.
    std::string accessToken;
    {
        Result<JsonDocument> parsed = json::parse(&mem, tokenReply.body);
        // Running out of memory is not the provider's doing, so it skips the 502 and is returned
        // as an error by the TRY below.
        if (!parsed && parsed.error() != Error::OutOfMemory)
            return answerMalformed(body, response, provider, "its token request", parsed.error());
        JsonDocument doc = TRY(std::move(parsed));
        json::CurrentDocument current(doc);
        std::optional<JsonValue> root = json::asObject(doc.root);
        if (!root) return answerPlain(body, response, 400, {kLoginError, tokenReply.body});
        std::optional<JsonValue> type = json::objectGet(*root, "token_type");
        std::optional<std::string_view> typeText;
        if (type && json::tagOf(*type) == JsonTag::String) typeText = json::scalarText(*type);
        if (!typeText || !equalsIgnoringAsciiCase(*typeText, "bearer")) {
            // Picks what the refusal shows: nothing when the field is missing, the text of a
            // string or number, and the name of the JSON type for anything else. A token_type of 5
            // reads "got '5'".
            std::string_view shown = type ? jsonIdText(*type).value_or(json::tagName(json::tagOf(*type))) : "";
            return answerPlain(body, response, 400,
                               {"oauth2: invalid token type: expected 'bearer', got '", shown, "'"});
        }
        // Reached only with a bearer type. A token that is missing or not a string is refused
        // together with the provider's own reply, which may say why.
        std::optional<std::string_view> token = json::objectGetString(*root, "access_token");
        if (!token) return answerPlain(body, response, 400, {kLoginError, tokenReply.body});
        accessToken.assign(*token);
    }

    // The token for the profile.
    HttpsRequest profileRequest;
    profileRequest.url = provider.userinfo_url;
    profileRequest.headers.push_back("authorization: Bearer " + accessToken);
    HttpsResponse profileReply = TRY(askProvider(std::move(profileRequest)));
    if (profileReply.status != 200) {
        logOauthResponse(profileReply.status, profileReply.body);
        return Error::OauthBadUserinfo;
    }
    Result<JsonDocument> parsed = json::parse(&mem, profileReply.body);
    if (!parsed && parsed.error() != Error::OutOfMemory)
        return answerMalformed(body, response, provider, "its userinfo request", parsed.error());
    JsonDocument doc = TRY(std::move(parsed));
    // Owned copies, so completeLogin works on plain strings after the block and its view of the
    // document have ended.
    std::string snowflake, name;
    {
        json::CurrentDocument current(doc);
        std::optional<JsonValue> root = json::asObject(doc.root);
        std::optional<std::string_view> id, shownName;
        if (root) {
            // id_prop and name_prop say which fields this provider uses. The id may be a string or
            // a number, the name only a string. A reply that is no object leaves both unset and
            // falls into the refusal below.
            if (std::optional<JsonValue> v = json::objectGet(*root, provider.id_prop)) id = jsonIdText(*v);
            shownName = json::objectGetString(*root, provider.name_prop);
        }
        // An empty id would make every such profile one account.
        if (!id || id->empty() || !shownName)
            return answerPlain(body, response, 400, {kLoginError, profileReply.body});
        snowflake.assign(*id);
        name.assign(*shownName);
    }

    TRY(completeLogin(request, mem, provider, snowflake, name, response));
    // Set only once the session cookie has been added, so a failure in completeLogin leaves no
    // redirect to the dashboard behind.
    TRY(response.headers.addHeader("location", "/-/dashboard"));
    response.status = 302;
    return {};
}

}  // namespace

Status handler_meta_callback(Request& request, Writer& body, std::pmr::memory_resource& mem, Response& response) {
    // The result is kept rather than passed through TRY, so the state cookie is cleared after an
    // error as well. If the clearing itself fails, that error is returned in place of this one.
    Status answered = callbackAnswer(request, body, mem, response);
    // Whatever the outcome, the state has had its one use. Cleared last:
    // some cookie jars (curl's, for one) keep a cookie whose deletion comes
    // before another cookie of the same answer.
    TRY(clearStateCookie(response));
    return answered;
}

}  // namespace mk
