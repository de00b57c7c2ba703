// new_repo3.h: the context of the new-repository form (templates/src/new_repo3.vimo).
#pragma once

#include <string_view>

#include "storage/records.h"

namespace mk {

struct NewRepo3Context {
    std::string_view server_title;
    const User* user = nullptr;  // the administrator; always set
};

}  // namespace mk
