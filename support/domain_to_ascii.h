// domain_to_ascii.h: the Unicode step of turning a special URL's host into an
// ASCII domain.
#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

// Takes the percent-decoded host (valid UTF-8) and returns the domain as
// ASCII, labels joined by ".", in lower case. The caller then checks the
// result (empty, forbidden code points, IPv4).
//
// Until internationalised names are supported, only ASCII hosts are
// accepted: a non-ASCII byte, or a label starting "xn--" in any case, fails
// with InvalidURL. Errors: InvalidURL, OutOfMemory.
Result<std::pmr::string> domainToAscii(std::pmr::memory_resource* mem, std::string_view domain);

// Appends the Punycode encoding (RFC 3492, its own parameters) of one label,
// given as valid UTF-8, without the "xn--" prefix: "b\xc3\xbc" "cher" gives
// "bcher-kva". A label whose encoding would overflow 32-bit arithmetic fails
// with InvalidURL. Errors: InvalidURL, OutOfMemory.
Status appendPunycode(std::pmr::string& out, std::string_view label);

}  // namespace mk
