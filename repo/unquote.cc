/*
 * Decodes git's quoted names into memory taken from the caller's resource. One function decodes a
 * quoted name at the start of a text and reports how many bytes it took; the other calls it for a
 * text that must be one whole name. An unquoted name comes back as a view of the input itself, so
 * the input must outlive the result.
 */
#include "repo/unquote.h"

#include "support/memory.h"

namespace mk::git {

Result<UnquotedPrefix> unquoteQuotedPrefix(std::pmr::memory_resource* mem, std::string_view text) {
    if (text.empty() || text.front() != '"') return Error::InvalidFormat;
    // The unquoted name is never longer than its quoted form.
    char* out = static_cast<char*>(tryAllocate(*mem, text.size(), 1));
    if (out == nullptr) return Error::OutOfMemory;
    size_t len = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        // i is the closing quote's index: for "a b" in its quotes it is 4, so the length is 5.
        if (c == '"') return UnquotedPrefix{std::string_view(out, len), i + 1};
        if (c != '\\') {
            out[len++] = c;
            continue;
        }
        if (++i == text.size()) return Error::InvalidFormat;
        c = text[i];
        switch (c) {
            case 'a': out[len++] = '\a'; break;
            case 'b': out[len++] = '\b'; break;
            case 't': out[len++] = '\t'; break;
            case 'n': out[len++] = '\n'; break;
            case 'v': out[len++] = '\v'; break;
            case 'f': out[len++] = '\f'; break;
            case 'r': out[len++] = '\r'; break;
            case '"': out[len++] = '"'; break;
            case '\\': out[len++] = '\\'; break;
            default: {
                // A first digit past 3 would not fit in a byte.
                if (c < '0' || c > '3' || text.size() - i < 3) return Error::InvalidFormat;
                unsigned value = 0;
                for (size_t k = 0; k < 3; ++k) {
                    const char d = text[i + k];
                    if (d < '0' || d > '7') return Error::InvalidFormat;
                    value = value * 8 + static_cast<unsigned>(d - '0');
                }
                // Octal 303 gives 3 * 64 + 0 * 8 + 3 = 195, the byte 0xc3.
                out[len++] = static_cast<char>(value);
                // The loop's own ++i steps past the third digit.
                i += 2;
            }
        }
    }
    return Error::InvalidFormat;  // no closing quote
}

Result<std::string_view> unquoteGitName(std::pmr::memory_resource* mem, std::string_view name) {
    if (name.size() < 2 || name.front() != '"') return name;
    const UnquotedPrefix got = TRY(unquoteQuotedPrefix(mem, name));
    if (got.length != name.size()) return Error::InvalidFormat;
    return got.name;
}

}  // namespace mk::git
