// wyhash.h: the fast non-cryptographic 64-bit hash (wyhash, final version 4,
// default secret). It names the content of built-in files in their links
// and keys in-memory maps; never use it where an attacker gains from a
// collision being found on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mk {

uint64_t wyhash(std::string_view data, uint64_t seed = 0);

}  // namespace mk
