// domain_to_ascii.h: the Unicode step of turning a special URL's host into an
// ASCII domain.
#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

// Takes the percent-decoded host (valid UTF-8) and returns the domain as
// ASCII by UTS #46 (mapping, NFC, label checks, Punycode for non-ASCII
// labels), labels joined by ".". The caller then checks the result (empty,
// forbidden code points, IPv4). Errors: InvalidURL, OutOfMemory.
Result<std::pmr::string> domainToAscii(std::pmr::memory_resource* mem, std::string_view domain);

}  // namespace mk
