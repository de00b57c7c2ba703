// startup.h: the server's start-up and shutdown routine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

// Runs start-up, serves until SIGINT or SIGTERM, then shuts down. Returns
// nothing after a clean shutdown, or the error that stopped start-up.
Status serverMain(int argc, const char* const* argv, const char* const* envp);

// The base of the default data directory: XDG_DATA_HOME when set (even to
// ""), else HOME + "/.local/share", else none.
std::optional<std::string> dataBaseDir(const char* const* envp);

// The session secret from its option text: the first min(len/2, 32) pairs
// of hex digits overwrite the bytes of `secret` (random beforehand). A
// character among the first 64 that is no hexadecimal digit is refused as
// support/parse.h's rule names it (InvalidCharacter, or Overflow for a
// letter past "f"), before an odd length is refused as InvalidCharacter.
Status applySessionSecret(std::string_view text, uint8_t (&secret)[32]);

struct OsRelease {
    std::optional<std::string_view> version;
    std::optional<std::string_view> name;
};
// The first VERSION_ID= and NAME= lines, with double quotes removed from
// both ends of their values.
OsRelease parseOsRelease(std::string_view content);

}  // namespace mk
