// inlines.cc: the inline parser. After the last line, every paragraph,
// heading and table cell has its raw text turned into inline nodes: text,
// breaks, code spans, escapes, references, autolinks, raw HTML, emphasis,
// strikethrough, links and images.
#include <algorithm>
#include <array>
#include <cstring>

#include "markdown/parser.h"
#include "support/costly.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace mk {

namespace {

using K = MarkdownNodeKind;

// Backtick runs longer than this never open a code span.
constexpr size_t kMaxBackticks = 80;

PatternSlot gUriAutolink{"[A-Za-z][A-Za-z0-9.+-]{1,31}:[^\\x00-\\x20<>]*>"};

constexpr std::array<bool, 256> makeSpecial(bool strikethrough) {
    std::array<bool, 256> t{};
    for (char c : std::string_view("\n\r!\"&'*<[\\]_`")) t[static_cast<unsigned char>(c)] = true;
    if (strikethrough) t['~'] = true;
    return t;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial(true);
constexpr std::array<bool, 256> kSpecialNoStrike = makeSpecial(false);

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The code point starting at byte i, or -1 when the bytes there do not form
// one (the caller then treats it as a line feed).
int32_t decodeAt(std::string_view t, size_t i) {
    Utf8Iterator it{t, i};
    auto piece = nextUtf8Sequence(it);
    if (!piece || isReplacedByte(t, *piece)) return -1;
    return static_cast<int32_t>(utf8CodePoint(*piece));
}

struct Delimiter {
    MarkdownNode* text;
    size_t length;
    int prev;
    int next;
    size_t position;
    char c;
    bool canOpen;
    bool canClose;
};

struct Bracket {
    size_t delimBottom;
    MarkdownNode* opener;
    size_t position;
    bool image;
    bool bracketAfter;
    bool active;  // a link opener before a link that was made can no longer make one
};

// Positions from which the scan of an unclosed processing instruction or
// CDATA section is known to reach the end of the text: a later opener that
// meets one stops there instead of scanning to the end again.
struct FailedWalks {
    std::pmr::vector<bool> marks;
    bool known(size_t i) const { return i < marks.size() && marks[i]; }
};

// Steps of the raw HTML scanners that can run to the end of a block. Each
// takes the position of the next byte to read and returns the next one, or
// 0 to stop; a match sets `matched` to the position after it.

// \?(?:[^?>\x00]+|\?[^>\x00]|>)*\?> after "<". Each byte has at most one
// reading, so the walk is the match; the pattern itself backtracked
// exponentially on text such as "<? a>b <? a>b ...".
size_t piStep(std::string_view t, size_t i, size_t& matched) {
    size_t n = t.size();
    if (i >= n || t[i] == '\0') return 0;
    if (t[i] != '?') return i + 1;
    if (i + 1 >= n || t[i + 1] == '\0') return 0;
    if (t[i + 1] == '>') {
        matched = i + 2;
        return 0;
    }
    return i + 2;
}

// !\[CDATA\[(?:[^\]\x00]+|\][^\]\x00]|\]\][^>\x00])*]]> after "<", likewise.
size_t cdataStep(std::string_view t, size_t i, size_t& matched) {
    size_t n = t.size();
    if (i >= n || t[i] == '\0') return 0;
    if (t[i] != ']') return i + 1;
    if (i + 1 >= n || t[i + 1] == '\0') return 0;
    if (t[i + 1] != ']') return i + 2;
    if (i + 2 >= n || t[i + 2] == '\0') return 0;
    if (t[i + 2] == '>') {
        matched = i + 3;
        return 0;
    }
    return i + 3;
}

// ![A-Z]+[ws]+ of a declaration whose "!" is at `at`: where its body starts,
// or 0.
size_t declarationBody(std::string_view t, size_t at) {
    size_t n = t.size();
    size_t i = at + 1;
    size_t letters = i;
    while (i < n && t[i] >= 'A' && t[i] <= 'Z') ++i;
    if (i == letters) return 0;
    size_t ws = i;
    while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\x0b' || t[i] == '\x0c')) ++i;
    return i == ws ? 0 : i;
}

// (?:!---->|(?:!---?[^\x00>-](?:-?[^\x00-])*-->)) after "<". A comment's
// body cannot hold "--", and every opener holds it, so no scan passes the
// next opener.
std::optional<size_t> scanHtmlComment(std::string_view t) {
    size_t n = t.size();
    if (t.starts_with("!---->")) return 6;
    if (!t.starts_with("!--")) return std::nullopt;
    size_t i = 3;
    if (i < n && t[i] == '-') ++i;
    if (i >= n || t[i] == '\0' || t[i] == '>' || t[i] == '-') return std::nullopt;
    ++i;
    while (i < n) {
        char c = t[i];
        if (c == '-') {
            if (i + 1 < n && t[i + 1] == '-') {
                if (i + 2 < n && t[i + 2] == '>') return i + 3;
                return std::nullopt;
            }
            if (i + 1 >= n || t[i + 1] == '\0') return std::nullopt;
            i += 2;
        } else if (c == '\0') {
            return std::nullopt;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

class InlineParser {
  public:
    InlineParser(BlockParser& p, MarkdownNode* block, std::string_view text)
        : p_(p),
          mem_(p.mem),
          block_(block),
          text_(text),
          delims_(p.mem),
          brackets_(p.mem),
          piWalks_{std::pmr::vector<bool>(p.mem)},
          cdataWalks_{std::pmr::vector<bool>(p.mem)} {
        special_ = p.options.strikethrough ? &kSpecial : &kSpecialNoStrike;
        backticks_.fill(0);
    }

    Status run() {
        // One paragraph can be the whole document: its render asks for a
        // place among the costly here too once it has cost more than a
        // cheap page (support/costly.h), every few hundred steps.
        for (unsigned steps = 0; pos_ < text_.size(); ++steps) {
            if (steps % 256 == 0) TRY(costlyCheckpoint());
            TRY(step());
        }
        processDelimiters(0);
        brackets_.clear();
        return {};
    }

  private:
    MarkdownNode* appendText(std::string_view s) {
        MarkdownNode* n = newNode(mem_, K::Text);
        n->literal().assign(s);
        appendChild(block_, n);
        return n;
    }
    // Text no later step points at joins the text just before it, as the
    // post pass would join it anyway: a line of "<" and "&" is then one node
    // rather than a node of a hundred bytes for each byte of the document.
    std::pmr::string& plainText() {
        if (!plain_ || block_->last != plain_) {
            plain_ = newNode(mem_, K::Text);
            appendChild(block_, plain_);
        }
        return plain_->literal();
    }
    void appendPlainText(std::string_view s) { plainText().append(s); }
    MarkdownNode* appendNode(K kind) {
        MarkdownNode* n = newNode(mem_, kind);
        appendChild(block_, n);
        return n;
    }

    Status step() {
        char c = text_[pos_];
        switch (c) {
            case '\n':
            case '\r': handleNewline(); break;
            case '`': handleBackticks(); break;
            case '\\': handleBackslash(); break;
            case '&': handleEntity(); break;
            case '<': TRY(handleLessThan()); break;
            case '*':
            case '_':
            case '"':
            case '\'': scanDelimiterRun(c); break;
            case '[': {
                ++pos_;
                MarkdownNode* t = appendText("[");
                pushBracket(false, t);
                break;
            }
            case '!':
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '[') {
                    pos_ += 2;
                    MarkdownNode* t = appendText("![");
                    pushBracket(true, t);
                } else {
                    ++pos_;
                    appendPlainText("!");
                }
                break;
            case ']': handleCloseBracket(); break;
            default:
                if (c == '~' && p_.options.strikethrough) scanDelimiterRun(c);
                else handleText();
                break;
        }
        return {};
    }

    void handleText() {
        size_t start = pos_;
        size_t end = pos_ + 1;
        const auto& special = *special_;
        while (end < text_.size() && !special[static_cast<unsigned char>(text_[end])]) ++end;
        pos_ = end;
        std::string_view run = text_.substr(start, end - start);
        if (end < text_.size() && isLineEnd(text_[end])) {
            while (!run.empty() && isAsciiSpace(static_cast<unsigned char>(run.back()))) run.remove_suffix(1);
        }
        appendPlainText(run);
    }

    // Moves past "\r\n", "\r" or "\n" at the position.
    void skipLineEnd() {
        if (text_[pos_] == '\r') {
            ++pos_;
            if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        } else {
            ++pos_;
        }
    }

    void handleNewline() {
        size_t nl = pos_;
        skipLineEnd();
        while (pos_ < text_.size() && isSpaceOrTab(text_[pos_])) ++pos_;
        bool hard = nl > 1 && text_[nl - 1] == ' ' && text_[nl - 2] == ' ';
        appendNode(hard ? K::LineBreak : K::SoftBreak);
    }

    void handleBackslash() {
        size_t n = text_.size();
        if (pos_ + 1 < n && isAsciiPunctuation(static_cast<unsigned char>(text_[pos_ + 1]))) {
            appendPlainText(text_.substr(pos_ + 1, 1));
            pos_ += 2;
        } else if (pos_ + 1 < n && isLineEnd(text_[pos_ + 1])) {
            ++pos_;
            skipLineEnd();
            appendNode(K::LineBreak);
        } else {
            ++pos_;
            appendPlainText("\\");
        }
    }

    void handleEntity() {
        std::pmr::string& out = plainText();
        if (std::optional<size_t> used = decodeEntity(text_.substr(pos_ + 1), out)) {
            pos_ += 1 + *used;
        } else {
            out.push_back('&');
            ++pos_;
        }
    }

    // --- Code spans ---------------------------------------------------------------

    size_t scanToClosingBackticks(size_t openLen) {
        if (openLen > kMaxBackticks) return 0;
        if (scannedForBackticks_ && backticks_[openLen] <= pos_) return 0;
        size_t n = text_.size();
        size_t i = pos_;
        for (;;) {
            while (i < n && text_[i] != '`') ++i;
            if (i >= n) {
                scannedForBackticks_ = true;
                return 0;
            }
            size_t start = i;
            while (i < n && text_[i] == '`') ++i;
            size_t count = i - start;
            if (count <= kMaxBackticks) backticks_[count] = start;
            if (count == openLen) return i;
        }
    }

    void handleBackticks() {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] == '`') ++pos_;
        size_t openLen = pos_ - start;
        size_t end = scanToClosingBackticks(openLen);
        if (end == 0) {
            appendPlainText(text_.substr(start, openLen));
            return;
        }
        std::string_view raw = text_.substr(pos_, end - openLen - pos_);
        MarkdownNode* code = newNode(mem_, K::Code);
        std::pmr::string& lit = code->literal();
        lit.reserve(raw.size());
        bool nonSpace = false;
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c != ' ') nonSpace = true;
            if (c == '\r') {
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                lit.push_back(' ');
            } else if (c == '\n') {
                lit.push_back(' ');
            } else {
                lit.push_back(c);
            }
        }
        if (nonSpace && !lit.empty() && lit.front() == ' ' && lit.back() == ' ') {
            lit.erase(0, 1);
            if (!lit.empty()) lit.pop_back();
        }
        appendChild(block_, code);
        pos_ = end;
    }

    // --- "<": autolinks and raw HTML ---------------------------------------------

    Status handleLessThan() {
        std::string_view rest = text_.substr(pos_ + 1);
        // A scheme begins with a letter: a "<" before anything else is no
        // URI, and a document of "<" need not run the pattern at each one.
        const unsigned char first = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
        if ((first | 0x20) >= 'a' && (first | 0x20) <= 'z') {
            const Regex* uri = TRY(slotRegex(gUriAutolink));
            auto m = regexExec(*uri, rest, p_.regexLog, kTrustedSubject);
            if (m && *m) {
                size_t len = (*m)->end;
                appendChild(block_, makeAutolinkNode(rest.substr(0, len - 1), false));
                pos_ += 1 + len;
                return {};
            }
        }
        if (std::optional<size_t> len = scanEmailAutolink(rest)) {
            appendChild(block_, makeAutolinkNode(rest.substr(0, *len - 1), true));
            pos_ += 1 + *len;
            return {};
        }
        if (std::optional<size_t> len = scanRawHtmlAt(pos_ + 1)) {
            MarkdownNode* n = newNode(mem_, K::HtmlInline);
            n->literal().assign(text_.substr(pos_, 1 + *len));
            appendChild(block_, n);
            pos_ += 1 + *len;
            return {};
        }
        ++pos_;
        appendPlainText("<");
        return {};
    }

    MarkdownNode* makeAutolinkNode(std::string_view text, bool email) {
        MarkdownNode* link = newNode(mem_, K::Link);
        std::string_view trimmed = text;
        while (!trimmed.empty() && isAsciiSpace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
        while (!trimmed.empty() && isAsciiSpace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
        if (!trimmed.empty()) {
            if (email) link->url().assign("mailto:");
            appendDecodedEntities(trimmed, link->url());
        }
        MarkdownNode* t = newNode(mem_, K::Text);
        appendDecodedEntities(text, t->literal());
        appendChild(link, t);
        return link;
    }

    // The raw HTML pattern after "<", as scanners that give the same matches:
    // open tag, closing tag, comment, processing instruction, declaration,
    // CDATA section. The alternatives start differently, so the first byte
    // picks the one that can match.
    std::optional<size_t> scanRawHtmlAt(size_t at) {
        std::string_view t = text_.substr(at);
        if (t.empty()) return std::nullopt;
        char c = t[0];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return scanOpenTag(t);
        if (c == '/') return scanClosingTag(t);
        if (c == '?') return scanProcessingInstruction(at);
        if (c != '!') return std::nullopt;
        if (t.starts_with("!--")) return scanHtmlComment(t);
        if (t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z') return scanDeclaration(at);
        if (t.starts_with("![CDATA[")) return scanCdata(at);
        return std::nullopt;
    }

    // Runs a scanner's step function from `from` until it matches (the
    // length from `at`, the byte after "<") or fails. A walk that fails has
    // reached the end of the text; every position it stood on is marked, so
    // a later opener whose walk joins it stops there.
    //   step(i, matched): the next position, or 0 to stop; sets `matched`
    //   to the end of the match when there is one.
    template <class StepFn>
    std::optional<size_t> walk(FailedWalks& memo, size_t at, size_t from, StepFn step) {
        size_t i = from;
        for (;;) {
            if (memo.known(i)) return std::nullopt;
            size_t matched = 0;
            size_t next = step(i, matched);
            if (matched) return matched - at;
            if (next == 0) break;
            i = next;
        }
        if (memo.marks.empty()) memo.marks.assign(text_.size() + 1, false);
        for (i = from; !memo.marks[i];) {
            memo.marks[i] = true;
            size_t matched = 0;
            size_t next = step(i, matched);
            if (next == 0) break;
            i = next;
        }
        return std::nullopt;
    }

    std::optional<size_t> scanProcessingInstruction(size_t at) {
        return walk(piWalks_, at, at + 1, [&](size_t i, size_t& matched) { return piStep(text_, i, matched); });
    }

    std::optional<size_t> scanCdata(size_t at) {
        return walk(cdataWalks_, at, at + 8, [&](size_t i, size_t& matched) { return cdataStep(text_, i, matched); });
    }

    // A declaration ends at the first ">"; once a search for it has reached
    // the end of the text, no later declaration can end either.
    std::optional<size_t> scanDeclaration(size_t at) {
        size_t from = declarationBody(text_, at);
        if (from == 0 || from >= noGreaterThanFrom_) return std::nullopt;
        size_t i = from;
        while (i < text_.size() && text_[i] != '>' && text_[i] != '\0') ++i;
        if (i < text_.size() && text_[i] == '>') return i + 1 - at;
        if (i >= text_.size()) noGreaterThanFrom_ = std::min(noGreaterThanFrom_, from);
        return std::nullopt;
    }

    // --- Emphasis ------------------------------------------------------------------

    bool isSkip(char c) const { return c == '~' && p_.options.strikethrough; }

    void scanDelimiterRun(char c) {
        size_t n = text_.size();
        int32_t before;
        if (pos_ == 0) {
            before = '\n';
        } else {
            size_t bp = pos_ - 1;
            while (bp > 0 && ((static_cast<unsigned char>(text_[bp]) >> 6) == 2 || isSkip(text_[bp]))) --bp;
            before = decodeAt(text_.substr(0, pos_), bp);
            if (before < 0 || (before < 128 && isSkip(static_cast<char>(before)))) before = '\n';
        }
        size_t start = pos_;
        if (c == '"' || c == '\'') {
            ++pos_;
        } else {
            while (pos_ < n && text_[pos_] == c) ++pos_;
        }
        size_t count = pos_ - start;
        int32_t after;
        if (pos_ >= n) {
            after = '\n';
        } else {
            size_t ap = pos_;
            while (ap < n && isSkip(text_[ap])) ++ap;
            after = ap < n ? decodeAt(text_, ap) : -1;
            if (after < 0 || (after < 128 && isSkip(static_cast<char>(after)))) after = '\n';
        }
        bool bWs = isUnicodeWhitespace(static_cast<char32_t>(before));
        bool aWs = isUnicodeWhitespace(static_cast<char32_t>(after));
        bool bP = isUnicodePunctuation(static_cast<char32_t>(before));
        bool aP = isUnicodePunctuation(static_cast<char32_t>(after));
        bool left = count > 0 && !aWs && (!aP || bWs || bP);
        bool right = count > 0 && !bWs && (!bP || aWs || aP);
        bool canOpen;
        bool canClose;
        if (c == '_') {
            canOpen = left && (!right || bP);
            canClose = right && (!left || aP);
        } else if (c == '"' || c == '\'') {
            canOpen = left && !right && before != ']' && before != ')';
            canClose = right;
        } else {
            canOpen = left;
            canClose = right;
        }
        MarkdownNode* t = appendText(text_.substr(start, count));
        if ((canOpen || canClose) && c != '"' && c != '\'') {
            Delimiter d{t, count, lastDelim_, -1, pos_, c, canOpen, canClose};
            delims_.push_back(d);
            int index = static_cast<int>(delims_.size() - 1);
            if (lastDelim_ >= 0) delims_[static_cast<size_t>(lastDelim_)].next = index;
            lastDelim_ = index;
        }
    }

    Delimiter& d(int i) { return delims_[static_cast<size_t>(i)]; }

    void removeDelimiter(int i) {
        Delimiter& x = d(i);
        if (x.prev >= 0) d(x.prev).next = x.next;
        if (x.next >= 0) d(x.next).prev = x.prev;
        else lastDelim_ = x.prev;
        x.prev = x.next = -1;
    }

    void processDelimiters(size_t bottom) {
        // The openers-bottom table: one slot per (run length mod 3,
        // character), holding the delimiter below which a closer of that
        // kind has already searched in vain (-1: none). The slot names a
        // delimiter, not a position: once that delimiter is gone from the
        // list (it was matched, or lay between a matched pair) the bound is
        // gone with it and later searches go down to the bottom again, which
        // can find openers that the rule of three kept from the first closer.
        auto slotOf = [](const Delimiter& x) -> size_t {
            size_t ci = x.c == '*' ? 0 : x.c == '_' ? 1 : x.c == '~' ? 2 : 3;
            return (x.length % 3) * 4 + ci;
        };
        std::array<int, 12> openersBottom;
        openersBottom.fill(-1);
        int closer = lastDelim_;
        if (closer < 0 || d(closer).position <= bottom) return;
        while (d(closer).prev >= 0 && d(d(closer).prev).position > bottom) closer = d(closer).prev;
        while (closer >= 0) {
            Delimiter& cl = d(closer);
            if (!cl.canClose) {
                closer = cl.next;
                continue;
            }
            size_t slot = slotOf(cl);
            int opener = cl.prev;
            bool found = false;
            while (opener >= 0 && d(opener).position > bottom && opener != openersBottom[slot]) {
                Delimiter& op = d(opener);
                if (op.canOpen && op.c == cl.c) {
                    bool oddMatch = (cl.canOpen || op.canClose) && (op.length + cl.length) % 3 == 0 &&
                                    !(op.length % 3 == 0 && cl.length % 3 == 0);
                    if (!oddMatch) {
                        found = true;
                        break;
                    }
                }
                opener = op.prev;
            }
            if (!found) {
                openersBottom[slot] = cl.prev;
                int next = cl.next;
                if (!cl.canOpen) removeDelimiter(closer);
                closer = next;
                continue;
            }
            closer = insertEmphasis(opener, closer);
        }
        while (lastDelim_ >= 0 && d(lastDelim_).position > bottom) removeDelimiter(lastDelim_);
    }

    // Makes the node for a matched opener and closer; returns the delimiter
    // the walk goes on with.
    int insertEmphasis(int openerIndex, int closerIndex) {
        Delimiter& op = d(openerIndex);
        Delimiter& cl = d(closerIndex);
        MarkdownNode* opText = op.text;
        MarkdownNode* clText = cl.text;
        size_t opLen = opText->literal().size();
        size_t clLen = clText->literal().size();
        size_t use = opLen >= 2 && clLen >= 2 ? 2 : 1;
        if (cl.c == '~' && !(opLen == use && clLen == use)) {
            int next = cl.next;
            removeDelimiter(closerIndex);
            return next;
        }
        opText->literal().resize(opLen - use);
        clText->literal().resize(clLen - use);
        for (int x = cl.prev; x >= 0 && x != openerIndex;) {
            int prev = d(x).prev;
            removeDelimiter(x);
            x = prev;
        }
        K kind = cl.c == '~' ? K::Strikethrough : use == 2 ? K::Strong : K::Emph;
        MarkdownNode* node = newNode(mem_, kind);
        for (MarkdownNode* tmp = opText->next; tmp && tmp != clText;) {
            MarkdownNode* next = tmp->next;
            unlinkNode(tmp);
            appendChild(node, tmp);
            tmp = next;
        }
        insertAfter(opText, node);
        if (opText->literal().empty()) {
            removeDelimiter(openerIndex);
            unlinkNode(opText);
            freeNode(opText);
        }
        if (clText->literal().empty()) {
            int next = d(closerIndex).next;
            removeDelimiter(closerIndex);
            unlinkNode(clText);
            freeNode(clText);
            return next;
        }
        return closerIndex;
    }

    // --- Links and images ----------------------------------------------------------

    void pushBracket(bool image, MarkdownNode* opener) {
        if (!brackets_.empty()) brackets_.back().bracketAfter = true;
        size_t bottom = lastDelim_ >= 0 ? d(lastDelim_).position : 0;
        brackets_.push_back(Bracket{bottom, opener, pos_, image, false, true});
    }

    size_t spaceChars(size_t at) const {
        // [ \t\x0b\x0c\r\n]+, as a loop.
        size_t i = at;
        while (i < text_.size() && isAsciiSpace(static_cast<unsigned char>(text_[i]))) ++i;
        return i - at;
    }

    void handleCloseBracket() {
        size_t n = text_.size();
        size_t p = pos_ + 1;
        pos_ = p;
        if (brackets_.empty()) {
            appendPlainText("]");
            return;
        }
        Bracket opener = brackets_.back();
        if (!opener.image && !opener.active) {
            brackets_.pop_back();
            appendPlainText("]");
            return;
        }
        if (p < n && text_[p] == '(') {
            size_t q = p + 1;
            q += spaceChars(q);
            if (std::optional<LinkDestination> dest = scanLinkDestination(text_.substr(q))) {
                size_t r = q + dest->length;
                size_t sp = spaceChars(r);
                r += sp;
                std::string_view title;
                if (sp > 0) {
                    if (std::optional<size_t> len = scanLinkTitle(text_.substr(r))) {
                        title = text_.substr(r, *len);
                        r += *len;
                    }
                }
                r += spaceChars(r);
                if (r < n && text_[r] == ')') {
                    pos_ = r + 1;
                    closeBracket(opener, cleanUrl(mem_, dest->destination), cleanTitle(mem_, title));
                    return;
                }
            }
        }
        size_t after = p;
        std::optional<std::string_view> found = scanLinkLabel(text_, after);
        std::optional<std::string_view> label;
        if (found && !found->empty()) {
            label = found;
        } else {
            if (!found) after = p;
            if (!opener.bracketAfter) label = text_.substr(opener.position, p - 1 - opener.position);
        }
        if (label) {
            std::pmr::string key = normalizeLinkLabel(mem_, *label);
            auto it = p_.refs.map.find(key);
            if (it != p_.refs.map.end()) {
                const Reference& ref = it->second;
                size_t cost = ref.url.size() + ref.title.size();
                if (p_.refs.budgetUsed + cost <= p_.refs.budgetMax) {
                    p_.refs.budgetUsed += cost;
                    pos_ = after;
                    closeBracket(opener, std::pmr::string(ref.url, mem_), std::pmr::string(ref.title, mem_));
                    return;
                }
            }
        }
        brackets_.pop_back();
        pos_ = p;
        appendPlainText("]");
    }

    void closeBracket(const Bracket& opener, std::pmr::string url, std::pmr::string title) {
        MarkdownNode* link = newNode(mem_, opener.image ? K::Image : K::Link);
        link->url() = std::move(url);
        link->title() = std::move(title);
        insertBefore(opener.opener, link);
        for (MarkdownNode* tmp = opener.opener->next; tmp;) {
            MarkdownNode* next = tmp->next;
            unlinkNode(tmp);
            appendChild(link, tmp);
            tmp = next;
        }
        unlinkNode(opener.opener);
        freeNode(opener.opener);
        processDelimiters(opener.delimBottom);
        brackets_.pop_back();
        // Links hold no links: every link opener still open below this one
        // is spent. The walk stops at the first opener already spent, below
        // which all are, so each opener is marked once.
        if (!opener.image) {
            for (auto it = brackets_.rbegin(); it != brackets_.rend(); ++it) {
                if (it->image) continue;
                if (!it->active) break;
                it->active = false;
            }
        }
    }

    BlockParser& p_;
    std::pmr::memory_resource* mem_;
    MarkdownNode* block_;
    std::string_view text_;
    size_t pos_ = 0;
    const std::array<bool, 256>* special_;
    std::pmr::vector<Delimiter> delims_;
    int lastDelim_ = -1;
    std::pmr::vector<Bracket> brackets_;
    std::array<size_t, kMaxBackticks + 1> backticks_;
    bool scannedForBackticks_ = false;
    FailedWalks piWalks_;
    FailedWalks cdataWalks_;
    size_t noGreaterThanFrom_ = SIZE_MAX;
    MarkdownNode* plain_ = nullptr;  // the text node plain text joins, while it is the block's last
};

bool isInlineContainer(K kind) { return kind == K::Paragraph || kind == K::Heading || kind == K::TableCell; }

MarkdownNode* skipSubtree(MarkdownNode* n, const MarkdownNode* top) {
    while (n != top) {
        if (n->next) return n->next;
        n = n->parent;
    }
    return nullptr;
}

}  // namespace

bool isUnicodeWhitespace(char32_t c) {
    if (c < 128) return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
    return generalCategoryOf(c) == GeneralCategory::Zs;
}

bool isUnicodePunctuation(char32_t c) {
    if (c < 128) return isAsciiPunctuation(static_cast<unsigned char>(c));
    switch (generalCategoryOf(c)) {
        case GeneralCategory::Pc:
        case GeneralCategory::Pd:
        case GeneralCategory::Pe:
        case GeneralCategory::Pf:
        case GeneralCategory::Pi:
        case GeneralCategory::Po:
        case GeneralCategory::Ps:
            return true;
        default: return false;
    }
}

std::optional<size_t> scanRawHtml(std::string_view t) {
    if (t.empty()) return std::nullopt;
    char c = t[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return scanOpenTag(t);
    if (c == '/') return scanClosingTag(t);
    auto run = [&](size_t (*step)(std::string_view, size_t, size_t&), size_t from) -> std::optional<size_t> {
        size_t matched = 0;
        for (size_t i = from; i != 0 && !matched;) i = step(t, i, matched);
        if (matched) return matched;
        return std::nullopt;
    };
    if (c == '?') return run(piStep, 1);
    if (c != '!') return std::nullopt;
    if (t.starts_with("!--")) return scanHtmlComment(t);
    if (t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z') {
        size_t from = declarationBody(t, 0);
        if (from == 0) return std::nullopt;
        size_t gt = t.find_first_of(std::string_view(">\0", 2), from);
        if (gt == std::string_view::npos || t[gt] != '>') return std::nullopt;
        return gt + 1;
    }
    if (t.starts_with("![CDATA[")) return run(cdataStep, 8);
    return std::nullopt;
}

// <local part>@<labels>>: [a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@ then labels of 1
// to 63 letters, digits and "-", starting and ending with a letter or digit,
// joined by ".", and ">". A label is always its whole run of such bytes: a
// shorter one would be followed by a byte that is neither "." nor ">".
std::optional<size_t> scanEmailAutolink(std::string_view t) {
    auto isAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    auto isLocal = [&](char c) { return isAlnum(c) || (c != '\0' && std::strchr(".!#$%&'*+/=?^_`{|}~-", c)); };
    size_t n = t.size();
    size_t i = 0;
    while (i < n && isLocal(t[i])) ++i;
    if (i == 0 || i >= n || t[i] != '@') return std::nullopt;
    ++i;
    for (;;) {
        size_t start = i;
        while (i < n && (isAlnum(t[i]) || t[i] == '-')) ++i;
        size_t len = i - start;
        if (len < 1 || len > 63 || !isAlnum(t[start]) || !isAlnum(t[i - 1])) return std::nullopt;
        if (i < n && t[i] == '.') {
            ++i;
            continue;
        }
        if (i < n && t[i] == '>') return i + 1;
        return std::nullopt;
    }
}

Status finishDocument(BlockParser& p) {
    while (p.current && p.current != p.root) {
        p.current = finalizeBlock(p, p.current);
    }
    finalizeBlock(p, p.root);
    for (MarkdownNode* n : p.toFree) freeNode(n);
    p.toFree.clear();

    p.refs.budgetMax = std::max<size_t>(p.totalSize, 100000);
    p.refs.budgetUsed = 0;

    MarkdownNode* n = p.root;
    while (n) {
        if (isInlineContainer(n->kind)) {
            std::string_view text = n->content;
            while (!text.empty() && isAsciiSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
            TRY(costlyCheckpoint());
            {
                InlineParser parser(p, n, text);
                TRY(parser.run());
            }
            n->content = std::pmr::string(p.mem);
            n = skipSubtree(n, p.root);
        } else {
            n = nextInDocumentOrder(n, p.root);
        }
    }
    return {};
}

}  // namespace mk
