#include "accounts/git_access.h"

#include "accounts/tokens.h"
#include "server/guards.h"
#include "support/datetime.h"
#include "support/encode.h"
#include "templates/lib/tabs.h"
#include "tracing/trace.h"

namespace mk {

Status fail_unauthorized(Writer& body, Response& response) {
    TRY(response.headers.addHeader("www-authenticate", "Basic"));
    response.status = 401;
    (void)writeStatusLine(body, 401);
    (void)body.write("\n");
    return Error::HttpNoOp;
}

std::optional<BasicCredentials> parseBasicCredentials(std::pmr::memory_resource& mem,
                                                      std::optional<std::string_view> header) {
    // Only the exact scheme spelling: "basic " or "Basic  " are refused.
    if (!header || header->size() < 6 || !header->starts_with("Basic ")) return std::nullopt;
    std::string_view text = header->substr(6);
    Result<size_t> size = base64DecodedLength(text, Base64Padding::Padded);
    if (!size.ok()) return std::nullopt;
    char* buf = static_cast<char*>(mem.allocate(*size ? *size : 1, 1));
    Result<size_t> n = base64DecodeInto(text, Base64Padding::Padded, std::span<char>(buf, *size));
    if (!n.ok()) return std::nullopt;
    std::string_view decoded(buf, *n);
    size_t colon = decoded.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = decoded.substr(colon + 1);
    // A second colon ends the token; what follows it is ignored.
    return BasicCredentials{decoded.substr(0, colon), rest.substr(0, rest.find(':'))};
}

Status git_proto_access_private(Request& request, Writer& body, std::pmr::memory_resource& mem,
                                const Repository& row, Response& response) {
    SpanScope span(MK_HERE);
    std::optional<BasicCredentials> cred = parseBasicCredentials(mem, request.headers.getHeader("authorization"));
    if (!cred) return fail_unauthorized(body, response);
    // Names come from the identity providers and are not unique: each user
    // of the name is tried in id order, or some of them could never push.
    std::pmr::vector<User> users = TRY(byKeyAllUsersName(cred->user, &mem));
    for (const User& user : users) {
        std::pmr::vector<PersonalToken> tokens = TRY(byKeyAllPersonalTokens(user.id, &mem));
        for (const PersonalToken& token : tokens) {
            if (!TRY(verifyToken(cred->token, token.secret))) continue;
            // Recorded as used before the owner test: a refused push still
            // shows on the settings page as the token's last use.
            TRY(updatePersonalTokensLastUpdated(token.id, nowInZone()));
            if (vimo::isAdminOrRepoOwner(&user, static_cast<int64_t>(row.owner))) return {};
            return fail(body, 403);
        }
    }
    return fail_unauthorized(body, response);
}

}  // namespace mk
