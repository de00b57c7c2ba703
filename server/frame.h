// frame.h: the request frame, which serves one accepted connection from its
// request head to the close of its socket.
#pragma once

#include "server/pool.h"

namespace mk {

// Serves the task's connection and always closes its socket.
void handler1(ConnectionTask& task);

}  // namespace mk
