// tokens.h: personal access tokens, the passwords Git clients present over
// HTTP Basic authentication.
//
// A token is 20 random bytes as 40 lower-case hex digits. Only its Argon2id
// hash is kept, in the standard PHC form (118 characters):
//
//   $argon2id$v=19$m=19456,t=2,p=1$<salt: 43 chars>$<hash: 43 chars>
//
// with a 32-byte random salt and a 32-byte output, both Base64 without
// padding. The clear token exists only in the creating answer's cookie and
// on the one page that shows it.
//
// Beside the hash each row keeps the token's lookup tag, the first 8 bytes
// of its SHA-256 in hex, so that a presented token is verified only against
// the row it names: a wrong password then costs no Argon2id computation at
// all, however many tokens the user holds. The tag gives nothing away worth
// having: finding a token from it means searching 160 random bits.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

inline constexpr size_t kTokenHexLength = 40;
inline constexpr size_t kTokenHashLength = 118;
inline constexpr size_t kTokenLookupLength = 16;

// The most tokens one user may hold. Each is a row every Git sign-in of the
// user could have to consider; a user who needs more revokes old ones.
inline constexpr uint64_t kMaxTokensPerUser = 20;

// 20 bytes of the system's random source as hex (NoRandomBytes when it
// gives none).
Result<std::array<char, kTokenHexLength>> newTokenText();

// The lookup tag of `token` (OutOfMemory when the digest cannot be made).
Result<std::array<char, kTokenLookupLength>> tokenLookupTag(std::string_view token);

// The PHC string of `token` under a fresh salt. Heavy (19 MiB, 2 passes):
// callers run it before taking any lock.
Result<std::string> hashToken(std::string_view token);

// Whether `token` is the one `stored` was made from. The stored text is read
// as a PHC string of argon2d, argon2i or argon2id, version 19, with
// parameters no larger than the server would ever write tenfold; anything
// else never verifies (a damaged row must not let a password in, nor make
// the server allocate what a forged string asks for). The comparison is the
// library's constant-time one. Exhausted memory or threads: OutOfMemory or
// SystemResources, which the caller passes up.
Result<bool> verifyToken(std::string_view token, std::string_view stored);

}  // namespace mk
