// costly.h: the few places for work that can cost seconds, and the turns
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
//
// The pool has a thread a place beside its workers, and everything that
// holds a thread for costly work (a place, an answer that took one being
// sent, a write wait, a wait on a worker) is bounded together below the
// threads' count: however many visitors ask for costly views at once, a
// thread is always left for everything else, and /robots.txt or a blob
// page answers beside them.
//
// A request that finds no place waits for one; it is not turned away. A
// page or a git transfer's step, nothing of its answer sent yet, waits
// without its worker: the frame hands its connection to the lot
// (server/lot.h), which watches it for its client leaving, and when its
// turn comes its place is reserved and it is served again from its head,
// holding the place from the start, so that it finishes. Turns go by
// client (costly_queue.h). Other requests (a form posted, whose body is
// read) wait on their worker, in the same turns, while the workers' bound
// leaves room.
//
// What has begun is finished. An answer under way whose client is slow
// lends its place meanwhile, and takes it back at once when its client
// reads again, ahead of every waiter, even with every place taken: the
// places held then pass the places for a moment, and nobody new is let in
// until they are below them again. An answer whose head has gone borrows
// the place its rest needs in the same way. Places lent or borrowed are
// loans, no more than the places, so the work running is at most twice
// the places however slow the readers; a slow reader past that keeps its
// place, and an answer begun waits on its worker for the next place freed,
// ahead of every waiter. A git transfer's later step is owed when its
// first is let in, within the bounds below, and never refused
// (costly_claims.h): where there is no room for it, the first step is.
//
// Only past generous bounds is a request refused (503 with "retry-after"),
// before its work begins: a page waits at most pageWait, a transfer's first
// step transferWait, at most clientWaiting requests wait for one client,
// their heads hold at most waitingBytes, and in all what the descriptors
// allow. The log tells each episode of refusals, and each of waits, twice:
// when it begins, and with the count when it has been calm for a while.
//
// A request's life, as the frame and the pages call it:
//
//   noteCostlyClient(peer, xff);       // the frame, as the request starts
//   allowCostlyParking(isGetOrHead, headBytes);  // the frame: may it wait without its worker
//   adoptCostlyReservation(ticket);    // the frame, served again after its wait
//   noteCostlyRepository(name);        // once the repository is known
//   admitCostly("a blame") / costlyCheckpoint() / takeTransferPlace(...)
//       -> NoCostlyPlace with costlyParkAsked(): the frame parks it (lot)
//   pauseCostlyPlace() / resumeCostlyPlace()   // the sends, around a slow client
//   claimTransferPlace(service)        // a transfer's step with more due
//   releaseCostlyAdmission()           // the answer is made
//   endCostlyRequest()                 // the frame's clean-up
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/client_key.h"
#include "support/costly_claims.h"
#include "support/costly_episodes.h"
#include "support/costly_ledger.h"
#include "support/costly_queue.h"
#include "support/error.h"

namespace mk {

// The bounds (defaults; costly_bounds.h has the options). All the places:
// half the workers and two at least, never more than the workers
// (costlyPlacesFor). MK_COSTLY_PLACES, read as the process starts, gives
// another count (tests make it 1). A repository's share, and a client's
// (costly_ledger.h): the places each takes before the others waiting go
// first. MK_COSTLY_SHARE, read as the process starts, gives another for
// both.
// How long a request waits for its turn before it is refused: a page as
// long as a person waits for one, a git transfer's first step as long as
// git itself would (it has no time-out of its own) within reason. A later
// step of a transfer let in waits as long as its client does.
inline constexpr std::chrono::seconds kCostlyPageWait{60};
inline constexpr std::chrono::seconds kCostlyTransferWait{300};
// The most requests one client may have waiting at once: a fleet of CI
// runners behind one address clones a hundred times at once; a client
// past this many is a loop.
inline constexpr size_t kCostlyClientWaiting = 256;
// The most bytes the waiting requests hold in all, their heads kept for
// their replay: each may be about a megabyte, and a crowd of addresses
// could otherwise multiply that into all the memory there is.
inline constexpr size_t kCostlyWaitingBytes = size_t(64) << 20;
// How long a git transfer's later step stays owed after the step before it
// was answered: git sends it at once, and a client that has not come by
// then lets room go that other transfers' first steps need.
// MK_COSTLY_OWED_MS, read as the process starts, sets another.
inline constexpr std::chrono::seconds kCostlyStepOwedFor{60};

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
// `headBytes` is what the request holds of its head, should it wait: a
// git transfer's later step past kCostlyStepHeadBytes is owed nothing.
void allowCostlyParking(bool parkable, size_t headBytes = 0);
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

// The answer of the request on this thread has begun: its head is on its
// way. From here it is never refused nor parked: a place it asks for is
// borrowed past the places while the loans leave room (as an answer lent
// takes its own back), else waited for on its worker, ahead of the queue.
// What has begun is finished, and nothing new is let in until the places
// held are below the places.
void costlyAnswerBegun();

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
// lends its place meanwhile: what it makes waits with it, so the place
// would guard nothing but a slow reader's pace. `pauseCostlyPlace` lends
// the place this thread holds, if any and while fewer than the places are
// lent (true then); `resumeCostlyPlace` takes it back before more is made,
// at once, whatever others hold: an answer begun is never cut for want of
// a place. A thread that lent nothing resumes at once too. A place still
// lent when it goes out of scope was given back at the pause.
bool pauseCostlyPlace();
void resumeCostlyPlace();

// Work that goes on after its request was answered (a git run finished so
// that its result is kept for the next view) is as costly as before: the
// place the request holds is handed to the holder `carryCostlyPlace`
// returns, still counted for that request's repository and client, and is
// given back when the holder goes, on whatever thread. The request's own
// CostlyPlace then gives nothing back. Empty when the request holds no
// counted place (outside a request, exempt, or lent).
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

// A git transfer's steps (costly_claims.h). The place for a request of
// `service` ("git-upload-pack", "git-receive-pack"; `step` for the POSTs
// after the ref listing): its client's claim on it in this repository when
// there is one for a step owed, else as takeCostlyPlace takes one, a step
// owed waiting with the room kept for it. A step let in that was owed
// nothing (a first step) holds, from then, the room its next step needs,
// and is refused where there is none. It is taken before the request's body is read, so the
// request may always wait for it without its worker. A new ref listing is
// a new transfer: it never takes a claim, and ends its client's claim on
// that service and repository, so a client asking for ref listings in a
// loop holds nothing between them. A claim gives way to its own client's
// request for anything else that finds no place.
CostlyPlace takeTransferPlace(std::string_view service, bool step, std::string_view what);
// This request's answer is made and the transfer's next request of
// `service` is due: the step this one held is owed to it (it will not be
// refused), and the place this request holds becomes its claim, its
// CostlyPlace giving nothing back. An answer that ends its transfer does
// not call, and its step owed ends with its request. No claim is made without a counted place held (outside a
// request, exempt, lent), nor with the places not configured.
void claimTransferPlace(std::string_view service);

// The lot's side of the turns (server/lot.h). A parked request waits under
// a ticket the lot draws; when its turn comes, `serve(ticket)` is called,
// with the places' lock held, and the place is already reserved for it.
// `serve` must not take the places' lock. Set by start-up; without it a
// request the frame cannot park is answered 503 as a refusal, and no
// place is reserved for a parked one.
void setCostlyLot(void (*serve)(uint64_t ticket));
// A ticket no other waiting request has (never 0).
uint64_t drawCostlyTicket();
// The request on this thread, its take refused for want of a place, waits
// under `ticket`, holding `bytes` meanwhile; a git transfer's first step
// waits longer than a page, and a step owed as long as its client stays.
// Past the client's or the queue's bounds it does not (but a step owed
// always does), and the refusal is counted and told as one.
// `serve(ticket)` may be called before this returns.
CostlyJoin joinCostlyQueue(uint64_t ticket, size_t bytes = 0);
// The waiting request under `ticket` leaves the queue (its client went):
// true when it was still waiting, false when its turn came already.
bool leaveCostlyQueue(uint64_t ticket);
// The waits whose time ran out by `now`, taken out of the queue, each
// counted as a refusal and told in the episode.
std::vector<uint64_t> expiredCostlyWaits(std::chrono::steady_clock::time_point now);
// The lot's look at the clock: claims past their time are given back and
// whoever waits for their places is served, and the episodes are settled;
// the next time it must look again (the earliest end of a wait or a
// claim), if any.
std::optional<std::chrono::steady_clock::time_point> tickCostly();
// The request on this thread is served again with the place reserved for
// it under `ticket` (0: none): it holds it as its admission from the start.
void adoptCostlyReservation(uint64_t ticket);
// How many requests wait now, parked and on workers (answers begun
// among them), and the bytes the parked and the steps owed hold.
size_t costlyWaiting();
size_t costlyWaitingBytes();

// True while an episode of refusals or of waits is being told; the accept
// loop then looks, at least once a second, at whether it is over
// (settleCostlyEpisode).
bool costlyEpisode();
void settleCostlyEpisode();

}  // namespace mk
