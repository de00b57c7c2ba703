// escape.cc: the HTML text escaper and the lenient UTF-8 reading under it.
#include "templates/lib/escape.h"

#include <new>

#include "markdown/entities.h"

namespace mk::vimo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Runs the escaper over `text`, handing each piece of output to `sink`.
// Bytes that are written as they are gather into one piece, so a plain text
// costs one sink call; a name or a replacement character ends the piece.
template <class Sink>
Status escapeInto(std::string_view text, Sink&& sink) {
    size_t runStart = 0;
    size_t pos = 0;
    auto flush = [&](size_t end) -> Status {
        if (end > runStart) TRY(sink(text.substr(runStart, end - runStart)));
        return {};
    };
    while (pos < text.size()) {
        Utf8Step step = utf8StepAt(text, pos);
        if (step.advance == 0) break;  // a sequence cut off at the end: dropped
        const bool own = step.bytes.data() == text.data() + pos;
        const Entity* entity = entityForCodepoint(step.codepoint);
        if (own && entity == nullptr) {
            pos += step.advance;
            continue;
        }
        TRY(flush(pos));
        TRY(sink(entity != nullptr ? entity->name : step.bytes));
        pos += step.advance;
        runStart = pos;
    }
    return flush(pos);
}

}  // namespace

Utf8Step utf8StepAt(std::string_view text, size_t pos) {
    if (pos >= text.size()) return {{}, 0, 0};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const unsigned char lead = p[0];
    if (lead < 0x80) return {text.substr(pos, 1), lead, 1};

    size_t length;
    char32_t cp;
    char32_t minimum;
    if (lead >= 0xC0 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return {kReplacement, 0xFFFD, 1};
    }
    if (text.size() - pos < length) return {{}, 0, 0};
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(p[i])) return {kReplacement, 0xFFFD, 1};
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {kReplacement, 0xFFFD, 1};
    return {text.substr(pos, length), cp, length};
}

Status writeEscaped(Writer& w, std::string_view text) {
    return escapeInto(text, [&](std::string_view piece) { return w.write(piece); });
}

Status appendEscaped(std::string_view text, std::pmr::string& out) {
    return escapeInto(text, [&](std::string_view piece) -> Status {
        try {
            out.append(piece);
        } catch (const std::bad_alloc&) {
            return Error::OutOfMemory;
        } catch (const std::length_error&) {
            return Error::OutOfMemory;
        }
        return {};
    });
}

std::string_view trimLineFeeds(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

Status writeTextValue(Writer& w, std::string_view text) { return writeEscaped(w, trimLineFeeds(text)); }

}  // namespace mk::vimo
