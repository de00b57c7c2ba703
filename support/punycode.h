// punycode.h: RFC 3492 Punycode, the encoding of non-ASCII domain labels.
//
// Parameters are the RFC's own: base 36, tmin 1, tmax 26, skew 38, damp 700,
// initial bias 72, initial n 128. The "xn--" prefix is not part of either
// direction: callers add and strip it.
//
//   std::string out;
//   punycodeEncode(U"b\u00fccher", out);   // true, out == "bcher-kva"
//   std::u32string label;
//   punycodeDecode("bcher-kva", label);     // true, label == U"b\u00fccher"
#pragma once

#include <string>
#include <string_view>

namespace mk {

// Appends the encoding of `label` to `out`: its ASCII code points in order,
// a "-" when there was at least one, then the deltas in lower-case digits.
// False when a delta or counter would leave the unsigned 32-bit range, which
// a long enough label of high code points does; `out` is then unspecified.
bool punycodeEncode(std::u32string_view label, std::string& out);

// Decodes `text` (the part after "xn--") into `out`, replacing its contents.
// Everything before the last "-" is taken as the basic code points (and must
// be ASCII); the rest are digits ("a"-"z" and "A"-"Z" are 0-25, "0"-"9"
// 26-35). False on any other byte, input ending inside a number, 32-bit
// overflow, or a decoded value above U+10FFFF or in the surrogate range.
bool punycodeDecode(std::string_view text, std::u32string& out);

}  // namespace mk
