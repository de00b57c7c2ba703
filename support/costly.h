// costly.h: the few places for work that can cost seconds, and the queue
// of the requests that wait for one.
//
// A page is cheap while it reads a little of the repository; what can cost
// seconds is a run of git behind a page (a commit's diff and patch, a
// blame), a walk of history, a code search, an archive, a page over objects
// on very large delta bases, a git transfer. Such a request takes a place
// among a bounded few before it spends: a route that foresees it asks at
// its start, once a result found ready elsewhere (a kept result) has not
// answered, and any other request asks at its next checkpoint once its CPU
// time passes a cheap page's. Waits on the database's write lock have a few
// places of their own.
// Each place has a thread of its own in the pool, beside the workers, and
// everything that holds a thread for costly work (a place, an answer that
// took one being sent, a write wait, a wait on a worker) is bounded
// together below the threads' count: however many visitors ask for costly
// views at once, a thread is always left for everything else, and
// /robots.txt or a blob page answers beside them.
//
// A request that finds no place waits for one; it is not turned away. A
// page or a git transfer's step, nothing of its answer sent yet, waits
// without its worker: the frame hands its connection to the lot
// (server/lot.h), which watches it for its client leaving, and when its
// turn comes its place is reserved and it is served again from its head,
// holding the place from the start, so that it finishes. Turns go by
// client: every waiting client is served once before any is served twice,
// so a client that loops waits behind everyone else's next request. A
// repository's share and a client's are weights, not walls: while places
// are free one repository or one client may take them all; while others
// wait, a request whose repository or client holds its share already goes
// after those that do not. Other requests (a form posted, whose body is
// read) wait on their worker, in the same turns, while the workers' bound
// leaves room.
// Only past generous bounds is a request refused (503 with "retry-after"):
// a page waits at most pageWait, a transfer transferWait, at most
// clientWaiting requests wait for one client, and in all what the
// descriptors allow. The log tells each episode of such refusals twice:
// when it begins, and with the count when it has been calm for a while.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/client_key.h"
#include "support/error.h"

namespace mk {

// The bounds. All the places: half the workers and two at least, never
// more than the workers (costlyPlacesFor). MK_COSTLY_PLACES, read as the
// process starts, gives another count (tests make it 1).
// A repository's share, and a client's: the places each takes before the
// others waiting go first. MK_COSTLY_SHARE, read as the process starts,
// gives another for both.
inline constexpr size_t kCostlyPlacesPerRepository = 2;
inline constexpr size_t kCostlyPlacesPerClient = 2;
// How long a request waits for its turn before it is refused: a page as
// long as a person waits for one, a git transfer as long as git itself
// would (it has no time-out of its own) within reason.
inline constexpr std::chrono::seconds kCostlyPageWait{60};
inline constexpr std::chrono::seconds kCostlyTransferWait{300};
// The most requests one client may have waiting at once: a team's CI
// behind one address asks for tens; a client past this many is a loop.
inline constexpr size_t kCostlyClientWaiting = 64;

// The places for a pool of `workers` workers and the threads beside them
// for costly work (costlyThreadsFor): set by start-up before the pool
// starts serving. Until then, and after a call with 0 (tests of a part
// alone), every take gets a place.
void setCostlyWorkers(size_t workers);
// The same for a pool of `threads` in all with `places` places: whatever
// holds a thread for costly work is bounded at threads - 1.
void setCostlyPool(size_t threads, size_t places);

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
    friend CostlyPlace takeTransferPlace(std::string_view service, bool step, std::string_view what);
    friend Status admitCostly(std::string_view what);
    friend void adoptCostlyReservation(uint64_t ticket);
    bool taken_ = false;
    bool counted_ = false;  // false for one nested in another of this thread's
    bool writeWait_ = false;  // one of the write waits' own places
};

// How the request on this thread waits for a place it does not find. The
// frame says, before its handler runs, whether the request may be served
// again from its head (a GET or a HEAD: nothing it did before its refusal
// changes what a second serving does); a git transfer's door says so for
// its own step, taken before its body is read. Such a request is not
// given a place it must wait for: the take answers not taken, every later
// take and checkpoint of it answers so at once, and costlyParkAsked() tells
// the frame to hand the connection to the lot. Any other request waits on
// its worker. Outside the frame (tests of a part alone) a request may be
// served again.
void allowCostlyParking(bool parkable);
bool costlyParkAsked();

// Takes a place for `what` ("a git run", "an archive", ...) for the request
// on this thread: at once when one is free and nobody waits for one, else
// as allowCostlyParking says. One not taken on a worker's wait was past a
// bound, and has been counted in the episode of refusals (and began it,
// logged).
CostlyPlace takeCostlyPlace(std::string_view what);

// The admission of a request that is about to spend: a route that can
// cost seconds (a commit's diff in any form, a blame, a path's history, a
// code search, an archive) calls it at its start, once the access check and
// a kept result's lookup have passed and before its first costly read; work
// no route foresees calls it through costlyCheckpoint. The place is held
// until the answer is made (releaseCostlyAdmission, or the request's end),
// and every place taken inside it is free. Not taken: NoCostlyPlace, having
// cost the request nothing but the ask.
Status admitCostly(std::string_view what);
// Gives the admission's place back: the answer is made, what is left is
// sending it.
void releaseCostlyAdmission();
// An answer that took a place counts, until its request ends, among what
// holds the workers for costly work (sending to a slow client holds its
// worker). One about to be sent whole, a body of `bytes` and its head, to
// a `socket` whose send buffer has room for all of it at once, never waits
// on its client: it leaves that count now, before its client can read its
// end and ask again.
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
// first, and a wait has cost nothing. A blob page of an ordinary large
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
// mutex. As many as the threads leave beside the pages' places and one
// free thread, and at least one (see setCostlyPool); with what else holds
// threads for costly work, never the last thread.
CostlyPlace takeWriteWaitPlace();

// A request waiting on its client (a send its socket cannot take yet)
// holds no place meanwhile: what it makes waits with it, so the place
// would guard nothing but a slow reader's pace. `pauseCostlyPlace` gives
// back the place this thread holds, if any (true then), and
// `resumeCostlyPlace` takes it again before more is made, ahead of the
// requests waiting for their first: it waits for one for as long as `until`
// allows, and a request that gets none by then is refused (NoCostlyPlace).
// A thread that paused nothing resumes at once. A place still paused when
// it goes out of scope is simply forgotten.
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
// the pack alone (its first version), for a push the pack sent. A transfer
// let in should not wait its turn again at each step, behind requests that
// came after it: the place of a step answered while more of the transfer
// is due is kept as a claim on that client's next step of the same service
// in the same repository (a POST), which takes it over. A new ref listing
// is a new transfer: it never takes a claim, and ends its client's claim
// on that service and repository, so a client asking for ref listings in a
// loop holds nothing between them. A claim is a place in every count; it
// gives way to its own client's request for anything else that finds no
// place, and is given back kCostlyClaimFor after it was made
// (MK_COSTLY_CLAIM_MS, read as the process starts, sets another, in
// milliseconds: tests that must not depend on a machine's pace).
inline constexpr std::chrono::milliseconds kCostlyClaimFor{3000};
// The place for a request of `service` ("git-upload-pack",
// "git-receive-pack"; `step` for the POSTs after the ref listing): its
// client's claim on it in this repository when there is one, else as
// takeCostlyPlace takes one. It is taken before the request's body is read,
// so the request may always wait for it without its worker.
CostlyPlace takeTransferPlace(std::string_view service, bool step, std::string_view what);
// This request's answer is made and the transfer's next request of
// `service` is due: the place it holds becomes that request's claim, and
// its CostlyPlace gives nothing back. Nothing happens without a counted
// place held (outside a request, exempt, paused), nor with the places not
// configured.
void claimTransferPlace(std::string_view service);

// The lot's side of the queue (server/lot.h). A parked request waits under
// a ticket the lot draws; when its turn comes, `serve(ticket)` is called,
// with the places' lock held, and the place is already reserved for it.
// `serve` must not take the places' lock. Set by start-up; without it a
// request the frame cannot park is answered 503 as a refusal.
void setCostlyLot(void (*serve)(uint64_t ticket));
enum class CostlyJoin { Waiting, ClientFull, AllFull };
// A ticket no other waiting request has (never 0).
uint64_t drawCostlyTicket();
// The request on this thread, its take refused for want of a place, waits
// under `ticket`; a git transfer's step waits longer than a page. Past the
// client's or the queue's bound it does not, and the refusal is counted and
// told as one. `serve(ticket)` may be called before this returns.
CostlyJoin joinCostlyQueue(uint64_t ticket);
// The waiting request under `ticket` leaves the queue (its client went):
// true when it was still waiting, false when its turn came already.
bool leaveCostlyQueue(uint64_t ticket);
// The waits whose time ran out by `now`, taken out of the queue, each
// counted as a refusal and told in the episode.
std::vector<uint64_t> expiredCostlyWaits(std::chrono::steady_clock::time_point now);
// The lot's look at the clock: claims past their time are given back and
// whoever waits for their places is served; the next time it must look
// again (the earliest end of a wait or a claim), if any.
std::optional<std::chrono::steady_clock::time_point> tickCostly();
// The request on this thread is served again with the place reserved for
// it under `ticket` (0: none): it holds it as its admission from the start.
void adoptCostlyReservation(uint64_t ticket);
// How many requests wait now, parked and on workers.
size_t costlyWaiting();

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
    // What was short, for the lines that tell a refusal.
    enum class Short { None, All, Repository, Client, Answers, Waited, ClientWaiting, AllWaiting };

    void configure(size_t places, size_t repositoryShare = kCostlyPlacesPerRepository,
                   size_t clientShare = kCostlyPlacesPerClient) {
        places_ = places;
        repositoryShare_ = repositoryShare;
        clientShare_ = clientShare;
    }
    size_t places() const { return places_; }
    size_t share(Short why) const { return why == Short::Repository ? repositoryShare_ : clientShare_; }
    // A place is free (or the places are not configured).
    bool free() const { return places_ == 0 || held_ < places_; }
    // `repo` or `client` holds its share already: others waiting go first.
    bool atShare(std::string_view repo, std::string_view client) const;
    void take(std::string_view repo, std::string_view client);
    void give(std::string_view repo, std::string_view client);
    size_t held() const { return held_; }
    size_t heldBy(std::string_view key, bool repo) const;

  private:
    void add(std::string_view key, bool repo, int delta);
    size_t places_ = 0;  // 0: not configured, every place is free
    size_t repositoryShare_ = kCostlyPlacesPerRepository;
    size_t clientShare_ = kCostlyPlacesPerClient;
    size_t held_ = 0;
    // Few entries (one per holder at most): a short list beats a map.
    struct Holder {
        std::string key;
        bool repo;
        size_t count;
    };
    std::vector<Holder> holders_;
};

// The queue of requests waiting for a place, apart from the clock, the
// threads and the lot: in turn by client, each client's own in the order
// they came. Every waiting client is served once before any is served
// twice; a client that joins anew joins at the end of the turns.
class CostlyQueue {
  public:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        uint64_t ticket = 0;
        std::string repo, client;
        Clock::time_point until{};
        bool transfer = false;  // a git transfer's step, which waits longer
    };
    // False when `client` has `perClient` waiting already or the queue
    // holds `total`.
    CostlyJoin join(Waiter waiter, size_t perClient, size_t total);
    // The next to serve, taken out: the first client in turn whose first
    // waiter's repository and client are both within their shares in
    // `ledger`, else the first client in turn; among the first waiters
    // `only` accepts, when given. None when there is none.
    std::optional<Waiter> next(const CostlyLedger& ledger, const std::function<bool(uint64_t)>& only = {});
    // Takes `ticket` out; false when it is not waiting.
    bool leave(uint64_t ticket);
    // Takes out those whose time is out at `now`.
    std::vector<Waiter> expire(Clock::time_point now);
    std::optional<Clock::time_point> earliest() const;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    struct Turn {
        std::string client;
        std::deque<Waiter> waiting;
    };
    void dropTurnIfEmpty(size_t i);
    // The clients with requests waiting, in the order of their turns.
    std::deque<Turn> turns_;
    size_t size_ = 0;
};

// The claims of git transfers, apart from the clock, the threads and the
// costly answers' count: each is a place still taken in the ledger, kept
// for one client's next step of one service in one repository until its
// time is out.
class CostlyClaims {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CostlyClaims(Clock::duration lasts = kCostlyClaimFor) : lasts_(lasts) {}
    // The place `repo` and `client` hold, taken in the ledger, is kept for
    // their next step of `service` until `now` and the claim's time.
    void claim(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // A step of `service` for `repo` from `client`: true when a claim of
    // theirs is still in time, which is then the request's own place (no
    // longer a claim, still taken in the ledger).
    bool use(std::string_view repo, std::string_view client, std::string_view service, Clock::time_point now);
    // The claims whose time is out give their places back to `ledger`; how
    // many did.
    size_t expire(CostlyLedger& ledger, Clock::time_point now);
    // `client`'s claims, whatever their repository and service, give their
    // places back to `ledger`; how many did.
    size_t release(CostlyLedger& ledger, std::string_view client);
    // `client`'s claims but those on `service` in `repo` give their places
    // back; how many did.
    size_t releaseOtherThan(CostlyLedger& ledger, std::string_view client, std::string_view repo,
                            std::string_view service);
    // `client`'s claim on `service` in `repo`, if any, gives its place back:
    // a new transfer of theirs has begun.
    size_t release(CostlyLedger& ledger, std::string_view repo, std::string_view client, std::string_view service);
    size_t count() const { return claims_.size(); }
    std::optional<Clock::time_point> earliest() const;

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
    // `bound` is the count that was short (places, workers, a share, the
    // waiting requests, or the seconds waited).
    std::optional<std::string> refused(std::string_view what, CostlyLedger::Short why, size_t bound,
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
