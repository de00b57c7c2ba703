// codegen.h: turns a parsed page source into C++ writer functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tools/vimoc/ast.h"

namespace vimoc {

struct Helper {
    enum Kind { kWriter, kAlloc, kCondition } kind;
    std::string callee;  // qualified C++ name
    std::string header;  // include path of its declaration
};

struct Options {
    std::string page;           // the source's name: "search3", "404"
    std::string sourcePath;     // as written into #line directives
    std::string contextHeader;  // include path of the context struct
    std::string contextType;    // qualified name of the context struct
    std::string headerName;     // file name of the generated header
    std::string cxxPath;        // path of the generated .cc, for #line
    std::string hPath;          // path of the generated .h, for #line
    bool release = true;        // value of `release` in {#if release}
    std::map<std::string, Helper> helpers;
};

struct Output {
    std::string header;
    std::string source;
};

// The C++ identifier prefix of a page's writers: its name, with a leading
// digit prefixed by "page" ("404" -> "page404") and other characters that
// cannot be in an identifier replaced by "_".
std::string pageIdentifier(std::string_view page);

// Throws CompileError for faults the language itself can see: an unknown
// helper, `this` outside a loop, a void element with children.
Output generate(const Node& root, const Options& options);

}  // namespace vimoc
