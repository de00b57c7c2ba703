// closer.h: the last step of a connection, its graceful close, taken off
// the worker that answered it.
//
// A connection whose answer is sent still waits for its client to close
// (see kDrainTime): read what the client sends, then close. That wait is
// the client's to end, and a worker spent on it is a worker no other
// visitor has, so one thread waits for all of them at once.
//
//   startCloser();             // before the workers take requests
//   closeGracefully(fd);       // the frame, once an answer is sent
//   stopCloser();              // after the workers have ended
#pragma once

#include <chrono>
#include <cstddef>

namespace mk {

// How long a connection is drained, the built-in kDrainTime unless
// MK_DRAIN_MS sets another (tests that hold a close open).
std::chrono::milliseconds drainTime();

// Starts the thread; false when it cannot be had (closes are then drained
// on the worker, as before).
bool startCloser();

// Closes every connection still draining and ends the thread.
void stopCloser();

// Takes a connection whose sending side is ended: what its client still
// sends is read and thrown away until it closes, drainTime() passes or
// kDrainBytesMax is read, and then it is closed. False when the closer is
// not running: the caller drains it itself. With the most connections
// draining, the one drained longest is closed at once to make room.
bool handToCloser(int fd);

// The connections draining now (tests, and the count a shortage may shed).
size_t closerCount();

}  // namespace mk
