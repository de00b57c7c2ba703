// The model operations of signing in and out: one user per provider account
// however many first sign-ins race, and a deleted session row.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

class AccountsModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(openDatabase(dir_.path()));
        ASSERT_TRUE(createAllTables());
    }
    void TearDown() override { closeThreadConnection(); }
    test::TempDir dir_;
};

TEST_F(AccountsModel, FindOrCreateMakesOneUserPerAccount) {
    bool created = false;
    auto a = findOrCreateUser("example.org", "7", "alice", &created);
    ASSERT_TRUE(a);
    EXPECT_TRUE(created);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(std::string_view(a->name), "alice");
    // Found again: no new row, the stored name kept (the caller renames).
    auto again = findOrCreateUser("example.org", "7", "other name", &created);
    ASSERT_TRUE(again);
    EXPECT_FALSE(created);
    EXPECT_EQ(again->id, 1u);
    EXPECT_EQ(std::string_view(again->name), "alice");
    EXPECT_EQ(formatUlid(again->uuid), formatUlid(a->uuid));
    // The same id at another provider, and another id: new users.
    EXPECT_EQ(findOrCreateUser("other.org", "7", "alice")->id, 2u);
    EXPECT_EQ(findOrCreateUser("example.org", "8", "bob")->id, 3u);
}

// Many first sign-ins of one account at the same moment, each on its own
// thread and connection: one row, and every thread gets it.
TEST_F(AccountsModel, SimultaneousFirstSignInsMakeOneUser) {
    constexpr int kThreads = 8;
    constexpr int kAccounts = 20;
    const std::string dir = dir_.path();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (!openDatabase(dir)) {
                ADD_FAILURE() << "thread " << t << " has no database";
                ++ready;
                return;
            }
            ++ready;
            // All threads start together, so their lookups miss at once.
            while (!go.load()) std::this_thread::yield();
            for (int a = 0; a < kAccounts; ++a) {
                auto u = findOrCreateUser("example.org", std::to_string(a), "name");
                if (!u) {
                    ADD_FAILURE() << errorName(u.error());
                    continue;
                }
                ids[t].push_back(u->id);
            }
            closeThreadConnection();
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (auto& th : threads) th.join();

    EXPECT_EQ(*sizeTable("users"), uint64_t(kAccounts));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]) << "thread " << t;
    std::set<uint64_t> distinct(ids[0].begin(), ids[0].end());
    EXPECT_EQ(distinct.size(), size_t(kAccounts));
}

TEST_F(AccountsModel, DeletingASessionTakesOnlyItsRow) {
    auto u = createUser("p", "s", "owner");
    ASSERT_TRUE(u);
    auto one = createSession(u->id, "hash-1");
    auto two = createSession(u->id, "hash-2");
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(deleteSessionsById(one->id));
    EXPECT_FALSE(*byKeySessions(one->id));
    ASSERT_TRUE(*byKeySessions(two->id));
    EXPECT_EQ((*byKeySessions(two->id))->ip_hash, "hash-2");
    // A row that is gone already is no error.
    EXPECT_TRUE(deleteSessionsById(one->id));
    // The next session gets a fresh id above every one still stored.
    EXPECT_EQ(createSession(u->id, "hash-3")->id, 3u);
}

}  // namespace
}  // namespace mk
