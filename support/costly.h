// costly.h: the few places for work that can cost seconds.
//
// A page is cheap while it reads a little of the repository; what can cost
// seconds is a run of git behind a page (a commit's diff and patch, a
// blame), a walk of history, a code search, an archive, a page over objects
// on very large delta bases. Such a request takes a place among a bounded
// few before it spends: a route that foresees it asks at its start, once a
// result found ready elsewhere (a kept result) has not answered, and any
// other request asks at its next object read once its CPU time passes a
// cheap page's. Waits on the database's write lock have a few places of
// their own.
// The places are fewer than the workers: however many visitors ask for
// costly views at once, a worker is always left for everything else, and
// /robots.txt or a blob page answers beside them. No one repository and no
// one client (by its address) holds more than a few places at once.
//
// Past the bound a request waits, in a short queue that still leaves a
// worker free, for at most kCostlyWaitMax; one that gets no place is
// refused (CostlyPlace::taken false), and the page answers 503 with
// "retry-after". The log tells each episode of refusals twice: when it
// begins, and with the count when it has been calm for a while.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/client_key.h"
#include "support/error.h"

namespace mk {

// The bounds. All the places: half the workers (at least one), so that
// with 2 workers one costly view runs while the other worker serves the
// rest. MK_COSTLY_PLACES, read as the process starts, gives another count
// (tests make it 1); it never reaches the worker count, unless there is only
// one worker.
// A repository's share, and a client's: what one visitor's loop over costly
// views, or one repository's shapes, can hold of them. MK_COSTLY_SHARE, read
// as the process starts, gives another for both (tests that hold several
// places from one client and one repository).
inline constexpr size_t kCostlyPlacesPerRepository = 2;
inline constexpr size_t kCostlyPlacesPerClient = 2;
// The queue: at most this many requests wait for a place, each at most
// kCostlyWaitMax, and only while a worker is still left beside the places
// and the waiters. A wait past the repository's or the client's share is
// not worth it: that visitor's own work is what holds the places.
inline constexpr size_t kCostlyQueueMax = 4;
inline constexpr std::chrono::milliseconds kCostlyWaitMax{1000};

// The places for a pool of `workers`: set by start-up before the workers
// start serving. Until then, and after a call with 0 (tests of a part
// alone), every take gets a place.
void setCostlyWorkers(size_t workers);

// Who the request on this thread is for: its client (set by the frame as a
// request starts, which also forgets the repository; see costlyClientKey)
// and the repository it reads (set once the repository is known).
// `forwardedFor` is the request's "x-forwarded-for", read only when the
// peer is a proxy the operator named.
void noteCostlyClient(const sockaddr_storage& peer, std::optional<std::string_view> forwardedFor = std::nullopt);
void noteCostlyRepository(std::string_view name);
// The mirrors' pull is served as it always was: its work takes no place.
// Neither does work outside a request (a mirror's fetch in the background,
// start-up). Git transfers take places as pages do (takeTransferPlace).
void exemptFromCostlyPlaces();
// The request on this thread is over (the frame's clean-up).
void endCostlyRequest();

// A place held, given back when it goes out of scope. A thread that holds
// one already gets another for free: the work inside is the same request's.
class CostlyPlace {
  public:
    CostlyPlace() = default;
    CostlyPlace(CostlyPlace&& other) noexcept;
    CostlyPlace& operator=(CostlyPlace&&) = delete;
    CostlyPlace(const CostlyPlace&) = delete;
    ~CostlyPlace();
    bool taken() const { return taken_; }

  private:
    friend CostlyPlace takeCostlyPlace(std::string_view what);
    friend CostlyPlace takeWriteWaitPlace();
    friend CostlyPlace takeTransferPlace(std::string_view service, std::string_view what);
    friend Status admitCostly(std::string_view what);
    bool taken_ = false;
    bool counted_ = false;  // false for one nested in another of this thread's
    bool writeWait_ = false;  // one of the write waits' own places
};

// Takes a place for `what` ("a git run", "an archive", ...) for the request
// on this thread, waiting in the queue when that is allowed; one not taken
// has been counted in the episode of refusals (and began it, logged).
CostlyPlace takeCostlyPlace(std::string_view what);

// The admission of a request that is about to spend: a route that can
// cost seconds (a commit's diff in any form, a blame, a path's history, a
// code search, an archive) calls it at its start, once the access check and
// a kept result's lookup have passed and before its first costly read; work
// no route foresees calls it through costlyCheckpoint. The place is held
// until the answer is made (releaseCostlyAdmission, or the request's end),
// and every place taken inside it is free. Refused: NoCostlyPlace, the 503,
// having cost the request nothing but the ask.
Status admitCostly(std::string_view what);
// Gives the admission's place back: the answer is made, what is left is
// sending it.
void releaseCostlyAdmission();
// An answer that took a place counts, until its request ends, among the
// answers that may hold all the workers but one (sending to a slow client
// holds its worker). One about to be sent whole, a body of `bytes` and its
// head, to a `socket` whose send buffer has room for all of it at once,
// never waits on its client: it leaves them now, before its client can
// read its end and ask again. A visitor that asks for costly views one
// after another is then never refused for the one it has just read. A
// larger answer stays counted until its request ends.
void endCostlyAnswerThatFits(int socket, uint64_t bytes);

// Where a request may spend long without a route having foreseen it (an
// object lookup, a long loop): once its thread has used more CPU time than
// a cheap page does (kCostlyCpuFree; MK_COSTLY_CPU_MS, in milliseconds, sets
// another, 0 for every request that reaches one), it must hold a place, and
// admitCostly is asked for one. Costs a few nanoseconds most calls: the
// thread's CPU clock is read only once enough time has passed that it
// could be past the bound. Outside a request, in exempt work and under a
// place held already, nothing is asked.
inline constexpr std::chrono::milliseconds kCostlyCpuFree{100};
// An object, a start of one or a delta's result about to be inflated or
// built is named by its size, which is known before a byte of it is: one
// of more than kCostlyInflateBytes (a push of a
// few hundred bytes can make every small object of a page a delta on such
// a base) costs more than a cheap page at once, so it takes its place
// first, and a refusal has cost nothing. A blob page of an ordinary large
// file stays below it.
inline constexpr uint64_t kCostlyInflateBytes = uint64_t(16) << 20;
Status costlyCheckpoint(uint64_t inflating = 0);
// Work done for everyone under a lock other requests wait for (the
// repository map's build, which a page may start) asks for no place while
// this is in scope: it would wait with the lock held, and a refusal would
// fail the others' work, not this request's.
class CostlyCheckpointsOff {
  public:
    CostlyCheckpointsOff();
    ~CostlyCheckpointsOff();
    CostlyCheckpointsOff(const CostlyCheckpointsOff&) = delete;
    CostlyCheckpointsOff& operator=(const CostlyCheckpointsOff&) = delete;
};

// A write transaction's wait on the database's write lock that has lasted
// takes one of the write waits' own few places, apart from the pages':
// waits on a lock held from outside the server then never turn visitors'
// pages away, nor the other way round. It is taken or refused at once,
// never waited for, as it may be asked for under the process's write
// mutex. As many as the workers leave beside the pages' places and one
// free worker, and at least one (see setCostlyWorkers).
CostlyPlace takeWriteWaitPlace();

// A request waiting on its client (a send its socket cannot take yet)
// holds no place meanwhile: what it makes waits with it, so the place
// would guard nothing but a slow reader's pace. `pauseCostlyPlace` gives
// back the place this thread holds, if any (true then), and
// `resumeCostlyPlace` takes it again before more is made: it waits for
// room within the shares for as long as `until` allows, and a request that
// gets none by then is refused (NoCostlyPlace). A thread that paused
// nothing resumes at once. A place still paused when it goes out of scope
// is simply forgotten.
bool pauseCostlyPlace();
Status resumeCostlyPlace(std::chrono::steady_clock::time_point until);

// Work that goes on after its request was answered (a git run finished so
// that its result is kept for the next view) is as costly as before: the
// place the request holds is handed to the holder `carryCostlyPlace`
// returns, still counted for that request's repository and client, and is
// given back when the holder goes, on whatever thread. The request's own
// CostlyPlace then gives nothing back. Empty when the request holds no
// counted place (outside a request, exempt, or paused).
class CarriedCostlyPlace {
  public:
    CarriedCostlyPlace() = default;
    CarriedCostlyPlace(const CarriedCostlyPlace&) = delete;
    CarriedCostlyPlace& operator=(const CarriedCostlyPlace&) = delete;
    ~CarriedCostlyPlace();
    bool held() const { return held_; }

  private:
    friend std::unique_ptr<CarriedCostlyPlace> carryCostlyPlace();
    bool held_ = false;
    std::string repository_;
    std::string client_;
};
std::unique_ptr<CarriedCostlyPlace> carryCostlyPlace();

// A git transfer over HTTP is a few requests in turn, each a run of git's
// backend that takes a place: the ref listing's start (info/refs), then
// for a clone or fetch the refs and the pack (the protocol's version 2) or
// the pack alone (its first version), for a push the pack sent. Others
// asking between two of them, each again at once after its refusal, take
// the place whenever it is given back, and a transfer begun under load
// would almost never end, its first steps wasted. So the place of a step
// answered while more of the transfer is due is not given back: it is kept
// as a claim on that client's next request of the same service in the same
// repository, which takes it over, and everyone else meets it as a place
// held and is refused at once. A claim is a place in every count (all the
// places, the repository's share, the client's, the workers costly answers
// may hold): a client holds no more claims and places together than its
// share, and one that makes claims and never uses them holds what it
// would by asking for places. A claim gives way to its own client's
// request for anything else that finds no place while it holds one (the
// client has moved on: a fetch that found nothing new, then a push or a
// page). A claim not taken over is given back kCostlyClaimFor after it
// was made (MK_COSTLY_CLAIM_MS, read as the process starts, sets another,
// in milliseconds: tests that must not depend on a machine's pace).
inline constexpr std::chrono::milliseconds kCostlyClaimFor{3000};
// The place for a request of `service` ("git-upload-pack",
// "git-receive-pack"): its client's claim on it in this repository when
// there is one, else as takeCostlyPlace takes one.
CostlyPlace takeTransferPlace(std::string_view service, std::string_view what);
// This request's answer is made and the transfer's next request of
// `service` is due: the place it holds becomes that request's claim, and
// its CostlyPlace gives nothing back. Nothing happens without a counted
// place held (outside a request, exempt, paused), nor with the places not
// configured.
void claimTransferPlace(std::string_view service);

// True while an episode of refusals is being told; the accept loop then
// looks, at least once a second, at whether it is over
// (settleCostlyEpisode).
bool costlyEpisode();
void settleCostlyEpisode();

// The accounting behind the places, apart from the clock, the log and the
// threads, for its tests. Keys are a repository's name and a client's
// address; "" for none (a request outside a repository counts for none).
class CostlyLedger {
  public:
    enum class Verdict { Take, Wait, Refuse };
    enum class Short { None, All, Repository, Client, Answers };

    // `places` in all, with `workers` workers: a waiter is let in only while
    // places, waiters and one more stay within the workers.
    void configure(size_t places, size_t workers, size_t repositoryShare = kCostlyPlacesPerRepository,
                   size_t clientShare = kCostlyPlacesPerClient) {
        places_ = places;
        workers_ = workers;
        repositoryShare_ = repositoryShare;
        clientShare_ = clientShare;
    }
    size_t places() const { return places_; }
    size_t share(Short why) const { return why == Short::Repository ? repositoryShare_ : clientShare_; }
    // What a request of `repo` and `client` may do now, and which bound it
    // meets when it may not take a place.
    Verdict ask(std::string_view repo, std::string_view client, Short& why) const;
    void take(std::string_view repo, std::string_view client);
    void give(std::string_view repo, std::string_view client);
    void wait() { ++waiting_; }
    void endWait() { --waiting_; }
    size_t held() const { return held_; }

  private:
    size_t heldBy(std::string_view key, bool repo) const;
    void add(std::string_view key, bool repo, int delta);
    size_t places_ = 0;  // 0: not configured, every place is free
    size_t workers_ = 0;
    size_t repositoryShare_ = kCostlyPlacesPerRepository;
    size_t clientShare_ = kCostlyPlacesPerClient;
    size_t held_ = 0;
    size_t waiting_ = 0;
    // Few entries (one per holder at most): a short list beats a map.
    struct Holder {
        std::string key;
        bool repo;
        size_t count;
    };
    std::vector<Holder> holders_;
};

// The claims of git transfers, apart from the clock, the threads and the
// costly answers' count: each is a place still taken in the ledger, kept
// for one client's next request of one service in one repository until its
// time is out.
class CostlyClaims {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyClaims(Clock::duration lasts = kCostlyClaimFor) : lasts_(lasts) {}
    // The place `repo` and `client` hold, taken in the ledger, is kept for
    // their next request of `service` until `now` and the claim's time.
    void claim(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // A request of `service` for `repo` from `client`: true when a claim of
    // theirs is still in time, which is then the request's own place (no
    // longer a claim, still taken in the ledger).
    bool use(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // The claims whose time is out give their places back to `ledger`; how
    // many did.
    size_t expire(CostlyLedger& ledger, Clock::time_point now);
    // `client`'s claims, whatever their repository and service, give their
    // places back to `ledger`; how many did.
    size_t release(CostlyLedger& ledger, std::string_view client);
    size_t count() const { return claims_.size(); }

  private:
    struct Claim {
        std::string repo, client, service;
        Clock::time_point until;
    };
    // Ends the claims `ends` picks, each place given back to `ledger`.
    template <class Ends>
    size_t endWhere(CostlyLedger& ledger, Ends ends);
    Clock::duration lasts_;
    // Few entries (no more than the places): a short list beats a map.
    std::vector<Claim> claims_;
};

// The episodes of refusals and the two lines that tell each, apart from the
// clock and the log: it begins with the first refusal, told at once, and
// ends once `calm` has passed without one; its end is told then, with the
// count of requests refused.
class CostlyEpisodes {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyEpisodes(Clock::duration calm = std::chrono::seconds(5)) : calm_(calm) {}
    // `share` is the repository's or the client's, when that is what was
    // short.
    std::optional<std::string> refused(std::string_view what, CostlyLedger::Short why, size_t places, size_t share,
                                       Clock::time_point now);
    std::optional<std::string> settle(Clock::time_point now);
    bool inEpisode() const { return inEpisode_; }

  private:
    Clock::duration calm_;
    bool inEpisode_ = false;
    Clock::time_point lastRefusal_{};
    size_t refusedCount_ = 0;
};

}  // namespace mk
