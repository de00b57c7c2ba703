// 404.h: the context of the not-found page (templates/src/404.vimo), which
// answers every path that names nothing. It names no repository and no path,
// so it is the same page whatever was missing.
#pragma once

#include <string_view>

#include "storage/records.h"
#include "support/datetime.h"

namespace mk {

struct Page404Context {
    std::string_view git_version;   // process().gitVersion
    const User* user = nullptr;     // the signed-in user; none for a visitor
    std::string_view server_title;  // process().serverTitle
    DateTime now;                   // nowUtc() when the answer began
};

}  // namespace mk
