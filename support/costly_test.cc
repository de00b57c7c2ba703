// The places for costly work: which request takes one, waits or is
// refused, by the counts the ledger keeps; and the two lines that tell an
// episode of refusals, on a clock of the test's own.
#include "support/costly.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/test/costly_request.h"

namespace mk {
namespace {

using Short = CostlyShort;
using Clock = CostlyQueue::Clock;

struct Holding {
    const char* repo;
    const char* client;
};

// A place is free while fewer than the places are held; a repository's and
// a client's share only say who goes first among those waiting.
TEST(CostlyLedger, SharesAreWeightsNotWalls) {
    struct Case {
        const char* what;
        size_t places, share;
        std::vector<Holding> held;
        Holding asks;
        bool free, atShare;
    } cases[] = {
        {"not configured: always free", 0, 2, {{"a", "1"}, {"a", "1"}, {"a", "1"}}, {"a", "1"}, true, false},
        {"one place, taken", 1, 2, {{"a", "1"}}, {"b", "2"}, false, false},
        {"one place, free", 1, 2, {}, {"b", "2"}, true, false},
        {"a repository at its share, places left", 4, 2, {{"a", "1"}, {"a", "2"}}, {"a", "3"}, true, true},
        {"another repository beside it", 4, 2, {{"a", "1"}, {"a", "2"}}, {"b", "3"}, true, false},
        {"a client at its share, places left", 4, 2, {{"a", "1"}, {"b", "1"}}, {"c", "1"}, true, true},
        {"a given share of three", 6, 3, {{"a", "1"}, {"a", "1"}}, {"a", "1"}, true, false},
        {"no repository, no client: the total alone", 3, 1, {{"", ""}, {"", ""}}, {"", ""}, true, false},
        {"all taken by one client", 2, 2, {{"a", "1"}, {"b", "1"}}, {"c", "2"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CostlyLedger ledger;
        ledger.configure(c.places, c.share, c.share);
        for (const Holding& h : c.held) ledger.take(h.repo, h.client);
        EXPECT_EQ(ledger.free(), c.free);
        EXPECT_EQ(ledger.atShare(c.asks.repo, c.asks.client), c.atShare);
    }
    CostlyLedger ledger;
    ledger.configure(2);
    ledger.take("a", "1");
    ledger.take("a", "1");
    EXPECT_FALSE(ledger.free());
    ledger.give("a", "1");
    EXPECT_TRUE(ledger.free());
    EXPECT_EQ(ledger.heldBy("a", true), 1u);
    ledger.give("a", "1");
    EXPECT_EQ(ledger.held(), 0u);
    EXPECT_EQ(ledger.heldBy("1", false), 0u);
}

CostlyQueue::Waiter waiter(uint64_t ticket, const char* repo, const char* client, int untilSeconds = 3600) {
    return CostlyQueue::Waiter{ticket, repo, client, Clock::time_point{} + std::chrono::seconds(untilSeconds)};
}

std::vector<uint64_t> drain(CostlyQueue& queue, const CostlyLedger& ledger) {
    std::vector<uint64_t> order;
    for (size_t guard = 0; guard < 100; ++guard) {
        const std::optional<CostlyQueue::Waiter> next = queue.next(ledger);
        if (!next) break;
        order.push_back(next->ticket);
    }
    return order;
}

// Turns go by client: a client that asked five times waits behind every
// other client's first request, then its own go in their order; a client
// that joins anew goes at the end of the turns.
TEST(CostlyQueue, EveryWaitingClientIsServedOnceBeforeAnyIsServedTwice) {
    const CostlyLedger unconfigured;
    CostlyQueue queue;
    for (uint64_t t = 1; t <= 5; ++t) ASSERT_EQ(queue.join(waiter(t, "r", "looper"), 64, 100), CostlyJoin::Waiting);
    ASSERT_EQ(queue.join(waiter(6, "r", "polite"), 64, 100), CostlyJoin::Waiting);
    ASSERT_EQ(queue.join(waiter(7, "s", "ci"), 64, 100), CostlyJoin::Waiting);
    ASSERT_EQ(queue.join(waiter(8, "s", "ci"), 64, 100), CostlyJoin::Waiting);
    EXPECT_EQ(queue.size(), 8u);
    EXPECT_EQ(queue.next(unconfigured)->ticket, 1u);
    EXPECT_EQ(queue.next(unconfigured)->ticket, 6u);
    // The polite client asks again: behind the two still waiting.
    ASSERT_EQ(queue.join(waiter(9, "r", "polite"), 64, 100), CostlyJoin::Waiting);
    EXPECT_EQ(drain(queue, unconfigured), (std::vector<uint64_t>{7, 2, 9, 8, 3, 4, 5}));
    EXPECT_TRUE(queue.empty());
}

// While others wait, a request whose repository or client holds its share
// goes after those that do not; when every one waiting is at its share, the
// turns decide alone.
TEST(CostlyQueue, ARepositoryOrClientAtItsShareGoesAfterTheOthers) {
    CostlyLedger ledger;
    ledger.configure(4, 2, 2);
    ledger.take("big", "1");
    ledger.take("big", "2");
    CostlyQueue queue;
    ASSERT_EQ(queue.join(waiter(1, "big", "3"), 64, 100), CostlyJoin::Waiting);
    ASSERT_EQ(queue.join(waiter(2, "small", "4"), 64, 100), CostlyJoin::Waiting);
    EXPECT_EQ(queue.next(ledger)->ticket, 2u) << "the repository at its share goes after";
    EXPECT_EQ(queue.next(ledger)->ticket, 1u) << "alone, it goes";

    ledger.take("x", "5");
    ledger.take("y", "5");
    ASSERT_EQ(queue.join(waiter(3, "z", "5"), 64, 100), CostlyJoin::Waiting);
    ASSERT_EQ(queue.join(waiter(4, "big", "6"), 64, 100), CostlyJoin::Waiting);
    ASSERT_EQ(queue.join(waiter(5, "w", "7"), 64, 100), CostlyJoin::Waiting);
    EXPECT_EQ(drain(queue, ledger), (std::vector<uint64_t>{5, 3, 4})) << "both at their shares: in turn";
}

// Past a client's bound or the queue's a request does not join; one that
// leaves (its client gone) or whose time is out is taken out, once, and the
// turns go on without it.
TEST(CostlyQueue, BoundsLeavingAndTimeOut) {
    const CostlyLedger unconfigured;
    CostlyQueue queue;
    EXPECT_EQ(queue.join(waiter(1, "r", "a", 10), 2, 4), CostlyJoin::Waiting);
    EXPECT_EQ(queue.join(waiter(2, "r", "a", 20), 2, 4), CostlyJoin::Waiting);
    EXPECT_EQ(queue.join(waiter(3, "r", "a", 30), 2, 4), CostlyJoin::ClientFull);
    EXPECT_EQ(queue.join(waiter(4, "r", "b", 40), 2, 4), CostlyJoin::Waiting);
    EXPECT_EQ(queue.join(waiter(5, "r", "c", 5), 2, 4), CostlyJoin::Waiting);
    EXPECT_EQ(queue.join(waiter(6, "r", "d", 60), 2, 4), CostlyJoin::AllFull);
    EXPECT_EQ(queue.earliest(), Clock::time_point{} + std::chrono::seconds(5));

    EXPECT_TRUE(queue.leave(4));
    EXPECT_FALSE(queue.leave(4)) << "gone once";
    EXPECT_FALSE(queue.leave(99));
    const std::vector<CostlyQueue::Waiter> out = queue.expire(Clock::time_point{} + std::chrono::seconds(10));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ticket, 5u) << "the earliest first";
    EXPECT_EQ(out[1].ticket, 1u);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(drain(queue, unconfigured), std::vector<uint64_t>{2});
    EXPECT_FALSE(queue.earliest());
}

// Waits are told as refusals are: a line when the first request waits,
// none for those after it, and one with the count and the most at once
// when none has waited for a while; a wait after that begins anew.
TEST(CostlyWaitEpisodes, WaitsAreToldOnceAnEpisodeWithTheirCount) {
    using WaitClock = CostlyWaitEpisodes::Clock;
    auto s = [](int seconds) { return WaitClock::time_point{} + std::chrono::seconds(seconds); };
    CostlyWaitEpisodes waits(std::chrono::seconds(5));
    const std::optional<std::string> began = waits.waits(1, 4);
    ASSERT_TRUE(began.has_value());
    EXPECT_EQ(*began, "costly work is busy: its 4 places are taken and requests wait their turn, which is told once, "
                      "with the count when none has waited for a while");
    for (size_t n = 2; n <= 30; ++n) EXPECT_FALSE(waits.waits(n, 4));
    EXPECT_FALSE(waits.settle(12, s(100))) << "some still wait";
    EXPECT_FALSE(waits.settle(0, s(101))) << "none waits, but only just";
    EXPECT_FALSE(waits.settle(0, s(105)));
    const std::optional<std::string> ended = waits.settle(0, s(106));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, "costly work no longer busy: meanwhile 30 requests waited for a place, at most 30 at once");
    EXPECT_FALSE(waits.inEpisode());
    EXPECT_FALSE(waits.settle(0, s(200)));
    EXPECT_NE(waits.waits(1, 1)->find("its one place is taken"), std::string::npos);
}

// The queue's waiting requests are bounded by client, in all and in bytes,
// and so are the steps owed to transfers let in, which count as requests
// waiting: a transfer's step joins as one request of at least a step
// owed's bytes, and leaves, however it leaves, as the step owed to its
// transfer, which its taker holds; a step owed joins past every bound, the
// step it holds counting for it.
TEST(CostlyQueue, StepsOwedAreBoundedAsWaitsAreAndAStepOwedJoinsPastThem) {
    const CostlyLedger unconfigured;
    CostlyQueue queue;
    auto w = [](uint64_t ticket, const char* client, size_t bytes, bool transfer = false, bool owed = false) {
        CostlyQueue::Waiter out{ticket, "r", client};
        out.bytes = bytes;
        out.transfer = transfer;
        out.owed = owed;
        return out;
    };
    const size_t perClient = 3, total = 5, bytes = 1 << 20;
    EXPECT_EQ(queue.join(w(1, "a", 1000), perClient, total, bytes), CostlyJoin::Waiting);
    EXPECT_EQ(queue.join(w(2, "a", 1000, true), perClient, total, bytes), CostlyJoin::Waiting);
    EXPECT_EQ(queue.owe("a", perClient, total, bytes), CostlyJoin::Waiting) << "3 of 3";
    EXPECT_EQ(queue.owedBy("a"), 1u);
    EXPECT_EQ(queue.owe("a", perClient, total, bytes), CostlyJoin::ClientFull);
    EXPECT_EQ(queue.join(w(3, "a", 10), perClient, total, bytes), CostlyJoin::ClientFull) << "steps owed count";
    EXPECT_EQ(queue.join(w(4, "b", 10, true), perClient, total, bytes), CostlyJoin::Waiting);
    EXPECT_EQ(queue.owe("c", perClient, total, bytes), CostlyJoin::Waiting) << "5 of 5 in all";
    EXPECT_EQ(queue.owe("d", perClient, total, bytes), CostlyJoin::AllFull) << "steps owed count in all";
    EXPECT_EQ(queue.bytes(), 1000 + 4 * kCostlyOwedBytes) << "a transfer's step counts a step owed's bytes at least";
    queue.forgive("c");

    // b's first step is served: it leaves as its step owed, which its
    // next step, owed, joins with, past the bounds.
    const std::optional<CostlyQueue::Waiter> served = queue.take(4);
    ASSERT_TRUE(served && served->transfer);
    EXPECT_EQ(queue.owedBy("b"), 1u) << "the step served holds its step owed";
    EXPECT_EQ(queue.size() + queue.owed(), 4u) << "the same room as it waited in";
    EXPECT_EQ(queue.join(w(5, "b", 500, false, true), 0, 0, 0), CostlyJoin::Waiting) << "past every bound";
    EXPECT_EQ(queue.owedBy("b"), 0u) << "it stands for the step owed while it waits";
    EXPECT_EQ(queue.size() + queue.owed(), 4u);

    // Bytes: what is left, to the byte.
    const size_t left = bytes - queue.bytes();
    EXPECT_EQ(queue.join(w(6, "d", left + 1, true), 9, 9, bytes), CostlyJoin::BytesFull);
    EXPECT_EQ(queue.join(w(6, "d", left, true), 9, 9, bytes), CostlyJoin::Waiting);
    EXPECT_EQ(queue.owe("e", 9, 9, bytes), CostlyJoin::BytesFull);

    // However they leave, the transfers' steps leave as their steps owed.
    EXPECT_TRUE(queue.leave(1));
    EXPECT_EQ(drain(queue, unconfigured), (std::vector<uint64_t>{2, 5, 6}));
    EXPECT_EQ(queue.owedBy("a"), 2u);
    EXPECT_EQ(queue.owedBy("b"), 1u);
    EXPECT_EQ(queue.owedBy("d"), 1u);
    EXPECT_EQ(queue.bytes(), 4 * kCostlyOwedBytes);
    for (const char* client : {"a", "a", "b", "d"}) queue.forgive(client);
    EXPECT_EQ(queue.owed(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_FALSE(queue.earliest()) << "none of these has a deadline";
}

// The steps owed between a step's answer and its client's next: handed on
// to the client, repository and service of the step answered, taken by
// their next step and no other's, let go once their time is out, and the
// oldest key let go first when the keys are full. Every step let go is
// forgiven in the queue.
TEST(CostlyStepsOwed, AStepIsOwedToItsClientsNextStepUntilItsTime) {
    using OwedClock = CostlyStepsOwed::Clock;
    auto s = [](int seconds) { return OwedClock::time_point{} + std::chrono::seconds(seconds); };
    CostlyQueue queue;
    CostlyStepsOwed owed(std::chrono::seconds(60), 2);
    auto handOn = [&](const char* repo, const char* client, int at) {
        ASSERT_EQ(queue.owe(client, 10, 10), CostlyJoin::Waiting);
        owed.handOn(queue, repo, client, "git-upload-pack", s(at));
    };
    EXPECT_FALSE(owed.take(queue, "r", "1", "git-upload-pack", s(0))) << "nothing was owed";
    handOn("r", "1", 0);
    EXPECT_FALSE(owed.take(queue, "r", "2", "git-upload-pack", s(1))) << "another client";
    EXPECT_FALSE(owed.take(queue, "q", "1", "git-upload-pack", s(1))) << "another repository";
    EXPECT_FALSE(owed.take(queue, "r", "1", "git-receive-pack", s(1))) << "another service";
    EXPECT_TRUE(owed.take(queue, "r", "1", "git-upload-pack", s(1)));
    EXPECT_EQ(queue.owedBy("1"), 1u) << "taken, it is the step's own";
    queue.forgive("1");
    EXPECT_FALSE(owed.take(queue, "r", "1", "git-upload-pack", s(1))) << "taken once";

    handOn("r", "1", 10);
    handOn("r", "1", 20);
    EXPECT_EQ(owed.earliest(), s(80));
    owed.expire(queue, s(79));
    EXPECT_EQ(queue.owedBy("1"), 2u);
    owed.expire(queue, s(80));
    EXPECT_EQ(queue.owedBy("1"), 0u) << "its time out, the key's steps are forgiven";
    EXPECT_FALSE(owed.take(queue, "r", "1", "git-upload-pack", s(81)));

    // Two keys at most: a third lets the oldest go, not itself.
    handOn("a", "1", 100);
    handOn("b", "2", 101);
    handOn("a", "1", 102);  // a is now the newest
    handOn("c", "3", 103);
    EXPECT_EQ(owed.keys(), 2u);
    EXPECT_EQ(queue.owedBy("2"), 0u) << "b, the oldest, went";
    EXPECT_FALSE(owed.take(queue, "b", "2", "git-upload-pack", s(104)));
    EXPECT_TRUE(owed.take(queue, "c", "3", "git-upload-pack", s(104)));
    EXPECT_TRUE(owed.take(queue, "a", "1", "git-upload-pack", s(104)));
    EXPECT_TRUE(owed.take(queue, "a", "1", "git-upload-pack", s(104)));
    EXPECT_EQ(owed.keys(), 0u);
    EXPECT_EQ(queue.owed(), 3u) << "taken by the steps, not forgiven";
}

// A git transfer's claim: one place of two workers is taken by a client's
// step of a transfer and kept as a claim on its next step. Each case is one
// step that comes after, at a time of its own: the claimed one takes the
// place over; any other (another service, another client, the same client
// in another repository) finds the place held, until the claim's time is
// out and it is given back.
TEST(CostlyClaims, AClaimIsItsClientsNextStepAloneUntilItsTimeIsOut) {
    using ClaimClock = CostlyClaims::Clock;
    const ClaimClock::time_point t0{};
    auto ms = [t0](int n) { return t0 + std::chrono::milliseconds(n); };
    struct Case {
        const char* what;
        const char* repo;
        const char* client;
        const char* service;
        ClaimClock::time_point at;
        bool claimed;  // the step takes the claim over
        bool free;     // otherwise, whether a place is free
    } cases[] = {
        {"the transfer's next step", "a", "1", "git-upload-pack", ms(1000), true, false},
        {"the next step just in time", "a", "1", "git-upload-pack", ms(2999), true, false},
        {"another service of the same client", "a", "1", "git-receive-pack", ms(1000), false, false},
        {"another client of the same repository", "a", "2", "git-upload-pack", ms(1000), false, false},
        {"the same client in another repository", "b", "1", "git-upload-pack", ms(1000), false, false},
        {"the transfer's next step too late", "a", "1", "git-upload-pack", ms(3000), false, true},
        {"a newcomer once the claim is over", "a", "2", "git-upload-pack", ms(3000), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CostlyLedger ledger;
        ledger.configure(1);
        CostlyClaims claims(std::chrono::seconds(3));
        ledger.take("a", "1");
        claims.claim("a", "1", "git-upload-pack", t0);
        EXPECT_EQ(claims.earliest(), ms(3000));
        // As every ask does: claims whose time is out first.
        claims.expire(ledger, c.at);
        EXPECT_EQ(claims.use(c.repo, c.client, c.service, c.at), c.claimed);
        if (c.claimed) {
            EXPECT_EQ(claims.count(), 0u) << "taken over once";
            EXPECT_EQ(ledger.held(), 1u) << "the place still taken, now the step's";
            EXPECT_FALSE(claims.use(c.repo, c.client, c.service, c.at));
            continue;
        }
        EXPECT_EQ(ledger.free(), c.free);
    }
}

// Claims are places: given back when their client asks for anything else,
// when it begins a new transfer of the same service in the same repository
// (its earlier claim was for a step that never comes), or when their time
// is out; each once.
TEST(CostlyClaims, AClaimEndsWithItsTimeItsClientsOtherWorkOrANewTransfer) {
    using ClaimClock = CostlyClaims::Clock;
    const ClaimClock::time_point t0{};
    CostlyLedger ledger;
    ledger.configure(4);
    CostlyClaims claims(std::chrono::seconds(3));
    ledger.take("a", "1");
    ledger.take("b", "1");
    claims.claim("a", "1", "git-upload-pack", t0);
    claims.claim("b", "1", "git-receive-pack", t0);
    EXPECT_EQ(claims.release(ledger, "2"), 0u) << "another client's claims are not its own";
    EXPECT_EQ(claims.release(ledger, "a", "1", "git-receive-pack"), 0u) << "another service";
    EXPECT_EQ(claims.release(ledger, "b", "1", "git-receive-pack"), 1u) << "a new push begun";
    EXPECT_EQ(ledger.held(), 1u);
    EXPECT_EQ(claims.release(ledger, "1"), 1u);
    EXPECT_EQ(ledger.held(), 0u);

    ledger.take("a", "1");
    ledger.take("a", "1");
    claims.claim("a", "1", "git-upload-pack", t0);
    claims.claim("a", "1", "git-upload-pack", t0 + std::chrono::seconds(1));
    EXPECT_EQ(claims.expire(ledger, t0 + std::chrono::seconds(3)), 1u) << "the first one's time is out";
    EXPECT_EQ(ledger.held(), 1u);
    EXPECT_TRUE(claims.use("a", "1", "git-upload-pack", t0 + std::chrono::seconds(3)));
    EXPECT_FALSE(claims.use("a", "1", "git-upload-pack", t0 + std::chrono::seconds(3)));
    EXPECT_EQ(claims.count(), 0u);
    EXPECT_FALSE(claims.earliest());
}

// An episode is told when it begins and, with its count, once it has been
// calm for a while; refusals in between add no line, and a refusal after
// the end begins a new episode. Each bound is named as it was met.
TEST(CostlyEpisodes, AnEpisodeIsToldInTwoLines) {
    using EpisodeClock = CostlyEpisodes::Clock;
    CostlyEpisodes episodes(std::chrono::seconds(5));
    const EpisodeClock::time_point t0{};
    auto s = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };

    const std::optional<std::string> begun = episodes.refused("a page", Short::Waited, 60, s(100));
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(*begun,
              "costly work at its bound (a page waited 60 s for a place): until it eases, such requests past it "
              "are answered 503 with retry-after, and this is told once, with the count when it is over");
    for (int i = 1; i <= 20; ++i)
        EXPECT_FALSE(episodes.refused("a git transfer", Short::ClientWaiting, 64, s(100 + i / 5)));
    EXPECT_FALSE(episodes.settle(s(108)));  // 4 s after the last refusal
    const std::optional<std::string> ended = episodes.settle(s(109));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, "costly work within its bound again: meanwhile 21 requests were answered 503");
    EXPECT_FALSE(episodes.inEpisode());
    EXPECT_FALSE(episodes.settle(s(200)));

    struct Case {
        Short why;
        size_t bound;
        const char* told;
    } cases[] = {
        {Short::ClientWaiting, 64, "a blame found 64 requests of its client waiting already"},
        {Short::ClientWaiting, 1, "a blame found 1 request of its client waiting already"},
        {Short::AllWaiting, 256, "a blame found 256 requests waiting already"},
        {Short::Workers, 7, "a blame found all 7 workers that costly work may hold taken"},
        {Short::Places, 1, "a blame found all 1 place taken"},
        {Short::WaitingBytes, 4194304, "a blame found the requests waiting already holding their bound of 4194304 bytes"},
    };
    int at = 300;
    for (const Case& c : cases) {
        const std::optional<std::string> again = episodes.refused("a blame", c.why, c.bound, s(at));
        ASSERT_TRUE(again.has_value());
        EXPECT_NE(again->find(c.told), std::string::npos) << *again;
        EXPECT_EQ(*episodes.settle(s(at + 5)), "costly work within its bound again: meanwhile 1 request was answered 503");
        at += 100;
    }
}

// Outside a request (start-up, a mirror's fetch) and inside a Git transfer,
// work takes no place, however few there are; a request takes its own and
// gets a nested one for free.
TEST(CostlyPlace, OnlyPagesTakePlaces) {
    setCostlyPool(2, 1);  // one place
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
    EXPECT_TRUE(costlyParkAsked()) << "it waits for its turn without its worker";
    EXPECT_FALSE(takeCostlyPlace("a test's run").taken()) << "every later take of it says so at once";
    endCostlyRequest();
    noteCostlyClient(peer);
    step = 2;
    step.notify_all();
    holder.join();
    EXPECT_TRUE(takeCostlyPlace("a test's run").taken());
    endCostlyRequest();
}

// A request waiting on its client lends its place, so that another takes
// it meanwhile, and takes it back at once when its client reads again,
// though the other still holds it: nobody new is let in until the places
// held are below the places again. Gone out of scope while lent, it gives
// nothing back twice.
TEST(CostlyPlace, ALentPlaceIsTakenBackAtOnceAndNobodyNewComesInMeanwhile) {
    setCostlyPool(4, 1);  // one place, and room for three answers
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    EXPECT_FALSE(pauseCostlyPlace()) << "outside a request nothing is held";
    resumeCostlyPlace();

    // Whether a request of another client gets the place now.
    auto newcomerGetsAPlace = [] {
        bool taken = false;
        std::thread newcomer([&] {
            sockaddr_storage newPeer{};
            newPeer.ss_family = AF_INET;
            reinterpret_cast<sockaddr_in&>(newPeer).sin_addr.s_addr = htonl(0xC0000263);
            noteCostlyClient(newPeer);
            taken = takeCostlyPlace("a test's run").taken();
            endCostlyRequest();
        });
        newcomer.join();
        return taken;
    };

    noteCostlyClient(peer);
    {
        const CostlyPlace mine = takeCostlyPlace("a test's archive");
        ASSERT_TRUE(mine.taken());
        ASSERT_TRUE(pauseCostlyPlace());
        EXPECT_FALSE(pauseCostlyPlace()) << "lent once";

        // Another request takes the lent place while this one waits on its
        // client.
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
        resumeCostlyPlace();
        EXPECT_FALSE(newcomerGetsAPlace()) << "two places held of one: nobody new";
        step = 2;
        step.notify_all();
        other.join();
        EXPECT_FALSE(newcomerGetsAPlace()) << "the one place is this request's again";
        ASSERT_TRUE(pauseCostlyPlace()) << "and lent once more";
    }
    // Gone out of scope while lent: the place was given back at the loan,
    // and is free, once, for the next request.
    endCostlyRequest();
    EXPECT_TRUE(newcomerGetsAPlace());
    noteCostlyClient(peer);
    {
        const CostlyPlace next = takeCostlyPlace("a test's run");
        EXPECT_TRUE(next.taken());
        EXPECT_FALSE(newcomerGetsAPlace()) << "the one place is held, not two";
    }
    endCostlyRequest();
}

// No more places are lent at once than there are places: a slow reader
// past that keeps its own, so that the work running is never more than
// twice the places.
TEST(CostlyPlace, NoMorePlacesAreLentThanThereArePlaces) {
    setCostlyPool(4, 1);  // one place
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    noteCostlyClient(peer);
    {
        const CostlyPlace mine = takeCostlyPlace("a test's archive");
        ASSERT_TRUE(mine.taken());
        ASSERT_TRUE(pauseCostlyPlace());
        std::thread borrower([] {
            sockaddr_storage otherPeer{};
            otherPeer.ss_family = AF_INET6;
            noteCostlyClient(otherPeer);
            {
                const CostlyPlace theirs = takeCostlyPlace("a test's clone");
                EXPECT_TRUE(theirs.taken());
                EXPECT_FALSE(pauseCostlyPlace()) << "one place is lent already: this slow reader keeps its own";
                resumeCostlyPlace();
            }
            endCostlyRequest();
        });
        borrower.join();
        resumeCostlyPlace();
        // The loan over, the next slow reader may lend again.
        EXPECT_TRUE(pauseCostlyPlace());
        resumeCostlyPlace();
    }
    endCostlyRequest();
}

using test::address;

// Whether a request of another client gets a place now, asked on a thread
// of its own.
bool anotherGetsAPlace() {
    bool taken = false;
    std::thread other([&] {
        noteCostlyClient(address("203.0.113.88"));
        taken = takeCostlyPlace("a test's run").taken();
        endCostlyRequest();
    });
    other.join();
    return taken;
}

// A request whose answer has begun (its head on its way) and that comes
// to a checkpoint past a cheap page's CPU takes a place at once, though
// another holds the one place: refused, it could only be cut. Nobody new
// comes in until both have given theirs back.
TEST(CostlyPlace, AnAnswerBegunTakesItsPlaceAtOnce) {
    setCostlyPool(4, 1);  // one place
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    std::optional<test::PlaceHeldElsewhere> holder(std::in_place);
    noteCostlyClient(test::address("192.0.2.40"));
    EXPECT_FALSE(takeCostlyPlace("a test's page").taken()) << "before its head went, it waits its turn";
    endCostlyRequest();
    noteCostlyClient(test::address("192.0.2.40"));
    costlyAnswerBegun();
    {
        const CostlyPlace mine = takeCostlyPlace("a test's page");
        EXPECT_TRUE(mine.taken());
        holder.reset();
        EXPECT_FALSE(anotherGetsAPlace()) << "the one place is this request's";
    }
    endCostlyRequest();
    EXPECT_TRUE(anotherGetsAPlace());
}

// Answers begun borrow within the loans' bound: with the one place held,
// the first borrows a place past it (two held: twice the places), and the
// next wait on their workers, ahead of a form that came before them. Each
// place freed, or loan ended, goes to an answer begun first; the form is
// served once none waits.
TEST(CostlyPlace, AnAnswerBegunPastTheLoansWaitsAheadOfTheQueue) {
    setCostlyPool(8, 1);  // one place, room on the workers for all
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    std::optional<test::PlaceHeldElsewhere> holder(std::in_place);
    std::atomic<int> taken{0};
    // Bounded: each thread takes its place or joins its wait at once.
    auto waitingAre = [&](size_t n, int took) {
        for (int i = 0; i < 1000000 && (costlyWaiting() != n || taken.load() != took); ++i) std::this_thread::yield();
        return costlyWaiting() == n && taken.load() == took;
    };
    std::atomic<bool> formTaken{false};
    std::thread form([&] {
        noteCostlyClient(address("192.0.2.5"));
        allowCostlyParking(false);
        formTaken = takeCostlyPlace("a test's form").taken();
        endCostlyRequest();
    });
    ASSERT_TRUE(waitingAre(1, 0));

    // Three answers begun, each holding its place until told to end.
    constexpr int kBegun = 3;
    std::atomic<bool> end[kBegun] = {};
    std::vector<std::thread> begun;
    for (int i = 0; i < kBegun; ++i)
        begun.emplace_back([&, i] {
            noteCostlyClient(address(("198.51.100." + std::to_string(i + 1)).c_str()));
            costlyAnswerBegun();
            {
                const CostlyPlace place = takeCostlyPlace("a test's page");
                EXPECT_TRUE(place.taken());
                ++taken;
                for (int k = 0; k < 10000000 && !end[i]; ++k) std::this_thread::yield();
            }
            endCostlyRequest();
        });
    ASSERT_TRUE(waitingAre(1 + kBegun - 1, 1)) << "one borrowed; the rest wait, with the form";

    holder.reset();
    ASSERT_TRUE(waitingAre(1 + kBegun - 2, 2)) << "the place freed goes to an answer begun, not the form";
    EXPECT_FALSE(formTaken.load());

    // Each end of an answer begun lets the last one in before the form.
    for (int i = 0; i < kBegun; ++i) end[i] = true;
    for (std::thread& t : begun) t.join();
    form.join();
    EXPECT_EQ(taken.load(), kBegun);
    EXPECT_TRUE(formTaken.load());
    EXPECT_EQ(costlyWaiting(), 0u);
}

// An answer that took a place holds its worker until it is sent, even
// while its place is given back to wait on its client: such answers hold
// all the workers but one at most, so that a cheap page always finds one.
// With two workers, a second is refused though the place is free, and
// taken once the first has ended.
TEST(CostlyPlace, CostlyAnswersLeaveAWorkerFree) {
    setCostlyPool(2, 1);  // one place, one answer
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    noteCostlyClient(address("192.0.2.1"));
    {
        const CostlyPlace mine = takeCostlyPlace("a test's archive");
        ASSERT_TRUE(mine.taken());
        ASSERT_TRUE(pauseCostlyPlace());
        EXPECT_FALSE(anotherGetsAPlace()) << "the place is free, the workers are not";
        resumeCostlyPlace();
    }
    EXPECT_FALSE(anotherGetsAPlace()) << "the place given back, the answer is still being sent";
    endCostlyRequest();
    EXPECT_TRUE(anotherGetsAPlace());
}

// An answer its socket takes whole at once leaves the costly answers before
// it is sent; one larger than the room its socket has left, counting the
// bytes already queued there, stays counted until its request ends, and so
// does one whose admission is still held.
TEST(CostlyPlace, AnAnswerItsSocketTakesAtOnceLeavesTheAnswersBeforeItIsSent) {
    setCostlyPool(2, 1);  // one place, one answer
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    struct Case {
        const char* what;
        uint64_t bytes;
        bool fillFirst;  // the socket's buffer full of bytes its client has not read
        bool leaves;
    };
    const Case cases[] = {
        {"a small answer", 3000, false, true},
        {"an answer past the socket's buffer", uint64_t(64) << 20, false, false},
        {"a small answer behind a full buffer", 3000, true, false},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const FileDesc server(ends[0]), client(ends[1]);
        if (c.fillFirst) {
            const int flags = ::fcntl(server.get(), F_GETFL);
            ASSERT_EQ(::fcntl(server.get(), F_SETFL, flags | O_NONBLOCK), 0);
            const std::string chunk(4096, 'x');
            // Bounded: the buffer is a few hundred KB at most.
            for (int i = 0; i < 100000; ++i)
                if (::send(server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
        noteCostlyClient(address("192.0.2.1"));
        ASSERT_TRUE(admitCostly("a test's view")) << c.what;
        endCostlyAnswerThatFits(server.get(), c.bytes);
        EXPECT_FALSE(anotherGetsAPlace()) << c.what << ": its admission is still held";
        releaseCostlyAdmission();
        endCostlyAnswerThatFits(server.get(), c.bytes);
        EXPECT_EQ(anotherGetsAPlace(), c.leaves) << c.what;
        endCostlyRequest();
        EXPECT_TRUE(anotherGetsAPlace()) << c.what;
    }
}

// A route's admission holds its place for the rest of the answer, every
// take inside it free, until the answer is made; refused, it says so and
// holds nothing.
TEST(CostlyPlace, AnAdmissionHoldsItsPlaceUntilTheAnswerIsMade) {
    setCostlyPool(3, 1);  // one place, and room for two answers
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    noteCostlyClient(address("192.0.2.1"));
    ASSERT_TRUE(admitCostly("a test's view"));
    EXPECT_TRUE(admitCostly("a test's view")) << "admitted once per request";
    {
        const CostlyPlace inside = takeCostlyPlace("a test's run");
        EXPECT_TRUE(inside.taken());
    }
    EXPECT_FALSE(anotherGetsAPlace()) << "the nested place's end gave nothing back";
    releaseCostlyAdmission();
    EXPECT_TRUE(anotherGetsAPlace());
    // The request's end gives back what it still holds.
    ASSERT_TRUE(admitCostly("a test's view"));
    endCostlyRequest();
    EXPECT_TRUE(anotherGetsAPlace());

    const test::PlaceHeldElsewhere holder;
    noteCostlyClient(address("192.0.2.1"));
    const Status refused = admitCostly("a test's view");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::NoCostlyPlace);
    endCostlyRequest();
    // Work outside a request and a Git transfer are admitted without one.
    EXPECT_TRUE(admitCostly("a test's view"));
    noteCostlyClient(address("192.0.2.1"));
    exemptFromCostlyPlaces();
    EXPECT_TRUE(admitCostly("a test's view"));
    endCostlyRequest();
}

// The thread's CPU time spent since the request began, in milliseconds.
uint64_t spendCpu(std::chrono::milliseconds at_least) {
    timespec start{}, now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    volatile uint64_t sink = 0;
    for (uint64_t i = 0;; ++i) {
        sink = sink + i * i;
        if ((i & 0xffff) != 0) continue;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        const int64_t ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (ns >= std::chrono::nanoseconds(at_least).count()) return static_cast<uint64_t>(ns / 1000000);
    }
}

// A request no route admitted is let be at a checkpoint while it has spent
// less than a cheap page does, whatever the places; past that it must hold
// one: refused when none is free (and then at every later checkpoint of
// the request, a place freed or not: it is answered 503), taken when one
// is, and once held it is asked nothing more. The bound is the built-in one (the test's
// environment sets none), and the time is the thread's CPU time, not the
// clock's.
TEST(CostlyPlace, ARequestPastItsCpuBoundMustHoldAPlace) {
    ASSERT_EQ(std::getenv("MK_COSTLY_CPU_MS"), nullptr);
    setCostlyPool(2, 1);  // one place
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    {
        std::optional<test::PlaceHeldElsewhere> holder(std::in_place);
        noteCostlyClient(address("192.0.2.1"));
        EXPECT_TRUE(costlyCheckpoint()) << "nothing spent yet";
        spendCpu(kCostlyCpuFree + std::chrono::milliseconds(20));
        const Status refused = costlyCheckpoint();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::NoCostlyPlace);
        {
            const CostlyCheckpointsOff off;
            EXPECT_TRUE(costlyCheckpoint()) << "under a lock others wait for";
        }
        holder.reset();
        EXPECT_FALSE(costlyCheckpoint()) << "refused once, the request is refused";
        EXPECT_TRUE(anotherGetsAPlace()) << "and took no place meanwhile";
        endCostlyRequest();
        // The next request on the thread starts from nothing spent.
        noteCostlyClient(address("192.0.2.1"));
        EXPECT_TRUE(costlyCheckpoint());
        endCostlyRequest();
    }
    noteCostlyClient(address("192.0.2.1"));
    spendCpu(kCostlyCpuFree + std::chrono::milliseconds(20));
    EXPECT_TRUE(costlyCheckpoint());
    EXPECT_FALSE(anotherGetsAPlace()) << "the checkpoint took the place";
    EXPECT_TRUE(costlyCheckpoint());
    endCostlyRequest();
    EXPECT_TRUE(anotherGetsAPlace());
}

// An object larger than a cheap page inflates needs a place before a byte
// of it is read, whatever the CPU time spent so far: refused with none
// free, it has cost nothing; one at the bound or below asks nothing.
TEST(CostlyPlace, ALargeObjectMustHoldAPlaceBeforeItIsInflated) {
    setCostlyPool(2, 1);  // one place
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    {
        std::optional<test::PlaceHeldElsewhere> holder(std::in_place);
        noteCostlyClient(address("192.0.2.1"));
        EXPECT_TRUE(costlyCheckpoint(kCostlyInflateBytes)) << "at the bound";
        const Status refused = costlyCheckpoint(kCostlyInflateBytes + 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::NoCostlyPlace);
        holder.reset();
        EXPECT_FALSE(costlyCheckpoint()) << "refused once, the request is refused";
        endCostlyRequest();
    }
    EXPECT_TRUE(costlyCheckpoint(kCostlyInflateBytes + 1)) << "outside a request";
    noteCostlyClient(address("192.0.2.1"));
    EXPECT_TRUE(costlyCheckpoint(kCostlyInflateBytes + 1));
    EXPECT_FALSE(anotherGetsAPlace()) << "the large object took the place";
    endCostlyRequest();
    EXPECT_TRUE(anotherGetsAPlace());
}

// A transfer's steps on two workers (one place, one costly answer): the
// place a step claims is held for no one else, neither a newcomer's
// transfer nor another client's page, while the same client's next step of
// the transfer takes it over, even before the step that claimed it has
// ended (its answer still being sent). A step that claims nothing gives
// its place back as it ends. A client whose claim holds the place and asks
// for anything else is let in ahead of its own claim, which is then gone;
// a new ref listing of its own never takes the claim and ends it, so a
// client asking for ref listings in a loop keeps no place between them.
TEST(CostlyPlace, ATransfersNextStepTakesItsClaimedPlace) {
    setCostlyPool(2, 1);
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    enum Kind { Page, Listing, Step };
    // One request, on a thread of its own: a page, a ref listing or a later
    // step of `service` in `repo`, claiming the transfer's next when
    // `claimNext`; whether it had a place.
    auto ask = [](const char* client, const char* repo, Kind kind, const char* service = "git-upload-pack",
                  bool claimNext = false) {
        bool taken = false;
        std::thread request([&] {
            noteCostlyClient(address(client));
            noteCostlyRepository(repo);
            {
                const CostlyPlace place = kind == Page ? takeCostlyPlace("a test's page")
                                                       : takeTransferPlace(service, kind == Step, "a test's transfer");
                taken = place.taken();
                if (taken && claimNext) claimTransferPlace(service);
            }
            endCostlyRequest();
        });
        request.join();
        return taken;
    };
    const char* const upload = "git-upload-pack";

    // The ref listing's start, its answer made and not yet sent.
    noteCostlyClient(address("192.0.2.1"));
    noteCostlyRepository("a");
    {
        const CostlyPlace listing = takeTransferPlace(upload, false, "a test's transfer");
        ASSERT_TRUE(listing.taken());
        claimTransferPlace(upload);
    }
    EXPECT_FALSE(ask("203.0.113.88", "a", Listing)) << "a newcomer's transfer";
    EXPECT_FALSE(ask("203.0.113.88", "b", Page)) << "another client's page";
    EXPECT_TRUE(ask("192.0.2.1", "a", Step, upload, true)) << "the refs, while the listing's answer is sent";
    endCostlyRequest();
    EXPECT_FALSE(ask("203.0.113.88", "a", Listing)) << "the refs' claim";
    EXPECT_TRUE(ask("192.0.2.1", "a", Step)) << "the pack, the last step";
    EXPECT_TRUE(ask("203.0.113.88", "a", Listing)) << "nothing claimed after the pack";

    // The client moves on: a fetch that found nothing new, then a page.
    EXPECT_TRUE(ask("192.0.2.1", "a", Listing, upload, true));
    EXPECT_FALSE(ask("203.0.113.88", "b", Page));
    EXPECT_TRUE(ask("192.0.2.1", "b", Page)) << "its own page, ahead of its claim";
    EXPECT_TRUE(ask("203.0.113.88", "b", Page)) << "the claim gave way and is gone";
    EXPECT_TRUE(ask("192.0.2.1", "a", Listing, upload, true));
    EXPECT_TRUE(ask("192.0.2.1", "a", Listing, "git-receive-pack")) << "its push after the fetch";
    EXPECT_TRUE(ask("203.0.113.88", "a", Listing));

    // Ref listings in a loop: each one's claim ends with the next listing,
    // which takes a place of its own, and is never a later step's.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask("192.0.2.1", "a", Listing, upload, true)) << i;
    EXPECT_FALSE(ask("203.0.113.88", "b", Page)) << "the last listing's claim";
    EXPECT_TRUE(ask("192.0.2.1", "a", Listing)) << "a new listing ends it";
    EXPECT_TRUE(ask("203.0.113.88", "b", Page)) << "and holds nothing after";
}

// A request that cannot be served again from its head (a form, its body
// read) waits on its worker for its turn, behind those that came before
// it, and takes the place the turn reserves for it.
TEST(CostlyPlace, ARequestThatCannotBeServedAgainWaitsOnItsWorker) {
    setCostlyPool(3, 1);  // one place; room for two on workers
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    std::optional<test::PlaceHeldElsewhere> holder(std::in_place);
    std::atomic<bool> taken{false};
    std::thread form([&] {
        noteCostlyClient(address("192.0.2.5"));
        allowCostlyParking(false);
        const CostlyPlace place = takeCostlyPlace("a test's form");
        taken = place.taken();
        EXPECT_FALSE(anotherGetsAPlace()) << "the place is the form's";
        endCostlyRequest();
    });
    // Bounded: the thread joins the queue at once.
    for (int i = 0; i < 100000 && costlyWaiting() == 0; ++i) std::this_thread::yield();
    ASSERT_EQ(costlyWaiting(), 1u);
    EXPECT_FALSE(anotherGetsAPlace()) << "a newcomer does not overtake the one waiting";
    holder.reset();
    form.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(costlyWaiting(), 0u);
    EXPECT_TRUE(anotherGetsAPlace());

    // An answer paused on its slow client gives its place to a form waiting
    // on its worker, though the answer's worker is still held and no room
    // is left for another: the form's worker is counted already.
    noteCostlyClient(address("192.0.2.6"));
    {
        const CostlyPlace mine = takeCostlyPlace("a test's archive");
        ASSERT_TRUE(mine.taken());
        std::atomic<bool> got{false};
        std::thread second([&] {
            noteCostlyClient(address("192.0.2.5"));
            allowCostlyParking(false);
            got = takeCostlyPlace("a test's form").taken();
            endCostlyRequest();
        });
        for (int i = 0; i < 100000 && costlyWaiting() == 0; ++i) std::this_thread::yield();
        ASSERT_EQ(costlyWaiting(), 1u);
        ASSERT_TRUE(pauseCostlyPlace());
        second.join();
        EXPECT_TRUE(got);
    }
    endCostlyRequest();
}

std::vector<uint64_t> gServed;
void recordServed(uint64_t ticket) { gServed.push_back(ticket); }

// A parked request: its take says to park, it joins the queue under a
// ticket, and when a place is freed its turn comes with the place reserved
// for it, which its next serving holds from the start. One whose client
// leaves is forgotten; one past its wait is refused.
TEST(CostlyPlace, AParkedRequestsTurnComesWithItsPlaceReserved) {
    setCostlyPool(2, 1);  // one place
    setCostlyLot(recordServed);
    const ScopeExit unbound([] {
        setCostlyLot(nullptr);
        setCostlyWorkers(0);
        gServed.clear();
    });
    std::optional<test::PlaceHeldElsewhere> holder(std::in_place);
    auto park = [] {
        noteCostlyClient(address("192.0.2.9"));
        noteCostlyRepository("r");
        EXPECT_FALSE(takeCostlyPlace("a test's page").taken());
        EXPECT_TRUE(costlyParkAsked());
        const uint64_t ticket = drawCostlyTicket();
        EXPECT_EQ(joinCostlyQueue(ticket), CostlyJoin::Waiting);
        endCostlyRequest();
        return ticket;
    };
    const uint64_t gone = park();
    const uint64_t stays = park();
    EXPECT_EQ(costlyWaiting(), 2u);
    EXPECT_TRUE(leaveCostlyQueue(gone)) << "its client went";
    EXPECT_FALSE(leaveCostlyQueue(gone));
    EXPECT_TRUE(gServed.empty());
    holder.reset();
    ASSERT_EQ(gServed, std::vector<uint64_t>{stays});
    EXPECT_FALSE(leaveCostlyQueue(stays)) << "its turn came already";
    EXPECT_FALSE(anotherGetsAPlace()) << "the place is reserved";
    noteCostlyClient(address("192.0.2.9"));
    adoptCostlyReservation(stays);
    EXPECT_TRUE(costlyCheckpoint(kCostlyInflateBytes + 1)) << "it holds the place from the start";
    EXPECT_TRUE(admitCostly("a test's page"));
    endCostlyRequest();
    EXPECT_TRUE(anotherGetsAPlace());

    holder.emplace();
    const uint64_t late = park();
    EXPECT_TRUE(expiredCostlyWaits(std::chrono::steady_clock::now()).empty());
    EXPECT_EQ(expiredCostlyWaits(std::chrono::steady_clock::now() + kCostlyPageWait + std::chrono::seconds(1)),
              std::vector<uint64_t>{late});
    EXPECT_TRUE(costlyEpisode()) << "a wait past its bound is a refusal";
    holder.reset();
    EXPECT_EQ(gServed.size(), 1u) << "nothing is served for it";
}

// The write waits' places are their own: a wait takes one while every
// page's place is held, and holds none of theirs; the waits' own are few,
// taken or refused at once. With what costly answers hold, they never take
// the last worker.
TEST(CostlyPlace, WriteWaitsHaveTheirOwnPlaces) {
    setCostlyPool(3, 1);  // one place for pages, one for waits
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    {
        const test::PlaceHeldElsewhere holder;
        noteCostlyClient(address("192.0.2.1"));
        const CostlyPlace wait = takeWriteWaitPlace();
        EXPECT_TRUE(wait.taken());
        std::thread second([] {
            noteCostlyClient(address("192.0.2.2"));
            EXPECT_FALSE(takeWriteWaitPlace().taken()) << "three workers: one wait";
            endCostlyRequest();
        });
        second.join();
        endCostlyRequest();
    }
    noteCostlyClient(address("192.0.2.1"));
    {
        const CostlyPlace wait = takeWriteWaitPlace();
        ASSERT_TRUE(wait.taken());
        EXPECT_TRUE(anotherGetsAPlace()) << "a wait holds no page's place";
    }
    endCostlyRequest();
    // Two threads: the one place's answer and a wait would hold both.
    setCostlyPool(2, 1);
    {
        const test::PlaceHeldElsewhere holder;
        noteCostlyClient(address("192.0.2.1"));
        EXPECT_FALSE(takeWriteWaitPlace().taken()) << "the last thread is kept";
        endCostlyRequest();
    }
    noteCostlyClient(address("192.0.2.1"));
    EXPECT_TRUE(takeWriteWaitPlace().taken());
    endCostlyRequest();
    // Eight threads: four for pages, three for waits, one left free.
    setCostlyPool(8, 4);
    std::vector<CostlyPlace> waits;
    noteCostlyClient(address("192.0.2.1"));
    for (int i = 0; i < 3; ++i) {
        waits.push_back(takeWriteWaitPlace());
        EXPECT_TRUE(waits.back().taken()) << i;
    }
    EXPECT_FALSE(takeWriteWaitPlace().taken());
    waits.clear();
    EXPECT_TRUE(takeWriteWaitPlace().taken());
    endCostlyRequest();
}

}  // namespace
}  // namespace mk
