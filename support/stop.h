// stop.h: the stop's cut, as work deep below a request sees it.
//
// A stop lets the requests under way finish within its grace; past it they
// are cut (server/pool.h). A request that writes sees the cut at its next
// write, one that waits on its client or a child at once; one that gathers
// before it writes (a loop over thousands of tags, a long walk of commits)
// would go on for as long as the gathering takes. Reads of the repository
// look at this flag, which costs a load, and fail once it is set, so that
// such a worker returns within moments of the cut.
#pragma once

namespace mk {

// Set by the pool when the grace has run out, cleared once its workers
// have returned.
void setStopCut(bool cut);
bool stopCut();

}  // namespace mk
