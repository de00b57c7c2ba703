// autolinks.cc: GFM's extended autolinks, found in text nodes after inline
// parsing: "www." addresses, http, https and ftp URLs, and e-mail addresses.
#include <algorithm>

#include "markdown/parser.h"
#include "support/utf8.h"

namespace mk {

namespace {

using K = MarkdownNodeKind;

bool isSpaceByte(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool isTrailingPunctuation(char c) {
    switch (c) {
        case '!': case '"': case '\'': case '*': case ',': case '.': case ':': case '?': case '_': case '~':
            return true;
        default: return false;
    }
}

// The walk of checkDomain over one run of domain characters, kept so that
// several "www." candidates inside the same run (text such as
// "_www.a_www.a_www.a...") are answered without walking the run again each
// time.
struct DomainRun {
    const char* start = nullptr;  // where the walk began
    const char* end = nullptr;    // where the domain ends
    bool endOfBytes = false;      // it ended with the bytes, not at a code point
    std::pmr::vector<const char*> dots;
    std::pmr::vector<const char*> underscores;
    explicit DomainRun(std::pmr::memory_resource* mem) : dots(mem), underscores(mem) {}

    void scan(std::string_view bytes) {
        start = bytes.data();
        dots.clear();
        underscores.clear();
        Utf8Iterator it{bytes};
        endOfBytes = true;
        end = bytes.data() + bytes.size();
        for (;;) {
            size_t at = it.pos;
            auto piece = nextUtf8Sequence(it);
            if (!piece) break;
            const char* here = bytes.data() + at;
            if (piece->size() == 1 && !isReplacedByte(bytes, *piece)) {
                char c = (*piece)[0];
                if (c == '.') {
                    dots.push_back(here);
                    continue;
                }
                if (c == '_') {
                    underscores.push_back(here);
                    continue;
                }
                if (c == '-') continue;
            }
            // A byte that is not UTF-8 ends the domain, as any other
            // character outside it does.
            bool bad = isReplacedByte(bytes, *piece);
            char32_t cp = bad ? 0 : utf8CodePoint(*piece);
            if (bad || isUnicodeWhitespace(cp) || isUnicodePunctuation(cp)) {
                end = here;
                endOfBytes = false;
                break;
            }
        }
    }

    // The checkDomain result for a walk starting at `from` (inside this
    // run), as an end offset from `from`.
    std::optional<size_t> resultFrom(const char* from, bool allowShort) const {
        auto countIn = [](const std::pmr::vector<const char*>& v, const char* lo, const char* hi) {
            return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), hi) - std::lower_bound(v.begin(), v.end(), lo));
        };
        size_t periods = countIn(dots, from, end);
        size_t current;
        size_t previous;
        if (periods == 0) {
            current = countIn(underscores, from, end);
            previous = 0;
        } else {
            const char* last = dots.back();
            current = countIn(underscores, last, end);
            const char* before = periods >= 2 ? dots[dots.size() - 2] : from;
            previous = countIn(underscores, before, last);
        }
        if (!endOfBytes) {
            if (periods > 0 && current == 0 && previous == 0) return static_cast<size_t>(end - from);
            return std::nullopt;
        }
        if (current > 0 || previous > 0) return std::nullopt;
        if (allowShort || periods > 0) return static_cast<size_t>(end - from);
        return std::nullopt;
    }
};

// The domain walk from the start of `bytes`: its end offset, or none. Every
// view handed here ends where the text ends, so a start inside the run
// walked last reaches the same end and can be answered from it.
std::optional<size_t> checkDomain(DomainRun& run, std::string_view bytes, bool allowShort) {
    const char* from = bytes.data();
    if (!(run.start && from >= run.start && from < run.end)) run.scan(bytes);
    return run.resultFrom(from, allowShort);
}

// Where the link ends after trailing punctuation, an entity-like "&name;"
// and unbalanced closing parentheses are cut.
size_t trimAutolinkEnd(std::string_view b, size_t end) {
    size_t lt = b.substr(0, end).find('<');
    if (lt != std::string_view::npos) end = lt;
    size_t opening = 0;
    size_t closing = 0;
    bool counted = false;
    while (end > 0) {
        char c = b[end - 1];
        if (isTrailingPunctuation(c)) {
            --end;
        } else if (c == ';') {
            size_t k = end - 1;
            while (k > 0 && isAlnum(b[k - 1])) --k;
            if (k < end - 1 && k > 0 && b[k - 1] == '&') end = k - 1;
            else --end;
        } else if (c == ')') {
            if (!counted) {
                for (size_t i = 0; i < end; ++i) {
                    if (b[i] == '(') ++opening;
                    else if (b[i] == ')') ++closing;
                }
                counted = true;
            }
            if (closing > opening) {
                --end;
                --closing;
            } else {
                break;
            }
        } else {
            break;
        }
    }
    return end;
}

struct Match {
    size_t start;  // offset of the link in the text
    size_t end;
    std::pmr::string url;
};

// The first extended autolink in `t`, scanned as a text of its own.
std::optional<Match> findAutolink(std::pmr::memory_resource* mem, std::string_view t, DomainRun& run) {
    size_t n = t.size();
    for (size_t k = 0; k < n; ++k) {
        char c = t[k];
        if (c == ':') {
            if (n - k < 4 || t[k + 1] != '/' || t[k + 2] != '/') continue;
            size_t s = k;
            while (s > 0 && isAlpha(t[s - 1])) --s;
            std::string_view scheme = t.substr(s, k - s);
            if (scheme != "http" && scheme != "https" && scheme != "ftp") continue;
            std::optional<size_t> domain = checkDomain(run, t.substr(k + 3), true);
            if (!domain) continue;
            size_t end = k + 3 + *domain;
            while (end < n && !isSpaceByte(t[end])) ++end;
            std::string_view link = t.substr(s);
            size_t len = trimAutolinkEnd(link, end - s);
            if (len == 0) continue;
            Match m{s, s + len, std::pmr::string(link.substr(0, len), mem)};
            return m;
        }
        if (c == '@') {
            if (k == 0) continue;
            size_t s = k;
            while (s > 0 && (isAlnum(t[s - 1]) || t[s - 1] == '+' || t[s - 1] == '-' || t[s - 1] == '.' || t[s - 1] == '_'))
                --s;
            if (s == k) continue;
            std::string_view d = t.substr(k);
            size_t e = 1;
            size_t periods = 0;
            bool second = false;
            while (e < d.size()) {
                char x = d[e];
                if (isAlnum(x) || x == '-' || x == '_') {
                    ++e;
                } else if (x == '.' && e + 1 < d.size() && isAlnum(d[e + 1])) {
                    ++periods;
                    ++e;
                } else if (x == '@') {
                    second = true;
                    break;
                } else {
                    break;
                }
            }
            if (second) continue;
            if (e < 2 || periods == 0 || !(isAlpha(d[e - 1]) || d[e - 1] == '.')) continue;
            e = trimAutolinkEnd(d, e);
            if (e == 0) continue;
            Match m{s, k + e, std::pmr::string("mailto:", mem)};
            m.url.append(t.substr(s, k + e - s));
            return m;
        }
        if (c == 'w') {
            if (k > 0) {
                char b = t[k - 1];
                if (!isSpaceByte(b) && b != '(' && b != '*' && b != '[' && b != '_' && b != '~') continue;
            }
            if (n - k < 4 || t.substr(k, 4) != "www.") continue;
            std::optional<size_t> domain = checkDomain(run, t.substr(k), false);
            if (!domain) continue;
            size_t end = k + *domain;
            while (end < n && !isSpaceByte(t[end])) ++end;
            std::string_view link = t.substr(k);
            size_t len = trimAutolinkEnd(link, end - k);
            if (len == 0) continue;
            Match m{k, k + len, std::pmr::string("http://", mem)};
            m.url.append(link.substr(0, len));
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace

void extendedAutolinks(BlockParser& p, MarkdownNode* text) {
    if (!p.options.autolinks) return;
    DomainRun run(p.mem);
    // Every address of the text is found in this one call: after a link,
    // the rest is scanned as a text of its own, exactly as if it had been
    // split off into a new node and visited later, but without copying the
    // rest once per link.
    std::optional<Match> m = findAutolink(p.mem, text->literal(), run);
    if (!m) return;
    std::pmr::string original(std::move(text->literal()), p.mem);
    run.start = nullptr;  // a short text's bytes moved with it
    std::string_view all = original;
    text->literal() = std::pmr::string(p.mem);
    MarkdownNode* anchor = text;
    size_t base = 0;
    text->literal().assign(all.substr(0, m->start));
    while (m) {
        MarkdownNode* link = newNode(p.mem, K::Link);
        link->url() = std::move(m->url);
        MarkdownNode* label = newNode(p.mem, K::Text);
        label->literal().assign(all.substr(base + m->start, m->end - m->start));
        appendChild(link, label);
        insertAfter(anchor, link);
        anchor = link;
        base += m->end;
        std::string_view rest = all.substr(base);
        if (rest.empty()) break;
        m = findAutolink(p.mem, rest, run);
        size_t before = m ? m->start : rest.size();
        MarkdownNode* piece = newNode(p.mem, K::Text);
        piece->literal().assign(rest.substr(0, before));
        insertAfter(anchor, piece);
        anchor = piece;
    }
}

}  // namespace mk
