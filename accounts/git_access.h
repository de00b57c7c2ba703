// git_access.h: HTTP Basic access of Git clients to private repositories.
//
// Git over HTTP asks gitAccessPrivate for every request whose pull or push
// level is private and serves it only when access is granted; it answers
// Unauthorized with 401 and "www-authenticate: Basic", Forbidden with 403.
//
// The credentials are HTTP Basic: "Basic " (exactly) and the padded Base64
// of "<user name>:<token>". Every user of that name is tried, in id order,
// and each of their tokens oldest first; the first token that verifies is
// recorded as used ("Last Used" on the settings page) and then decides:
// the administrator or the repository's owner is granted access, anybody
// else forbidden. No verifying token: unauthorized.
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

#include "support/error.h"

namespace mk {

struct BasicCredentials {
    std::string_view user;
    std::string_view token;  // up to a second ":", if any
};
// The credentials of an "authorization" value, decoded into `mem`; none for
// a missing header, another scheme, bad Base64 or no ":".
std::optional<BasicCredentials> parseBasicCredentials(std::pmr::memory_resource& mem,
                                                      std::optional<std::string_view> header);

enum class GitAccess { Granted, Unauthorized, Forbidden };

// The decision for a request carrying the "authorization" value
// `authorization` (none without the header) on a private level of a
// repository owned by user `owner`. Database errors, running out of memory
// and a wait for the verification's turn past kVerifyWaitMax are passed up.
Result<GitAccess> gitAccessPrivate(std::pmr::memory_resource& mem, std::optional<std::string_view> authorization,
                                   uint64_t owner);

inline constexpr std::chrono::seconds kRememberCredential{60};
inline constexpr size_t kRememberedCredentialsMax = 1024;
// The longest a Git request waits for its turn to verify.
inline constexpr std::chrono::seconds kVerifyWaitMax{30};

// Forgets every remembered credential of the token row `tokenId`: called
// when the token is revoked.
void forgetRememberedToken(uint64_t tokenId);

}  // namespace mk
