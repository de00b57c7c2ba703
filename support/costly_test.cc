// The places for costly work: which request takes one, waits or is
// refused, by the counts the ledger keeps; and the two lines that tell an
// episode of refusals, on a clock of the test's own.
#include "support/costly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"

namespace mk {
namespace {

using Verdict = CostlyLedger::Verdict;
using Short = CostlyLedger::Short;

struct Holding {
    const char* repo;
    const char* client;
};

// Each case: the places and workers, what is held already, and a new
// request's verdict and the bound it meets.
TEST(CostlyLedger, ABoundedFewWithAShareForEachRepositoryAndClient) {
    struct Case {
        const char* what;
        size_t places, workers;
        std::vector<Holding> held;
        size_t waiting;
        Holding asks;
        Verdict verdict;
        Short why;
    } cases[] = {
        {"not configured: always a place", 0, 0, {{"a", "1"}, {"a", "1"}, {"a", "1"}}, 0, {"a", "1"}, Verdict::Take, Short::None},
        {"two workers: one place, taken", 1, 2, {{"a", "1"}}, 0, {"b", "2"}, Verdict::Refuse, Short::All},
        {"two workers: the place free", 1, 2, {}, 0, {"b", "2"}, Verdict::Take, Short::None},
        {"eight workers: a waiter leaves one free", 4, 8, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, 2, {"e", "5"},
         Verdict::Wait, Short::All},
        {"eight workers: no room left to wait", 4, 8, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, 3, {"e", "5"},
         Verdict::Refuse, Short::All},
        {"a repository's share", 4, 8, {{"a", "1"}, {"a", "2"}}, 0, {"a", "3"}, Verdict::Refuse, Short::Repository},
        {"another repository beside it", 4, 8, {{"a", "1"}, {"a", "2"}}, 0, {"b", "3"}, Verdict::Take, Short::None},
        {"a client's share", 4, 8, {{"a", "1"}, {"b", "1"}}, 0, {"c", "1"}, Verdict::Refuse, Short::Client},
        {"another client beside it", 4, 8, {{"a", "1"}, {"b", "1"}}, 0, {"c", "2"}, Verdict::Take, Short::None},
        {"no repository, no client: the total alone", 3, 8, {{"", ""}, {"", ""}}, 0, {"", ""}, Verdict::Take,
         Short::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CostlyLedger ledger;
        ledger.configure(c.places, c.workers);
        for (const Holding& h : c.held) ledger.take(h.repo, h.client);
        for (size_t i = 0; i < c.waiting; ++i) ledger.wait();
        Short why = Short::None;
        EXPECT_EQ(ledger.ask(c.asks.repo, c.asks.client, why), c.verdict);
        EXPECT_EQ(why, c.why);
    }
}

// A place given back is free again, for its repository and client too.
TEST(CostlyLedger, APlaceGivenBackIsFreeAgain) {
    CostlyLedger ledger;
    ledger.configure(2, 4);
    ledger.take("a", "1");
    ledger.take("a", "1");
    Short why;
    EXPECT_EQ(ledger.ask("a", "2", why), Verdict::Refuse);
    EXPECT_EQ(why, Short::Repository);
    ledger.give("a", "1");
    EXPECT_EQ(ledger.held(), 1u);
    EXPECT_EQ(ledger.ask("a", "1", why), Verdict::Take);
    ledger.give("a", "1");
    EXPECT_EQ(ledger.held(), 0u);
}

// A share given at start (MK_COSTLY_SHARE) bounds a repository and a
// client alike.
TEST(CostlyLedger, AGivenShareBoundsBoth) {
    CostlyLedger ledger;
    ledger.configure(6, 8, 3, 3);
    for (int i = 0; i < 3; ++i) ledger.take("a", "1");
    Short why;
    EXPECT_EQ(ledger.ask("a", "2", why), Verdict::Refuse);
    EXPECT_EQ(why, Short::Repository);
    EXPECT_EQ(ledger.ask("b", "1", why), Verdict::Refuse);
    EXPECT_EQ(why, Short::Client);
    EXPECT_EQ(ledger.ask("b", "2", why), Verdict::Take);
}

// An episode is told when it begins and, with its count, once it has been
// calm for a while; refusals in between add no line, and a refusal after
// the end begins a new episode.
TEST(CostlyEpisodes, AnEpisodeIsToldInTwoLines) {
    using Clock = CostlyEpisodes::Clock;
    CostlyEpisodes episodes(std::chrono::seconds(5));
    const Clock::time_point t0{};
    auto s = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };

    const std::optional<std::string> begun = episodes.refused("a git run behind a page", Short::All, 1, 2, s(100));
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(*begun,
              "costly work at its bound (a git run behind a page found all 1 place taken): until it eases, such "
              "requests past it are answered 503 with retry-after, and this is told once, with the count when it "
              "is over");
    for (int i = 1; i <= 20; ++i) EXPECT_FALSE(episodes.refused("an archive", Short::Client, 1, 2, s(100 + i / 5)));
    EXPECT_FALSE(episodes.settle(s(108)));  // 4 s after the last refusal
    const std::optional<std::string> ended = episodes.settle(s(109));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, "costly work within its bound again: meanwhile 21 requests were answered 503");
    EXPECT_FALSE(episodes.inEpisode());
    EXPECT_FALSE(episodes.settle(s(200)));

    const std::optional<std::string> again = episodes.refused("a blame", Short::Repository, 4, 2, s(300));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->find("a blame found one repository's share of 2 places taken"), std::string::npos) << *again;
    EXPECT_EQ(*episodes.settle(s(305)), "costly work within its bound again: meanwhile 1 request was answered 503");
}

// Outside a request (start-up, a mirror's fetch) and inside a Git transfer,
// work takes no place, however few there are; a request takes its own and
// gets a nested one for free.
TEST(CostlyPlace, OnlyPagesTakePlaces) {
    setCostlyWorkers(2);  // one place
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    {
        sockaddr_storage peer{};
        peer.ss_family = AF_INET;
        noteCostlyClient(peer);
        const CostlyPlace first = takeCostlyPlace("a test's run");
        EXPECT_TRUE(first.taken());
        const CostlyPlace nested = takeCostlyPlace("a test's run");
        EXPECT_TRUE(nested.taken());
        endCostlyRequest();
    }
    // Another request's place held on a thread of its own, the only place
    // there is: work outside a request and a transfer still get theirs, as
    // a place of their own would be refused here. This request is refused
    // at once (two workers leave no room to wait); given back, the next
    // request has it.
    std::atomic<int> step{0};
    std::thread holder([&] {
        sockaddr_storage peer{};
        peer.ss_family = AF_INET6;
        noteCostlyClient(peer);
        {
            const CostlyPlace held = takeCostlyPlace("a test's run");
            EXPECT_TRUE(held.taken());
            step = 1;
            step.notify_all();
            step.wait(1);
        }
        endCostlyRequest();
        step = 3;
        step.notify_all();
    });
    step.wait(0);
    EXPECT_TRUE(takeCostlyPlace("a test's run").taken()) << "outside a request";
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    noteCostlyClient(peer);
    exemptFromCostlyPlaces();
    EXPECT_TRUE(takeCostlyPlace("a test's run").taken()) << "inside a Git transfer";
    endCostlyRequest();
    noteCostlyClient(peer);
    EXPECT_FALSE(takeCostlyPlace("a test's run").taken());
    EXPECT_TRUE(costlyEpisode());
    step = 2;
    step.notify_all();
    holder.join();
    EXPECT_TRUE(takeCostlyPlace("a test's run").taken());
    endCostlyRequest();
}

// A request waiting on its client gives its place back, so that another
// takes it meanwhile, and takes one again before it goes on; one that finds
// none by its bound is refused, and its place, paused, is never given back
// twice.
TEST(CostlyPlace, APlaceIsNotHeldWhileTheClientIsWaitedOn) {
    setCostlyWorkers(2);  // one place
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    const auto soon = std::chrono::steady_clock::now();  // already past: no wait
    EXPECT_FALSE(pauseCostlyPlace()) << "outside a request nothing is held";
    EXPECT_TRUE(resumeCostlyPlace(soon));

    noteCostlyClient(peer);
    {
        const CostlyPlace mine = takeCostlyPlace("a test's archive");
        ASSERT_TRUE(mine.taken());
        ASSERT_TRUE(pauseCostlyPlace());
        EXPECT_FALSE(pauseCostlyPlace()) << "paused once";

        // Another request takes the place while this one waits on its
        // client; this one cannot go on until it is given back.
        std::atomic<int> step{0};
        std::thread other([&] {
            sockaddr_storage otherPeer{};
            otherPeer.ss_family = AF_INET6;
            noteCostlyClient(otherPeer);
            {
                const CostlyPlace theirs = takeCostlyPlace("a test's run");
                EXPECT_TRUE(theirs.taken());
                step = 1;
                step.notify_all();
                step.wait(1);
            }
            endCostlyRequest();
        });
        step.wait(0);
        const Status refused = resumeCostlyPlace(soon);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::NoCostlyPlace);
        step = 2;
        step.notify_all();
        other.join();
        // Given back by the other, the place is this request's again, and
        // the next pause gives it back once more.
        EXPECT_TRUE(resumeCostlyPlace(std::chrono::steady_clock::now() + std::chrono::hours(1)));
        ASSERT_TRUE(pauseCostlyPlace());
    }
    // Gone out of scope while paused: the place was given back at the pause
    // and is free, once, for the next request.
    endCostlyRequest();
    noteCostlyClient(peer);
    {
        const CostlyPlace next = takeCostlyPlace("a test's run");
        EXPECT_TRUE(next.taken());
        std::thread other([&] {
            sockaddr_storage otherPeer{};
            otherPeer.ss_family = AF_INET6;
            noteCostlyClient(otherPeer);
            EXPECT_FALSE(takeCostlyPlace("a test's run").taken()) << "the one place is held, not two";
            endCostlyRequest();
        });
        other.join();
    }
    endCostlyRequest();
}

}  // namespace
}  // namespace mk
