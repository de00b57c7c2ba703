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

}  // namespace
}  // namespace mk
