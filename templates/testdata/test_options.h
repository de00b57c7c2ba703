// test_options.h: the server's options registered once per test binary, so
// that tests can set `ci` as the command line would.
#pragma once

#include "support/options.h"

namespace mk::test {

inline void registerServerOptionsOnce() {
    static const bool registered = (registerServerOptions(options()), true);
    (void)registered;
}

}  // namespace mk::test
