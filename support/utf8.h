// utf8.h: lenient UTF-8 iteration for text that came from outside (file
// names, commit messages, e-mail addresses) and must be written out anyway.
//
// `nextUtf8Sequence` never fails. Every well-formed sequence comes out as its
// own bytes; every byte that does not start one comes out as U+FFFD and the
// iteration goes on with the byte after it. So the pieces joined together are
// always valid UTF-8, valid input comes out unchanged, and no valid text is
// ever lost behind a bad byte:
//
//   Utf8Iterator it{text};
//   while (auto piece = nextUtf8Sequence(it)) TRY(out.write(*piece));
//
// Well-formed means the sequences of the Unicode Standard's table of
// well-formed byte sequences: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mk {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The caller's iteration state: the text and the next unread byte.
struct Utf8Iterator {
    std::string_view text;
    size_t pos = 0;
};

// The next piece of the text, 1 to 4 bytes, or nothing at the end. A piece
// is either a view into the text (one well-formed sequence) or
// kReplacementCharacter, which stands for exactly one input byte: a byte that
// cannot start a sequence, or a lead byte whose sequence is ill-formed or
// cut off by the end of the text. After the replacement the bytes that
// followed the lead are read again as leads of their own, so "a" E2 "A"
// gives "a", U+FFFD, "A". Allocates nothing.
std::optional<std::string_view> nextUtf8Sequence(Utf8Iterator& it);

// The code point of one well-formed sequence as returned by
// nextUtf8Sequence (1 to 4 bytes). Anything else is a bug.
uint32_t utf8CodePoint(std::string_view sequence);

// Whether the whole text is well-formed UTF-8 (the empty text is).
bool isValidUtf8(std::string_view text);

// Writes the scalar value `cp` as one to four bytes into `out` and returns
// how many.
size_t encodeUtf8(char32_t cp, char* out);

// Appends `cp` in UTF-8 to any string with append(const char*, size_t).
template <class String>
void appendUtf8(String& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, encodeUtf8(cp, bytes));
}

}  // namespace mk
