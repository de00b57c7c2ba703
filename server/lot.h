// lot.h: the requests that wait for a costly place, held without a worker.
//
// A page or a git transfer's step that finds every costly place taken
// (support/costly.h) leaves its worker before a byte of its answer is
// made: the frame parks its connection here, with the head it read. One
// thread watches every parked connection for its client leaving (a close
// or a reset, not a client that only shut its side: support/departure.h),
// and then closes it and forgets its turn. When the turn of a
// parked request comes, its place is reserved and its connection goes back
// to the worker pool, ahead of new connections, to be served again from
// its head with the place held from the start. One whose wait passes its
// bound goes back too, to be answered 503 with "retry-after". What the
// parked hold (their heads) is counted against the waiting requests' bound
// in bytes (costly-waiting-bytes), past which a request is not parked but
// refused.
//
//   startLot(pool);             // once the workers serve
//   parkTask(task);             // the frame, on a refusal it may park
//   stopLot();                  // before the workers stop: the parked are answered 503
#pragma once

#include "support/error.h"

namespace mk {

struct WorkerPool;
struct ConnectionTask;

// Starts the thread and tells the costly places where to hand turns.
Status startLot(WorkerPool& pool);

// Ends the thread. The requests still waiting go back to the pool, still
// serving, to be answered 503.
void stopLot();

// The request of `task` was refused a costly place on its worker
// (costlyParkAsked) before anything of its answer was sent, and its head
// can be read again from `task.early`: it waits here. True when the lot
// has the task, which may already be served again on another worker by
// the time this returns; false when it was not parked (no lot running, or
// past the queue's bounds, told as a refusal), and the caller answers it.
bool parkTask(ConnectionTask* task);

// The connections parked now.
size_t parkedCount();

}  // namespace mk
