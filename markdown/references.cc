// references.cc: link reference definitions, the label, destination and
// title scanners shared with the inline parser, label normalisation, and the
// cleaning of URLs, titles and info strings (references and escapes).
#include <algorithm>

#include "markdown/entities.h"
#include "markdown/parser.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace mk {

namespace {

// Labels longer than this between their brackets are not labels.
constexpr size_t kMaxLabelLength = 1000;
// Open parentheses a plain destination may nest.
constexpr int kMaxDestinationParens = 32;

std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool isAsciiPunctuation(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

void writeCodepoint(char32_t cp, std::pmr::string& out) {
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    appendUtf8(out, cp);
}

// --- Scanners ----------------------------------------------------------------

std::optional<std::string_view> scanLinkLabel(std::string_view t, size_t& pos) {
    if (pos >= t.size() || t[pos] != '[') return std::nullopt;
    size_t i = pos + 1;
    size_t length = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '\\' && i + 1 < t.size() && isAsciiPunctuation(static_cast<unsigned char>(t[i + 1]))) {
            i += 2;
            length += 2;
        } else if (c == '[') {
            return std::nullopt;
        } else if (c == ']') {
            std::string_view label = trimAscii(t.substr(pos + 1, i - pos - 1));
            pos = i + 1;
            return label;
        } else {
            ++i;
            ++length;
        }
        if (length > kMaxLabelLength) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<LinkDestination> scanLinkDestination(std::string_view t) {
    size_t n = t.size();
    if (n > 0 && t[0] == '<') {
        size_t i = 1;
        while (i < n) {
            char c = t[i];
            if (c == '>') {
                if (i + 1 >= n) return std::nullopt;
                return LinkDestination{t.substr(1, i - 1), i + 1};
            }
            if (c == '\\') i += 2;
            else if (c == '\n' || c == '<') return std::nullopt;
            else ++i;
        }
        return std::nullopt;
    }
    int open = 0;
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '\\' && i + 1 < n && isAsciiPunctuation(static_cast<unsigned char>(t[i + 1]))) {
            i += 2;
        } else if (c == '(') {
            if (++open > kMaxDestinationParens) return std::nullopt;
            ++i;
        } else if (c == ')') {
            if (open == 0) break;
            --open;
            ++i;
        } else if (isAsciiSpace(c)) {
            if (i == 0) return std::nullopt;
            break;
        } else {
            ++i;
        }
    }
    if (i >= n) return std::nullopt;
    return LinkDestination{t.substr(0, i), i};
}

// A title in double quotes, single quotes or parentheses:
//   "(?:\x22(?:\\.|[^\x22\x00])*\x22|'(?:\\.|[^'\x00])*'|\((?:\\.|[^()\x00])*\))"
// PCRE ran that with one stack frame per byte (a long title overflowed a
// worker's stack), and backtracked into other pairings of backslashes when
// the first try failed. The walk below gives the match PCRE returns, in one
// pass and no memory:
// - a run of m backslashes followed by a byte y: the pairings PCRE tries
//   reduce to two outcomes. y the closing byte: with m even it closes the
//   title; with m odd the title goes on after y, and if it never closes it
//   ends at y after all. y a byte the title may not hold ("(" in the
//   parenthesised form, NUL): some pairing escapes it, so the walk goes on
//   after it. The end of the text: no title.
// - otherwise: the closing byte closes, a forbidden byte or the end fails
//   (falling back to the last escaped closing byte, if any).
// "." does not match a line feed, which does not change these outcomes: a
// line feed is an ordinary byte of the title either way.
std::optional<size_t> scanLinkTitle(std::string_view t) {
    if (t.empty()) return std::nullopt;
    char close;
    bool paren = false;
    switch (t[0]) {
        case '"': close = '"'; break;
        case '\'': close = '\''; break;
        case '(': close = ')'; paren = true; break;
        default: return std::nullopt;
    }
    auto forbidden = [&](char c) { return c == '\0' || (paren && c == '('); };
    std::optional<size_t> fallback;
    size_t n = t.size();
    size_t i = 1;
    while (i < n) {
        char c = t[i];
        if (c == '\\') {
            size_t y = i;
            while (y < n && t[y] == '\\') ++y;
            if (y >= n) return fallback;
            size_t m = y - i;
            if (t[y] == close) {
                if (m % 2 == 0) return y + 1;
                fallback = y + 1;
            }
            i = y + 1;
        } else if (c == close) {
            return i + 1;
        } else if (forbidden(c)) {
            return fallback;
        } else {
            ++i;
        }
    }
    return fallback;
}

void skipSpacesAndLineEnd(std::string_view t, size_t& pos) {
    bool seenEol = false;
    while (pos < t.size()) {
        char c = t[pos];
        if (isSpaceOrTab(c)) {
            ++pos;
        } else if (c == '\r' || c == '\n') {
            if (seenEol) break;
            seenEol = true;
            if (c == '\r' && pos + 1 < t.size() && t[pos + 1] == '\n') ++pos;
            ++pos;
        } else {
            break;
        }
    }
}

// --- Definitions ----------------------------------------------------------------

bool resolveReferenceDefinitions(BlockParser& p, std::pmr::string& content) {
    std::string_view text = content;
    size_t consumed = 0;
    while (consumed < text.size() && text[consumed] == '[') {
        size_t pos = consumed;
        std::optional<std::string_view> label = scanLinkLabel(text, pos);
        if (!label || label->empty()) break;
        if (pos >= text.size() || text[pos] != ':') break;
        ++pos;
        skipSpacesAndLineEnd(text, pos);
        std::optional<LinkDestination> dest = scanLinkDestination(text.substr(pos));
        if (!dest) break;
        pos += dest->length;
        size_t titleStart = pos;
        std::optional<std::string_view> title;
        skipSpacesAndLineEnd(text, pos);
        if (pos != titleStart) {
            if (std::optional<size_t> len = scanLinkTitle(text.substr(pos))) {
                title = text.substr(pos, *len);
                pos += *len;
            } else {
                pos = titleStart;
            }
        }
        auto atLineEnd = [&](size_t& at) {
            while (at < text.size() && isSpaceOrTab(text[at])) ++at;
            if (at >= text.size()) return true;
            if (text[at] == '\n') {
                ++at;
                return true;
            }
            if (text[at] == '\r') {
                ++at;
                if (at < text.size() && text[at] == '\n') ++at;
                return true;
            }
            return false;
        };
        if (!atLineEnd(pos)) {
            if (!title) break;
            title.reset();
            pos = titleStart;
            if (!atLineEnd(pos)) break;
        }
        std::pmr::string key = normalizeLinkLabel(p.mem, *label);
        if (!key.empty() && !p.refs.map.contains(key)) {
            Reference ref{cleanUrl(p.mem, dest->destination), cleanTitle(p.mem, title.value_or(std::string_view()))};
            p.refs.map.emplace(std::move(key), std::move(ref));
        }
        consumed = pos;
    }
    if (consumed > 0) content.erase(0, consumed);
    for (char c : content) {
        if (c == '\n' || c == '\r') return false;
        if (!isSpaceOrTab(c)) return true;
    }
    return false;
}

// --- Labels ----------------------------------------------------------------------

std::pmr::string normalizeLinkLabel(std::pmr::memory_resource* mem, std::string_view label) {
    std::pmr::string out(mem);
    label = trimAscii(label);
    out.reserve(label.size());
    bool inSpace = false;
    Utf8Iterator it{label};
    while (auto piece = nextUtf8Sequence(it)) {
        char32_t cp = isReplacedByte(label, *piece) ? 0xFFFD : utf8CodePoint(*piece);
        bool space = cp == 9 || cp == 10 || cp == 12 || cp == 13 ||
                     (cp >= 0x20 && generalCategoryOf(cp) == GeneralCategory::Zs);
        if (space) {
            inSpace = true;
            continue;
        }
        if (inSpace) {
            out.push_back(' ');
            inSpace = false;
        }
        if (cp < 0x80) {
            char c = static_cast<char>(cp);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(c);
        } else {
            // Unassigned code points have no row of their own and stay as
            // they are.
            char32_t lower = generalCategoryOf(cp) == GeneralCategory::Cn ? cp : simpleLowerCaseOf(cp);
            writeCodepoint(lower, out);
        }
    }
    return out;
}

// --- References and escapes ------------------------------------------------------

std::optional<size_t> decodeEntity(std::string_view t, std::pmr::string& out) {
    size_t n = t.size();
    if (n < 3) return std::nullopt;
    constexpr uint32_t kHold = 0x110000;
    if (t[0] == '#') {
        uint32_t value = 0;
        size_t i;
        size_t digits = 0;
        if (t[1] >= '0' && t[1] <= '9') {
            for (i = 1; i < n && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
                value = value * 10 + static_cast<uint32_t>(t[i] - '0');
                if (value >= kHold) value = kHold;
            }
        } else if (t[1] == 'x' || t[1] == 'X') {
            for (i = 2; i < n; ++i, ++digits) {
                char c = t[i];
                uint32_t d;
                if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
                else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
                else break;
                value = value * 16 + d;
                if (value >= kHold) value = kHold;
            }
        } else {
            return std::nullopt;
        }
        if (digits >= 1 && digits <= 8 && i < n && t[i] == ';') {
            writeCodepoint(value, out);
            return i + 1;
        }
        return std::nullopt;
    }
    for (size_t i = 2; i < n && i <= 31; ++i) {
        if (t[i] == ' ') break;
        if (t[i] == ';') {
            char key[34];
            key[0] = '&';
            std::copy_n(t.data(), i + 1, key + 1);
            std::string_view name(key, i + 2);
            auto table = entityTable();
            auto it = std::lower_bound(table.begin(), table.end(), name,
                                       [](const Entity& e, std::string_view k) { return e.name < k; });
            if (it != table.end() && it->name == name) {
                out.append(it->characters);
                return i + 1;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void appendDecodedEntities(std::string_view t, std::pmr::string& out) {
    size_t i = 0;
    while (i < t.size()) {
        size_t amp = t.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(t.substr(i));
            return;
        }
        out.append(t.substr(i, amp - i));
        if (std::optional<size_t> used = decodeEntity(t.substr(amp + 1), out)) {
            i = amp + 1 + *used;
        } else {
            out.push_back('&');
            i = amp + 1;
        }
    }
}

std::pmr::string decodeEntities(std::pmr::memory_resource* mem, std::string_view t) {
    std::pmr::string out(mem);
    out.reserve(t.size());
    appendDecodedEntities(t, out);
    return out;
}

void appendWithoutBackslashEscapes(std::string_view t, std::pmr::string& out) {
    size_t i = 0;
    while (i < t.size()) {
        size_t bs = t.find('\\', i);
        if (bs == std::string_view::npos) {
            out.append(t.substr(i));
            return;
        }
        out.append(t.substr(i, bs - i));
        if (bs + 1 < t.size() && isAsciiPunctuation(static_cast<unsigned char>(t[bs + 1]))) {
            out.push_back(t[bs + 1]);
            i = bs + 2;
        } else {
            out.push_back('\\');
            i = bs + 1;
        }
    }
}

std::pmr::string cleanUrl(std::pmr::memory_resource* mem, std::string_view t) {
    std::pmr::string out(mem);
    t = trimAscii(t);
    if (t.empty()) return out;
    if (t.find('&') == std::string_view::npos) {
        out.reserve(t.size());
        appendWithoutBackslashEscapes(t, out);
        return out;
    }
    std::pmr::string decoded = decodeEntities(mem, t);
    out.reserve(decoded.size());
    appendWithoutBackslashEscapes(decoded, out);
    return out;
}

std::pmr::string cleanTitle(std::pmr::memory_resource* mem, std::string_view t) {
    std::pmr::string out(mem);
    if (t.empty()) return out;
    char first = t.front();
    char last = t.back();
    if (t.size() >= 2 &&
        ((first == '"' && last == '"') || (first == '\'' && last == '\'') || (first == '(' && last == ')'))) {
        t = t.substr(1, t.size() - 2);
    }
    std::pmr::string decoded = decodeEntities(mem, t);
    out.reserve(decoded.size());
    appendWithoutBackslashEscapes(decoded, out);
    return out;
}

}  // namespace mk
