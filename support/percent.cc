// percent.cc: percent-decoding of URL texts.
#include <new>
#include <optional>
#include <span>

#include "support/memory.h"
#include "support/parse.h"
#include "support/url.h"

namespace mk {

namespace {
// The byte of a "%" escape at `i`, when two hex digits follow it.
std::optional<char> escapeAt(std::string_view text, size_t i) {
    if (text[i] != '%' || text.size() - i < 3) return std::nullopt;
    auto byte = parseHexByte(text.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    return static_cast<char>(*byte);
}
}  // namespace

std::string_view percentDecodeInPlace(std::span<char> text) {
    // From the end towards the start, so the result is a tail of the same
    // buffer and no byte is read after it was overwritten.
    std::string_view view(text.data(), text.size());
    size_t r = text.size();
    size_t w = text.size();
    while (r > 0) {
        if (r >= 3) {
            if (auto byte = escapeAt(view, r - 3)) {
                text[--w] = *byte;
                r -= 3;
                continue;
            }
        }
        text[--w] = text[--r];
    }
    return std::string_view(text.data() + w, text.size() - w);
}

Result<std::pmr::string> percentDecodeAlloc(std::pmr::memory_resource* mem, std::string_view input) {
    return catchOutOfMemory([&]() -> Result<std::pmr::string> {
        std::pmr::string out(mem);
        if (input.empty()) return out;
        out.reserve(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            if (auto byte = escapeAt(input, i)) {
                out.push_back(*byte);
                i += 2;
                continue;
            }
            out.push_back(input[i]);
        }
        return out;
    });
}

}  // namespace mk
