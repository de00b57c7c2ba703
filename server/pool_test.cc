#include "server/pool.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

std::string blocks(int n, const std::string& block) {
    std::string out;
    for (int i = 0; i < n; ++i) out += block;
    return out;
}

TEST(WorkerCount, FromCpuinfo) {
    const std::string eightByFour = "processor\t: 0\nsiblings\t: 8\ncpu cores\t: 4\n\n";
    const std::string fourByFour = "processor\t: 0\nsiblings\t: 4\ncpu cores\t: 4\n\n";
    struct {
        const char* name;
        std::string content;
        uint32_t expected;
    } cases[] = {
        {"8 blocks of 8 siblings, 4 cores", blocks(8, eightByFour), 16},
        {"8 blocks of 4 siblings, 4 cores", blocks(8, fourByFour), 8},
        {"neither key", "processor\t: 0\nmodel name\t: x\n", 0},
        {"a zero core count is skipped", "siblings\t: 8\ncpu cores\t: 0\n", 0},
        {"a value that does not parse is skipped", "siblings\t: 8\ncpu cores\t: four\n", 0},
        {"no \": \" is skipped", "siblings\t: 8\ncpu cores\t4\n", 0},
        {"the last line without a newline is not read", "siblings\t: 8\ncpu cores\t: 4", 0},
        {"the value ends at the next \": \"", "siblings\t: 8: x\ncpu cores\t: 2: y\n", 4},
        {"cores use the last siblings seen", "siblings\t: 8\ncpu cores\t: 2\nsiblings\t: 2\ncpu cores\t: 2\n", 5},
        {"a line of 2048 bytes ends the reading",
         std::string(2048, 'x') + "\nsiblings\t: 8\ncpu cores\t: 4\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(workerCountFromCpuinfo(c.content), c.expected) << c.name;
}

TEST(WorkerCount, OptionReplacesCountWhenItParses) {
    EXPECT_EQ(settleWorkerCount("4"), 4u);
    uint32_t counted = settleWorkerCount(std::nullopt);
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(settleWorkerCount("four"), counted);
    EXPECT_EQ(settleWorkerCount("0"), counted);  // zero workers would serve nobody
}

// The newest waiting connection goes first, until the oldest has waited the
// bound: then the oldest does, whatever came after it. The clock is given.
TEST(Queue, NewestFirstUntilTheOldestHasWaitedTheBound) {
    using namespace std::chrono_literals;
    WorkerPool pool;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    ConnectionTask tasks[4];
    for (int i = 0; i < 4; ++i) {
        tasks[i].socket = i;
        tasks[i].queuedAt = t0 + i * 100ms;
        pushTask(pool, &tasks[i]);
    }
    // 0 came first and has waited 999 ms at t0 + 999 ms: still the newest.
    EXPECT_EQ(takeTask(pool, t0 + 999ms)->socket, 3);
    // At 1000 ms 0 has waited the bound, and goes before 2 and 1.
    EXPECT_EQ(takeTask(pool, t0 + 1000ms)->socket, 0);
    // 1 has waited 900 ms of it: the newest again.
    EXPECT_EQ(takeTask(pool, t0 + 1000ms)->socket, 2);
    EXPECT_EQ(takeTask(pool, t0 + 1000ms)->socket, 1);
    EXPECT_EQ(takeTask(pool, t0 + 1000ms), nullptr);
    EXPECT_EQ(pool.tail, nullptr);
    // The list stays whole when the middle is never taken first.
    for (int i = 0; i < 3; ++i) pushTask(pool, &tasks[i]);
    EXPECT_EQ(takeTask(pool, t0 + 5s)->socket, 0);
    EXPECT_EQ(takeTask(pool, t0 + 5s)->socket, 1);
    EXPECT_EQ(takeTask(pool, t0)->socket, 2);
    EXPECT_EQ(pool.queue, nullptr);
}

}  // namespace
}  // namespace mk
