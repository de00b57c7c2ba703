// parser.h: reads a page source into its tree.
#pragma once

#include <string_view>

#include "tools/vimoc/ast.h"

namespace vimoc {

// Parses a whole source: exactly one root element, nothing else. Throws
// CompileError at the first fault, with the place it was found.
Node parseSource(std::string_view source);

}  // namespace vimoc
