// html.cc: writes the finished document tree as HTML. Raw HTML from the
// document is replaced by a comment and dangerous link targets are left
// empty, unless a test turns the unsafe option on.
#include "markdown/html.h"

#include <array>
#include <charconv>

#include "support/unicode.h"
#include "support/utf8.h"

namespace mk {

namespace {

using K = MarkdownNodeKind;

constexpr std::string_view kRawHtmlOmitted = "<!-- raw HTML omitted -->";

PatternSlot gDangerousUrl{"(?i:data:(?!png|gif|jpeg|webp)|javascript:|vbscript:|file:)"};
PatternSlot gAnchorDrop{"[^\\p{L}\\p{M}\\p{N}\\p{Pc} -]"};

constexpr std::array<bool, 256> makeHrefSafe() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("!#$%()*+,-./:;=?@_~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kHrefSafe = makeHrefSafe();

Status writeNumber(HtmlFormatter& f, uint32_t n) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return writeRaw(f, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

bool isWsByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\x0b' || c == '\x0c' || c == '\r'; }

// A cell's column is its position in its row. The walk meets the cells of a
// row in order, so the previous cell's column is remembered: a row of many
// columns costs no walk back along its cells.
size_t columnOf(HtmlFormatter& f, const MarkdownNode* cell) {
    size_t column = 0;
    if (cell->prev) {
        if (cell->prev == f.lastCell) {
            column = f.lastCellColumn + 1;
        } else {
            for (const MarkdownNode* c = cell->prev; c; c = c->prev) ++column;
        }
    }
    f.lastCell = cell;
    f.lastCellColumn = column;
    return column;
}

}  // namespace

Status writeRaw(HtmlFormatter& f, std::string_view bytes) {
    if (bytes.empty()) return {};
    TRY(f.out.write(bytes));
    f.lastWasNewline = bytes.back() == '\n';
    return {};
}

Status ensureNewline(HtmlFormatter& f) {
    if (!f.lastWasNewline) TRY(writeRaw(f, "\n"));
    f.lastWasNewline = true;
    return {};
}

Status escapeHtml(HtmlFormatter& f, std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        std::string_view rep;
        switch (s[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            default: continue;
        }
        TRY(writeRaw(f, s.substr(start, i - start)));
        TRY(writeRaw(f, rep));
        start = i + 1;
    }
    return writeRaw(f, s.substr(start));
}

Status escapeHref(HtmlFormatter& f, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (kHrefSafe[c]) continue;
        TRY(writeRaw(f, s.substr(start, i - start)));
        if (c == '&') {
            TRY(writeRaw(f, "&amp;"));
        } else if (c == '\'') {
            TRY(writeRaw(f, "&#x27;"));
        } else {
            char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            TRY(writeRaw(f, std::string_view(esc, 3)));
        }
        start = i + 1;
    }
    return writeRaw(f, s.substr(start));
}

Result<bool> matchDangerousUrl(const Regex& re, std::string_view url, RegexLog& log, RegexOptions options) {
    options.limitIsError = true;
    auto m = regexExec(re, url, log, options);
    // Fails closed: when the test itself cannot be made, the URL is not
    // written as if it had been found safe.
    if (!m) return true;
    return m->has_value();
}

Result<bool> isDangerousUrl(std::string_view url, RegexLog& log) {
    const Regex* re = TRY(slotRegex(gDangerousUrl));
    return matchDangerousUrl(*re, url, log, kTrustedSubject);
}

bool isFilteredTag(std::string_view s) {
    static constexpr std::string_view kNames[] = {"title",   "textarea", "style",    "xmp",      "iframe",
                                                  "noembed", "noframes", "script",   "plaintext"};
    if (s.size() < 3 || s[0] != '<') return false;
    size_t i = 1;
    if (s[i] == '/') ++i;
    for (std::string_view name : kNames) {
        if (s.size() - i <= name.size()) continue;  // at least one byte after the name
        bool same = true;
        for (size_t k = 0; k < name.size(); ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[k]) {
                same = false;
                break;
            }
        }
        if (!same) continue;
        size_t j = i + name.size();
        char c = s[j];
        if (isWsByte(c) || c == '>') return true;
        if (c == '/' && j + 1 < s.size() && s[j + 1] == '>') return true;
        return false;
    }
    return false;
}

Status writeTagFiltered(HtmlFormatter& f, std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '<' || !isFilteredTag(s.substr(i))) continue;
        TRY(writeRaw(f, s.substr(start, i - start)));
        TRY(writeRaw(f, "&lt;"));
        start = i + 1;
    }
    return writeRaw(f, s.substr(start));
}

void collectText(const MarkdownNode* top, std::pmr::string& out) {
    for (const MarkdownNode* n = top; n; n = nextInDocumentOrder(const_cast<MarkdownNode*>(n), top)) {
        if (n == top) continue;
        switch (n->kind) {
            case K::Text:
            case K::Code: out.append(n->literal()); break;
            case K::SoftBreak:
            case K::LineBreak: out.push_back(' '); break;
            default: break;
        }
    }
}

Result<std::string_view> headingAnchor(HtmlFormatter& f, const MarkdownNode* heading) {
    if (auto it = f.anchorCache.find(heading); it != f.anchorCache.end()) return std::string_view(it->second);
    std::pmr::string text(f.mem);
    collectText(heading, text);
    if (!isValidUtf8(text)) return Error::InvalidUtf8;
    std::pmr::string lowered(f.mem);
    Utf8Iterator it{text};
    while (auto piece = nextUtf8Sequence(it)) appendUtf8(lowered, simpleLowerCaseOf(utf8CodePoint(*piece)));
    const Regex* drop = TRY(slotRegex(gAnchorDrop));
    std::pmr::string base(f.mem);
    Utf8Iterator walk{lowered};
    while (walk.pos < lowered.size()) {
        size_t at = walk.pos;
        auto piece = nextUtf8Sequence(walk);
        auto m = regexExec(*drop, std::string_view(lowered).substr(at), f.log, kTrustedSubject);
        if (!m && m.error() == Error::OutOfMemory) return Error::OutOfMemory;
        if (m && *m) continue;  // a character the anchor leaves out
        for (char c : *piece) base.push_back(c == ' ' ? '-' : c);
    }
    std::pmr::string candidate(base, f.mem);
    for (uint32_t counter = 1; f.anchorsUsed.contains(candidate); ++counter) {
        candidate = base;
        candidate.push_back('-');
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, counter);
        candidate.append(buf, r.ptr);
    }
    f.anchorsUsed.insert(candidate);
    auto [slot, inserted] = f.anchorCache.emplace(heading, std::move(candidate));
    return std::string_view(slot->second);
}

Result<bool> formatNode(HtmlFormatter& f, const MarkdownNode* node, bool entering) {
    const RenderOptions& o = f.options;
    switch (node->kind) {
        case K::Document: break;
        case K::BlockQuote:
            TRY(ensureNewline(f));
            TRY(writeRaw(f, entering ? "<blockquote>\n" : "</blockquote>"));
            break;
        case K::List:
            if (entering) {
                TRY(ensureNewline(f));
                if (node->list.kind == ListKind::Bullet) {
                    TRY(writeRaw(f, "<ul>\n"));
                } else if (node->list.start == 1) {
                    TRY(writeRaw(f, "<ol>\n"));
                } else {
                    TRY(writeRaw(f, "<ol start=\""));
                    TRY(writeNumber(f, node->list.start));
                    TRY(writeRaw(f, "\">\n"));
                }
            } else {
                TRY(writeRaw(f, node->list.kind == ListKind::Bullet ? "</ul>\n" : "</ol>\n"));
            }
            break;
        case K::Item:
            if (entering) {
                TRY(ensureNewline(f));
                TRY(writeRaw(f, "<li>"));
            } else {
                TRY(writeRaw(f, "</li>\n"));
            }
            break;
        case K::CodeBlock:
            if (!entering) break;
            TRY(ensureNewline(f));
            if (node->url().empty()) {
                TRY(writeRaw(f, "<pre><code>"));
            } else {
                std::string_view info = node->url();
                size_t end = 0;
                while (end < info.size() && !isWsByte(info[end])) ++end;
                TRY(writeRaw(f, "<pre><code class=\"language-"));
                TRY(escapeHtml(f, info.substr(0, end)));
                TRY(writeRaw(f, "\">"));
            }
            TRY(escapeHtml(f, node->literal()));
            TRY(writeRaw(f, "</code></pre>\n"));
            break;
        case K::HtmlBlock:
            if (!entering) break;
            TRY(ensureNewline(f));
            if (!o.unsafe) TRY(writeRaw(f, kRawHtmlOmitted));
            else if (o.tagFilter) TRY(writeTagFiltered(f, node->literal()));
            else TRY(writeRaw(f, node->literal()));
            TRY(ensureNewline(f));
            break;
        case K::Paragraph: {
            const MarkdownNode* parent = node->parent;
            const MarkdownNode* grand = parent ? parent->parent : nullptr;
            bool tight = grand && grand->kind == K::List && grand->list.tight;
            if (tight) break;
            if (entering) {
                TRY(ensureNewline(f));
                TRY(writeRaw(f, "<p>"));
            } else {
                TRY(writeRaw(f, "</p>\n"));
            }
            break;
        }
        case K::Heading:
            if (entering) {
                TRY(ensureNewline(f));
                TRY(writeRaw(f, "<h"));
                TRY(writeNumber(f, node->level));
                TRY(writeRaw(f, ">"));
                if (o.headerAnchors) {
                    std::string_view anchor = TRY(headingAnchor(f, node));
                    TRY(writeRaw(f, "<a href=\"#"));
                    TRY(writeRaw(f, anchor));
                    TRY(writeRaw(f, "\" id=\""));
                    TRY(writeRaw(f, anchor));
                    TRY(writeRaw(f, "\">"));
                    TRY(writeRaw(f, o.anchorText));
                    TRY(writeRaw(f, "</a>"));
                }
            } else {
                TRY(writeRaw(f, "</h"));
                TRY(writeNumber(f, node->level));
                TRY(writeRaw(f, ">\n"));
            }
            break;
        case K::ThematicBreak:
            if (!entering) break;
            TRY(ensureNewline(f));
            TRY(writeRaw(f, "<hr />\n"));
            break;
        case K::Table:
            if (entering) {
                TRY(ensureNewline(f));
                TRY(writeRaw(f, "<table>\n"));
            } else {
                if (node->first != node->last) {
                    TRY(ensureNewline(f));
                    TRY(writeRaw(f, "</tbody>\n"));
                }
                TRY(ensureNewline(f));
                TRY(writeRaw(f, "</table>\n"));
            }
            break;
        case K::TableRow: {
            bool header = node->rowKind == TableRowKind::Header;
            if (entering) {
                TRY(ensureNewline(f));
                if (header) {
                    TRY(writeRaw(f, "<thead>\n<tr>"));
                } else if (node->prev && node->prev->rowKind == TableRowKind::Header) {
                    TRY(writeRaw(f, "<tbody>\n<tr>"));
                } else {
                    TRY(writeRaw(f, "<tr>"));
                }
            } else {
                TRY(ensureNewline(f));
                TRY(writeRaw(f, "</tr>"));
                if (header) {
                    TRY(ensureNewline(f));
                    TRY(writeRaw(f, "</thead>"));
                }
            }
            break;
        }
        case K::TableCell: {
            const MarkdownNode* row = node->parent;
            MK_ASSERT(row && row->kind == K::TableRow && row->parent && row->parent->kind == K::Table);
            bool header = row->rowKind == TableRowKind::Header;
            if (entering) {
                size_t column = columnOf(f, node);
                const auto& alignments = row->parent->alignments();
                MK_ASSERT(column < alignments.size());
                TRY(ensureNewline(f));
                TRY(writeRaw(f, header ? "<th" : "<td"));
                switch (alignments[column]) {
                    case TableAlignment::None: break;
                    case TableAlignment::Left: TRY(writeRaw(f, " align=\"left\"")); break;
                    case TableAlignment::Center: TRY(writeRaw(f, " align=\"center\"")); break;
                    case TableAlignment::Right: TRY(writeRaw(f, " align=\"right\"")); break;
                }
                TRY(writeRaw(f, ">"));
            } else {
                TRY(writeRaw(f, header ? "</th>" : "</td>"));
            }
            break;
        }
        case K::Text:
            if (entering) TRY(escapeHtml(f, node->literal()));
            break;
        case K::SoftBreak:
            if (entering) TRY(writeRaw(f, o.hardBreaks ? "<br />\n" : "\n"));
            break;
        case K::LineBreak:
            if (entering) TRY(writeRaw(f, "<br />\n"));
            break;
        case K::Code:
            if (!entering) break;
            TRY(writeRaw(f, "<code>"));
            TRY(escapeHtml(f, node->literal()));
            TRY(writeRaw(f, "</code>"));
            break;
        case K::HtmlInline:
            if (!entering) break;
            if (!o.unsafe) {
                TRY(writeRaw(f, kRawHtmlOmitted));
            } else if (o.tagFilter && isFilteredTag(node->literal())) {
                TRY(writeRaw(f, "&lt;"));
                TRY(writeRaw(f, std::string_view(node->literal()).substr(1)));
            } else {
                TRY(writeRaw(f, node->literal()));
            }
            break;
        case K::Emph: TRY(writeRaw(f, entering ? "<em>" : "</em>")); break;
        case K::Strong: TRY(writeRaw(f, entering ? "<strong>" : "</strong>")); break;
        case K::Strikethrough: TRY(writeRaw(f, entering ? "<del>" : "</del>")); break;
        case K::Link:
        case K::Image: {
            bool image = node->kind == K::Image;
            if (entering) {
                TRY(writeRaw(f, image ? "<img " : "<a href=\""));
                if (image) {
                    if (o.lazyImages) TRY(writeRaw(f, "loading=\"lazy\" "));
                    TRY(writeRaw(f, "src=\""));
                }
                bool dangerous = o.unsafe ? false : TRY(isDangerousUrl(node->url(), f.log));
                if (!dangerous) TRY(escapeHref(f, node->url()));
                if (image) {
                    TRY(writeRaw(f, "\" alt=\""));
                    return true;
                }
                if (!node->title().empty()) {
                    TRY(writeRaw(f, "\" title=\""));
                    TRY(escapeHtml(f, node->title()));
                }
                TRY(writeRaw(f, "\">"));
            } else if (image) {
                if (!node->title().empty()) {
                    TRY(writeRaw(f, "\" title=\""));
                    TRY(escapeHtml(f, node->title()));
                }
                TRY(writeRaw(f, "\" />"));
            } else {
                TRY(writeRaw(f, "</a>"));
            }
            break;
        }
        default: panic("markdown node kind out of range");
    }
    return false;
}

}  // namespace mk
