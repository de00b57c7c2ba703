// access_radio.h: the template helper `accessasradio`, one radio button of
// the repository settings' access table.
//
//   accessasradio(w, "access_git_webui", "private", AccessLevel::Private)  writes
//   <input type="radio" required="" name="access_git_webui" value="private" checked="">
//
// and without `checked=""` when the row's level is another one.
#pragma once

#include <string_view>

#include "storage/records.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// `field` and `level` are written as text values (outer line feeds cut,
// escaped). The button is checked when `level`, as given, is the name of
// `current` byte for byte: a level in other letter case, or no level at
// all, is never checked.
Status accessasradio(Writer& w, std::string_view field, std::string_view level, AccessLevel current);

}  // namespace mk::vimo
