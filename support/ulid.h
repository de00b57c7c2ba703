// ulid.h: the identifier of every database row and of every owned
// repository's directory.
//
// 48 bits of milliseconds since 2020-01-01T00:00:00Z, then 80 random bits,
// written as 26 characters of Crockford's base 32:
//
//   chars 1-10   the time as a 50-bit number (top two bits zero: "0"-"7")
//   chars 11-26  the 80 random bits
//
// Both parts are fixed width, most significant digit first, so comparing
// texts byte by byte orders identifiers by time, then by the random part.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

struct Ulid {
    uint64_t time = 0;          // below 2^48
    unsigned __int128 random = 0;  // below 2^80

    bool operator==(const Ulid&) const = default;
};

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Unix milliseconds of 2020-01-01T00:00:00Z, the Ulid epoch.
inline constexpr uint64_t kUlidEpochUnixMillis = 1577836800000ull;

// Now and 80 fresh bits from getrandom. A clock outside the 48-bit range
// after the epoch stops the process: no identifier could be made.
Ulid newUlid();

// The identifier for a given Unix time (milliseconds) and random bytes;
// stops the process when the time is out of range, as newUlid does.
Ulid makeUlid(int64_t unixMillis, const uint8_t (&random)[10]);

std::array<char, 26> formatUlid(const Ulid& id);

// Digit values of the alphabet characters in `text`, in order. Bytes outside
// the alphabet (lower case, I L O U, punctuation) are skipped, never an error:
// that is the stored-text contract other readers rely on.
std::pmr::vector<uint8_t> decodeCrockfordDigits(
    std::string_view text, std::pmr::memory_resource* mr = std::pmr::get_default_resource());

// Reads a stored text back: not 26 bytes, or a time of 2^48 or more, is the
// error `Ulid`. Skipped characters shift the later digits up by five bits.
Result<Ulid> ulidFromText(std::string_view text);

}  // namespace mk
