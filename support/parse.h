// parse.h: the one family of integer parsers for numbers that arrive as text
// (options, headers, cookies, form fields, database columns, Git headers,
// URL ports, /proc/cpuinfo), and whole-file read-only mapping.
//
// The rule shared by every member:
//   - an empty text is InvalidCharacter;
//   - the text is scanned from its last byte to its first; a byte that is not
//     a digit ("0"-"9", "a"-"z", "A"-"Z") is InvalidCharacter, a digit not
//     below the base is Overflow (so in base 10 every letter is Overflow);
//   - a value above the width's maximum is Overflow, however many leading
//     zeros the text has;
//   - the first offending byte seen from the end decides the error: for the
//     16-bit parser "x70000" is Overflow and "70000x" InvalidCharacter.
// No sign, white space, base prefix or separator is accepted. Nothing
// allocates.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

Result<uint32_t> parseDigitsRadix(std::string_view text, uint8_t base);
Result<uint16_t> parseDigitsU16(std::string_view text);
Result<uint64_t> parseDigitsUsize(std::string_view text);
Result<uint64_t> parseDigitsU64(std::string_view text);

// Exactly two bytes; the second is examined first.
Result<uint8_t> parseTwoDigits(std::string_view two);
Result<uint8_t> parseHexByte(std::string_view two);

// The value of one hexadecimal digit of either case, or -1 for any other
// byte: for scanners that take a number a digit at a time as bytes arrive.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Maps the whole of an open file read-only and private. A file of length
// zero gives an empty mapping. The mapping is released with the handle.
Result<Mapping> mapFileReadOnly(int fd);

}  // namespace mk
