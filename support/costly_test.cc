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

// A git transfer's claim: one place of two workers is taken by a client's
// step of a transfer and kept as a claim on its next request. Each case is
// one request that comes after, at a time of its own: the claimed one
// takes the place over; any other request (another service, another
// client, the same client in another repository) finds the place held,
// until the claim's time is out and it is given back.
TEST(CostlyClaims, AClaimIsItsClientsNextRequestAloneUntilItsTimeIsOut) {
    using Clock = CostlyClaims::Clock;
    const Clock::time_point t0{};
    auto ms = [t0](int n) { return t0 + std::chrono::milliseconds(n); };
    struct Case {
        const char* what;
        const char* repo;
        const char* client;
        const char* service;
        Clock::time_point at;
        bool claimed;  // the request takes the claim over
        Verdict verdict;  // otherwise, what the ledger tells it
        Short why;
    } cases[] = {
        {"the transfer's next request", "a", "1", "git-upload-pack", ms(1000), true, Verdict::Take, Short::None},
        {"the next request just in time", "a", "1", "git-upload-pack", ms(2999), true, Verdict::Take, Short::None},
        {"another service of the same client", "a", "1", "git-receive-pack", ms(1000), false, Verdict::Refuse,
         Short::All},
        {"another client of the same repository", "a", "2", "git-upload-pack", ms(1000), false, Verdict::Refuse,
         Short::All},
        {"the same client in another repository", "b", "1", "git-upload-pack", ms(1000), false, Verdict::Refuse,
         Short::All},
        {"the transfer's next request too late", "a", "1", "git-upload-pack", ms(3000), false, Verdict::Take,
         Short::None},
        {"a newcomer once the claim is over", "a", "2", "git-upload-pack", ms(3000), false, Verdict::Take,
         Short::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CostlyLedger ledger;
        ledger.configure(1, 2);
        CostlyClaims claims(std::chrono::seconds(3));
        ledger.take("a", "1");
        claims.claim("a", "1", "git-upload-pack", t0);
        // As every ask does: claims whose time is out first.
        claims.expire(ledger, c.at);
        EXPECT_EQ(claims.use(c.repo, c.client, c.service, c.at), c.claimed);
        if (c.claimed) {
            EXPECT_EQ(claims.count(), 0u) << "taken over once";
            EXPECT_EQ(ledger.held(), 1u) << "the place still taken, now the request's";
            EXPECT_FALSE(claims.use(c.repo, c.client, c.service, c.at));
            continue;
        }
        Short why = Short::None;
        EXPECT_EQ(ledger.ask(c.repo, c.client, why), c.verdict);
        EXPECT_EQ(why, c.why);
    }
}

// Claims are places in the client's share: a client whose two places are
// both kept as claims has no third, while another client beside it does;
// the same transfer's two claims are two requests' places. Given back (the
// client's own request for something else, or their time out), they free
// its share and the places.
TEST(CostlyClaims, ClaimsCountAgainstTheClientsShare) {
    using Clock = CostlyClaims::Clock;
    const Clock::time_point t0{};
    CostlyLedger ledger;
    ledger.configure(4, 8);  // a share of 2
    CostlyClaims claims(std::chrono::seconds(3));
    ledger.take("a", "1");
    ledger.take("b", "1");
    claims.claim("a", "1", "git-upload-pack", t0);
    claims.claim("b", "1", "git-receive-pack", t0);
    Short why;
    EXPECT_EQ(ledger.ask("c", "1", why), Verdict::Refuse);
    EXPECT_EQ(why, Short::Client);
    EXPECT_EQ(ledger.ask("c", "2", why), Verdict::Take);
    EXPECT_EQ(claims.release(ledger, "2"), 0u) << "another client's claims are not its own";
    EXPECT_EQ(claims.release(ledger, "1"), 2u);
    EXPECT_EQ(ledger.held(), 0u);
    EXPECT_EQ(ledger.ask("c", "1", why), Verdict::Take);

    ledger.take("a", "1");
    ledger.take("a", "1");
    claims.claim("a", "1", "git-upload-pack", t0);
    claims.claim("a", "1", "git-upload-pack", t0 + std::chrono::seconds(1));
    EXPECT_EQ(ledger.ask("a", "2", why), Verdict::Refuse);
    EXPECT_EQ(why, Short::Repository);
    EXPECT_EQ(claims.expire(ledger, t0 + std::chrono::seconds(3)), 1u) << "the first one's time is out";
    EXPECT_EQ(ledger.held(), 1u);
    EXPECT_TRUE(claims.use("a", "1", "git-upload-pack", t0 + std::chrono::seconds(3)));
    EXPECT_FALSE(claims.use("a", "1", "git-upload-pack", t0 + std::chrono::seconds(3)));
    EXPECT_EQ(claims.count(), 0u);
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
    setCostlyWorkers(3);  // one place, and room for two answers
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
            // Refused once the queue's wait (a second) is out: the place
            // is held until this thread is joined.
            EXPECT_FALSE(takeCostlyPlace("a test's run").taken()) << "the one place is held, not two";
            endCostlyRequest();
        });
        other.join();
    }
    endCostlyRequest();
}

sockaddr_storage address(const char* text) {
    sockaddr_storage a{};
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) a.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) a.ss_family = AF_INET6;
    else ADD_FAILURE() << text;
    return a;
}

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

// An answer that took a place holds its worker until it is sent, even
// while its place is given back to wait on its client: such answers hold
// all the workers but one at most, so that a cheap page always finds one.
// With two workers, a second is refused though the place is free, and
// taken once the first has ended.
TEST(CostlyPlace, CostlyAnswersLeaveAWorkerFree) {
    setCostlyWorkers(2);  // one place, one answer
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    noteCostlyClient(address("192.0.2.1"));
    {
        const CostlyPlace mine = takeCostlyPlace("a test's archive");
        ASSERT_TRUE(mine.taken());
        ASSERT_TRUE(pauseCostlyPlace());
        EXPECT_FALSE(anotherGetsAPlace()) << "the place is free, the workers are not";
        EXPECT_TRUE(resumeCostlyPlace(std::chrono::steady_clock::now())) << "the place was kept for no one";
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
    setCostlyWorkers(2);  // one place, one answer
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
    setCostlyWorkers(3);  // one place, and room for two answers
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
    setCostlyWorkers(2);  // one place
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
    setCostlyWorkers(2);  // one place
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
// transfer nor another client's page, while the same client's next request
// of the transfer takes it over, even before the step that claimed it has
// ended (its answer still being sent). A step that claims nothing gives
// its place back as it ends. A client whose claim holds the place and asks
// for anything else is let in ahead of its own claim, which is then gone.
TEST(CostlyPlace, ATransfersNextRequestTakesItsClaimedPlace) {
    setCostlyWorkers(2);
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    // One request, on a thread of its own: of `service` (a page when
    // empty) in `repo`, claiming the transfer's next when `claimNext`;
    // whether it had a place.
    auto ask = [](const char* client, const char* repo, const char* service, bool claimNext = false) {
        bool taken = false;
        std::thread request([&] {
            noteCostlyClient(address(client));
            noteCostlyRepository(repo);
            {
                const CostlyPlace place = *service == '\0' ? takeCostlyPlace("a test's page")
                                                           : takeTransferPlace(service, "a test's transfer");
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
        const CostlyPlace listing = takeTransferPlace(upload, "a test's transfer");
        ASSERT_TRUE(listing.taken());
        claimTransferPlace(upload);
    }
    EXPECT_FALSE(ask("203.0.113.88", "a", upload)) << "a newcomer's transfer";
    EXPECT_FALSE(ask("203.0.113.88", "b", "")) << "another client's page";
    EXPECT_TRUE(ask("192.0.2.1", "a", upload, true)) << "the refs, while the listing's answer is sent";
    endCostlyRequest();
    EXPECT_FALSE(ask("203.0.113.88", "a", upload)) << "the refs' claim";
    EXPECT_TRUE(ask("192.0.2.1", "a", upload)) << "the pack, the last step";
    EXPECT_TRUE(ask("203.0.113.88", "a", upload)) << "nothing claimed after the pack";

    // The client moves on: a fetch that found nothing new, then a page.
    EXPECT_TRUE(ask("192.0.2.1", "a", upload, true));
    EXPECT_FALSE(ask("203.0.113.88", "b", ""));
    EXPECT_TRUE(ask("192.0.2.1", "b", "")) << "its own page, ahead of its claim";
    EXPECT_TRUE(ask("203.0.113.88", "b", "")) << "the claim gave way and is gone";
    EXPECT_TRUE(ask("192.0.2.1", "a", upload, true));
    EXPECT_TRUE(ask("192.0.2.1", "a", "git-receive-pack")) << "its push after the fetch";
    EXPECT_TRUE(ask("203.0.113.88", "a", upload));
}

// The write waits' places are their own: a wait takes one while every
// page's place is held, and holds none of theirs; the waits' own are few,
// taken or refused at once.
TEST(CostlyPlace, WriteWaitsHaveTheirOwnPlaces) {
    setCostlyWorkers(2);  // one place for pages, one for waits
    const ScopeExit unbound([] { setCostlyWorkers(0); });
    {
        const test::PlaceHeldElsewhere holder;
        noteCostlyClient(address("192.0.2.1"));
        const CostlyPlace wait = takeWriteWaitPlace();
        EXPECT_TRUE(wait.taken());
        std::thread second([] {
            noteCostlyClient(address("192.0.2.2"));
            EXPECT_FALSE(takeWriteWaitPlace().taken()) << "two workers: one wait";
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
    // Eight workers: four for pages, three for waits, one left free.
    setCostlyWorkers(8);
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
