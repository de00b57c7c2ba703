// account_frame_context.h: the context of the account page frame's test
// pages, one per row of the frame's table (templates/src/frames/account.vimo).
#pragma once

#include <string>

#include "storage/model.h"
#include "support/datetime.h"

namespace mk::test {

struct AccountFrameContext {
    std::string server_title;
    const User* user = nullptr;
};

// Each page's writers take their own type (compile() is chosen by it).
struct AccountFrameIndex3Context : AccountFrameContext {};
struct AccountFrameUser3Context : AccountFrameContext {};
struct AccountFrameUserSettings3Context : AccountFrameContext {};
struct AccountFrameNewRepo3Context : AccountFrameContext {};
// The not-found page's footer names the Git version and the time it was
// given (left out with the option `ci`, as in these tests).
struct AccountFrame404Context : AccountFrameContext {
    std::string git_version;
    DateTime now;
};

}  // namespace mk::test
