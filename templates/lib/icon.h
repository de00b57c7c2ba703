// icon.h: the template helper `lucide_icon`, an `img` of one icon of the
// Lucide set that the server carries among its static files.
//
//   lucide_icon(w, "x", 24)  writes
//   <img src="/-/npm/lucide-static@0.577.0/icons/x.svg" alt="x" width="24" height="24">
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// The name is written in both places as a text value (outer line feeds cut,
// escaped); the size in decimal. Does not check that the icon exists.
Status lucide_icon(Writer& w, std::string_view name, uint64_t size);

}  // namespace mk::vimo
