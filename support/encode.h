// encode.h: byte-level text encoders shared by the page templates, the URL
// library and the accounts code: percent-encoding of URL path components,
// hexadecimal, and Base64 (RFC 4648, standard alphabet).
//
// All of them work on bytes, so any input, valid UTF-8 or not, has exactly
// one encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk {

// ---- Percent-encoding -------------------------------------------------------

// The URL path percent-encode set: the C0 controls, space, '"', '#', '<',
// '>', '?', '^', '`', '{', '}', DEL and every byte from 0x80 up. The URL
// parser encodes path segments with it.
bool isUrlUnsafe(uint8_t byte);

// The bytes `urlencode_component` encodes: everything isUrlUnsafe encodes,
// plus '$', '%', '&', '+', ',', '/', ':', ';', '=', '@', '[', '\\', ']' and
// '|'. What passes is exactly the ASCII letters and digits and
// "-._~!'()*". Links percent-encode each path segment (and ref) with this
// set, keeping the "/" between segments.
bool isUrlReserved(uint8_t byte);

// Writes `text` with every byte for which isUrlReserved holds written as "%"
// and two upper-case hex digits; other bytes unchanged. Nothing is decoded
// first, so an existing "%" becomes "%25" (not idempotent). Fails only with
// the writer's error; runs of unchanged bytes go out in one write each.
//   "a b/c%d" -> "a%20b%2Fc%25d",  "\xC3\xA9" -> "%C3%A9"
Status urlencode_component(Writer& out, std::string_view text);

// The same encoding appended to a string (for building a Location value or
// a link before it is escaped).
void appendUrlencodedComponent(std::string& out, std::string_view text);

// A path of "/"-separated segments: each segment encoded as by
// urlencode_component, the "/" between segments kept, so every byte that
// could end or change an address is encoded and the path keeps its shape.
// Empty segments stay empty. Fails only with the writer's error.
//   "docs/a b#1.md" -> "docs/a%20b%231.md",  "a//b/" -> "a//b/"
Status urlencodeSegments(Writer& out, std::string_view path);

// The same appended to a string. The result never holds a CR or LF, so it
// may go into a header value (a `Location`) as it is.
void appendUrlencodedSegments(std::string& out, std::string_view path);

// ---- Hexadecimal ------------------------------------------------------------

bool isHexDigit(char c);  // 0-9, a-f, A-F

// Two digits per byte, high nibble first: exactly 2 * bytes.size() chars.
void hexLowerInto(std::span<const uint8_t> bytes, std::span<char> out);
std::string hexLower(std::span<const uint8_t> bytes);
std::string hexUpper(std::span<const uint8_t> bytes);

// ---- Base64 (RFC 4648 section 4, "A-Za-z0-9+/") -----------------------------

enum class Base64Padding : uint8_t {
    Padded,    // "=" fills the last group to 4 characters
    Unpadded,  // no "="; the text ends with the last data character
};

// Characters the encoding of `n` bytes takes.
size_t base64EncodedLength(size_t n, Base64Padding padding);

// Writes exactly base64EncodedLength(bytes.size()) characters to `out`,
// which must have room for them.
void base64EncodeInto(std::string_view bytes, Base64Padding padding, std::span<char> out);
std::string base64Encode(std::string_view bytes, Base64Padding padding = Base64Padding::Padded);

// Bytes that `text` decodes to, judged by its length and (padded) its
// trailing "="s alone: InvalidPadding when no valid text has that length.
// Padded: the length must be a multiple of 4. Unpadded: the length may not
// leave a single character over a multiple of 4.
Result<size_t> base64DecodedLength(std::string_view text, Base64Padding padding);

// Strict decoding: a character outside the alphabet is InvalidCharacter; a
// length no encoding has, a "=" anywhere but the last one or two places of a
// padded text, or left-over bits that are not zero (a second spelling of the
// same bytes) is InvalidPadding. `out` must have room for
// base64DecodedLength(text) bytes; returns how many were written.
Result<size_t> base64DecodeInto(std::string_view text, Base64Padding padding, std::span<char> out);
Result<std::string> base64Decode(std::string_view text, Base64Padding padding = Base64Padding::Padded);

}  // namespace mk
