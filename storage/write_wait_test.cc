// How long writes wait for one another and for another connection's write
// lock, decided on a clock of the test's own: it moves only when the test
// moves it, so what a wait did is told by the counts and the answers, never
// by the time it took.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "storage/test/write_clock.h"
#include "support/costly.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FakeWriteClock;
using test::RawDb;

WriteWaitCounts since(const WriteWaitCounts& before) { return test::writeWaitsSince(before); }

// Writers on threads of their own, each on its own connection, as the
// server's workers are. Each opens its connection first and then waits for
// go(), so that opening meets no lock.
class Writers {
  public:
    Writers(const std::string& dir, std::vector<std::function<Status()>> writes) : results_(writes.size()) {
        for (size_t i = 0; i < writes.size(); ++i) {
            threads_.emplace_back([this, dir, i, write = writes[i]] {
                const bool opened = openDatabase(dir).ok();
                ++opened_;
                go_.wait(false);
                results_[i] = opened ? write() : Status(Error::Unexpected);
                closeThreadConnection();
                ++done_;
            });
        }
    }
    ~Writers() { join(); }
    bool opened() const { return opened_.load() == static_cast<int>(threads_.size()); }
    void go() {
        go_ = true;
        go_.notify_all();
    }
    bool done() const { return done_.load() == static_cast<int>(threads_.size()); }
    // Joins every thread (they must be able to end: no lock left held).
    void join() {
        go();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    const std::vector<std::optional<Status>>& results() const { return results_; }

  private:
    std::vector<std::optional<Status>> results_;
    std::vector<std::thread> threads_;
    std::atomic<int> opened_{0}, done_{0};
    std::atomic<bool> go_{false};
};

class WriteWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(openDatabase(dir_.path()));
        ASSERT_TRUE(createAllTables());
        ASSERT_TRUE(createUser("p", "owner", "owner"));  // user 1 owns what the writers make
    }
    void TearDown() override { closeThreadConnection(); }

    // The four row creations of the site: a new repository, a user's first
    // sign-in and its session, a token.
    static std::vector<std::function<Status()>> fourCreations() {
        auto status = [](const auto& made) { return made.ok() ? Status() : Status(made.error()); };
        return {
            [=] {
                Repository fields;
                fields.owner = 1;
                fields.name = "new";
                return status(createRepositoryIfFree(fields, nullptr));
            },
            [=] { return status(findOrCreateUser("p", "newcomer", "newcomer")); },
            [=] { return status(createSession(1, "ab")); },
            [=] { return status(createPersonalTokenUnderCap(1, "label", "secret", "lookup", 10)); },
        };
    }
    // Takes the file's write lock on `other`, lets the writers go, and
    // waits until one of them waits on that lock and `queued` more wait
    // behind it on the process's write mutex. The counts before the go.
    static WriteWaitCounts holdAndGo(RawDb& other, Writers& writers, uint64_t queued) {
        EXPECT_TRUE(test::eventually([&] { return writers.opened(); }));
        other.exec("BEGIN IMMEDIATE");
        const WriteWaitCounts before = writeWaitCounts();
        writers.go();
        const bool waiting = test::eventually([&] {
            const WriteWaitCounts c = since(before);
            return c.queued >= queued && c.busyWaits >= 1;
        });
        EXPECT_TRUE(waiting) << since(before).queued << " queued, " << since(before).busyWaits << " busy waits";
        return before;
    }
    std::vector<std::string> rowCounts() {
        return RawDb(dir_.path())
            .rows("select (select count(*) from repositories), (select count(*) from users), "
                  "(select count(*) from sessions), (select count(*) from personal_tokens)");
    }

    test::TempDir dir_;
};

// While another connection holds the file's write lock, four row creations
// at once on one process each end at the one deadline they began with: the
// first waits on the file's lock, the other three behind it in the process,
// and once the clock has moved one bound all four are refused with
// SQLITE_BUSY, none waiting out another's bound after it.
TEST_F(WriteWaitTest, FourCreationsAgainstAHeldLockAreEachRefusedWithinOneBound) {
    FakeWriteClock clock;
    Writers writers(dir_.path(), fourCreations());
    // Declared after the writers, so that a test cut short lets go of the
    // lock before they are joined.
    RawDb other(dir_.path());
    const WriteWaitCounts before = holdAndGo(other, writers, 3);

    // Just short of the bound, the one on the file's lock waits on: seen
    // by two more of its waits, the second of which read the moved clock.
    clock.at(kWriteWaitBound - std::chrono::nanoseconds(1));
    const uint64_t waitsThen = since(before).busyWaits;
    EXPECT_TRUE(test::eventually([&] { return since(before).busyWaits >= waitsThen + 2; }));
    EXPECT_EQ(since(before).refused, 0u);
    EXPECT_FALSE(writers.done());

    clock.at(kWriteWaitBound);
    const bool allAnswered = test::eventually([&] { return writers.done(); });
    EXPECT_TRUE(allAnswered) << "a write waited past the deadline it began with";
    other.exec("ROLLBACK");  // lets a writer stuck past its deadline end
    writers.join();
    for (const std::optional<Status>& r : writers.results()) {
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), Error::Sqlite_BUSY);
    }
    EXPECT_EQ(since(before).refused, 4u);
    EXPECT_EQ(rowCounts(), std::vector<std::string>{"0|1|0|0"});
}

// The lock let go before the deadline, the same four are all stored, one
// after another, with the clock never moved: the queued ones are woken by
// the mutex, not by time.
TEST_F(WriteWaitTest, ALockLetGoBeforeTheDeadlineLetsEveryQueuedWriteThrough) {
    FakeWriteClock clock;
    Writers writers(dir_.path(), fourCreations());
    // Declared after the writers, so that a test cut short lets go of the
    // lock before they are joined.
    RawDb other(dir_.path());
    const WriteWaitCounts before = holdAndGo(other, writers, 3);
    other.exec("COMMIT");
    EXPECT_TRUE(test::eventually([&] { return writers.done(); }));
    writers.join();
    for (const std::optional<Status>& r : writers.results()) {
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok()) << errorName(r->error());
    }
    EXPECT_EQ(since(before).refused, 0u);
    EXPECT_EQ(rowCounts(), std::vector<std::string>{"1|2|1|1"});
}

// A request's write waits one bound; start-up's set-up waits
// kSetUpWaitBounds of them, under the same one deadline.
TEST_F(WriteWaitTest, EachKindOfWriteEndsAtItsOwnDeadline) {
    struct Case {
        const char* what;
        WriteWait wait;
        int bounds;
    } cases[] = {{"a request's write", WriteWait::Once, 1},
                 {"start-up's set-up", WriteWait::SetUp, kSetUpWaitBounds}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWriteClock clock;
        const WriteWait wait = c.wait;
        Writers writer(dir_.path(), {[wait] {
                           return inWriteTransaction(
                               [] { return exec("insert into settings (id, key) values (100, 'k')", {}); }, wait,
                               "testing the wait");
                       }});
        RawDb other(dir_.path());
        const WriteWaitCounts before = holdAndGo(other, writer, 0);
        clock.at(c.bounds * kWriteWaitBound - std::chrono::nanoseconds(1));
        const uint64_t waitsThen = since(before).busyWaits;
        EXPECT_TRUE(test::eventually([&] { return since(before).busyWaits >= waitsThen + 2; }));
        EXPECT_EQ(since(before).refused, 0u);
        clock.at(c.bounds * kWriteWaitBound);
        EXPECT_TRUE(test::eventually([&] { return writer.done(); }));
        other.exec("ROLLBACK");
        writer.join();
        ASSERT_TRUE(writer.results()[0].has_value());
        ASSERT_FALSE(writer.results()[0]->ok());
        EXPECT_EQ(writer.results()[0]->error(), Error::Sqlite_BUSY);
        EXPECT_EQ(since(before).refused, 1u);
        EXPECT_EQ(RawDb(dir_.path()).rows("select count(*) from settings where id = 100"),
                  std::vector<std::string>{"0"});
    }
}

// Writes that wait hold a worker each; with one place for costly work
// (two workers), once four row creations of four requests have waited a
// second on another connection's lock, only one waits on, and the other
// three are turned away with NoCostlyPlace (the frame's 503), long before
// their deadline. Until that second none is. The lock let go, the one that
// waited is stored.
TEST_F(WriteWaitTest, OnlyOneWaitingWriteHoldsThePlaceOfTwoWorkers) {
    FakeWriteClock clock;
    setCostlyPool(2, 1);
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    std::vector<std::function<Status()>> writes = fourCreations();
    std::atomic<int> answered{0};
    for (size_t i = 0; i < writes.size(); ++i) {
        writes[i] = [i, write = writes[i], &answered] {
            // Each write is a request of a client of its own.
            sockaddr_storage peer{};
            auto& in = reinterpret_cast<sockaddr_in&>(peer);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(i));
            noteCostlyClient(peer);
            Status done = write();
            endCostlyRequest();
            ++answered;
            return done;
        };
    }
    Writers writers(dir_.path(), writes);
    RawDb other(dir_.path());
    const WriteWaitCounts before = holdAndGo(other, writers, 3);
    clock.at(std::chrono::milliseconds(999));
    const uint64_t waitsThen = since(before).busyWaits;
    EXPECT_TRUE(test::eventually([&] { return since(before).busyWaits >= waitsThen + 2; }));
    EXPECT_EQ(answered.load(), 0);
    // Three answered while the lock is still held, the deadline far.
    clock.at(std::chrono::seconds(1));
    EXPECT_TRUE(test::eventually([&] { return answered.load() == 3; }));
    EXPECT_FALSE(writers.done());
    other.exec("COMMIT");
    EXPECT_TRUE(test::eventually([&] { return writers.done(); }));
    writers.join();
    size_t stored = 0, turnedAway = 0;
    for (const std::optional<Status>& r : writers.results()) {
        ASSERT_TRUE(r.has_value());
        if (r->ok()) ++stored;
        else if (r->error() == Error::NoCostlyPlace) ++turnedAway;
    }
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(turnedAway, 3u);
    EXPECT_EQ(since(before).refused, 0u);
}

}  // namespace
}  // namespace mk
