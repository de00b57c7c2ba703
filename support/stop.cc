// stop.cc: the one flag of the stop's cut.
#include "support/stop.h"

#include <atomic>

namespace mk {

namespace {
std::atomic<bool> gCut{false};
}  // namespace

void setStopCut(bool cut) { gCut.store(cut, std::memory_order_relaxed); }

bool stopCut() { return gCut.load(std::memory_order_relaxed); }

}  // namespace mk
