// blocks.cc: the block parser. One call of parseBlocks per line decides
// which open blocks the line continues, opens the blocks it starts, and adds
// the rest of the line to the right block.
#include <algorithm>
#include <cstring>

#include "markdown/parser.h"

namespace mk {

namespace {

using K = MarkdownNodeKind;

// Patterns matched anchored at a line's first non-space byte. Those whose
// nested repeats would recurse once per byte (thematic breaks, HTML block
// type 7) are hand scanners instead; see scanThematicBreak and scanOpenTag.
PatternSlot gAtxHeading{"#{1,6}[ \\t\\r\\n]"};
// A backtick fence allows no further backtick on its line, so inline code that opens a line with
// three backticks and closes there is not taken for a fence; a tilde fence has no such limit. The
// match must reach a line ending, which parseBlocks appends when the input has none.
PatternSlot gOpeningFence{"(?:(`{3,})[^`\\r\\n\\x00]*|(~{3,})[^\\r\\n\\x00]*)[\\r\\n]"};
// Only spaces and tabs may follow the run, so "~~~ ruby" inside a fenced block is content. The
// pattern accepts either character and any run from three up; parseBlocks compares the character
// and the length with those of the open block.
PatternSlot gClosingFence{"(`{3,}|~{3,})[\\t ]*[\\r\\n]"};
PatternSlot gHtmlBlock1{"<(?i:script|pre|style)[ \\t\\x0b\\x0c\\r\\n>]"};
PatternSlot gHtmlBlock4{"<![A-Z]"};
PatternSlot gHtmlBlock6{
    "</?(?i:address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|"
    "dialog|dir|div|dl|dt|fieldset|figcaption|figure|footer|form|frame|frameset|h1|h2|h3|h4|h5|h6|head|"
    "header|hr|html|iframe|legend|li|link|main|menu|menuitem|nav|noframes|ol|optgroup|option|p|param|"
    "section|source|title|summary|table|tbody|td|tfoot|th|thead|title|tr|track|ul)(?:[ \\t\\x0b\\x0c\\r\\n>]|/>)"};
// One character is enough, but the run may not mix the two or hold gaps: "=" and "-----  " match,
// "=-=" and "- -" do not.
PatternSlot gSetextUnderline{"(?:=+|-+)[ \\t]*[\\r\\n]"};

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The byte at `i`, or 0 past the end (lines never hold NUL: it was replaced).
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

// A whole-pattern test: any error counts as no match, except that lack of
// memory while filling the slot ends the render.
Result<size_t> wholeMatch(BlockParser& p, PatternSlot& slot, std::string_view subject) {
    // The end offset doubles as the truth value. 0 can stand for "no match" because the patterns
    // passed here all consume at least one byte.
    const Regex* re = TRY(slotRegex(slot));
    auto m = regexExec(*re, subject, p.regexLog, kTrustedSubject);
    if (!m || !*m) return size_t(0);
    return (*m)->end;
}

// Gives the end of the captured fence run, not of the whole match: "~~~ ruby" with its line ending
// gives 3, which callers use as the fence length. No match gives 0. Unlike wholeMatch, an error
// from the regex goes up to the caller.
Result<size_t> groupEnd(BlockParser& p, PatternSlot& slot, std::string_view subject) {
    const Regex* re = TRY(slotRegex(slot));
    std::optional<size_t> end = TRY(regexGroupEnd(*re, subject, p.regexLog, kTrustedSubject));
    return end.value_or(0);
}

// The order of the enumerators matters here: kinds up to Table count as blocks a container may
// hold, and kinds from Text on as inline content. A kind added to the enum changes these answers
// by its position alone. addChild closes blocks until this returns true.
bool canContain(K parent, K child) {
    switch (parent) {
        case K::Document:
        case K::BlockQuote:
        case K::Item:
            return child <= K::Table && child != K::Item;
        case K::List: return child == K::Item;
        case K::Table: return child == K::TableRow;
        case K::TableRow: return child == K::TableCell;
        case K::Paragraph:
        case K::Heading:
            return child >= K::Text;
        case K::TableCell:
            return child == K::Text || child == K::Code || child == K::HtmlInline || child == K::Emph ||
                   child == K::Strong || child == K::Strikethrough || child == K::Link || child == K::Image;
        default: return false;
    }
}

// Used in two places: openNewBlocks stops looking for nested blocks once it has opened one of
// these, and parseBlocks adds text to them directly instead of opening a paragraph.
bool acceptsLines(K kind) { return kind == K::Paragraph || kind == K::Heading || kind == K::CodeBlock; }

void addLine(BlockParser& p, MarkdownNode* node, std::string_view line) {
    MK_ASSERT(node->open);
    // A tab of which a container took only some columns still owes the rest as spaces. With the
    // column at 2 the tab reaches to column 4, so two spaces are written and the tab byte itself
    // is skipped.
    if (p.partiallyConsumedTab) {
        p.offset += 1;  // past the tab
        size_t charsToTab = 4 - (p.column % 4);
        node->content.append(charsToTab, ' ');
    }
    if (p.offset < line.size()) node->content.append(line.substr(p.offset));
}

// Counts bytes, so a tab is one step whatever its width. Callers pass differences between offsets
// in the line, which would be wrong as column counts.
void advanceBytes(BlockParser& p, std::string_view line, size_t count) { advanceColumns(p, line, count, false); }

// A node "ends with a blank line" for list tightness.
bool endsWithBlankLine(const MarkdownNode* node) {
    // Follows the last child down through lists and items, because parseBlocks clears the flag on
    // all ancestors of the block a line ends in; the mark of a blank line may therefore sit only
    // on a deeper block.
    while (node) {
        if (node->lastLineBlank) return true;
        if (node->kind == K::List || node->kind == K::Item) node = node->last;
        else node = nullptr;
    }
    return false;
}

// The end conditions of HTML blocks of types 1 to 5.
bool containsIgnoringCase(std::string_view hay, std::string_view needle) {
    // The needle must be in lower case and begin with "<": only the text is folded, and positions
    // without "<" are skipped before comparing.
    if (hay.size() < needle.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (hay[i] != '<') continue;
        size_t k = 0;
        while (k < needle.size()) {
            char c = hay[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[k]) break;
            ++k;
        }
        if (k == needle.size()) return true;
    }
    return false;
}

// Returns the HTML block type, 1 to 7, or 0 for none. The type is kept on the node and decides how
// the block ends: htmlBlockEnds looks for an end mark for types 1 to 5, and a blank line ends 6
// and 7. Type 7 may not interrupt a paragraph, so a lone inline tag on a paragraph's line stays in
// it.
Result<int> htmlBlockStart(BlockParser& p, std::string_view rest, bool inParagraph) {
    if (TRY(wholeMatch(p, gHtmlBlock1, rest))) return 1;
    if (rest.starts_with("<!--")) return 2;
    if (rest.starts_with("<?")) return 3;
    if (TRY(wholeMatch(p, gHtmlBlock4, rest))) return 4;
    if (rest.starts_with("<![CDATA[")) return 5;
    if (TRY(wholeMatch(p, gHtmlBlock6, rest))) return 6;
    if (!inParagraph && scanHtmlBlockType7(rest)) return 7;
    return 0;
}

}  // namespace

// --- Columns ------------------------------------------------------------------

void skipIndent(BlockParser& p, std::string_view line) {
    // The last scan stays valid while the offset is still before the byte it found, so only the
    // indent is computed again. Once the offset has reached that byte, the scan restarts from the
    // current column, which keeps tab stops right after a container's prefix.
    if (p.firstNonspace <= p.offset) {
        p.firstNonspace = p.offset;
        p.firstNonspaceColumn = p.column;
        size_t charsToTab = 4 - (p.column % 4);
        while (p.firstNonspace < line.size()) {
            char c = line[p.firstNonspace];
            if (c == ' ') {
                ++p.firstNonspace;
                ++p.firstNonspaceColumn;
                if (--charsToTab == 0) charsToTab = 4;
            } else if (c == '\t') {
                ++p.firstNonspace;
                p.firstNonspaceColumn += charsToTab;
                charsToTab = 4;
            } else {
                break;
            }
        }
    }
    // Relative to the current column, not the line's start, so each nested container measures its
    // own indent.
    p.indent = p.firstNonspaceColumn - p.column;
    p.blank = p.firstNonspace < line.size() && isLineEnd(line[p.firstNonspace]);
}

// With `columns` set, a tab may be taken in part: the column moves but the offset stays on the
// tab. Take ">", two tabs and "foo": after ">" the column is 1, and one optional column makes it
// 2. Taking 4 columns for indented code uses up the first tab (to 4) and half of the second (to
// 6), so addLine writes two spaces and then "foo".
void advanceColumns(BlockParser& p, std::string_view line, size_t count, bool columns) {
    while (count > 0 && p.offset < line.size()) {
        if (line[p.offset] == '\t') {
            size_t charsToTab = 4 - (p.column % 4);
            if (columns) {
                p.partiallyConsumedTab = charsToTab > count;
                size_t take = std::min(count, charsToTab);
                p.column += take;
                if (!p.partiallyConsumedTab) ++p.offset;
                count -= take;
            } else {
                p.partiallyConsumedTab = false;
                p.column += charsToTab;
                ++p.offset;
                --count;
            }
        } else {
            p.partiallyConsumedTab = false;
            ++p.offset;
            ++p.column;
            --count;
        }
    }
}

// --- Tree operations ---------------------------------------------------------------

MarkdownNode* addChild(BlockParser& p, MarkdownNode* container, K kind) {
    // Closes blocks upwards until one can hold the new kind: a block quote started at a paragraph
    // closes the paragraph, and a paragraph started at a list closes the list. Document is never a
    // valid child, but it takes every other block kind that callers add here, which ends the
    // climb.
    while (!canContain(container->kind, kind)) {
        container = finalizeBlock(p, container);
        MK_ASSERT(container != nullptr);
    }
    MarkdownNode* node = newNode(p.mem, kind);
    node->startLine = p.lineNumber;
    appendChild(container, node);
    return node;
}

// Closes one block and returns its parent, so callers can climb by assigning the result. The
// parent is read before the switch because a paragraph may be unlinked there. A block may be
// closed only once.
MarkdownNode* finalizeBlock(BlockParser& p, MarkdownNode* node) {
    MK_ASSERT(node->open);
    node->open = false;
    MarkdownNode* parent = node->parent;
    switch (node->kind) {
        case K::Paragraph:
            // A paragraph left with no text of its own disappears from the tree. It is only queued
            // for freeing, since lastMatched and p.current in parseBlocks may still point to it
            // until the line is done.
            if (!resolveReferenceDefinitions(p, node->content)) {
                unlinkNode(node);
                p.toFree.push_back(node);
            }
            break;
        case K::CodeBlock: {
            // The content becomes the literal in place.
            std::pmr::string& text = node->content;
            if (node->fenced) {
                // The first line of the content is what followed the opening fence; it goes to
                // url() and the rest is the code. "ruby\nputs 1\n" gives "ruby" and "puts 1\n". A
                // "\r\n" is dropped as one line ending, and without any line ending the code is
                // empty.
                std::string_view content = text;
                size_t eol = content.find_first_of("\r\n");
                node->url() = cleanUrl(p.mem, content.substr(0, eol));
                size_t restAt = content.size();
                if (eol != std::string_view::npos) {
                    restAt = eol + 1;
                    if (content[eol] == '\r' && eol + 1 < content.size() && content[eol + 1] == '\n') ++restAt;
                }
                text.erase(0, restAt);
            } else {
                // Drops trailing blank lines but keeps spaces at the end of the last line with
                // text. For "a  \n\n", i stops at 1, the next line ending is at 3, and the result
                // is "a  " plus one "\n".
                size_t i = text.size();
                while (i > 0) {
                    char c = text[i - 1];
                    if (c != ' ' && c != '\t' && !isLineEnd(c)) break;
                    --i;
                }
                if (i == 0) {
                    text.clear();
                } else {
                    size_t eol = text.find_first_of("\r\n", i);
                    if (eol != std::string::npos) text.resize(eol);
                }
                text.push_back('\n');
            }
            break;
        }
        case K::HtmlBlock:
            // The content is the literal as it is.
            break;
        case K::List: {
            node->list.tight = true;
            for (MarkdownNode* item = node->first; item && node->list.tight; item = item->next) {
                // A blank line makes a list loose only when something follows it. After the last
                // item it merely separates the list from what comes next.
                if (item->lastLineBlank && item->next) {
                    node->list.tight = false;
                    break;
                }
                for (MarkdownNode* sub = item->first; sub; sub = sub->next) {
                    // The same rule one level down: a blank line after a child counts if another
                    // child or another item follows.
                    if ((item->next || sub->next) && endsWithBlankLine(sub)) {
                        node->list.tight = false;
                        break;
                    }
                }
            }
            break;
        }
        default: break;
    }
    return parent;
}

// --- Block starts -------------------------------------------------------------------

size_t chopClosingHashes(std::string_view line) {
    // The closing run counts only with a space or tab before it: "# foo ##" is cut to "# foo",
    // while "# foo##" keeps its hashes and loses only trailing white space.
    size_t n = line.size();
    while (n > 0 && isAsciiSpace(static_cast<unsigned char>(line[n - 1]))) --n;
    size_t end = n;
    while (n > 0 && line[n - 1] == '#') --n;
    if (n < end && n > 0 && isSpaceOrTab(line[n - 1])) {
        while (n > 0 && isAsciiSpace(static_cast<unsigned char>(line[n - 1]))) --n;
        return n;
    }
    return end;
}

// Recognises the marker without moving the parser. A line ending counts as the white space that
// must follow, so "-" alone starts an empty item. An empty item may not interrupt a paragraph, nor
// may an ordered one that starts at a number other than 1, so a wrapped line beginning "14. "
// stays text.
std::optional<ListMarker> scanListMarker(std::string_view line, size_t pos, bool interruptsParagraph) {
    auto isWs = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    char c = at(line, pos);
    ListMarker m{};
    if (c == '*' || c == '+' || c == '-') {
        if (!isWs(at(line, pos + 1))) return std::nullopt;
        if (interruptsParagraph) {
            size_t i = pos + 1;
            while (isSpaceOrTab(at(line, i))) ++i;
            if (at(line, i) == '\n') return std::nullopt;
        }
        m.length = 1;
        m.data.kind = ListKind::Bullet;
        m.data.bullet = c;
        m.data.start = 1;
        return m;
    }
    if (c >= '0' && c <= '9') {
        size_t i = pos;
        uint32_t start = 0;
        int digits = 0;
        // At most nine digits, so the largest number, 999999999, fits in 32 bits. A tenth digit is
        // then found where the delimiter must be, and the marker is refused.
        while (digits < 9 && at(line, i) >= '0' && at(line, i) <= '9') {
            start = start * 10 + static_cast<uint32_t>(at(line, i) - '0');
            ++i;
            ++digits;
        }
        char d = at(line, i);
        if (d != '.' && d != ')') return std::nullopt;
        if (!isWs(at(line, i + 1))) return std::nullopt;
        if (interruptsParagraph) {
            if (start != 1) return std::nullopt;
            size_t j = i + 1;
            while (isSpaceOrTab(at(line, j))) ++j;
            if (j >= line.size() || isLineEnd(line[j])) return std::nullopt;
        }
        // Digits plus the delimiter: 3 for "12)".
        m.length = i - pos + 1;
        m.data.kind = ListKind::Ordered;
        m.data.start = start;
        m.data.delimiter = d == '.' ? ListDelimiter::Period : ListDelimiter::Parenthesis;
        m.data.bullet = 0;
        return m;
    }
    return std::nullopt;
}

bool htmlBlockEnds(int type, std::string_view rest) {
    // Any of the three closing tags ends type 1, whichever tag opened it. Types 6 and 7 have no
    // end mark: the continuation step in parseBlocks ends them at a blank line.
    switch (type) {
        case 1:
            return containsIgnoringCase(rest, "</script>") || containsIgnoringCase(rest, "</pre>") ||
                   containsIgnoringCase(rest, "</style>");
        case 2: return rest.find("-->") != std::string_view::npos;
        case 3: return rest.find("?>") != std::string_view::npos;
        case 4: return rest.find('>') != std::string_view::npos;
        case 5: return rest.find("]]>") != std::string_view::npos;
        default: return false;
    }
}

// (?:(?:\*[ \t]*){3,}|(?:_[ \t]*){3,}|(?:-[ \t]*){3,})[ \t]*[\r\n]: three or
// more of one of the characters, spaces and tabs between and after them, and
// the line ending. The pattern recursed once per character; this does not.
bool scanThematicBreak(std::string_view rest) {
    // The first byte fixes the character, and any other byte but a space or tab decides the
    // result: "- - -" passes at its line ending with a count of 3, "--" fails with 2, and "--- a"
    // fails at the "a".
    if (rest.empty()) return false;
    char c = rest[0];
    if (c != '*' && c != '_' && c != '-') return false;
    size_t count = 0;
    for (char b : rest) {
        if (b == c) ++count;
        else if (b == ' ' || b == '\t') continue;
        else return count >= 3 && isLineEnd(b);
    }
    return false;
}

// The text after "<": an open tag, attributes and all, up to its ">".
std::optional<size_t> scanOpenTag(std::string_view t) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c'; };
    auto unquoted = [&](char c) {
        return c != '\0' && !isWs(c) && c != '"' && c != '\'' && c != '=' && c != '<' && c != '>' && c != '`';
    };
    size_t n = t.size();
    size_t i = 0;
    if (i >= n || !isAlpha(t[i])) return std::nullopt;
    ++i;
    while (i < n && (isAlpha(t[i]) || isDigit(t[i]) || t[i] == '-')) ++i;
    // Each round reads white space and one attribute. `i` moves only when a name was read, so a
    // failed round leaves it where the closing part below can try again. An attribute without
    // white space before it ends the loop, and the tag is then refused because ">" does not
    // follow.
    for (;;) {
        size_t k = i;
        while (k < n && isWs(t[k])) ++k;
        if (k == i || k >= n) break;
        char c = t[k];
        if (!(isAlpha(c) || c == '_' || c == ':')) break;
        ++k;
        while (k < n && (isAlpha(t[k]) || isDigit(t[k]) || t[k] == ':' || t[k] == '.' || t[k] == '_' || t[k] == '-'))
            ++k;
        // An optional value; when it does not complete, the attribute has none.
        size_t m = k;
        while (m < n && isWs(t[m])) ++m;
        if (m < n && t[m] == '=') {
            ++m;
            while (m < n && isWs(t[m])) ++m;
            if (m < n && unquoted(t[m])) {
                while (m < n && unquoted(t[m])) ++m;
                k = m;
            } else if (m < n && (t[m] == '\'' || t[m] == '"')) {
                char q = t[m];
                size_t e = m + 1;
                while (e < n && t[e] != q && t[e] != '\0') ++e;
                // A missing closing quote leaves `k` after the name. The next round then finds "="
                // where white space must be, and the tag fails.
                if (e < n && t[e] == q) k = e + 1;
            }
        }
        i = k;
    }
    while (i < n && isWs(t[i])) ++i;
    if (i < n && t[i] == '/') ++i;
    // The result counts the ">": 11 for the text a href="x">.
    if (i < n && t[i] == '>') return i + 1;
    return std::nullopt;
}

// The text after "<": "/", a tag name, white space and ">".
std::optional<size_t> scanClosingTag(std::string_view t) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c'; };
    size_t n = t.size();
    if (n < 3 || t[0] != '/' || !isAlpha(t[1])) return std::nullopt;
    size_t i = 2;
    while (i < n && (isAlpha(t[i]) || (t[i] >= '0' && t[i] <= '9') || t[i] == '-')) ++i;
    while (i < n && isWs(t[i])) ++i;
    if (i < n && t[i] == '>') return i + 1;
    return std::nullopt;
}

// <(?:open tag|closing tag)[\t\x0c ]*[\r\n], from the two tag scanners.
bool scanHtmlBlockType7(std::string_view rest) {
    // The tag must stand alone on its line, apart from trailing spaces, tabs or form feeds.
    if (rest.size() < 2 || rest[0] != '<') return false;
    std::string_view tag = rest.substr(1);
    std::optional<size_t> n = scanOpenTag(tag);
    if (!n) n = scanClosingTag(tag);
    if (!n) return false;
    size_t i = *n;
    while (i < tag.size() && (tag[i] == '\t' || tag[i] == '\x0c' || tag[i] == ' ')) ++i;
    return i < tag.size() && isLineEnd(tag[i]);
}

Result<MarkdownNode*> openNewBlocks(BlockParser& p, std::string_view line, MarkdownNode*& lastMatched,
                                    bool allMatched) {
    MarkdownNode* container = lastMatched;
    // While a paragraph is open, four columns of indent do not start code; the line may continue
    // that paragraph instead. Opening any block on this line ends that possibility.
    bool maybeLazy = p.current->kind == K::Paragraph;
    // Code and HTML blocks take their lines literally, so nothing is looked for inside them.
    // Elsewhere each round opens at most one block and goes on inside it, so "> - # a" opens a
    // quote, a list item and a heading in three rounds.
    while (container->kind != K::CodeBlock && container->kind != K::HtmlBlock) {
        skipIndent(p, line);
        bool indented = p.indent >= 4;
        size_t fns = p.firstNonspace;
        char c = at(line, fns);
        std::string_view rest = fns < line.size() ? line.substr(fns) : std::string_view();
        MarkdownNode* opened = nullptr;
        if (!indented) {
            if (c == '>' && p.depth < kMaxNesting) {
                advanceBytes(p, line, fns + 1 - p.offset);
                // One column, not one byte: a tab after ">" gives up a single column and the rest
                // still counts as indent.
                if (isSpaceOrTab(at(line, p.offset))) advanceColumns(p, line, 1, true);
                opened = addChild(p, container, K::BlockQuote);
                ++p.depth;
            } else if (size_t m = c == '#' ? TRY(wholeMatch(p, gAtxHeading, rest)) : 0) {
                advanceBytes(p, line, fns + m - p.offset);
                opened = addChild(p, container, K::Heading);
                uint8_t level = 0;
                while (level < 6 && rest[level] == '#') ++level;
                opened->level = level;
                opened->setext = false;
            } else if (size_t len = (c == '`' || c == '~') ? TRY(groupEnd(p, gOpeningFence, rest)) : 0) {
                opened = addChild(p, container, K::CodeBlock);
                opened->fenced = true;
                opened->fenceChar = c;
                opened->fenceLength = static_cast<uint32_t>(len);
                // Must be taken before the offset moves past the fence, or the unsigned
                // subtraction would wrap. Content lines later lose up to this much indent.
                opened->fenceOffset = static_cast<uint32_t>(fns - p.offset);
                advanceBytes(p, line, fns + len - p.offset);
            } else if (int type = c == '<' ? TRY(htmlBlockStart(p, rest, container->kind == K::Paragraph)) : 0) {
                opened = addChild(p, container, K::HtmlBlock);
                opened->htmlType = static_cast<uint8_t>(type);
            } else if (container->kind == K::Paragraph && (c == '=' || c == '-') &&
                       TRY(wholeMatch(p, gSetextUnderline, rest))) {
                // Tried before the thematic break, so "---" under a paragraph makes a level 2
                // heading. The container is a paragraph only if the blocks around it matched too:
                // after "> foo", a bare "---" is a thematic break.
                if (resolveReferenceDefinitions(p, container->content)) {
                    container->kind = K::Heading;
                    container->level = c == '=' ? 1 : 2;
                    container->setext = true;
                    // Leaves the offset on the final line-ending byte, so the line counts as blank
                    // in parseBlocks and the underline does not become heading text.
                    advanceBytes(p, line, line.size() - 1 - p.offset);
                }
                // Otherwise the paragraph held only definitions: the
                // underline becomes its text.
                break;
            } else if ((container->kind != K::Paragraph || allMatched) && p.thematicBreakKillPos <= fns &&
                       [&] {
                           if (scanThematicBreak(rest)) return true;
                           p.thematicBreakKillPos = fns + 1;
                           return false;
                       }()) {
                // Tried before list markers, since "* * *" would otherwise open nested items.
                opened = addChild(p, container, K::ThematicBreak);
                advanceBytes(p, line, line.size() - 1 - p.offset);
            } else if (auto marker = p.depth < kMaxNesting
                                         ? scanListMarker(line, fns, container->kind == K::Paragraph)
                                         : std::nullopt) {
                advanceBytes(p, line, fns + marker->length - p.offset);
                bool savedTab = p.partiallyConsumedTab;
                size_t savedOffset = p.offset;
                size_t savedColumn = p.column;
                // Measures the gap after the marker, reading at most six columns. "-   foo" gives
                // 3, so the padding is 4 and later lines need four columns to stay in the item.
                while (p.column - savedColumn <= 5 && isSpaceOrTab(at(line, p.offset))) {
                    advanceColumns(p, line, 1, true);
                }
                size_t gained = p.column - savedColumn;
                ListData data = marker->data;
                // With five or more columns, one belongs to the marker and the rest is indented
                // code. For "-      foo" the gap is 6, the position goes back to just after the
                // marker, one column is taken, and the remaining five open a code block holding "
                // foo". An empty item also counts one column of padding.
                if (gained >= 5 || gained < 1 || isLineEnd(at(line, p.offset))) {
                    data.padding = static_cast<uint32_t>(marker->length + 1);
                    p.offset = savedOffset;
                    p.column = savedColumn;
                    p.partiallyConsumedTab = savedTab;
                    if (gained > 0) advanceColumns(p, line, 1, true);
                } else {
                    data.padding = static_cast<uint32_t>(marker->length + gained);
                }
                // The indent is still that of the marker, because moving the offset does not
                // change it; only skipIndent does.
                data.markerOffset = static_cast<uint32_t>(p.indent);
                // A change of bullet character or delimiter starts a new list: "+ b" after "- a"
                // makes addChild close the first one.
                bool sameList = container->kind == K::List && container->list.kind == data.kind &&
                                container->list.delimiter == data.delimiter && container->list.bullet == data.bullet;
                if (!sameList) {
                    container = addChild(p, container, K::List);
                    container->list = data;
                }
                opened = addChild(p, container, K::Item);
                opened->list = data;
                ++p.depth;
            }
        } else if (!maybeLazy && !p.blank) {
            advanceColumns(p, line, 4, true);
            opened = addChild(p, container, K::CodeBlock);
            opened->fenced = false;
        } else {
            break;
        }
        // Tables come last, so a line that opens any other block is never tried as a table line.
        if (!opened && !indented && p.options.tables) {
            if (container->kind == K::Table) {
                opened = tryTableBodyRow(p, container, line);
            } else if (container->kind == K::Paragraph && !container->tableTried) {
                opened = tryTableStart(p, container, line, lastMatched);
            }
        }
        if (!opened) break;
        container = opened;
        if (acceptsLines(container->kind)) break;
        maybeLazy = false;
    }
    return container;
}

// --- Lines ---------------------------------------------------------------------------

Status parseBlocks(BlockParser& p, std::string_view input) {
    // From here on the line ends with a line ending. The block patterns need one to match, and the
    // "size - 1" steps in openNewBlocks need a line that is not empty. The copy lives in the
    // parser, so the view holds for the whole call.
    std::string_view line = input;
    if (line.empty() || !isLineEnd(line.back())) {
        p.lineCopy.assign(input);
        p.lineCopy.push_back('\n');
        line = p.lineCopy;
    }
    p.offset = 0;
    p.column = 0;
    p.firstNonspace = 0;
    p.firstNonspaceColumn = 0;
    p.indent = 0;
    p.blank = false;
    p.partiallyConsumedTab = false;
    p.thematicBreakKillPos = 0;
    // A byte order mark is skipped on the first line only. The column stays 0, so it does not
    // count as indent.
    if (p.lineNumber == 0 && line.size() > 2 && line.starts_with("\xEF\xBB\xBF")) p.offset = 3;
    ++p.lineNumber;

    // Continuation.
    MarkdownNode* container = p.root;
    bool allMatched = true;
    p.depth = 0;
    // Follows the chain of open last children and stops at the first block the line does not
    // continue. `container` ends as the deepest block that matched.
    while (container->last && container->last->open) {
        MarkdownNode* child = container->last;
        ++p.blocksVisited;
        skipIndent(p, line);
        bool matched = false;
        switch (child->kind) {
            case K::BlockQuote:
                if (p.indent <= 3 && at(line, p.firstNonspace) == '>') {
                    advanceColumns(p, line, p.indent + 1, true);
                    if (isSpaceOrTab(at(line, p.offset))) advanceColumns(p, line, 1, true);
                    matched = true;
                }
                break;
            case K::Item: {
                // For " - foo" the marker offset is 1 and the padding 2, so three columns keep a
                // line in the item. A blank line needs no indent, but only once the item has a
                // child: an item that starts empty ends at the next blank line.
                size_t need = child->list.markerOffset + child->list.padding;
                if (p.indent >= need) {
                    advanceColumns(p, line, need, true);
                    matched = true;
                } else if (p.blank && child->first) {
                    advanceBytes(p, line, p.firstNonspace - p.offset);
                    matched = true;
                }
                break;
            }
            case K::CodeBlock:
                if (!child->fenced) {
                    if (p.indent >= 4) {
                        advanceColumns(p, line, 4, true);
                        matched = true;
                    } else if (p.blank) {
                        advanceBytes(p, line, p.firstNonspace - p.offset);
                        matched = true;
                    }
                } else {
                    size_t closing = 0;
                    if (p.indent <= 3 && at(line, p.firstNonspace) == child->fenceChar) {
                        closing = TRY(groupEnd(p, gClosingFence, line.substr(p.firstNonspace)));
                    }
                    // A run shorter than the opening one is content, so a fence of four can hold
                    // lines of three. A closing fence uses up the whole line, which is why the
                    // text step is skipped.
                    if (closing >= child->fenceLength && closing > 0) {
                        p.current = finalizeBlock(p, child);
                        goto done;
                    }
                    for (uint32_t i = child->fenceOffset; i > 0 && isSpaceOrTab(at(line, p.offset)); --i) {
                        advanceColumns(p, line, 1, true);
                    }
                    matched = true;
                }
                break;
            case K::HtmlBlock:
                // Types 1 to 5 run on through blank lines until their end mark; types 6 and 7 end
                // at the first blank line.
                matched = child->htmlType <= 5 || !p.blank;
                break;
            case K::Paragraph: matched = !p.blank; break;
            case K::Table: matched = tableContinues(p, child, line); break;
            case K::Heading:
            case K::TableRow:
            case K::TableCell:
                matched = false;
                break;
            default: matched = true; break;
        }
        // Unmatched blocks stay open for now. Whether they close depends on what the line starts,
        // since it may still continue the paragraph inside them.
        if (!matched) {
            allMatched = false;
            break;
        }
        container = child;
        if (child->kind == K::BlockQuote || child->kind == K::Item) ++p.depth;
    }

    {
        // These locals sit in a block of their own because the goto above may not jump into the
        // scope of initialised variables.
        MarkdownNode* lastMatched = container;
        container = TRY(openNewBlocks(p, line, lastMatched, allMatched));

        // Adding the text.
        skipIndent(p, line);
        // The blank line belongs to the block it follows, which is the container's last child; the
        // list check in finalizeBlock reads it there.
        if (p.blank && container->last) container->last->lastLineBlank = true;
        K kind = container->kind;
        // Blank lines that do not loosen a list are left out: those in quotes and fenced code, and
        // the first line of an item that starts empty.
        bool lastLineBlank = p.blank && kind != K::BlockQuote && kind != K::Heading && kind != K::ThematicBreak &&
                             !(kind == K::CodeBlock && container->fenced) &&
                             !(kind == K::Item && !container->first && container->startLine == p.lineNumber);
        container->lastLineBlank = lastLineBlank;
        for (MarkdownNode* up = container->parent; up; up = up->parent) {
            ++p.blocksVisited;
            up->lastLineBlank = false;
        }

        // Lazy continuation: some blocks did not match, the line opened nothing, and the innermost
        // open block is a paragraph. After "> a", the line "b" joins the paragraph inside the
        // quote, and all blocks stay open.
        if (p.current != lastMatched && container == lastMatched && !p.blank && p.current->kind == K::Paragraph) {
            addLine(p, p.current, line);
        } else {
            // The line is no lazy continuation, so the unmatched blocks close now, from the
            // innermost up to the last one that matched.
            while (p.current != lastMatched) {
                p.current = finalizeBlock(p, p.current);
                MK_ASSERT(p.current != nullptr);
            }
            if (container->kind == K::CodeBlock) {
                addLine(p, container, line);
            } else if (container->kind == K::HtmlBlock) {
                addLine(p, container, line);
                // Checked on the opening line too, so a comment such as "<!-- x -->" opens and
                // closes its block at once.
                if (container->htmlType <= 5 && p.firstNonspace < line.size() &&
                    htmlBlockEnds(container->htmlType, line.substr(p.firstNonspace))) {
                    container = finalizeBlock(p, container);
                }
            } else if (p.blank) {
                // Nothing to add.
            } else if (acceptsLines(container->kind)) {
                std::string_view text = line;
                if (container->kind == K::Heading && !container->setext) text = line.substr(0, chopClosingHashes(line));
                // Cutting the closing hashes can leave less than the offset of the text: "# #" is
                // cut to 1 byte while its text starts at 2, which makes an empty heading.
                if (p.firstNonspace < text.size()) {
                    advanceBytes(p, line, p.firstNonspace - p.offset);
                    addLine(p, container, text);
                }
            } else {
                // addChild may close the container first, as when an unindented line follows a
                // list after a blank line. The leading indent is not stored in the paragraph.
                container = addChild(p, container, K::Paragraph);
                advanceBytes(p, line, p.firstNonspace - p.offset);
                addLine(p, container, line);
            }
            p.current = container;
        }
    }

done:
    // Only now does nothing in this call refer to the unlinked paragraphs any longer.
    for (MarkdownNode* n : p.toFree) freeNode(n);
    p.toFree.clear();
    return {};
}

}  // namespace mk
