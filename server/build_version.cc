#include "build_version.h"  // generated: MK_BUILD_VERSION
#include "server/guards.h"

namespace mk {

const std::string_view buildVersion = MK_BUILD_VERSION;

}  // namespace mk
