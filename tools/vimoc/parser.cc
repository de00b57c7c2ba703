// parser.cc: a recursive-descent reader of the template language.
//
// Grammar (blanks, line breaks and comment lines separate tokens and are
// otherwise ignored; a comment line is one whose first non-blank characters
// are "//"):
//
//   source    := element
//   children  := child*
//   child     := element | TEXT | value | raw | date | helper | block
//   element   := NAME ('[' attr* ']')? ('(' children ')')?
//   attr      := NAME '=' (TEXT | SQTEXT | '(' part* ')')
//   part      := TEXT | value | raw | date | helper
//   value     := '{' path '}'
//   raw       := '{{' path '}}'
//   date      := '{#date' path '}'
//   helper    := '{##' NAME operand* '}'
//   block     := '{#if' path '}' children ('<else>' children)? '/if/'
//              | '{#ifnot' path '}' children ('<else>' children)? '/ifnot/'
//              | '{#if#' NAME operand* '}' ... '/if/'
//              | '{#ifnot#' NAME operand* '}' ... '/ifnot/'
//              | '{#ifequal' operand operand '}' ... '/ifequal/'
//              | '{#ifnotequal' operand operand '}' ... '/ifnotequal/'
//              | '{#each' path path? '}' children '/each/'
//              | '{#writer' NAME '}' children '/writer/'
//   operand   := path | TEXT | DIGITS
//   path      := ('^this' | IDENT) ('.' (IDENT | DIGITS))*
//
// TEXT is anything between double quotes, line breaks included, with no
// escape character; SQTEXT the same between single quotes.
//
// Frames (see parser.h) add, decided while parsing:
//   block     += '{#frame' TEXT TEXT '}' children '/frame/'   (page sources)
//              | '{#content}'                                 (frame sources)
//              | '{#row' TEXT+ '}' children ('<else>' children)? '/row/'
//              | '{#piece' TEXT '}'          (children of a file in the frames' folder)
//   attr      += '{#row' TEXT+ '}' attr* '/row/'               (frame sources)
#include "tools/vimoc/parser.h"

#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/vimoc/diag.h"

namespace vimoc {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
}
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What ended a list of children.
enum class End { kEof, kParen, kElse, kCloser };

// Frame file names, kept for the places that point into them.
std::deque<std::string>& fileNames() {
    static std::deque<std::string> names;
    return names;
}

class Parser {
  public:
    explicit Parser(std::string_view src, std::string framesDir = "", const std::string* file = nullptr,
                    const std::string* row = nullptr)
        : src_(src), framesDir_(std::move(framesDir)), file_(file), row_(row) {}

    // Inside a frame: whether it has any {#row}, and whether one of them
    // named the row being written.
    bool choosesByRow() const { return anyRow_; }
    bool rowNamed() const { return rowNamed_; }

    Node parseRoot() {
        std::vector<Node> nodes;
        End end = parseChildren(nodes);
        if (end != End::kEof) fail(endLoc_, "unexpected " + endSpelling(end) + " at the top level");
        if (nodes.size() != 1 || nodes[0].kind != Node::kElement)
            fail(nodes.empty() ? here() : nodes.size() > 1 ? nodes[1].loc : nodes[0].loc,
                 "a source holds exactly one root element and nothing else");
        return std::move(nodes[0]);
    }

  private:
    std::string_view src_;
    std::string framesDir_;
    const std::string* file_;  // a frame's name, or null for the page source
    const std::string* row_;   // inside a frame: the row being written
    bool anyRow_ = false;
    bool rowNamed_ = false;
    bool inPiece_ = false;
    // While a page's own content inside {#frame} is read: the frame's row,
    // in which the pieces that content calls are read too.
    const std::string* contentRow_ = nullptr;
    size_t pos_ = 0;
    int line_ = 1;
    int col_ = 1;
    // Set by parseChildren when it stops at "<else>" or a closer.
    Loc endLoc_;
    std::string closer_;

    Loc here() const { return {line_, col_, file_}; }
    bool atEnd() const { return pos_ >= src_.size(); }
    char peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
    bool lookingAt(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

    void advance() {
        if (src_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }
    void advance(size_t n) {
        for (size_t i = 0; i < n; ++i) advance();
    }

    bool onlyBlanksBeforeOnLine() const {
        for (size_t i = pos_; i > 0; --i) {
            char c = src_[i - 1];
            if (c == '\n') return true;
            if (c != ' ' && c != '\t' && c != '\r') return false;
        }
        return true;
    }

    void skipSpace() {
        for (;;) {
            if (atEnd()) return;
            if (isBlank(peek())) {
                advance();
            } else if (lookingAt("//") && onlyBlanksBeforeOnLine()) {
                while (!atEnd() && peek() != '\n') advance();
            } else {
                return;
            }
        }
    }

    void expect(std::string_view s, std::string_view what) {
        if (!lookingAt(s)) fail(here(), "expected " + std::string(what));
        advance(s.size());
    }

    std::string readName() {
        size_t start = pos_;
        while (!atEnd() && isNameChar(peek())) advance();
        return std::string(src_.substr(start, pos_ - start));
    }

    std::string readIdent(std::string_view what) {
        if (!isIdentStart(peek())) fail(here(), "expected " + std::string(what));
        size_t start = pos_;
        while (!atEnd() && isIdentChar(peek())) advance();
        return std::string(src_.substr(start, pos_ - start));
    }

    // Reads a quoted text; `quote` is at pos_. Returns the text between.
    std::string readQuoted(char quote) {
        Loc start = here();
        advance();
        size_t begin = pos_;
        while (!atEnd() && peek() != quote) advance();
        if (atEnd()) fail(start, std::string("unterminated text ") + (quote == '"' ? "literal" : "in single quotes"));
        std::string text(src_.substr(begin, pos_ - begin));
        advance();
        return text;
    }

    Path readPath() {
        Path p;
        p.loc = here();
        size_t start = pos_;
        if (lookingAt("^this")) {
            advance(5);
            p.segs.push_back("^this");
        } else {
            p.segs.push_back(readIdent("a path"));
        }
        while (peek() == '.') {
            advance();
            if (isDigit(peek())) {
                size_t b = pos_;
                while (isDigit(peek())) advance();
                p.segs.emplace_back(src_.substr(b, pos_ - b));
            } else {
                p.segs.push_back(readIdent("a field name, \"len\" or an index after \".\""));
            }
        }
        if (!atEnd() && !isBlank(peek()) && peek() != '}')
            fail(here(), std::string("unexpected character '") + peek() + "' in a path");
        p.spelling = std::string(src_.substr(start, pos_ - start));
        return p;
    }

    Operand readOperand() {
        Operand o;
        o.loc = here();
        if (peek() == '"') {
            o.kind = Operand::kText;
            o.text = readQuoted('"');
        } else if (isDigit(peek())) {
            o.kind = Operand::kInt;
            size_t b = pos_;
            while (isDigit(peek())) advance();
            std::string digits(src_.substr(b, pos_ - b));
            if (digits.size() > 19) fail(o.loc, "integer literal too large");
            o.number = std::stoull(digits);
        } else {
            o.kind = Operand::kPath;
            o.path = readPath();
        }
        return o;
    }

    // Operands up to the closing "}", which is consumed.
    std::vector<Operand> readOperands() {
        std::vector<Operand> ops;
        for (;;) {
            skipSpace();
            if (atEnd()) fail(here(), "expected \"}\"");
            if (peek() == '}') {
                advance();
                return ops;
            }
            ops.push_back(readOperand());
        }
    }

    Path readSinglePath(std::string_view form) {
        skipSpace();
        Loc at = here();
        if (peek() == '}') fail(at, std::string(form) + " needs a path");
        Path p = readPath();
        skipSpace();
        if (peek() != '}') fail(here(), std::string(form) + " takes one path");
        advance();
        return p;
    }

    // After "{": a value, raw value, date, helper call or block opener.
    Node parseBrace(bool inAttribute) {
        Node n;
        n.loc = here();
        if (lookingAt("{{")) {
            advance(2);
            skipSpace();
            n.kind = Node::kRaw;
            n.path = readPath();
            skipSpace();
            expect("}}", "\"}}\" after a raw value");
            return n;
        }
        if (lookingAt("{##")) {
            advance(3);
            n.kind = Node::kHelper;
            n.name = readIdent("a helper name");
            n.args = readOperands();
            return n;
        }
        if (lookingAt("{#")) {
            advance(2);
            std::string word = readIdent("a keyword after \"{#\"");
            if (word == "date") {
                n.kind = Node::kDate;
                n.path = readSinglePath("{#date}");
                return n;
            }
            if (inAttribute) fail(n.loc, "blocks are not allowed inside attribute values");
            if (word == "frame") return parseFrame(std::move(n));
            if (word == "content") {
                if (row_ == nullptr || inPiece_) fail(n.loc, "{#content} belongs in a frame source");
                skipSpace();
                expect("}", "\"}\" after {#content");
                n.kind = Node::kSlot;
                return n;
            }
            return parseBlock(std::move(n), word);
        }
        advance();
        skipSpace();
        n.kind = Node::kValue;
        n.path = readPath();
        skipSpace();
        expect("}", "\"}\" after a value");
        return n;
    }

    // The operands of a {#row} opener: the rows it names, as texts.
    std::vector<std::string> readRows(Loc at) {
        if (row_ == nullptr) fail(at, "{#row} belongs in a frame source");
        std::vector<std::string> rows;
        for (const Operand& o : readOperands()) {
            if (o.kind != Operand::kText) fail(o.loc, "{#row} names rows by texts");
            rows.push_back(o.text);
        }
        if (rows.empty()) fail(at, "{#row} names at least one row");
        anyRow_ = true;
        return rows;
    }
    bool isRow(const std::vector<std::string>& rows) {
        for (const auto& r : rows)
            if (r == *row_) return rowNamed_ = true;
        return false;
    }

    // After "{#row": the part for this row, spliced into `out`.
    void parseRowBlock(Loc at, std::vector<Node>& out) {
        std::vector<std::string> rows = readRows(at);
        std::vector<Node> yes, no;
        End end = parseChildren(yes);
        if (end == End::kElse) end = parseChildren(no);
        if (end != End::kCloser || closer_ != "row") fail(at, "block \"{#row\" is not closed by \"/row/\"");
        for (auto& n : isRow(rows) ? yes : no) out.push_back(std::move(n));
    }

    // Replaces the one slot under `n` by `content`; counts the slots seen.
    static void fillSlot(std::vector<Node>& nodes, std::vector<Node>& content, int& slots) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].kind == Node::kSlot) {
                ++slots;
                nodes.erase(nodes.begin() + static_cast<long>(i));
                nodes.insert(nodes.begin() + static_cast<long>(i), content.begin(), content.end());
                i += content.size();
                --i;
                continue;
            }
            fillSlot(nodes[i].children, content, slots);
            fillSlot(nodes[i].otherwise, content, slots);
        }
    }

    Node parseFrame(Node n) {
        if (row_ != nullptr) fail(n.loc, "a frame cannot call another frame");
        std::vector<Operand> ops = readOperands();
        if (ops.size() != 2 || ops[0].kind != Operand::kText || ops[1].kind != Operand::kText)
            fail(n.loc, "{#frame} takes the frame's file and the row, as two texts");
        fileNames().push_back(ops[1].text);
        const std::string* row = &fileNames().back();
        std::vector<Node> content;
        contentRow_ = row;
        End end = parseChildren(content);
        contentRow_ = nullptr;
        if (end != End::kCloser || closer_ != "frame") fail(n.loc, "block \"{#frame\" is not closed by \"/frame/\"");

        const std::string path = framesDir_ + "/" + ops[0].text;
        std::ifstream f(path, std::ios::binary);
        if (!f) fail(ops[0].loc, "cannot read the frame " + path);
        std::ostringstream text;
        text << f.rdbuf();
        fileNames().push_back(path);
        const std::string* name = &fileNames().back();
        const std::string frameText = text.str();
        Parser frame(frameText, framesDir_, name, row);
        Node root = frame.parseRoot();
        std::vector<Node> top;
        top.push_back(std::move(root));
        int slots = 0;
        fillSlot(top, content, slots);
        if (slots != 1) fail(Loc{1, 1, name}, "a frame holds exactly one {#content}");
        // A misspelt row would quietly get none of the parts the frame
        // keeps for its pages: no title, no tab bar.
        if (frame.choosesByRow() && !frame.rowNamed())
            fail(ops[1].loc, "the frame " + ops[0].text + " has no row \"" + ops[1].text + "\"");
        return std::move(top[0]);
    }

    // After "{#piece": the children of the piece's file, spliced into
    // `out`. A piece is read in the row of whatever calls it, a frame or a
    // page inside one, so it may choose by row too.
    void parsePiece(Loc at, std::vector<Node>& out) {
        if (inPiece_) fail(at, "a piece cannot call another piece");
        std::vector<Operand> ops = readOperands();
        if (ops.size() != 1 || ops[0].kind != Operand::kText) fail(at, "{#piece} takes the piece's file, as a text");
        const std::string path = framesDir_ + "/" + ops[0].text;
        std::ifstream f(path, std::ios::binary);
        if (!f) fail(ops[0].loc, "cannot read the piece " + path);
        std::ostringstream text;
        text << f.rdbuf();
        fileNames().push_back(path);
        const std::string* name = &fileNames().back();
        const std::string pieceText = text.str();
        const std::string* row = row_ != nullptr ? row_ : contentRow_;
        Parser piece(pieceText, framesDir_, name, row);
        piece.inPiece_ = true;
        std::vector<Node> nodes;
        End end = piece.parseChildren(nodes);
        if (end != End::kEof) fail(piece.endLoc_, "unexpected " + endSpelling(end) + " at the top level of a piece");
        // Called from a page, the piece alone chooses by the row: a row it
        // never names (a misspelt page name) would quietly get none of it.
        if (row_ == nullptr && piece.anyRow_ && !piece.rowNamed_)
            fail(ops[0].loc, "the piece " + ops[0].text + " has no row \"" + *row + "\"");
        anyRow_ = anyRow_ || piece.anyRow_;
        rowNamed_ = rowNamed_ || piece.rowNamed_;
        for (auto& n : nodes) out.push_back(std::move(n));
    }

    Node parseBlock(Node n, const std::string& word) {
        n.kind = Node::kIf;
        std::string closer;
        if (word == "if" || word == "ifnot") {
            n.negate = word == "ifnot";
            closer = word;
            if (peek() == '#') {
                advance();
                n.ifKind = Node::kFunction;
                n.name = readIdent("a condition name");
                n.args = readOperands();
            } else {
                n.ifKind = Node::kTruth;
                n.path = readSinglePath("{#" + word + "}");
            }
        } else if (word == "ifequal" || word == "ifnotequal") {
            n.ifKind = Node::kEqual;
            n.negate = word == "ifnotequal";
            closer = word;
            n.args = readOperands();
            if (n.args.size() != 2) fail(n.loc, "{#" + word + "} takes two operands");
        } else if (word == "each") {
            n.kind = Node::kEach;
            closer = "each";
            n.args = readOperands();
            if (n.args.empty() || n.args.size() > 2) fail(n.loc, "{#each} takes one list or two");
            for (const auto& a : n.args)
                if (a.kind != Operand::kPath) fail(a.loc, "{#each} walks lists named by paths");
        } else if (word == "writer") {
            n.kind = Node::kWriter;
            closer = "writer";
            skipSpace();
            n.name = readIdent("a writer name");
            skipSpace();
            expect("}", "\"}\" after the writer name");
        } else {
            fail(n.loc, "unknown block \"{#" + word + "\"");
        }

        End end = parseChildren(n.children);
        if (end == End::kElse) {
            if (n.kind != Node::kIf) fail(endLoc_, "<else> belongs to an if block only");
            n.hasElse = true;
            end = parseChildren(n.otherwise);
            if (end == End::kElse) fail(endLoc_, "a second <else> in one block");
        }
        if (end != End::kCloser) fail(n.loc, "block \"{#" + word + "\" is not closed by \"/" + closer + "/\"");
        if (closer_ != closer) fail(endLoc_, "\"/" + closer_ + "/\" closes a block opened as \"{#" + word + "\"");
        return n;
    }

    Node parseElement() {
        Node n;
        n.kind = Node::kElement;
        n.loc = here();
        n.name = readName();
        skipSpace();
        if (peek() == '[') {
            advance();
            for (;;) {
                skipSpace();
                if (atEnd()) fail(n.loc, "attribute list of <" + n.name + "> is not closed");
                if (peek() == ']') {
                    advance();
                    break;
                }
                if (lookingAt("{#row")) {
                    Loc at = here();
                    advance(5);
                    std::vector<std::string> rows = readRows(at);
                    std::vector<Attr> attrs;
                    for (;;) {
                        skipSpace();
                        if (atEnd()) fail(at, "{#row} in an attribute list is not closed by \"/row/\"");
                        if (lookingAt("/row/")) {
                            advance(5);
                            break;
                        }
                        attrs.push_back(parseAttr());
                    }
                    if (isRow(rows))
                        for (auto& a : attrs) n.attrs.push_back(std::move(a));
                    continue;
                }
                n.attrs.push_back(parseAttr());
            }
            skipSpace();
        }
        if (peek() == '(') {
            Loc open = here();
            advance();
            End end = parseChildren(n.children);
            if (end != End::kParen) {
                if (end == End::kEof) fail(open, "child list of <" + n.name + "> is not closed");
                fail(endLoc_, "unexpected " + endSpelling(end) + " inside <" + n.name + ">");
            }
        }
        return n;
    }

    Attr parseAttr() {
        Attr a;
        a.loc = here();
        if (!isNameChar(peek())) fail(here(), std::string("unexpected character '") + peek() + "' in an attribute list");
        a.name = readName();
        skipSpace();
        expect("=", "\"=\" after the attribute name \"" + a.name + "\"");
        skipSpace();
        if (peek() == '"' || peek() == '\'') {
            char q = peek();
            a.staticValue = q + readQuoted(q) + q;
            return a;
        }
        if (peek() != '(') fail(here(), "an attribute value is a quoted text or a part list in parentheses");
        a.dynamic = true;
        advance();
        for (;;) {
            skipSpace();
            if (atEnd()) fail(a.loc, "value of the attribute \"" + a.name + "\" is not closed");
            if (peek() == ')') {
                advance();
                break;
            }
            if (peek() == '"') {
                Node t;
                t.kind = Node::kText;
                t.loc = here();
                t.text = readQuoted('"');
                a.parts.push_back(std::move(t));
            } else if (peek() == '{') {
                a.parts.push_back(parseBrace(true));
            } else {
                fail(here(), "an attribute value holds text literals, values and helper calls");
            }
        }
        return a;
    }

    static std::string endSpelling(End e) {
        switch (e) {
        case End::kEof: return "end of the source";
        case End::kParen: return "\")\"";
        case End::kElse: return "<else>";
        case End::kCloser: return "block closer";
        }
        return "";
    }

    End parseChildren(std::vector<Node>& out) {
        for (;;) {
            skipSpace();
            endLoc_ = here();
            if (atEnd()) return End::kEof;
            char c = peek();
            if (c == ')') {
                advance();
                return End::kParen;
            }
            if (lookingAt("<else>")) {
                advance(6);
                return End::kElse;
            }
            if (c == '/') {
                advance();
                std::string word = isIdentStart(peek()) ? readIdent("") : "";
                if (word.empty() || peek() != '/') fail(endLoc_, "unexpected \"/\"");
                advance();
                closer_ = word;
                return End::kCloser;
            }
            if (c == '"') {
                Node t;
                t.kind = Node::kText;
                t.loc = here();
                t.text = readQuoted('"');
                out.push_back(std::move(t));
            } else if (lookingAt("{#row") && !isIdentChar(peek(5))) {
                Loc at = here();
                advance(5);
                parseRowBlock(at, out);
            } else if (lookingAt("{#piece") && !isIdentChar(peek(7))) {
                Loc at = here();
                advance(7);
                parsePiece(at, out);
            } else if (c == '{') {
                out.push_back(parseBrace(false));
            } else if (isNameChar(c) && c != ':' && c != '.' && c != '-' && c != '_') {
                out.push_back(parseElement());
            } else {
                fail(here(), std::string("unexpected character '") + c + "'");
            }
        }
    }
};

}  // namespace

Node parseSource(std::string_view source, const std::string& framesDir) {
    return Parser(source, framesDir).parseRoot();
}

}  // namespace vimoc
