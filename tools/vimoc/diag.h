// diag.h: compile errors, reported as "file:line:col: error: message".
#pragma once

#include <string>

#include "tools/vimoc/ast.h"

namespace vimoc {

struct CompileError {
    Loc loc;
    std::string message;
};

// Thrown inside the compiler and caught in main: the tool stops at the first
// error of a source, as a C++ compiler would at a hard error.
[[noreturn]] inline void fail(Loc loc, std::string message) { throw CompileError{loc, std::move(message)}; }

}  // namespace vimoc
