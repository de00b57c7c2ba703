// provider.h: the identity provider the server signs users in with: its
// record, the process-wide list that holds it, the builders of the
// addresses a provider kind derives from its domain, and the oauth log lines
// shared by start-up and the sign-in flow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

// The configured identity provider. Every field is a text; all of them are
// owned by the record.
struct Provider {
    std::string id;             // fixed id ("github") or KIND,DOMAIN
    std::string authorize_url;  // where the browser is sent to sign in
    std::string token_url;      // where the authorization code is exchanged
    std::string userinfo_url;   // the signed-in user's profile (a JSON object)
    std::string scope;          // sent with the authorization request; may be empty
    std::string name_prop;      // profile member holding the user's name
    std::string name_prefix;    // "@", "u/" or empty
    std::string id_prop;        // profile member holding the user's stable id
    std::string logo;           // icon address for the selection page
    std::string color;          // "#" and six hexadecimal digits
    std::string client_id;
    std::string client_secret;
};

// The configured providers: none without the option oauth2-client, else one.
// Written once during start-up, read-only afterwards from every thread.
std::vector<Provider>& providers();

// "https://" + domain + a fixed path. The domain is copied as it stands (a
// port or a path prefix in it stays in the address); nothing is checked.
std::string providerUrlLoginOauthAuthorize(std::string_view domain);    // /login/oauth/authorize
std::string providerUrlLoginOauthAccessToken(std::string_view domain);  // /login/oauth/access_token
std::string providerUrlApiV1User(std::string_view domain);              // /api/v1/user
std::string providerUrlOauthAuthorize(std::string_view domain);         // /oauth/authorize
std::string providerUrlOauthToken(std::string_view domain);             // /oauth/token
std::string providerUrlApiV4User(std::string_view domain);              // /api/v4/user
std::string providerUrlVerifyCredentials(std::string_view domain);      // /api/v1/accounts/verify_credentials
std::string providerUrlOpenidConfiguration(std::string_view domain);    // /.well-known/openid-configuration
std::string providerUrlAuthorize(std::string_view domain);              // /authorize
std::string providerUrlApiToken(std::string_view domain);               // /api/token
std::string providerUrlApiUserinfo(std::string_view domain);            // /api/userinfo

// The key stored with every user of a provider: the whole id for a fixed
// provider ("github"), else the text between the first "," and the next one
// (or the end), the domain of KIND,DOMAIN. A view into `id`.
std::string_view providerKey(std::string_view id);

// Stops start-up with status 1, like every other bad option: the line
// "--oauth2-client: could not find provider by id: " and the id (cut at
// 4096 bytes from "could"), then " (" + `what` + ")" when given. An
// operator's typo is no fault of the program: no abort, no core.
[[noreturn]] void failUnknownProvider(std::string_view id, std::string_view what = {});

// Error lines in the scope "oauth".
void logMissingAuthorizationEndpoint();  // ...the expected 'authorization_endpoint' key
void logMissingTokenEndpoint();          // ...the expected 'token_endpoint' key
void logMissingUserinfoEndpoint();       // ...the expected 'userinfo_endpoint' key
// "GET '" + url + "': " + status.
void logOauthGetFailure(std::string_view url, unsigned status);
// One line of text that came from a provider (a reply body): at most its
// first 4096 bytes, with control bytes written as \xNN so that it stays one
// line and cannot move the terminal.
void logOauthText(std::string_view text);

// The form logOauthText gives a text, for tests and other scopes.
std::string oauthLogSafe(std::string_view text);

}  // namespace mk
