// escape.h: the one HTML text escaper of the page writers and template
// helpers.
//
// Works per code point of a lenient UTF-8 reading of the text: the 87
// pass-through characters (see isEscapePassThrough) are written as they are;
// any other code point that a single-code-point named reference ending in
// ";" stands for is written as the first such name in byte order of the
// names ("&AMP;", "&LT;", "&GT;", "&QUOT;", "&Tab;", "&NonBreakingSpace;");
// every other code point is written as its own bytes ("~", CR, "▶", emoji).
// The apostrophe passes, so escaped text is safe in element content and
// between double quotes, never between single quotes.
//
//   writeEscaped(w, "a<b & \"c\"")   writes   a&LT;b &AMP; &QUOT;c&QUOT;
//
// Undecodable bytes are written as U+FFFD, one per byte that could not start
// a sequence; a sequence cut off by the end of the text is dropped. Nothing
// fails except the sink.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// One step of the lenient UTF-8 reading (support/utf8.h): the bytes to
// stand for one code point (a view into the text, or the three bytes of
// U+FFFD), that code point, and how far the reading moves on.
struct Utf8Step {
    std::string_view bytes;
    char32_t codepoint;
    size_t advance;  // 0: the text is at its end
};

// The step at `pos`: a well-formed sequence is one step; any byte that does
// not start one (a stray continuation, an overlong or surrogate form, a
// sequence cut short, by the end of the text too) is U+FFFD with advance 1,
// and the reading goes on with the next byte, so no valid text is lost.
Utf8Step utf8StepAt(std::string_view text, size_t pos);

// Writes `text` escaped. Returns the writer's error at the first write that
// fails; what was written before stays.
Status writeEscaped(Writer& w, std::string_view text);

// How many bytes writeEscaped writes for `text`, writing none: what a
// page will cost can be known before it is written.
uint64_t escapedSize(std::string_view text);

// The same bytes appended to `out`; OutOfMemory when it cannot grow.
Status appendEscaped(std::string_view text, std::pmr::string& out);

// `text` without the line feeds at its start and at its end (only line
// feeds: blanks, tabs and carriage returns stay).
std::string_view trimLineFeeds(std::string_view text);

// A text value of a page: trimmed of line feeds, then escaped.
Status writeTextValue(Writer& w, std::string_view text);

}  // namespace mk::vimo
