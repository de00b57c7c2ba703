/*
 * Holds the process-wide values, built at the first process() call, and the accept-loop flag.
 */
#include "support/process.h"

namespace mk {

ProcessValues& process() {
    static ProcessValues values;
    return values;
}

std::atomic<uint8_t> serverRunning{1};

}  // namespace mk
