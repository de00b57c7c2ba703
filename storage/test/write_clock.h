// write_clock.h: a write clock of the test's own, which moves only when the
// test moves it, and the write-wait counts since a point, so that what a
// wait for the database did is told by counts and answers, never by the
// time it took.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "storage/db.h"

namespace mk::test {

inline std::atomic<int64_t> gFakeWriteNs{0};

inline WriteClock::time_point fakeWriteNow() {
    return WriteClock::time_point(std::chrono::nanoseconds(gFakeWriteNs.load()));
}

// The write clock, stopped at a start of the test's choosing until moved.
class FakeWriteClock {
  public:
    FakeWriteClock() {
        gFakeWriteNs = std::chrono::nanoseconds(std::chrono::hours(1)).count();
        start_ = fakeWriteNow();
        setWriteClock(fakeWriteNow);
    }
    ~FakeWriteClock() { setWriteClock(nullptr); }
    FakeWriteClock(const FakeWriteClock&) = delete;
    FakeWriteClock& operator=(const FakeWriteClock&) = delete;
    // Sets the clock to `since` past the start.
    void at(WriteClock::duration since) { gFakeWriteNs = (start_ + since).time_since_epoch().count(); }

  private:
    WriteClock::time_point start_;
};

// What the process's writes have waited for since `before`.
inline WriteWaitCounts writeWaitsSince(const WriteWaitCounts& before) {
    const WriteWaitCounts now = writeWaitCounts();
    return {now.queued - before.queued, now.busyWaits - before.busyWaits, now.refused - before.refused};
}

}  // namespace mk::test
