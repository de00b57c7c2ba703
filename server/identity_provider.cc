/*
 * Turns the oauth2-client option into the one entry of the providers() list. The value is split at
 * its bars, and its first part is looked up in two constant tables, one keyed by the whole id, the
 * other by the kind before a comma. Only a row without URL builders needs the network, to fetch
 * the discovery document of its domain. checkOauthClientOption judges the id and the shape from
 * the tables alone. configureProvider resolves the id, checks the three addresses, adds the
 * client's id and secret and then replaces the list, ending the process if a step fails.
 */
#include "server/identity_provider.h"

#include <cstdlib>

#include "accounts/provider.h"
#include "support/https.h"
#include "support/json.h"
#include "support/log.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/uri.h"

namespace mk {

namespace {

// The discovery document is small; anything near this size is not one.
constexpr size_t kMaxDiscoveryBody = 5 * 1024 * 1024;

// Joined by literal concatenation, so slug has to be a string literal, not a variable. Undefined
// again once both tables are built.
#define MK_SIMPLE_ICON(slug) "https://cdn.jsdelivr.net/npm/simple-icons@5.13.0/icons/" slug ".svg"

// A provider whose id alone settles everything. The views point at literals, so the table can be
// constexpr and needs no start-up code.
struct FixedProvider {
    std::string_view id;
    std::string_view authorize;
    std::string_view token;
    std::string_view userinfo;
    std::string_view scope;
    std::string_view nameProp;
    std::string_view namePrefix;
    std::string_view idProp;
    std::string_view logo;
    std::string_view color;
};

// The services' own hosts; README.md lists them.
constexpr FixedProvider kFixed[] = {
    {"amazon", "https://www.amazon.com/ap/oa", "https://api.amazon.com/auth/o2/token",
     "https://api.amazon.com/user/profile", "profile", "name", "", "user_id", MK_SIMPLE_ICON("amazon"),
     "#FF9900"},
    {"battle.net", "https://us.battle.net/oauth/authorize", "https://oauth.battle.net/oauth/token",
     "https://oauth.battle.net/oauth/userinfo", "openid", "battletag", "", "id", MK_SIMPLE_ICON("battledotnet"),
     "#00AEFF"},
    {"discord", "https://discord.com/api/oauth2/authorize", "https://discord.com/api/oauth2/token",
     "https://discord.com/api/users/@me", "identify", "username", "@", "id", MK_SIMPLE_ICON("discord"),
     "#7289DA"},
    {"facebook", "https://graph.facebook.com/oauth/authorize", "https://graph.facebook.com/oauth/access_token",
     "https://graph.facebook.com/me", "", "name", "", "id", MK_SIMPLE_ICON("facebook"), "#1877F2"},
    {"github", "https://github.com/login/oauth/authorize", "https://github.com/login/oauth/access_token",
     "https://api.github.com/user", "read:user", "login", "@", "id", MK_SIMPLE_ICON("github"), "#181717"},
    {"google", "https://accounts.google.com/o/oauth2/v2/auth", "https://www.googleapis.com/oauth2/v4/token",
     "https://www.googleapis.com/oauth2/v1/userinfo?alt=json", "profile", "name", "", "id",
     MK_SIMPLE_ICON("google"), "#4285F4"},
    {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token", "https://graph.microsoft.com/v1.0/me/",
     "https://graph.microsoft.com/user.read", "displayName", "", "id", MK_SIMPLE_ICON("microsoft"), "#666666"},
    {"railway", "https://backboard.railway.com/oauth/auth", "https://backboard.railway.com/oauth/token",
     "https://backboard.railway.com/oauth/me", "openid+profile", "name", "", "id", MK_SIMPLE_ICON("railway"),
     "#0B0D0E"},
    {"reddit", "https://www.reddit.com/api/v1/authorize", "https://www.reddit.com/api/v1/access_token",
     "https://oauth.reddit.com/api/v1/me", "identity", "name", "u/", "id", MK_SIMPLE_ICON("reddit"), "#FF4500"},
};

using UrlBuilder = std::string (*)(std::string_view);

// A provider that anyone can host, chosen by an id of the form "kind,domain". The builders turn
// the domain into addresses; the other columns hold for every domain of the kind.
struct DomainKind {
    std::string_view kind;
    UrlBuilder authorize;  // all three null: the addresses come from discovery
    UrlBuilder token;
    UrlBuilder userinfo;
    std::string_view scope;
    std::string_view nameProp;
    std::string_view namePrefix;
    std::string_view idProp;
    std::string_view logo;
    std::string_view color;
};

// Compared in this order, exactly (case matters).
constexpr DomainKind kKinds[] = {
    {"gitea", providerUrlLoginOauthAuthorize, providerUrlLoginOauthAccessToken, providerUrlApiV1User, "",
     "username", "@", "id", MK_SIMPLE_ICON("gitea"), "#609926"},
    {"forgejo", providerUrlLoginOauthAuthorize, providerUrlLoginOauthAccessToken, providerUrlApiV1User, "",
     "username", "@", "id", MK_SIMPLE_ICON("forgejo"), "#FB923C"},
    {"gitlab", providerUrlOauthAuthorize, providerUrlOauthToken, providerUrlApiV4User, "read_user", "username",
     "@", "id", MK_SIMPLE_ICON("gitlab"), "#FCA121"},
    {"mastodon", providerUrlOauthAuthorize, providerUrlOauthToken, providerUrlVerifyCredentials, "read:accounts",
     "username", "@", "id", MK_SIMPLE_ICON("mastodon"), "#3088D4"},
    {"pleroma", providerUrlOauthAuthorize, providerUrlOauthToken, providerUrlVerifyCredentials, "read:accounts",
     "username", "@", "id", MK_SIMPLE_ICON("pleroma"), "#FBA457"},
    {"oidc", nullptr, nullptr, nullptr, "openid", "preferred_username", "", "sub", MK_SIMPLE_ICON("openid"),
     "#F78C40"},
    {"waffle", providerUrlAuthorize, providerUrlApiToken, providerUrlApiUserinfo, "openid profile",
     "preferred_username", "@", "sub", "https://cdn.jsdelivr.net/gh/twitter/twemoji@14.0.2/assets/72x72/1f9c7.png",
     "#f4900c"},
};

#undef MK_SIMPLE_ICON

// Leaves client_id and client_secret alone: they come from the option, and configureProvider fills
// them in last.
Provider fromFixed(const FixedProvider& f) {
    Provider p;
    p.id = f.id;
    p.authorize_url = f.authorize;
    p.token_url = f.token;
    p.userinfo_url = f.userinfo;
    p.scope = f.scope;
    p.name_prop = f.nameProp;
    p.name_prefix = f.namePrefix;
    p.id_prop = f.idProp;
    p.logo = f.logo;
    p.color = f.color;
    return p;
}

// The three endpoints of a parsed discovery document, or absent after the
// line naming the first one missing. A root that is not an object counts as
// an object without members.
std::optional<OpenidEndpoints> readEndpoints(const JsonDocument& doc, std::string* why) {
    json::CurrentDocument current(doc);
    std::optional<JsonValue> root = json::asObject(doc.root);
    // With no object at the root each lookup comes back absent, so a document such as [] is
    // reported as lacking its authorization_endpoint. The views returned point into the document.
    auto member = [&root](std::string_view key) -> std::optional<std::string_view> {
        if (!root) return std::nullopt;
        return json::objectGetString(*root, key);
    };
    OpenidEndpoints out;
    auto authorization = member("authorization_endpoint");
    if (!authorization) {
        logMissingAuthorizationEndpoint();
        if (why) *why = "no 'authorization_endpoint' string in the document";
        return std::nullopt;
    }
    auto token = member("token_endpoint");
    // The members are tested one after another, so a document without token and userinfo endpoints
    // is reported for the token one alone.
    if (!token) {
        logMissingTokenEndpoint();
        if (why) *why = "no 'token_endpoint' string in the document";
        return std::nullopt;
    }
    auto userinfo = member("userinfo_endpoint");
    if (!userinfo) {
        logMissingUserinfoEndpoint();
        if (why) *why = "no 'userinfo_endpoint' string in the document";
        return std::nullopt;
    }
    // Copies: the document goes away when this returns.
    out.authorization = std::string(*authorization);
    out.token = std::string(*token);
    out.userinfo = std::string(*userinfo);
    return out;
}

}  // namespace

// "github|abc|s1|x" gives id "github", client id "abc" and secret "s1": text after a third bar is
// dropped. "github|abc" sets only the id and leaves complete unset, so callers must test complete
// before they use the other two. Empty parts still count: "github||" is complete.
OauthClientOption splitOauthClientOption(std::string_view value) {
    OauthClientOption out;
    size_t first = value.find('|');
    // Without a bar, first is npos and substr takes the whole value as the id.
    out.id = value.substr(0, first);
    if (first == std::string_view::npos) return out;
    std::string_view rest = value.substr(first + 1);
    size_t second = rest.find('|');
    if (second == std::string_view::npos) return out;
    out.clientId = rest.substr(0, second);
    rest = rest.substr(second + 1);
    out.clientSecret = rest.substr(0, rest.find('|'));
    out.complete = true;
    return out;
}

// Has three outcomes. An error means a bad URI, a failed request or a body that is not JSON, and
// leaves why untouched. An empty optional means that an answer came but was of no use, and why
// then says what was wrong if the caller passed one. Otherwise the endpoints are returned.
Result<std::optional<OpenidEndpoints>> discoverOpenidConfiguration(std::string_view domain, std::string* why) {
    std::string url = providerUrlOpenidConfiguration(domain);
    // Refuse what is no URI at all before any connection is made.
    TRY(parseUri(url));

    HttpsRequest request;
    request.url = url;
    request.maxBody = kMaxDiscoveryBody;
    HttpsResponse response = TRY(httpsRequest(request));

    if (response.status != 200) {
        logOauthGetFailure(url, response.status);
        logOauthText(response.body);
        // Just the number, such as "404": configureProvider puts the address that was asked in
        // front of it.
        if (why) *why = strCat(response.status);
        return std::optional<OpenidEndpoints>();
    }
    JsonDocument doc = TRY(json::parse(response.body));
    return readEndpoints(doc, why);
}

// Works without the network and ignores what follows the comma, so "gitea," passes here. The two
// tables don't mix: "github,example.org" is unknown because github is no kind, and a bare "gitea"
// because it has no comma.
bool providerIdKnown(std::string_view id) {
    for (const FixedProvider& f : kFixed)
        if (f.id == id) return true;
    size_t comma = id.find(',');
    if (comma == std::string_view::npos) return false;
    for (const DomainKind& k : kKinds)
        if (k.kind == id.substr(0, comma)) return true;
    return false;
}

// Must accept the same ids as providerIdKnown, so both walk the same tables in the same order. An
// id that matches no row gives an empty optional with why untouched; an error can come only from
// discovery.
Result<std::optional<Provider>> resolveProvider(std::string_view id, std::string* why) {
    for (const FixedProvider& f : kFixed)
        if (f.id == id) return std::optional<Provider>(fromFixed(f));

    size_t comma = id.find(',');
    if (comma == std::string_view::npos) return std::optional<Provider>();
    std::string_view kind = id.substr(0, comma);
    // Split at the first comma: further commas stay in the domain.
    std::string_view domain = id.substr(comma + 1);
    for (const DomainKind& k : kKinds) {
        if (k.kind != kind) continue;
        Provider p;
        // The whole id is kept, domain included, so two servers of the same kind remain distinct.
        p.id = id;
        // Only this pointer is tested, so a row must set all three builders or none; a lone null
        // token or userinfo would be called.
        if (k.authorize != nullptr) {
            p.authorize_url = k.authorize(domain);
            p.token_url = k.token(domain);
            p.userinfo_url = k.userinfo(domain);
        } else {
            std::optional<OpenidEndpoints> found = TRY(discoverOpenidConfiguration(domain, why));
            if (!found) return std::optional<Provider>();
            p.authorize_url = std::move(found->authorization);
            p.token_url = std::move(found->token);
            p.userinfo_url = std::move(found->userinfo);
        }
        p.scope = k.scope;
        p.name_prop = k.nameProp;
        p.name_prefix = k.namePrefix;
        p.id_prop = k.idProp;
        p.logo = k.logo;
        p.color = k.color;
        return std::optional<Provider>(std::move(p));
    }
    return std::optional<Provider>();
}

namespace {

// The provider's addresses are asked by the HTTPS client, which speaks
// https alone, and the browser is sent to the first: anything but an
// https address with a host (a "javascript:" one, say) is no provider's.
// A byte outside the printable ones would not survive a header either.
bool isHttpsAddress(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    // The bare scheme is refused too, so rest below has at least one character.
    if (address.size() <= kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    std::string_view rest = address.substr(kScheme.size());
    if (rest.find_first_of("/?#") == 0) return false;  // no host
    for (char c : address) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be refused as
        // control characters; the cast lets them through.
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return false;
    }
    return true;
}

void logTwoBars() {
    // The value holds the secret: name only its expected shape.
    log::error("oauth2-client must be ID|CLIENT_ID|CLIENT_SECRET, with two \"|\"");
}

}  // namespace

// An unset option is fine. An unknown id is reported ahead of missing bars, and missing bars give
// false here where configureProvider would exit.
bool checkOauthClientOption() {
    std::optional<std::string_view> value = options().getOption("oauth2-client");
    if (!value) return true;
    OauthClientOption option = splitOauthClientOption(*value);
    if (!providerIdKnown(option.id)) failUnknownProvider(option.id);
    if (!option.complete) {
        logTwoBars();
        return false;
    }
    return true;
}

// An unset option leaves providers() as it was. The steps below count on failUnknownProvider not
// returning: right after those calls the result is dereferenced.
Status configureProvider() {
    std::optional<std::string_view> value = options().getOption("oauth2-client");
    if (!value) return {};
    log::debug("setting up oauth2 client...");
    OauthClientOption option = splitOauthClientOption(*value);
    std::string why;
    Result<std::optional<Provider>> resolved = resolveProvider(option.id, &why);
    // Only an oidc id gets this far without a provider: its discovery
    // failed. The operator is told where the server looked and what it
    // found there, and the process ends like every other bad option.
    auto discovery = [&] {
        // Called only after a discovery, which needs a "kind,domain" id, so the comma is there.
        size_t comma = option.id.find(',');
        return strCat("GET '", providerUrlOpenidConfiguration(option.id.substr(comma + 1)), "': ");
    };
    if (!resolved) failUnknownProvider(option.id, discovery() + std::string(errorName(resolved.error())));
    if (!*resolved) {
        // A discovery that comes back empty has always filled why, so an empty one means that no
        // table row matched.
        if (why.empty()) failUnknownProvider(option.id);
        failUnknownProvider(option.id, discovery() + why);
    }
    std::optional<Provider>& provider = *resolved;
    // The first pair spells out its type so that the loop can deduce the element type of the list.
    // Every provider is checked, whether its addresses came from a table, a builder or a discovery
    // document.
    for (auto [member, address] : {std::pair<std::string_view, std::string_view>{"authorization_endpoint",
                                                                                 provider->authorize_url},
                                   {"token_endpoint", provider->token_url},
                                   {"userinfo_endpoint", provider->userinfo_url}}) {
        if (isHttpsAddress(address)) continue;
        std::string shown = oauthLogSafe(address);
        // The id is cut to 4096 bytes to bound the log line, as it can be as long as the option's
        // value.
        log::error("--oauth2-client: the ", member, " of ", option.id.substr(0, 4096), " is not an https address: '",
                   shown, "'");
        std::exit(1);
    }
    // Tested after resolving, so an oidc value that lacks a bar still causes a discovery request
    // when this function runs.
    if (!option.complete) {
        logTwoBars();
        std::exit(1);
    }
    provider->client_id = option.clientId;
    provider->client_secret = option.clientSecret;
    // The list changes only after every check has passed. Clearing it first leaves exactly one
    // provider, even after a second call.
    providers().clear();
    providers().push_back(std::move(*provider));
    return {};
}

}  // namespace mk
