// escape.cc: the HTML text escaper and the lenient UTF-8 reading under it.
#include "templates/lib/escape.h"

#include <new>

#include "markdown/entities.h"
#include "support/memory.h"
#include "support/utf8.h"

namespace mk::vimo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// For each ASCII byte: whether it is written as it is. An ASCII byte is a
// whole code point by itself, so the table answers what a step through the
// UTF-8 reading would.
struct AsciiPlain {
    bool plain[128];
    uint8_t written[128];  // the bytes each is written as
    AsciiPlain() {
        for (char32_t c = 0; c < 128; ++c) {
            const Entity* e = entityForCodepoint(c);
            plain[c] = e == nullptr;
            written[c] = static_cast<uint8_t>(e == nullptr ? 1 : e->name.size());
        }
    }
};

const AsciiPlain& asciiPlain() {
    static const AsciiPlain table;
    return table;
}

// Runs the escaper over `text`, handing each piece of output to `sink`.
// Bytes that are written as they are gather into one piece, so a plain text
// costs one sink call; a name or a replacement character ends the piece.
// ASCII, most of any page, is judged a byte at a time from a table; only
// the rest goes through the UTF-8 reading.
template <class Sink>
Status escapeInto(std::string_view text, Sink&& sink) {
    const bool* plain = asciiPlain().plain;
    const char* data = text.data();
    const size_t size = text.size();
    size_t runStart = 0;
    size_t pos = 0;
    auto flush = [&](size_t end) -> Status {
        if (end > runStart) TRY(sink(text.substr(runStart, end - runStart)));
        return {};
    };
    while (pos < size) {
        const unsigned char b = static_cast<unsigned char>(data[pos]);
        if (b < 0x80) {
            if (plain[b]) {
                ++pos;
                continue;
            }
            TRY(flush(pos));
            TRY(sink(entityForCodepoint(b)->name));
            runStart = ++pos;
            continue;
        }
        Utf8Step step = utf8StepAt(text, pos);
        if (step.advance == 0) break;  // the end of the text
        const bool own = step.bytes.data() == data + pos;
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
    Utf8Iterator it{text, pos};
    std::optional<std::string_view> piece = nextUtf8Sequence(it);
    if (!piece) return {{}, 0, 0};
    const size_t advance = it.pos - pos;
    // An undecodable byte comes back as the replacement character's own
    // bytes, not as a view into the text.
    if (piece->data() != text.data() + pos) return {kReplacement, 0xFFFD, advance};
    return {*piece, utf8CodePoint(*piece), advance};
}

Status writeEscaped(Writer& w, std::string_view text) {
    return escapeInto(text, [&](std::string_view piece) { return w.write(piece); });
}

uint64_t escapedSize(std::string_view text) {
    // The steps of escapeInto, counted rather than written.
    const uint8_t* written = asciiPlain().written;
    uint64_t n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            n += written[b];
            ++pos;
            continue;
        }
        const Utf8Step step = utf8StepAt(text, pos);
        if (step.advance == 0) break;
        const Entity* entity = entityForCodepoint(step.codepoint);
        n += entity != nullptr ? entity->name.size() : step.bytes.size();
        pos += step.advance;
    }
    return n;
}

Status appendEscaped(std::string_view text, std::pmr::string& out) {
    return escapeInto(text, [&](std::string_view piece) -> Status {
        return catchOutOfMemory([&] { out.append(piece); });
    });
}

std::string_view trimLineFeeds(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

Status writeTextValue(Writer& w, std::string_view text) { return writeEscaped(w, trimLineFeeds(text)); }

}  // namespace mk::vimo
