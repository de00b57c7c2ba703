// git_access.h: HTTP Basic access of Git clients to private repositories.
//
// Git over HTTP calls git_proto_access_private for every request whose pull
// or push level is private and serves it only when it returns nothing.
//
// The credentials are HTTP Basic: "Basic " (exactly) and the padded Base64
// of "<user name>:<token>". Every user of that name is tried, in id order,
// and each of their tokens oldest first; the first token that verifies is
// recorded as used ("Last Used" on the settings page) and then decides:
// the administrator or the repository's owner passes, anybody else gets
// 403. No verifying token: 401 with "www-authenticate: Basic".
//
// What a sign-in costs: only rows whose lookup tag is the presented token's
// are verified (rows from before the tag, which have none, are verified as
// they always were, and get their tag at their first good use), so a wrong
// password costs no Argon2id computation once a user's rows carry tags.
// Verifications for one user name run one at a time (VerifyGate), the
// others queued. A credential that verified is remembered for
// kRememberCredential, by the SHA-256 of the whole "<name>:<token>" text,
// so the further requests of one clone or push need no Argon2id; a
// remembered credential still needs its row, unchanged, and revoking the
// token forgets it at once.
#pragma once

#include <chrono>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

struct BasicCredentials {
    std::string_view user;
    std::string_view token;  // up to a second ":", if any
};
// The credentials of an "authorization" value, decoded into `mem`; none for
// a missing header, another scheme, bad Base64 or no ":".
std::optional<BasicCredentials> parseBasicCredentials(std::pmr::memory_resource& mem,
                                                      std::optional<std::string_view> header);

// Nothing: access granted. `answered()`: a 401 or 403 answer has been written.
// Anything else: passed up to the frame.
Status git_proto_access_private(Request& request, Writer& body, std::pmr::memory_resource& mem,
                                const Repository& row, Response& response);

inline constexpr std::chrono::seconds kRememberCredential{60};
inline constexpr size_t kRememberedCredentialsMax = 1024;
// The longest a Git request waits for its turn to verify.
inline constexpr std::chrono::seconds kVerifyWaitMax{30};

// Forgets every remembered credential of the token row `tokenId`: called
// when the token is revoked.
void forgetRememberedToken(uint64_t tokenId);

// "www-authenticate: Basic", status 401 and its status text; `answered()` (or
// the header's error).
Status fail_unauthorized(Writer& body, Response& response);

}  // namespace mk
