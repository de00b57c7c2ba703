// How long a request waits for the database while another connection holds
// its write lock: the requests are served by the accept loop and its
// workers on 127.0.0.1, and the write clock is the test's own, so that what
// a wait did is told by the counts and the answers, never by the time it
// took.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/frame.h"
#include "server/frame_testing.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "storage/test/write_clock.h"
#include "support/costly.h"
#include "support/process.h"
#include "support/strings.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::FakeWriteClock;
using test::FrontServer;
using test::RawDb;

constexpr WriteClock::duration kBound = kWriteWaitBound;
constexpr WriteClock::duration kTick = 1ns;

WriteWaitCounts since(const WriteWaitCounts& before) { return test::writeWaitsSince(before); }

// Between the two writes of the two-write routes: the handler says its
// first write is stored, then makes the second once the test lets it.
std::atomic<bool> gFirstStored{false};
std::atomic<bool> gSecondGo{false};

Status storeSetting(std::string_view key) {
    return exec("insert into settings (id, key) values ((select coalesce(max(id), 0) + 1 from settings), ?)", {key});
}

// Status anyway, whatever a model function returns.
template <class T>
Status status(const Result<T>& made) {
    return made.ok() ? Status() : Status(made.error());
}

// The rows the site's requests make, one route a kind, each as its page
// makes them; user 1 owns what they make.
Status handlerWrites(Request& request, ResponseBody& body, std::pmr::memory_resource&, Response&) {
    const std::string_view path = request.path();
    if (path == "/repository") {
        Repository fields;
        fields.owner = 1;
        fields.name = "new";
        TRY(status(createRepositoryIfFree(fields, nullptr)));
    } else if (path == "/sign-in") {
        // A first sign-in: the user's row, then the session's.
        User user = TRY(findOrCreateUser("p", "newcomer", "newcomer"));
        TRY(status(createSession(user.id, "ab")));
    } else if (path == "/session") {
        TRY(status(createSession(1, "cd")));
    } else if (path == "/r/session") {
        // A save of a repository's page, and a costly view of it.
        noteCostlyRepository("r");
        TRY(status(createSession(1, "ef")));
    } else if (path == "/r/view") {
        noteCostlyRepository("r");
        TRY(admitCostly("a test's view"));
        return body.write("made");
    } else if (path == "/token") {
        TRY(status(createPersonalTokenUnderCap(1, "label", "secret", "lookup", 10)));
    } else if (path == "/held-write") {
        // A write of this server's own that keeps the database until the
        // test lets it go.
        TRY(inWriteTransaction([]() -> Status {
            TRY(storeSetting("first"));
            gFirstStored = true;
            if (!test::eventually([] { return gSecondGo.load(); }, 60s)) return Status(Error::Unexpected);
            return Status();
        }));
    } else if (path == "/two-transactions" || path == "/transaction-then-statement") {
        TRY(inWriteTransaction([] { return storeSetting("first"); }));
        gFirstStored = true;
        // A hang guard only: the test lets it go on.
        if (!test::eventually([] { return gSecondGo.load(); }, 60s)) return Error::Unexpected;
        if (path == "/two-transactions") TRY(inWriteTransaction([] { return storeSetting("second"); }));
        else TRY(storeSetting("second"));
    } else {
        return Error::Unexpected;
    }
    return body.write("stored");
}

// Limits no request here comes near: the tests wait on the write clock.
const FrameLimits kPatient{.wait = 10min, .head = 10min};

// A connection that has sent a request for `path`, or -1.
int requestOn(uint16_t port, std::string_view path) {
    const int fd = test::connectLoopback(port);
    if (fd < 0) return -1;
    const std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nhost: x\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True while the server has neither closed the connection nor sent on it.
bool unanswered(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The answer to the request on `fd`, once the server closes it; a hang
// guard, far above what a sound server needs once its deadline has passed.
std::optional<std::string> answer(int fd) { return test::answerIfClosed(fd, 30s); }

// The answers on `fds`, the clock past their deadline; then the held lock
// let go, and a request still waiting (a fault) let end, so that it writes
// nothing after the rows are counted.
std::vector<std::optional<std::string>> answersThenLetGo(const std::vector<int>& fds, RawDb& other) {
    std::vector<std::optional<std::string>> got;
    for (int fd : fds) got.push_back(answer(fd));
    other.exec("ROLLBACK");
    for (size_t i = 0; i < fds.size(); ++i)
        if (!got[i]) (void)answer(fds[i]);
    return got;
}

// The server's database with the rows of the tests' kinds gone, but user 1,
// who owns what the requests make. Every server of this binary's tests
// shares one data directory.
std::string freshRows() {
    gFirstStored = false;
    gSecondGo = false;
    const std::string dir = process().dataDir;
    EXPECT_TRUE(openDatabase(dir));
    EXPECT_TRUE(createAllTables());
    for (const char* table : {"sessions", "personal_tokens", "repositories", "users"})
        EXPECT_TRUE(exec(std::string("delete from ") + table, {}));
    EXPECT_TRUE(exec("delete from settings where key in ('first', 'second')", {}));
    const Result<User> owner = createUser("p", "owner", "owner");
    EXPECT_TRUE(owner && owner->id == 1u);
    closeThreadConnection();
    return dir;
}

// A server of `workers` workers serving handlerWrites on fresh rows, the
// write clock the test's own, and another connection on the server's
// database, which lets go of any lock it holds before the server stops.
struct Served {
    explicit Served(uint32_t workers) : server(handlerWrites, workers, kPatient), dir(freshRows()) {}
    // A test cut short between a request's two writes lets it end.
    ~Served() { gSecondGo = true; }
    // Repositories, users, sessions, tokens, and the two-write routes' first
    // and second rows.
    std::vector<std::string> rowCounts() const {
        return RawDb(dir).rows(
            "select (select count(*) from repositories), (select count(*) from users), "
            "(select count(*) from sessions), (select count(*) from personal_tokens), "
            "(select count(*) from settings where key = 'first'), "
            "(select count(*) from settings where key = 'second')");
    }

    FrontServer server;
    const std::string dir;
    FakeWriteClock clock;
    RawDb other{dir};
};

class RequestWaitTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
    }
    int send(const Served& served, std::string_view path) {
        const int fd = requestOn(served.server.port(), path);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // Waits until the process's writes have waited on another connection's
    // lock at least `count` times since `before`.
    static bool busyWaitsReach(const WriteWaitCounts& before, uint64_t count) {
        return test::eventually([&] { return since(before).busyWaits >= count; });
    }

    std::vector<int> fds_;
};

// A refusal is the answer a write given up at its deadline gets: the site
// is busy, come back in a moment; the error's name only in "x-error".
void expectRefused(const std::optional<std::string>& got, std::string_view what) {
    ASSERT_TRUE(got) << what << ": not answered once its deadline had passed";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << what << ": " << *got;
    const std::string head = test::headOf(*got);
    EXPECT_NE(head.find("\r\nretry-after: 1\r\n"), std::string::npos) << what << ": " << head;
    EXPECT_NE(head.find("\r\nx-error: SQLITE_BUSY\r\n"), std::string::npos) << what << ": " << head;
    EXPECT_EQ(test::bodyOf(*got), "503 Service Unavailable\nthe site is busy: try again in a moment\n") << what;
}

// The lines that told refused writes who held the lock.
constexpr std::string_view kHeldByAnother =
    "SQLITE_BUSY (another connection held the database's write lock past this write's deadline";
constexpr std::string_view kHeldByOurs =
    "SQLITE_BUSY (this server's other writes held the database past this write's deadline)";

size_t countOf(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// While another connection holds the write lock, four requests that make
// rows at once on one server, each on a worker of its own, are each refused
// once the clock has moved one bound: one waits on the file's lock, the
// other three behind it on the server's write mutex, and none waits out
// another's bound after its own.
TEST_F(RequestWaitTest, FourRowCreationsAgainstAHeldLockAreEachRefusedWithinOneBound) {
    Served served(4);
    served.other.exec("BEGIN IMMEDIATE");
    const WriteWaitCounts before = writeWaitCounts();
    testing::internal::CaptureStderr();
    const char* paths[] = {"/repository", "/sign-in", "/session", "/token"};
    std::vector<int> fds;
    for (const char* path : paths) fds.push_back(send(served, path));
    ASSERT_TRUE(test::eventually([&] { return since(before).queued >= 3 && since(before).busyWaits >= 1; }))
        << since(before).queued << " queued, " << since(before).busyWaits << " busy waits";

    // Just short of the bound the one on the file's lock waits on, seen by
    // two more of its waits, the second of which read the moved clock.
    served.clock.at(kBound - kTick);
    ASSERT_TRUE(busyWaitsReach(before, since(before).busyWaits + 2));
    EXPECT_EQ(since(before).refused, 0u);
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(unanswered(fds[i])) << paths[i];

    served.clock.at(kBound);
    const std::vector<std::optional<std::string>> got = answersThenLetGo(fds, served.other);
    const std::string log = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < fds.size(); ++i) expectRefused(got[i], paths[i]);
    EXPECT_EQ(since(before).refused, 4u);
    EXPECT_EQ(served.rowCounts(), std::vector<std::string>{"0|1|0|0|0|0"});
    // The three queued behind the server's own waiting write were kept
    // waiting by the other connection as much as the one in front.
    EXPECT_EQ(countOf(log, kHeldByAnother), 4u) << log;
    EXPECT_EQ(countOf(log, kHeldByOurs), 0u) << log;
}

// A write that waits behind one of this server's own, which keeps the
// database without waiting on anybody, is told as held by this server's
// writes, and its client is told the site is busy.
TEST_F(RequestWaitTest, AWriteHeldUpByThisServersOwnIsToldSo) {
    Served served(2);
    const WriteWaitCounts before = writeWaitCounts();
    testing::internal::CaptureStderr();
    send(served, "/held-write");
    ASSERT_TRUE(test::eventually([] { return gFirstStored.load(); }));
    const int fd = send(served, "/session");
    ASSERT_TRUE(test::eventually([&] { return since(before).queued >= 1; }));
    served.clock.at(kBound);
    const std::optional<std::string> got = answer(fd);
    gSecondGo = true;
    const std::string log = testing::internal::GetCapturedStderr();
    expectRefused(got, "/session");
    EXPECT_EQ(since(before).refused, 1u);
    EXPECT_EQ(countOf(log, kHeldByOurs), 1u) << log;
    EXPECT_EQ(countOf(log, kHeldByAnother), 0u) << log;
}

// A request that writes twice waits one bound in all: the second write, a
// transaction or a plain statement, gets what the first one's wait left of
// it, however long the request ran between the two. A first write that
// never waited leaves all of it.
TEST_F(RequestWaitTest, ARequestThatWritesTwiceWaitsOneBoundInAll) {
    struct Case {
        const char* path;
        // How long the first write waited on the held lock, if at all.
        std::optional<WriteClock::duration> firstWaits;
        // When the second write meets the held lock.
        WriteClock::duration secondMeetsLock;
        // When it is refused.
        WriteClock::duration refusedAt;
    } cases[] = {
        {"/two-transactions", 3 * kBound / 5, 3 * kBound / 5, kBound},
        {"/transaction-then-statement", 3 * kBound / 5, 3 * kBound / 5, kBound},
        {"/two-transactions", std::nullopt, 3 * kBound, 4 * kBound},
        {"/transaction-then-statement", std::nullopt, 3 * kBound, 4 * kBound},
        // The time between the two waits is not waited: after a long gap
        // the second still gets what the first left.
        {"/two-transactions", kBound / 5, 3 * kBound, 3 * kBound + 4 * kBound / 5},
        {"/transaction-then-statement", kBound / 5, 3 * kBound, 3 * kBound + 4 * kBound / 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.firstWaits ? ", the first write waited" : ", the first never waited"));
        Served served(1);
        const WriteWaitCounts before = writeWaitCounts();
        if (c.firstWaits) served.other.exec("BEGIN IMMEDIATE");
        const int fd = send(served, c.path);
        if (c.firstWaits) {
            ASSERT_TRUE(busyWaitsReach(before, 1));
            served.clock.at(*c.firstWaits);
            served.other.exec("COMMIT");
        }
        ASSERT_TRUE(test::eventually([] { return gFirstStored.load(); }));
        if (!c.firstWaits) {
            EXPECT_EQ(since(before).busyWaits, 0u);
        }

        served.clock.at(c.secondMeetsLock);
        served.other.exec("BEGIN IMMEDIATE");
        const uint64_t firstWaits = since(before).busyWaits;
        gSecondGo = true;
        ASSERT_TRUE(busyWaitsReach(before, firstWaits + 1));
        served.clock.at(c.refusedAt - kTick);
        ASSERT_TRUE(busyWaitsReach(before, since(before).busyWaits + 2));
        EXPECT_EQ(since(before).refused, 0u);
        EXPECT_TRUE(unanswered(fd));

        served.clock.at(c.refusedAt);
        expectRefused(answersThenLetGo({fd}, served.other)[0], c.path);
        EXPECT_EQ(since(before).refused, 1u);
        EXPECT_EQ(served.rowCounts(), std::vector<std::string>{"0|1|0|0|1|0"});
    }
}

// The deadline ends with its request: the next request on the same worker,
// against the same held lock, waits a bound of its own from its own first
// wait, not refused at once for the last one's.
TEST_F(RequestWaitTest, TheNextRequestOnAWorkerWaitsABoundOfItsOwn) {
    Served served(1);
    served.other.exec("BEGIN IMMEDIATE");
    const WriteWaitCounts before = writeWaitCounts();
    const int first = send(served, "/session");
    ASSERT_TRUE(busyWaitsReach(before, 1));
    served.clock.at(kBound);
    expectRefused(answer(first), "the first");
    EXPECT_EQ(since(before).refused, 1u);

    const int second = send(served, "/session");
    ASSERT_TRUE(busyWaitsReach(before, since(before).busyWaits + 2));
    EXPECT_EQ(since(before).refused, 1u);
    EXPECT_TRUE(unanswered(second));
    served.clock.at(2 * kBound - kTick);
    ASSERT_TRUE(busyWaitsReach(before, since(before).busyWaits + 2));
    EXPECT_TRUE(unanswered(second));

    served.clock.at(2 * kBound);
    expectRefused(answersThenLetGo({second}, served.other)[0], "the second");
    EXPECT_EQ(since(before).refused, 2u);
    EXPECT_EQ(served.rowCounts(), std::vector<std::string>{"0|1|0|0|0|0"});
}

// Saves of one repository waiting on a lock held from outside wait in the
// write waits' own places, not the pages': with four workers (two places
// for pages, one for waits), once two saves have waited a second one waits
// on and the other is turned away at once, and all the while a visitor's
// costly view of the same repository is admitted and answered. The lock
// let go, the save that waited is stored.
TEST_F(RequestWaitTest, SavesWaitingOnAnOutsideLockLeaveThePagesTheirPlaces) {
    Served served(4);
    setCostlyPool(4, 2);
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    served.other.exec("BEGIN IMMEDIATE");
    const WriteWaitCounts before = writeWaitCounts();
    testing::internal::CaptureStderr();
    const int first = send(served, "/r/session");
    const int second = send(served, "/r/session");
    ASSERT_TRUE(test::eventually([&] { return since(before).queued >= 1 && since(before).busyWaits >= 1; }));
    served.clock.at(1s);
    // One is turned away for want of a wait's place; which one is the
    // threads' order.
    std::optional<std::string> turnedAway;
    ASSERT_TRUE(test::eventually([&] {
        for (const int fd : {first, second})
            if (!unanswered(fd)) {
                turnedAway = answer(fd);
                return true;
            }
        return false;
    }));
    ASSERT_TRUE(turnedAway);
    EXPECT_TRUE(turnedAway->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *turnedAway;
    EXPECT_NE(test::headOf(*turnedAway).find("\r\nx-error: NoCostlyPlace\r\n"), std::string::npos) << *turnedAway;
    const int waiting = unanswered(first) ? first : second;
    ASSERT_TRUE(unanswered(waiting));
    ASSERT_TRUE(busyWaitsReach(before, since(before).busyWaits + 2)) << "the other waits on past its second";

    // The repository's share of the pages' places is whole: views of it
    // are admitted, where two saves' waits would have held both.
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::string> view = answer(send(served, "/r/view"));
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->starts_with("HTTP/1.1 200 OK\r\n")) << *view;
        EXPECT_EQ(test::bodyOf(*view), "made");
    }
    EXPECT_TRUE(unanswered(waiting));
    EXPECT_EQ(since(before).refused, 0u);

    served.other.exec("COMMIT");
    const std::optional<std::string> stored = answer(waiting);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("HTTP/1.1 200 OK\r\n")) << *stored;
    EXPECT_EQ(served.rowCounts(), std::vector<std::string>{"0|1|1|0|0|0"});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("costly work at its bound (a wait on the database's write lock found all 1 place taken)"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace mk
