// codegen.cc: the C++ that a page source becomes.
//
// Each page gets a header that declares its writers and a .cc that defines
// them. Fixed markup and text literals are escaped here, at build time, and
// gathered into one write per run; values, helper calls and blocks become
// calls of the template runtime (templates/lib/runtime.h), which picks the
// kind of a value from its C++ type. Every statement that comes from the
// source carries a #line directive, so a C++ error in it (a field the
// context struct does not have, a value of a kind that cannot be written)
// is reported at the line of the page source.
#include "tools/vimoc/codegen.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "support/writer.h"
#include "templates/lib/escape.h"
#include "tools/vimoc/diag.h"

namespace vimoc {

namespace {

// The elements that have no end tag. Of these the pages use meta, link,
// input, img and hr.
const std::set<std::string> kVoidElements = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                             "input", "link", "meta", "param", "source", "track", "wbr"};

// Field names that C++ reserves get a trailing "_" in the context struct.
const std::set<std::string> kKeywords = {
    "alignas",   "alignof",   "and",       "and_eq",       "asm",         "auto",         "bitand",
    "bitor",     "bool",      "break",     "case",         "catch",       "char",         "char8_t",
    "char16_t",  "char32_t",  "class",     "compl",        "concept",     "const",        "consteval",
    "constexpr", "constinit", "const_cast", "continue",    "co_await",    "co_return",    "co_yield",
    "decltype",  "default",   "delete",    "do",           "double",      "dynamic_cast", "else",
    "enum",      "explicit",  "export",    "extern",       "false",       "float",        "for",
    "friend",    "goto",      "if",        "inline",       "int",         "long",         "mutable",
    "namespace", "new",       "noexcept",  "not",          "not_eq",      "nullptr",      "operator",
    "or",        "or_eq",     "private",   "protected",    "public",      "register",     "reinterpret_cast",
    "requires",  "return",    "short",     "signed",       "sizeof",      "static",       "static_assert",
    "static_cast", "struct",  "switch",    "template",     "this",        "thread_local", "throw",
    "true",      "try",       "typedef",   "typeid",       "typename",    "union",        "unsigned",
    "using",     "virtual",   "void",      "volatile",     "wchar_t",     "while",        "xor",
    "xor_eq"};

std::string fieldName(const std::string& seg) { return kKeywords.count(seg) ? seg + "_" : seg; }

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A C++ expression for the bytes `s`.
std::string cxxString(std::string_view s) {
    std::string out = "std::string_view(\"";
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                static const char oct[] = "01234567";
                out += '\\';
                out += oct[(c >> 6) & 7];
                out += oct[(c >> 3) & 7];
                out += oct[c & 7];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += "\", " + std::to_string(s.size()) + ")";
    return out;
}

std::string quotePath(std::string_view p) {
    std::string out = "\"";
    for (char c : p) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string escapedAtBuildTime(std::string_view text) {
    mk::StringWriter w;
    (void)mk::vimo::writeEscaped(w, text);  // a StringWriter never fails
    return w.out;
}

// A generated file, counting its lines so that it can point #line back at
// itself after a run of source lines.
class Out {
  public:
    Out(std::string self, std::string source) : self_(std::move(self)), source_(std::move(source)) {}

    void raw(std::string_view s) {
        text_ += s;
        line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    void fromSource(int line, const std::string* file = nullptr) {
        raw("#line " + std::to_string(line) + " " + quotePath(file != nullptr ? *file : source_) + "\n");
        inSource_ = true;
    }
    void fromSelf() {
        if (!inSource_) return;
        raw("#line " + std::to_string(line_ + 1) + " " + quotePath(self_) + "\n");
        inSource_ = false;
    }
    std::string take() { return std::move(text_); }

  private:
    std::string self_;
    std::string source_;
    std::string text_;
    int line_ = 1;  // the line the next byte goes on
    bool inSource_ = false;
};

struct Loop {
    int parent;             // enclosing loop, -1 at the top
    Loc loc;
    std::string thisAlias;  // element type names, emitted when a writer needs them
    std::string thatAlias;
    std::string thisDef;
    std::string thatDef;
    bool needed = false;
};

// A loop as seen from inside a function: the variables that hold its
// current elements there.
struct Frame {
    int loop;
    std::string thisVar;
    std::string thatVar;  // empty for a loop over one list
};

struct Scope {
    std::vector<Frame> frames;
    bool hasAlloc = false;
};

struct PendingWriter {
    const Node* node;
    std::string fn;
    Scope scope;  // as the writer's own function sees it
};

class Generator {
  public:
    Generator(const Options& o)
        : opt_(o),
          id_(pageIdentifier(o.page)),
          base_(o.sourcePath.substr(o.sourcePath.find_last_of('/') == std::string::npos
                                        ? 0
                                        : o.sourcePath.find_last_of('/') + 1)),
          cc_(o.cxxPath, o.sourcePath),
          h_(o.hPath, o.sourcePath) {}

    Output run(const Node& root) {
        cc_.raw("// Generated by vimoc from " + opt_.sourcePath + ". Do not edit.\n");
        cc_.raw("#include \"" + opt_.headerName + "\"\n\n");
        cc_.raw("#include \"templates/lib/runtime.h\"\n");
        std::string includesAt = "@@HELPER_INCLUDES@@";
        cc_.raw(includesAt + "\n");
        cc_.raw("namespace mk::vimo {\n\n");

        emitCompile(root);
        while (!pending_.empty()) {
            PendingWriter p = std::move(pending_.front());
            pending_.pop_front();
            emitWriter(p);
        }
        cc_.raw("}  // namespace mk::vimo\n");

        std::string source = cc_.take();
        std::string includes;
        for (const auto& h : helperHeaders_) includes += "#include \"" + h + "\"\n";
        source.replace(source.find(includesAt), includesAt.size() + 1, includes);
        // The replacement changed the line count: every #line that points
        // back at the .cc itself is off by the difference. Recount them.
        source = renumberSelf(source);

        return {emitHeader(), source};
    }

  private:
    const Options& opt_;
    std::string id_;
    std::string base_;
    Out cc_;
    Out h_;
    std::vector<Loop> loops_;
    std::deque<PendingWriter> pending_;
    std::vector<std::string> declarations_;
    std::vector<int> declarationLines_;  // the source line of each declaration
    std::set<std::string> writerNames_;
    std::set<std::string> helperHeaders_;
    int varCounter_ = 0;

    std::string renumberSelf(const std::string& text) {
        std::string out;
        size_t start = 0;
        int line = 1;
        const std::string self = "#line ";
        const std::string selfTail = " " + quotePath(opt_.cxxPath);
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view l(text.data() + start, end - start);
            if (l.starts_with(self) && l.ends_with(selfTail)) {
                out += "#line " + std::to_string(line + 1) + selfTail;
            } else {
                out += l;
            }
            if (end < text.size()) out += '\n';
            ++line;
            start = end + 1;
        }
        return out;
    }

    std::string where(Loc loc) const {
        std::string base = base_;
        if (loc.file != nullptr) base = loc.file->substr(loc.file->find_last_of('/') + 1);
        return "\"" + base + ":" + std::to_string(loc.line) + "\"";
    }

    // ----- analysis -----

    bool needsAlloc(const std::vector<Node>& nodes) const {
        return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return needsAlloc(n); });
    }
    bool needsAlloc(const Node& n) const {
        switch (n.kind) {
        case Node::kDate: return true;
        case Node::kHelper: {
            auto it = opt_.helpers.find(n.name);
            return it != opt_.helpers.end() && it->second.kind == Helper::kAlloc;
        }
        case Node::kElement:
            for (const auto& a : n.attrs)
                if (needsAlloc(a.parts)) return true;
            return needsAlloc(n.children);
        case Node::kIf:
            if (n.ifKind == Node::kTruth && n.path.segs.size() == 1 && n.path.segs[0] == "release")
                return opt_.release != n.negate ? needsAlloc(n.children) : needsAlloc(n.otherwise);
            return needsAlloc(n.children) || needsAlloc(n.otherwise);
        case Node::kEach:
        case Node::kWriter: return needsAlloc(n.children);
        default: return false;
        }
    }

    // ----- paths -----

    // A value to be written: an optional or a pointer at its end is unwrapped
    // too, and must be present, as every optional a path steps through.
    std::string renderWritten(const Path& p, const Scope& s) {
        return "::mk::vimo::deref(" + renderPath(p, s, false) + ", " + where(p.loc) + ")";
    }

    // The C++ expression of a path. In `decl` mode the result is usable in
    // an unevaluated context of the header (loop element types): the
    // context and the loop elements are std::declval of their types.
    std::string renderPath(const Path& p, const Scope& s, bool decl) {
        const std::string& first = p.segs[0];
        std::string e;
        auto loopVar = [&](size_t fromTop, bool that) {
            const Frame& f = s.frames[s.frames.size() - 1 - fromTop];
            if (decl) {
                markNeeded(f.loop);
                const Loop& l = loops_[f.loop];
                return "std::declval<const " + (that ? l.thatAlias : l.thisAlias) + "&>()";
            }
            return that ? f.thatVar : f.thisVar;
        };
        if (first == "this") {
            if (s.frames.empty()) fail(p.loc, "\"this\" is used outside {#each}");
            e = loopVar(0, false);
        } else if (first == "that") {
            if (s.frames.empty() || s.frames.back().thatVar.empty())
                fail(p.loc, "\"that\" is used outside {#each} over two lists");
            e = loopVar(0, true);
        } else if (first == "^this") {
            if (s.frames.size() < 2) fail(p.loc, "\"^this\" is used outside a loop nested in another loop");
            e = loopVar(1, false);
        } else if (first == "release") {
            fail(p.loc, "\"release\" is only tested, with {#if release} or {#ifnot release}");
        } else if (first == "len" || allDigits(first)) {
            fail(p.loc, "a path begins with a field of the context, \"this\", \"that\" or \"^this\"");
        } else {
            e = (decl ? "std::declval<const " + opt_.contextType + "&>()" : std::string("ctx")) + "." +
                fieldName(first);
        }
        for (size_t i = 1; i < p.segs.size(); ++i) {
            const std::string& seg = p.segs[i];
            std::string base = "::mk::vimo::deref(" + e + ", " + where(p.loc) + ")";
            if (seg == "len") {
                e = "::mk::vimo::length(" + base + ")";
            } else if (allDigits(seg)) {
                e = "::mk::vimo::element<" + seg + ">(" + base + ")";
            } else {
                e = base + "." + fieldName(seg);
            }
        }
        return e;
    }

    void markNeeded(int loop) {
        for (int l = loop; l >= 0; l = loops_[l].parent) loops_[l].needed = true;
    }

    std::string renderOperand(const Operand& o, const Scope& s) {
        switch (o.kind) {
        case Operand::kText: return cxxString(o.text);
        case Operand::kInt: return "UINT64_C(" + std::to_string(o.number) + ")";
        case Operand::kPath: return renderPath(o.path, s, false);
        }
        return "";
    }

    std::string renderArgs(const std::vector<Operand>& args, const Scope& s) {
        std::string out;
        for (const auto& a : args) out += ", " + renderOperand(a, s);
        return out;
    }

    const Helper& helper(const std::string& name, Loc loc) {
        auto it = opt_.helpers.find(name);
        if (it == opt_.helpers.end()) fail(loc, "unknown helper \"" + name + "\"");
        if (!it->second.header.empty()) helperHeaders_.insert(it->second.header);
        return it->second;
    }

    // ----- function bodies -----

    class Body {
      public:
        Body(Out& out) : out_(out) {}
        void markup(std::string_view bytes) { pending_ += bytes; }
        void flush() {
            if (pending_.empty()) return;
            out_.fromSelf();
            out_.raw(indent() + "TRY(w.write(" + cxxString(pending_) + "));\n");
            pending_.clear();
        }
        void stmt(Loc loc, const std::string& code) {
            flush();
            out_.fromSource(loc.line, loc.file);
            out_.raw(indent() + code + "\n");
        }
        void plain(const std::string& code) {
            flush();
            out_.fromSelf();
            out_.raw(indent() + code + "\n");
        }
        void open(Loc loc, const std::string& code) {
            stmt(loc, code);
            ++depth_;
        }
        void close() {
            flush();
            --depth_;
            out_.fromSelf();
            out_.raw(indent() + "}\n");
        }
        void orElse() {
            flush();
            out_.fromSelf();
            out_.raw(indent(depth_ - 1) + "} else {\n");
        }

      private:
        std::string indent(int d = -1) const { return std::string(4 * (d < 0 ? depth_ : d), ' '); }
        Out& out_;
        std::string pending_;
        int depth_ = 1;
    };

    void emitNodes(Body& b, const std::vector<Node>& nodes, Scope& s) {
        for (const auto& n : nodes) emitNode(b, n, s);
    }

    void emitPart(Body& b, const Node& n, Scope& s) {
        switch (n.kind) {
        case Node::kText: b.markup(escapedAtBuildTime(n.text)); break;
        case Node::kValue:
            b.stmt(n.loc, "TRY(::mk::vimo::writeValue(w, " + renderWritten(n.path, s) + "));");
            break;
        case Node::kRaw:
            b.stmt(n.loc, "TRY(::mk::vimo::writeRaw(w, " + renderWritten(n.path, s) + "));");
            break;
        case Node::kDate:
            b.stmt(n.loc, "TRY(::mk::vimo::writeDateTime(alloc, w, " + renderWritten(n.path, s) + "));");
            break;
        case Node::kHelper: {
            const Helper& h = helper(n.name, n.loc);
            if (h.kind == Helper::kCondition)
                fail(n.loc, "\"" + n.name + "\" is a condition: use it as {#if#" + n.name + " ...}");
            std::string args = renderArgs(n.args, s);
            b.stmt(n.loc, "TRY(" + h.callee + "(" + (h.kind == Helper::kAlloc ? "alloc, " : "") + "w" + args +
                              "));");
            break;
        }
        default: fail(n.loc, "not allowed here");
        }
    }

    void emitElement(Body& b, const Node& n, Scope& s) {
        b.markup("<" + n.name);
        for (const auto& a : n.attrs) {
            if (!a.dynamic) {
                b.markup(" " + a.name + "=" + a.staticValue);
                continue;
            }
            b.markup(" " + a.name + "=\"");
            for (const auto& part : a.parts) emitPart(b, part, s);
            b.markup("\"");
        }
        if (kVoidElements.count(n.name)) {
            if (!n.children.empty()) fail(n.loc, "<" + n.name + "> is a void element and has no children");
            b.markup(">");
            return;
        }
        if (n.children.empty()) {
            b.markup("></" + n.name + ">");
            return;
        }
        b.markup(">");
        emitNodes(b, n.children, s);
        b.markup("</" + n.name + ">");
    }

    void emitIf(Body& b, const Node& n, Scope& s) {
        if (n.ifKind == Node::kTruth && n.path.segs.size() == 1 && n.path.segs[0] == "release") {
            // Fixed when the server is built: only the chosen branch exists.
            emitNodes(b, opt_.release != n.negate ? n.children : n.otherwise, s);
            return;
        }
        std::string cond;
        switch (n.ifKind) {
        case Node::kTruth: cond = "::mk::vimo::truthy(" + renderPath(n.path, s, false) + ")"; break;
        case Node::kEqual:
            cond = "::mk::vimo::equal(" + renderOperand(n.args[0], s) + ", " + renderOperand(n.args[1], s) + ")";
            break;
        case Node::kFunction: {
            const Helper& h = helper(n.name, n.loc);
            if (h.kind != Helper::kCondition)
                fail(n.loc, "\"" + n.name + "\" is a helper that writes, not a condition");
            std::string args = renderArgs(n.args, s);
            cond = h.callee + "(" + (args.empty() ? "" : args.substr(2)) + ")";
            break;
        }
        }
        b.open(n.loc, std::string("if (") + (n.negate ? "!" : "") + cond + ") {");
        emitNodes(b, n.children, s);
        if (n.hasElse) {
            b.orElse();
            emitNodes(b, n.otherwise, s);
        }
        b.close();
    }

    void emitEach(Body& b, const Node& n, Scope& s) {
        const int parent = s.frames.empty() ? -1 : s.frames.back().loop;
        Loop loop;
        loop.parent = parent;
        loop.loc = n.loc;
        const int id = static_cast<int>(loops_.size());
        loop.thisAlias = id_ + "_loop" + std::to_string(id) + "_this";
        const std::string elem = "std::remove_cvref_t<decltype(*std::begin(::mk::vimo::deref(";
        loop.thisDef = elem + renderPath(n.args[0].path, s, true) + ", \"\")))>";
        if (n.args.size() == 2) {
            loop.thatAlias = id_ + "_loop" + std::to_string(id) + "_that";
            loop.thatDef = elem + renderPath(n.args[1].path, s, true) + ", \"\")))>";
        }
        loops_.push_back(loop);

        const std::string k = std::to_string(++varCounter_);
        Frame f{id, "this" + k, n.args.size() == 2 ? "that" + k : ""};
        if (n.args.size() == 1) {
            b.open(n.loc, "for ([[maybe_unused]] const auto& " + f.thisVar + " : ::mk::vimo::deref(" +
                              renderPath(n.args[0].path, s, false) + ", " + where(n.loc) + ")) {");
        } else {
            // Two lists walked in step, over their common length.
            b.open(n.loc, "{");
            b.stmt(n.loc, "const auto& list" + k + "a = ::mk::vimo::deref(" + renderPath(n.args[0].path, s, false) +
                              ", " + where(n.loc) + ");");
            b.stmt(n.loc, "const auto& list" + k + "b = ::mk::vimo::deref(" + renderPath(n.args[1].path, s, false) +
                              ", " + where(n.loc) + ");");
            b.plain("auto it" + k + "a = std::begin(list" + k + "a);");
            b.plain("auto it" + k + "b = std::begin(list" + k + "b);");
            b.open(n.loc, "for (; it" + k + "a != std::end(list" + k + "a) && it" + k + "b != std::end(list" + k +
                              "b); ++it" + k + "a, ++it" + k + "b) {");
            b.plain("[[maybe_unused]] const auto& " + f.thisVar + " = *it" + k + "a;");
            b.plain("[[maybe_unused]] const auto& " + f.thatVar + " = *it" + k + "b;");
        }
        s.frames.push_back(f);
        emitNodes(b, n.children, s);
        s.frames.pop_back();
        b.close();
        if (n.args.size() == 2) b.close();
    }

    // A writer block: a call here, and a function of its own later.
    void emitWriterCall(Body& b, const Node& n, Scope& s) {
        if (n.name == "head" || n.name == "body" || !writerNames_.insert(n.name).second)
            fail(n.loc, "a writer named \"" + n.name + "\" exists already");
        queueWriter(b, n, s, id_ + "_" + n.name);
    }

    void queueWriter(Body& b, const Node& n, Scope& s, const std::string& fn) {
        const bool alloc = needsAlloc(n.children);
        PendingWriter p{&n, fn, {}};
        p.scope.hasAlloc = alloc;
        std::string args = std::string(alloc ? "alloc, " : "") + "w, ctx";
        if (s.frames.size() >= 2) {
            const Frame& up = s.frames[s.frames.size() - 2];
            p.scope.frames.push_back({up.loop, "upThis", ""});
        }
        if (!s.frames.empty()) {
            const Frame& f = s.frames.back();
            p.scope.frames.push_back({f.loop, "this_", f.thatVar.empty() ? "" : "that_"});
            args += ", " + f.thisVar;
            if (!f.thatVar.empty()) args += ", " + f.thatVar;
            if (s.frames.size() >= 2) args += ", " + s.frames[s.frames.size() - 2].thisVar;
            markNeeded(f.loop);
        }
        b.stmt(n.loc, "TRY(" + fn + "(" + args + "));");
        pending_.push_back(std::move(p));
    }

    void emitNode(Body& b, const Node& n, Scope& s) {
        switch (n.kind) {
        case Node::kElement: emitElement(b, n, s); break;
        case Node::kIf: emitIf(b, n, s); break;
        case Node::kEach: emitEach(b, n, s); break;
        case Node::kWriter: emitWriterCall(b, n, s); break;
        default: emitPart(b, n, s); break;
        }
    }

    std::string signature(const std::string& fn, const Scope& s) {
        std::string sig = "Status " + fn + "(";
        if (s.hasAlloc) sig += "std::pmr::memory_resource& alloc, ";
        sig += "Writer& w, [[maybe_unused]] const " + opt_.contextType + "& ctx";
        if (!s.frames.empty()) {
            const Frame& f = s.frames.back();
            const Loop& l = loops_[f.loop];
            sig += ", [[maybe_unused]] const " + l.thisAlias + "& this_";
            if (!f.thatVar.empty()) sig += ", [[maybe_unused]] const " + l.thatAlias + "& that_";
            if (s.frames.size() >= 2)
                sig += ", [[maybe_unused]] const " + loops_[s.frames[0].loop].thisAlias + "& upThis";
        }
        return sig + ")";
    }

    void emitCompile(const Node& root) {
        const bool page = root.name == "html";
        std::string sig = "Status compile([[maybe_unused]] std::pmr::memory_resource& alloc, Writer& w, "
                          "[[maybe_unused]] const " +
                          opt_.contextType + "& ctx)";
        declarations_.push_back(sig);
        declarationLines_.push_back(root.loc.line);
        cc_.fromSelf();
        cc_.raw(sig + " {\n");
        cc_.raw("    [[maybe_unused]] CompileSpan span;\n");
        cc_.raw("    SlipScope slips;\n");
        Body b(cc_);
        Scope s;
        s.hasAlloc = true;
        b.markup("<!DOCTYPE html>\n");
        if (!page) {
            emitElement(b, root, s);
        } else {
            // A full page: the head and the body get writers of their own.
            b.markup("<html");
            for (const auto& a : root.attrs) {
                if (a.dynamic) fail(a.loc, "the attributes of <html> are static");
                b.markup(" " + a.name + "=" + a.staticValue);
            }
            b.markup(">");
            for (const auto& child : root.children) {
                if (child.kind == Node::kElement && (child.name == "head" || child.name == "body")) {
                    if (!writerNames_.insert(child.name).second)
                        fail(child.loc, "a page has one <" + child.name + ">");
                    Node wrapper;
                    wrapper.kind = Node::kWriter;
                    wrapper.loc = child.loc;
                    wrapper.name = child.name;
                    wrappers_.push_back(std::make_unique<Node>(std::move(wrapper)));
                    wrappers_.back()->children.push_back(child);
                    queueWriter(b, *wrappers_.back(), s, id_ + "_" + child.name);
                } else {
                    emitNode(b, child, s);
                }
            }
            b.markup("</html>");
        }
        b.flush();
        cc_.fromSelf();
        cc_.raw("    return slips.finish();\n}\n\n");
    }

    std::vector<std::unique_ptr<Node>> wrappers_;

    void emitWriter(const PendingWriter& p) {
        Scope s = p.scope;
        std::string sig = signature(p.fn, s);
        declarations_.push_back(sig);
        declarationLines_.push_back(p.node->loc.line);
        cc_.fromSelf();
        cc_.raw(sig + " {\n");
        cc_.raw("    SlipScope slips;\n");
        Body b(cc_);
        emitNodes(b, p.node->children, s);
        b.flush();
        cc_.fromSelf();
        cc_.raw("    return slips.finish();\n}\n\n");
    }

    std::string emitHeader() {
        h_.raw("// Generated by vimoc from " + opt_.sourcePath + ". Do not edit.\n");
        h_.raw("// The writers of the page \"" + opt_.page + "\": compile writes the whole document.\n");
        h_.raw("#pragma once\n\n#include <memory_resource>\n#include <type_traits>\n\n");
        h_.raw("#include \"support/error.h\"\n#include \"support/writer.h\"\n");
        h_.raw("#include \"templates/lib/runtime.h\"\n");
        h_.raw("#include \"" + opt_.contextHeader + "\"\n\n");
        h_.raw("namespace mk::vimo {\n\n");
        bool any = false;
        for (const auto& l : loops_) {
            if (!l.needed) continue;
            any = true;
            h_.fromSource(l.loc.line);
            h_.raw("using " + l.thisAlias + " = " + l.thisDef + ";\n");
            if (!l.thatAlias.empty()) h_.raw("using " + l.thatAlias + " = " + l.thatDef + ";\n");
        }
        if (any) {
            h_.fromSelf();
            h_.raw("\n");
        }
        for (size_t i = 0; i < declarations_.size(); ++i) {
            h_.fromSource(declarationLines_[i]);
            h_.raw(declarations_[i] + ";\n");
        }
        h_.fromSelf();
        h_.raw("\n}  // namespace mk::vimo\n");
        return h_.take();
    }
};

}  // namespace

std::string pageIdentifier(std::string_view page) {
    std::string id;
    if (page.empty() || (page[0] >= '0' && page[0] <= '9')) id = "page";
    for (char c : page) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        id += ok ? c : '_';
    }
    return id;
}

Output generate(const Node& root, const Options& options) { return Generator(options).run(root); }

}  // namespace vimoc
