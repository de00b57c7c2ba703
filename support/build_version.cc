/*
 * Defines the build version from a macro, so changing it needs a recompile.
 */
#include "build_version.h"
#include "support/process.h"

namespace mk {

const std::string_view buildVersion = MK_BUILD_VERSION;

}  // namespace mk
