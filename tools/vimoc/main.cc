// vimoc: the template compiler. Turns one page source into the C++ writers
// of that page; run by the build for every source under templates/src/.
//
//   vimoc --source templates/src/search3.vimo --name search3
//         --context-header templates/context/search3.h
//         --context-type mk::Search3Context
//         --helpers templates/lib/helpers.list [--helpers more.list]
//         --out-dir build/generated/vimo [--release 0|1]
//         [--frames-dir templates/src/frames]
//
// writes <out-dir>/<name>.h and <out-dir>/<name>.cc. Faults are reported as
// "<source>:<line>:<col>: error: <message>" and end the tool with status 1,
// which fails the build.
//
// The tool is a build step, not part of the server: it uses exceptions for
// its one way out at the first error.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vimoc/codegen.h"
#include "tools/vimoc/diag.h"
#include "tools/vimoc/parser.h"

namespace {

bool readFile(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

// Always rewritten: the build compares the outputs' times with the source's.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

int usage() {
    std::cerr << "usage: vimoc --source FILE --name NAME --context-header H --context-type T "
                 "--out-dir DIR [--helpers LIST]... [--release 0|1] [--frames-dir DIR]\n";
    return 2;
}

bool readHelpers(const std::string& path, std::map<std::string, vimoc::Helper>& helpers) {
    std::string text;
    if (!readFile(path, text)) {
        std::cerr << path << ": error: cannot read the helper list\n";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string name, kind, callee, header;
        fields >> name;
        if (name.empty() || name[0] == '#') continue;
        fields >> kind >> callee >> header;
        vimoc::Helper h;
        if (kind == "writer") h.kind = vimoc::Helper::kWriter;
        else if (kind == "alloc") h.kind = vimoc::Helper::kAlloc;
        else if (kind == "condition") h.kind = vimoc::Helper::kCondition;
        else {
            std::cerr << path << ":" << number << ": error: unknown helper kind \"" << kind << "\"\n";
            return false;
        }
        if (callee.empty()) {
            std::cerr << path << ":" << number << ": error: helper \"" << name << "\" names no function\n";
            return false;
        }
        h.callee = callee;
        h.header = header;
        helpers[name] = h;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vimoc::Options opt;
    std::string source, outDir, framesDir;
    std::vector<std::string> helperLists;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--source") source = v;
        else if (a == "--name") opt.page = v;
        else if (a == "--context-header") opt.contextHeader = v;
        else if (a == "--context-type") opt.contextType = v;
        else if (a == "--out-dir") outDir = v;
        else if (a == "--helpers") helperLists.push_back(v);
        else if (a == "--release") opt.release = v != "0";
        else if (a == "--frames-dir") framesDir = v;
        else return usage();
    }
    if (source.empty() || opt.page.empty() || opt.contextHeader.empty() || opt.contextType.empty() ||
        outDir.empty())
        return usage();
    for (const auto& list : helperLists)
        if (!readHelpers(list, opt.helpers)) return 1;

    std::string text;
    if (!readFile(source, text)) {
        std::cerr << source << ": error: cannot read the source\n";
        return 1;
    }
    opt.sourcePath = source;
    opt.headerName = opt.page + ".h";
    opt.cxxPath = outDir + "/" + opt.page + ".cc";
    opt.hPath = outDir + "/" + opt.page + ".h";
    try {
        vimoc::Node root = vimoc::parseSource(text, framesDir);
        vimoc::Output out = vimoc::generate(root, opt);
        if (!writeFile(opt.hPath, out.header) || !writeFile(opt.cxxPath, out.source)) {
            std::cerr << outDir << ": error: cannot write the generated files\n";
            return 1;
        }
    } catch (const vimoc::CompileError& e) {
        std::cerr << (e.loc.file != nullptr ? *e.loc.file : source) << ":" << e.loc.line << ":" << e.loc.col << ": error: " << e.message << "\n";
        return 1;
    }
    return 0;
}
