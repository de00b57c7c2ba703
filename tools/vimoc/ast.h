// ast.h: the parsed form of a page source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vimoc {

struct Loc {
    int line = 0;
    int col = 0;
    // The file the place is in when it is not the page source itself (a
    // frame, see parser.h); the name lives as long as the tool runs.
    const std::string* file = nullptr;
};

// `a.b.0.len`: the first segment is a context field, `this`, `that` or
// `^this`; the others are fields, `len` or decimal indexes.
struct Path {
    std::vector<std::string> segs;
    Loc loc;
    std::string spelling;  // as written, for messages
};

// An argument of a helper or condition, or an operand of {#ifequal}.
struct Operand {
    enum Kind { kPath, kText, kInt } kind = kPath;
    Path path;
    std::string text;
    uint64_t number = 0;
    Loc loc;
};

struct Node;

struct Attr {
    std::string name;
    bool dynamic = false;
    std::string staticValue;   // with its quote characters, as in the source
    std::vector<Node> parts;   // dynamic: text literals, values, helper calls
    Loc loc;
};

struct Node {
    enum Kind {
        kElement,  // name, attrs, children (hasChildList: "(...)" given)
        kText,     // text
        kValue,    // {path}
        kRaw,      // {{path}}
        kDate,     // {#date path}
        kHelper,   // {##name args}
        kIf,       // condition, children, otherwise
        kEach,     // args (one or two paths), children
        kWriter,   // {#writer name}: children become a writer of their own
        kSlot,     // {#content} of a frame: replaced by the page's children while parsing
    } kind = kText;
    Loc loc;

    std::string name;
    std::vector<Attr> attrs;
    std::vector<Node> children;

    std::string text;
    Path path;
    std::vector<Operand> args;

    enum IfKind { kTruth, kEqual, kFunction } ifKind = kTruth;
    bool negate = false;
    bool hasElse = false;
    std::vector<Node> otherwise;
};

}  // namespace vimoc
