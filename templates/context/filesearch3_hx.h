// filesearch3_hx.h: the context of the file search's suggestions
// (templates/src/filesearch3_hx.vimo): the page's own values.
#pragma once

#include "templates/context/filesearch3.h"

namespace mk {

struct Filesearch3HxContext : Filesearch3Context {};

}  // namespace mk
