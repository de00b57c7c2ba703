/*
 * Holds the provider list, builds provider addresses by joining a domain to fixed paths, and
 * writes the oauth error lines. logOauthText passes its text through oauthLogSafe first, and
 * failUnknownProvider ends the process instead of returning to its caller.
 */
#include "accounts/provider.h"

#include <cstdlib>

#include "support/error.h"
#include "support/log.h"
#include "support/strings.h"

namespace mk {

namespace {

// Longest fatal message and logged reply text: enough to read what went
// wrong, short enough that a hostile or broken provider cannot flood the log.
constexpr size_t kMaxLogged = 4096;

std::string onDomain(std::string_view domain, std::string_view path) {
    return strCat("https://", domain, path);
}

}  // namespace

// A function-local static is built on the first call, so the list exists whenever it is first
// asked for. Only that construction is synchronized by the language; later changes to the vector
// are not.
std::vector<Provider>& providers() {
    static std::vector<Provider> list;
    return list;
}

std::string providerUrlLoginOauthAuthorize(std::string_view d) { return onDomain(d, "/login/oauth/authorize"); }
std::string providerUrlLoginOauthAccessToken(std::string_view d) { return onDomain(d, "/login/oauth/access_token"); }
std::string providerUrlApiV1User(std::string_view d) { return onDomain(d, "/api/v1/user"); }
std::string providerUrlOauthAuthorize(std::string_view d) { return onDomain(d, "/oauth/authorize"); }
std::string providerUrlOauthToken(std::string_view d) { return onDomain(d, "/oauth/token"); }
std::string providerUrlApiV4User(std::string_view d) { return onDomain(d, "/api/v4/user"); }
std::string providerUrlVerifyCredentials(std::string_view d) {
    return onDomain(d, "/api/v1/accounts/verify_credentials");
}
std::string providerUrlOpenidConfiguration(std::string_view d) {
    return onDomain(d, "/.well-known/openid-configuration");
}
std::string providerUrlAuthorize(std::string_view d) { return onDomain(d, "/authorize"); }
std::string providerUrlApiToken(std::string_view d) { return onDomain(d, "/api/token"); }
std::string providerUrlApiUserinfo(std::string_view d) { return onDomain(d, "/api/userinfo"); }

void failUnknownProvider(std::string_view id, std::string_view what) {
    std::string message = strCat("could not find provider by id: ", id);
    // The fixed words take 31 of the 4096 bytes, so at most 4065 bytes of the id are kept. `what`
    // has its own limit below.
    if (message.size() > kMaxLogged) message.resize(kMaxLogged);
    if (what.empty()) log::error("--oauth2-client: ", message);
    else log::error("--oauth2-client: ", message, " (", what.substr(0, kMaxLogged), ")");
    std::exit(1);
}

void logMissingAuthorizationEndpoint() {
    log::errorIn("oauth", "openid-configuration did not have the expected 'authorization_endpoint' key");
}
void logMissingTokenEndpoint() {
    log::errorIn("oauth", "openid-configuration did not have the expected 'token_endpoint' key");
}
void logMissingUserinfoEndpoint() {
    log::errorIn("oauth", "openid-configuration did not have the expected 'userinfo_endpoint' key");
}

void logOauthGetFailure(std::string_view url, unsigned status) {
    log::errorIn("oauth", "GET '", url, "': ", status);
}

std::string oauthLogSafe(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The cut bounds the input, not the result: 4096 control bytes still grow to 16384 characters,
    // as each one becomes four.
    text = text.substr(0, kMaxLogged);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative without this cast,
        // pass the test below and index kHex out of range.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void logOauthText(std::string_view text) { log::errorIn("oauth", oauthLogSafe(text)); }

std::string_view providerKey(std::string_view id) {
    size_t comma = id.find(',');
    if (comma == std::string_view::npos) return id;
    std::string_view rest = id.substr(comma + 1);
    // "oidc,git.example.org,x" gives "git.example.org"; without a second comma find returns npos
    // and substr keeps the whole rest.
    return rest.substr(0, rest.find(','));
}

}  // namespace mk
