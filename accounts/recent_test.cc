// The bounded memory of recent digests, on a clock the test moves, and the
// gate that queues verifications for one user name.
#include "accounts/recent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/verify_gate.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;

Sha256Digest digestOf(std::string_view text) { return *sha256(text); }

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    RecentDigests<int>::Clock fn() {
        // The lambda points at this FakeClock, so the clock must outlive the RecentDigests that
        // calls it and must stay where it is.
        return [this] { return now; };
    }
};

TEST(RecentDigests, ASecondUseIsRefusedUntilItsTimeIsUp) {
    FakeClock clock;
    RecentDigests<int> used(8, 10min, clock.fn());
    EXPECT_TRUE(used.insertIfAbsent(digestOf("state-a"), 0));
    EXPECT_FALSE(used.insertIfAbsent(digestOf("state-a"), 0));
    EXPECT_TRUE(used.insertIfAbsent(digestOf("state-b"), 0));
    // One tick short of the ten minutes: still refused.
    clock.now += 10min - 1ns;
    EXPECT_FALSE(used.insertIfAbsent(digestOf("state-a"), 0));
    clock.now += 1ns;
    // An entry goes as soon as its end time equals now, so exactly ten minutes after the insert
    // both are dropped. The refused repeats did not push that time back.
    EXPECT_EQ(used.size(), 0u);
    EXPECT_TRUE(used.insertIfAbsent(digestOf("state-a"), 0));
}

TEST(RecentDigests, AFullMemoryForgetsItsOldestFirst) {
    FakeClock clock;
    RecentDigests<int> used(3, 10min, clock.fn());
    for (const char* s : {"1", "2", "3", "4"}) {
        EXPECT_TRUE(used.insertIfAbsent(digestOf(s), 0)) << s;
        // Only four seconds pass in all, so "1" is lost because the memory holds three entries,
        // not because its time ran out.
        clock.now += 1s;
    }
    EXPECT_EQ(used.size(), 3u);
    EXPECT_FALSE(used.find(digestOf("1")));
    // A refused insert adds nothing, so these checks do not push one another's entries out.
    for (const char* s : {"2", "3", "4"}) EXPECT_FALSE(used.insertIfAbsent(digestOf(s), 0)) << s;
}

TEST(RecentDigests, PutRefreshesAndForgetIfDropsByPayload) {
    FakeClock clock;
    RecentDigests<int> creds(8, 60s, clock.fn());
    creds.put(digestOf("alice:t1"), 1);
    creds.put(digestOf("alice:t2"), 2);
    creds.put(digestOf("bob:t3"), 1);
    EXPECT_EQ(creds.find(digestOf("alice:t1")).value_or(-1), 1);
    EXPECT_EQ(creds.find(digestOf("alice:t2")).value_or(-1), 2);
    EXPECT_FALSE(creds.find(digestOf("alice:t3")));
    // A digest differing in its last byte only is another key.
    Sha256Digest near = digestOf("alice:t1");
    near.back() ^= 1;
    EXPECT_FALSE(creds.find(near));

    clock.now += 50s;
    // put erases the old entry and appends a new one, which keeps the entries in order of expiry;
    // expire looks only at the front and relies on that.
    creds.put(digestOf("alice:t1"), 7);  // refreshed: another 60 s from now
    clock.now += 20s;
    // The clock is at 70 s: alice:t1, put again at 50 s, lasts until 110 s, while alice:t2, put at
    // 0 s, ended at 60 s.
    EXPECT_EQ(creds.find(digestOf("alice:t1")).value_or(-1), 7);
    EXPECT_FALSE(creds.find(digestOf("alice:t2")));

    creds.put(digestOf("carol:t4"), 7);
    creds.forgetIf([](int v) { return v == 7; });
    EXPECT_FALSE(creds.find(digestOf("alice:t1")));
    EXPECT_FALSE(creds.find(digestOf("carol:t4")));
    EXPECT_EQ(creds.size(), 0u);
}

TEST(VerifyGate, OneTurnPerNameTheRestQueueInOrder) {
    VerifyGate gate(1);
    const auto far = std::chrono::steady_clock::now() + 10min;
    auto first = gate.enter("alice", far);
    ASSERT_TRUE(first);
    // Another name is not held up by alice's.
    {
        auto bob = gate.enter("bob", far);
        ASSERT_TRUE(bob);
        EXPECT_EQ(gate.running("bob"), 1u);
    }
    // Leaving the block destroys bob's turn, which gives it back without a call to release().
    EXPECT_EQ(gate.running("bob"), 0u);

    std::atomic<int> order{0};
    std::atomic<int> secondAt{0}, thirdAt{0};
    std::thread second([&] {
        auto t = gate.enter("alice", far);
        ASSERT_TRUE(t);
        // The number is taken while the turn is still held, so with one turn per name the numbers
        // follow the order of entry.
        secondAt = ++order;
    });
    // The third thread starts only once the second is counted as waiting; otherwise the two could
    // queue in either order and the numbers checked below would vary.
    ASSERT_TRUE(test::eventually([&] { return gate.waiting("alice") == 1; }));
    std::thread third([&] {
        auto t = gate.enter("alice", far);
        ASSERT_TRUE(t);
        thirdAt = ++order;
    });
    ASSERT_TRUE(test::eventually([&] { return gate.waiting("alice") == 2; }));
    // Both wait while the first turn is held; neither has got in.
    EXPECT_EQ(gate.running("alice"), 1u);
    EXPECT_EQ(order.load(), 0);
    // This has to come before the joins: both threads wait for this turn, and joining first would
    // block until their ten-minute deadline.
    first->release();
    second.join();
    third.join();
    EXPECT_EQ(secondAt.load(), 1);
    EXPECT_EQ(thirdAt.load(), 2);
    // The joins guarantee that both threads have destroyed their turns before the counts are read.
    EXPECT_EQ(gate.running("alice"), 0u);
    EXPECT_EQ(gate.waiting("alice"), 0u);
}

TEST(VerifyGate, AWaitPastItsDeadlineGivesUpAndLeavesNoTrace) {
    VerifyGate gate(1);
    auto held = gate.enter("alice", std::chrono::steady_clock::now() + 10min);
    ASSERT_TRUE(held);
    // A deadline already past: the waiter gives up at once.
    auto late = gate.enter("alice", std::chrono::steady_clock::now() - 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), Error::E_ETIMEDOUT);
    EXPECT_EQ(gate.waiting("alice"), 0u);
    held->release();
    EXPECT_EQ(gate.running("alice"), 0u);
    // Entering again shows that the abandoned wait did not take the released turn.
    EXPECT_TRUE(gate.enter("alice", std::chrono::steady_clock::now() + 10min));
}

}  // namespace
}  // namespace mk
