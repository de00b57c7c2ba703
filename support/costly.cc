// costly.cc: the process's places for costly work, the requests that hold
// or wait for them, and the hand-over of turns to the lot and the workers.
#include "support/costly.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "support/costly_bounds.h"
#include "support/env_bound.h"
#include "support/log.h"
#include "support/strings.h"

namespace mk {

namespace {

// Read as the process starts, before main and any thread: a value of the
// wrong form is logged then, not at the first costly page.
const uint64_t gCpuFreeMs =
    envNumber("MK_COSTLY_CPU_MS", static_cast<uint64_t>(kCostlyCpuFree.count()), 0, 3600000,
              "a number of milliseconds (0 to 3600000)",
              strCat("a request holds a place past ", kCostlyCpuFree.count(), " ms of CPU time"));

const uint64_t gClaimMs =
    envNumber("MK_COSTLY_CLAIM_MS", static_cast<uint64_t>(kCostlyClaimFor.count()), 1, 3600000,
              "a number of milliseconds (1 to 3600000)",
              strCat("a git transfer's claim on its next request lasts ", kCostlyClaimFor.count(), " ms"));

const uint64_t gOwedMs =
    envNumber("MK_COSTLY_OWED_MS", static_cast<uint64_t>(kCostlyStepOwedFor.count() * 1000), 1, 86400000,
              "a number of milliseconds (1 to 86400000)",
              strCat("a git transfer's later step is owed for ", kCostlyStepOwedFor.count(), " s after its last"));

struct Places {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Told whenever a turn is handed out: requests waiting on their workers
    // look for their reservation.
    pthread_cond_t turnGiven;
    CostlyLedger ledger;
    // Places of the ledger kept for git transfers' next requests; each
    // holds a thread in threadsHeld too, as the requests that made and take
    // it over do.
    CostlyClaims claims{std::chrono::milliseconds(gClaimMs)};
    // The later steps owed to transfers let in, counted in the queue.
    CostlyStepsOwed stepsOwed{std::chrono::milliseconds(gOwedMs)};
    // The write waits' own: no queue, no repository or client share.
    CostlyLedger waits;
    CostlyEpisodes refusals;
    CostlyWaitEpisodes waitTimes;
    CostlyQueue queue;
    // The requests whose answer took a place, from that take until the
    // request ends (sent, its client gone, or cut), claims and places
    // reserved included: each holds a thread while its answer is sent,
    // whether or not it has lent its place meanwhile. These, the write
    // waits and the requests waiting on their workers together hold at
    // most threadCap of the pool's threads, so a cheap page always has one.
    size_t threadsHeld = 0;
    size_t onWorkers = 0;
    size_t threadCap = SIZE_MAX;
    // Places lent by answers waiting on their slow clients, which take them
    // back at once (see loans).
    size_t lent = 0;
    // Answers begun waiting on their workers for a place: the next freed is
    // theirs, ahead of the queue.
    size_t begunWaiting = 0;
    size_t clientWaiting = kCostlyClientWaiting;
    size_t allWaiting = 4096;
    size_t waitingBytes = kCostlyWaitingBytes;
    std::chrono::seconds pageWait = kCostlyPageWait;
    std::chrono::seconds transferWait = kCostlyTransferWait;
    void (*serve)(uint64_t ticket) = nullptr;
    // Places reserved for waiting requests whose turn came, until they take
    // them (at most the places), and the tickets of the requests waiting
    // on their own workers (at most the threads), oldest first.
    struct Reservation {
        uint64_t ticket;
        std::string repo, client;
        bool owes = false;  // a transfer's step, holding the step it is owed next
    };
    std::vector<Reservation> reserved;
    std::vector<uint64_t> onWorkerTickets;
    Places() {
        // Waits end on the monotonic clock, whatever is done to the wall's.
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&turnGiven, &attr);
        pthread_condattr_destroy(&attr);
    }
};

Places& places() {
    static Places* p = new Places;  // never destroyed: workers may outlive main's statics
    return *p;
}

std::atomic<bool> gEpisode{false};
std::atomic<uint64_t> gTickets{0};

// The request this thread serves, and the places it holds.
struct Requester {
    bool serving = false;  // between noteCostlyClient and endCostlyRequest
    bool exempt = false;
    std::string client;
    std::string repository;
    size_t holding = 0;
    bool lent = false;     // the place held is lent while the client is waited on
    bool carried = false;  // the place held went on with work that outlives the request, or became a claim
    // May wait for a place without its worker (allowCostlyParking), and has
    // been told to (its take refused for want of one).
    bool parkable = true;
    bool parkAsked = false;
    bool transfer = false;  // a git transfer's step, which waits longer
    bool owed = false;      // a later step of a transfer let in: never refused
    // Holds the step its transfer is owed next (CostlyQueue::owe), counted
    // for `owedClient`, until it hands it on or its request ends.
    bool owes = false;
    std::string owedClient;
    size_t headBytes = 0;   // the request's head, for whether a step may be owed
    bool begun = false;     // its answer's head is on its way: never refused
    std::string service;    // the transfer's service
    // The keys the counted place was taken under: a place taken before the
    // repository is known is given back under the same keys.
    std::string heldClient;
    std::string heldRepository;
    // The thread's CPU time as the request began, and the last reading of
    // what it has used since, with the coarse clock's time of that reading.
    uint64_t cpuStartNs = 0;
    uint64_t cpuUsedNs = 0;
    uint64_t readAtNs = 0;
    // Refused at a checkpoint after a wait on its worker: every later
    // checkpoint of it refuses at once, asking and counting nothing again,
    // should a caller have read the refusal as an object it could not read.
    bool refusedAtCheckpoint = false;
    // Counted in Places::threadsHeld until the request ends.
    bool holdsThread = false;
};
thread_local Requester tRequester;
// The admission's place, held until the answer is made.
thread_local std::optional<CostlyPlace> tAdmission;

uint64_t clockNs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The coarse clock is read from memory, without a system call; it may lag
// the time by up to its resolution.
uint64_t coarseResolutionNs() {
    static const uint64_t ns = [] {
        timespec r{};
        if (::clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return uint64_t{10000000};
        return static_cast<uint64_t>(r.tv_sec) * 1000000000u + static_cast<uint64_t>(r.tv_nsec);
    }();
    return ns;
}

void holdUnder(Requester& r) {
    r.heldClient = r.client;
    r.heldRepository = r.repository;
}

timespec monotonicAt(std::chrono::steady_clock::time_point at) {
    // The condition variable waits on CLOCK_MONOTONIC, as steady_clock reads it.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// What is to be logged once the mutex is released.
struct Told {
    std::optional<std::string> warning, info, waits;
    ~Told() {
        if (warning) log::warning(*warning);
        if (info) log::info(*info);
        if (waits) log::info(*waits);
    }
};

// Under the mutex: the episodes' ends, if they have come.
void settle(Places& p, Told& told) {
    const auto now = std::chrono::steady_clock::now();
    told.info = p.refusals.settle(now);
    told.waits = p.waitTimes.settle(p.queue.size(), now);
    gEpisode.store(p.refusals.inEpisode() || p.waitTimes.inEpisode(), std::memory_order_relaxed);
}

// Under the mutex: a refusal counted in its episode.
void refuse(Places& p, Told& told, std::string_view what, CostlyShort why, size_t bound) {
    if (std::optional<std::string> line = p.refusals.refused(what, why, bound, CostlyEpisodes::Clock::now()))
        told.warning = std::move(line);
    gEpisode.store(true, std::memory_order_relaxed);
}

// Under the mutex: a request past one of the queue's bounds (`met`),
// counted in its episode.
void refuseJoin(Places& p, Told& told, std::string_view what, CostlyJoin met) {
    switch (met) {
        case CostlyJoin::ClientFull: refuse(p, told, what, CostlyShort::ClientWaiting, p.clientWaiting); break;
        case CostlyJoin::AllFull: refuse(p, told, what, CostlyShort::AllWaiting, p.allWaiting); break;
        case CostlyJoin::BytesFull: refuse(p, told, what, CostlyShort::WaitingBytes, p.waitingBytes); break;
        case CostlyJoin::Waiting: break;
    }
}

// Under the mutex: a request begins to wait, counted in its episode.
void noteWait(Places& p, Told& told) {
    if (std::optional<std::string> line = p.waitTimes.waits(p.queue.size(), p.ledger.places()))
        told.waits = std::move(line);
    gEpisode.store(true, std::memory_order_relaxed);
}

// Under the mutex: the loans. An answer whose client is slow lends its
// place, to take it back at once when its client reads again, and an
// answer begun takes the place its rest needs without waiting its turn:
// the places held then pass the places for a moment, and nobody new is let
// in (CostlyLedger::free) until they are below them again. A place lent,
// or held past the places, is a loan, and there are no more loans than
// places, so that the costly work running (and able to run at once) is
// at most twice the places however slow the readers.
size_t loans(const Places& p) {
    const size_t held = p.ledger.held(), count = p.ledger.places();
    return p.lent + (held > count ? held - count : 0);
}
bool mayLend(const Places& p) { return p.ledger.places() == 0 || loans(p) < p.ledger.places(); }

// Under the mutex: another request may hold a thread for costly work.
bool threadRoom(const Places& p) { return p.threadsHeld + p.waits.held() + p.onWorkers < p.threadCap; }

void forgetOnWorker(Places& p, uint64_t ticket) {
    std::erase(p.onWorkerTickets, ticket);
}

// Under the mutex, whenever a place, a thread's room or a claim may have
// been freed: the waiting requests whose turn it is get their places,
// reserved for them, and are served (the parked by the lot, the others
// woken on their workers). A parked request needs room for a thread and
// the lot to hand it on; one waiting on its worker holds its thread
// already, and may go while there is no room.
void serveTurns(Places& p) {
    // An answer begun waiting for a place goes first: what has begun is
    // finished.
    while (!p.queue.empty() && p.ledger.free() && p.begunWaiting == 0) {
        std::optional<CostlyQueue::Waiter> next;
        if (threadRoom(p) && p.serve != nullptr) {
            next = p.queue.next(p.ledger);
        } else {
            for (uint64_t ticket : p.onWorkerTickets)
                if ((next = p.queue.take(ticket))) break;
        }
        if (!next) break;
        p.ledger.take(next->repo, next->client);
        ++p.threadsHeld;
        p.reserved.push_back(Places::Reservation{next->ticket, next->repo, next->client, next->transfer});
        if (std::find(p.onWorkerTickets.begin(), p.onWorkerTickets.end(), next->ticket) != p.onWorkerTickets.end()) {
            // Its thread is counted in threadsHeld from here; it finds its
            // reservation once woken.
            --p.onWorkers;
            forgetOnWorker(p, next->ticket);
        } else {
            p.serve(next->ticket);
        }
    }
    pthread_cond_broadcast(&p.turnGiven);
}

// Under the mutex: the reservation made under `ticket`, taken out.
std::optional<Places::Reservation> takeReservation(Places& p, uint64_t ticket) {
    for (size_t i = 0; i < p.reserved.size(); ++i) {
        if (p.reserved[i].ticket != ticket) continue;
        Places::Reservation out = std::move(p.reserved[i]);
        p.reserved.erase(p.reserved.begin() + static_cast<long>(i));
        return out;
    }
    return std::nullopt;
}

// Under the mutex: `ended` claims gave their places back.
void claimsEnded(Places& p, size_t ended) {
    if (ended == 0) return;
    p.threadsHeld -= ended;
    serveTurns(p);
}

// Under the mutex: the claims whose time is out give their places back.
void expireClaims(Places& p) { claimsEnded(p, p.claims.expire(p.ledger, CostlyClaims::Clock::now())); }

// Under the mutex: the claims of `r`'s client give way to its own request
// for anything else, which it would not get while they hold the places:
// the client has moved on (a fetch that found nothing new, followed by a
// push or a page). Not those on the transfer `r` is a step of: behind one
// address a team clones one repository many times at once, and those
// claims are for its other clones' steps still to come. True when there
// were any.
bool releaseClaimsOf(Places& p, const Requester& r) {
    const size_t ended = r.transfer ? p.claims.releaseOtherThan(p.ledger, r.client, r.repository, r.service)
                                    : p.claims.release(p.ledger, r.client);
    claimsEnded(p, ended);
    return ended > 0;
}

// A place of `ledger` given back by whatever held it, on any thread.
void giveBack(CostlyLedger Places::*ledger, std::string_view repo, std::string_view client) {
    Places& p = places();
    Told told;
    pthread_mutex_lock(&p.mutex);
    (p.*ledger).give(repo, client);
    serveTurns(p);
    settle(p, told);
    pthread_mutex_unlock(&p.mutex);
}

// Under the mutex: the place `r` takes, counted.
void takeFor(Places& p, Requester& r) {
    p.ledger.take(r.repository, r.client);
    if (!r.holdsThread) {
        ++p.threadsHeld;
        r.holdsThread = true;
    }
}

// Under the mutex, which it releases: a request that may not leave its
// worker waits on it for its turn, as long as a page waits, and while the
// threads' bound leaves room for the wait. True when its place was
// reserved for it and is now taken.
bool waitOnWorker(Places& p, Requester& r, std::string_view what) {
    Told told;
    if (!threadRoom(p)) {
        refuse(p, told, what, CostlyShort::Workers, p.threadCap);
        pthread_mutex_unlock(&p.mutex);
        return false;
    }
    const uint64_t ticket = drawCostlyTicket();
    const auto until = std::chrono::steady_clock::now() + p.pageWait;
    // Its own deadline ends its wait: the lot's look at the queue's
    // deadlines is for the parked.
    const CostlyJoin joined =
        p.queue.join(CostlyQueue::Waiter{ticket, r.repository, r.client}, p.clientWaiting, p.allWaiting);
    if (joined != CostlyJoin::Waiting) {
        refuseJoin(p, told, what, joined);
    } else {
        p.onWorkerTickets.push_back(ticket);
        ++p.onWorkers;
        noteWait(p, told);
        serveTurns(p);
        const timespec at = monotonicAt(until);
        std::optional<Places::Reservation> mine;
        for (;;) {
            mine = takeReservation(p, ticket);
            if (mine) break;
            if (pthread_cond_timedwait(&p.turnGiven, &p.mutex, &at) == ETIMEDOUT) {
                mine = takeReservation(p, ticket);
                if (!mine) p.queue.leave(ticket);
                break;
            }
        }
        if (mine) {
            // The reservation counted its thread already.
            if (r.holdsThread) --p.threadsHeld;
            r.holdsThread = true;
            pthread_mutex_unlock(&p.mutex);
            r.heldClient = mine->client;
            r.heldRepository = mine->repo;
            return true;
        }
        --p.onWorkers;
        forgetOnWorker(p, ticket);
        refuse(p, told, what, CostlyShort::Waited, static_cast<size_t>(p.pageWait.count()));
    }
    pthread_mutex_unlock(&p.mutex);
    return false;
}

}  // namespace

void setCostlyWorkers(size_t workers) { setCostlyPool(workers + costlyThreadsFor(workers), costlyPlacesFor(workers)); }

void setCostlyPool(size_t threads, size_t count) {
    // The write waits' places: what the pages' places leave of the threads
    // with one kept free. Two threads leave none, and then one: a save
    // waiting out an outside lock (for at most its deadline) is what a
    // server that small did before, and none would turn every save away
    // after a second of a backup's lock.
    size_t waits = 0;
    if (threads > 0) waits = std::max<size_t>(threads > count + 1 ? threads - count - 1 : 0, 1);
    // Each waiting request holds a descriptor: a quarter of them at most,
    // the rest left to connections being read and the workers' files.
    rlimit files{};
    size_t allWaiting = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        allWaiting = std::max<size_t>(static_cast<size_t>(files.rlim_cur) / 4, kCostlyClientWaiting);
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    const CostlyBounds& bounds = costlyBounds();
    p.ledger.configure(count, bounds.share, bounds.share);
    p.waits.configure(waits, waits, waits);
    p.threadCap = threads > 1 ? threads - 1 : SIZE_MAX;
    p.allWaiting = allWaiting;
    p.clientWaiting = bounds.clientWaiting;
    p.waitingBytes = bounds.waitingBytes;
    p.pageWait = bounds.pageWait;
    p.transferWait = bounds.transferWait;
    serveTurns(p);
    pthread_mutex_unlock(&p.mutex);
}

void noteCostlyClient(const sockaddr_storage& peer, std::optional<std::string_view> forwardedFor) {
    Requester& r = tRequester;
    r.serving = true;
    r.exempt = false;
    r.repository.clear();
    // Set before the workers serve and never changed after: read without
    // the mutex.
    r.client = costlyClientKey(peer, forwardedFor, costlyProxies());
    r.cpuStartNs = clockNs(CLOCK_THREAD_CPUTIME_ID);
    r.cpuUsedNs = 0;
    r.refusedAtCheckpoint = false;
    r.parkable = true;
    r.parkAsked = r.transfer = r.owed = r.begun = false;
    r.headBytes = 0;
    r.readAtNs = clockNs(CLOCK_MONOTONIC_COARSE);
}

void noteCostlyRepository(std::string_view name) { tRequester.repository.assign(name); }

void exemptFromCostlyPlaces() { tRequester.exempt = true; }

void allowCostlyParking(bool parkable, size_t headBytes) {
    tRequester.parkable = parkable;
    tRequester.headBytes = headBytes;
}

bool costlyParkAsked() { return tRequester.parkAsked; }

void costlyAnswerBegun() { tRequester.begun = true; }

CostlyPlace takeCostlyPlace(std::string_view what) {
    CostlyPlace place;
    Requester& r = tRequester;
    if (r.holding > 0 || !r.serving || r.exempt) {
        place.taken_ = true;
        return place;
    }
    if (r.parkAsked) return place;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    // Nobody waiting is overtaken: a place freed goes to them first. An
    // answer begun borrows one past the places while the loans leave room,
    // and else waits on its worker for the next place freed, ahead of the
    // queue: it cannot wait without its worker, nor be refused.
    auto now = [&] { return p.queue.empty() && p.ledger.free() && (r.holdsThread || threadRoom(p)); };
    bool take = now();
    if (!take && releaseClaimsOf(p, r)) take = now();
    if (!take && r.begun) {
        ++p.begunWaiting;
        while (!p.ledger.free() && !mayLend(p)) pthread_cond_wait(&p.turnGiven, &p.mutex);
        --p.begunWaiting;
        take = true;
    }
    // A transfer let in holds, from here, the step it will be owed next;
    // with no room for it, this first step is refused rather than a later.
    if (take && r.transfer && !r.owes) {
        Told told;
        const CostlyJoin owed = p.queue.owe(r.client, p.clientWaiting, p.allWaiting, p.waitingBytes);
        if (owed != CostlyJoin::Waiting) {
            refuseJoin(p, told, "a git transfer", owed);
            pthread_mutex_unlock(&p.mutex);
            return place;
        }
        r.owes = true;
        r.owedClient = r.client;
    }
    if (take) {
        takeFor(p, r);
        // A place may be left for those waiting, should a begun answer
        // have waited ahead of them.
        serveTurns(p);
        pthread_mutex_unlock(&p.mutex);
        holdUnder(r);
        ++r.holding;
        place.taken_ = place.counted_ = true;
        return place;
    }
    if (r.parkable) {
        // The frame hands the connection to the lot, and the request is
        // served again when its turn comes: every take and checkpoint of it
        // from here says so at once.
        pthread_mutex_unlock(&p.mutex);
        r.parkAsked = true;
        return place;
    }
    if (!waitOnWorker(p, r, what)) return place;
    ++r.holding;
    place.taken_ = place.counted_ = true;
    return place;
}

CostlyPlace::CostlyPlace(CostlyPlace&& other) noexcept
    : taken_(other.taken_), counted_(other.counted_), writeWait_(other.writeWait_) {
    other.taken_ = other.counted_ = other.writeWait_ = false;
}

CostlyPlace::~CostlyPlace() {
    if (!counted_) return;
    if (writeWait_) {
        giveBack(&Places::waits, "", "");
        return;
    }
    Requester& r = tRequester;
    --r.holding;
    if (r.carried) {
        r.carried = false;
        return;
    }
    if (r.lent) {
        // Given back when it was lent: only the loan ends.
        r.lent = false;
        Places& p = places();
        pthread_mutex_lock(&p.mutex);
        --p.lent;
        // A loan ended: an answer begun may borrow.
        pthread_cond_broadcast(&p.turnGiven);
        pthread_mutex_unlock(&p.mutex);
        return;
    }
    giveBack(&Places::ledger, r.heldRepository, r.heldClient);
}

CostlyPlace takeWriteWaitPlace() {
    CostlyPlace place;
    const Requester& r = tRequester;
    if (!r.serving || r.exempt) {
        place.taken_ = true;
        return place;
    }
    Places& p = places();
    Told told;
    pthread_mutex_lock(&p.mutex);
    // A request answering already holds its thread for costly work: the
    // wait takes no other.
    const bool room = r.holdsThread || threadRoom(p);
    if (p.waits.free() && room) {
        p.waits.take("", "");
        place.taken_ = place.counted_ = place.writeWait_ = true;
    } else if (room) {
        refuse(p, told, "a wait on the database's write lock", CostlyShort::Places, p.waits.places());
    } else {
        refuse(p, told, "a wait on the database's write lock", CostlyShort::Workers, p.threadCap);
    }
    pthread_mutex_unlock(&p.mutex);
    return place;
}

bool pauseCostlyPlace() {
    Requester& r = tRequester;
    if (r.holding == 0 || r.lent || r.carried) return false;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    // Past as many loans as places, a slow reader keeps its place: the
    // work running never passes twice the places.
    if (!mayLend(p)) {
        pthread_mutex_unlock(&p.mutex);
        return false;
    }
    ++p.lent;
    p.ledger.give(r.heldRepository, r.heldClient);
    serveTurns(p);
    pthread_mutex_unlock(&p.mutex);
    r.lent = true;
    return true;
}

void resumeCostlyPlace() {
    Requester& r = tRequester;
    if (!r.lent) return;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    // Taken back whatever others hold: CostlyLedger::free keeps newcomers
    // out until the places held are below the places again.
    --p.lent;
    p.ledger.take(r.repository, r.client);
    pthread_mutex_unlock(&p.mutex);
    holdUnder(r);
    r.lent = false;
}

std::unique_ptr<CarriedCostlyPlace> carryCostlyPlace() {
    std::unique_ptr<CarriedCostlyPlace> carried(new CarriedCostlyPlace);
    Requester& r = tRequester;
    if (r.holding == 0 || r.lent || r.carried || !r.serving || r.exempt) return carried;
    r.carried = true;
    carried->held_ = true;
    carried->repository_ = r.heldRepository;
    carried->client_ = r.heldClient;
    return carried;
}

CarriedCostlyPlace::~CarriedCostlyPlace() {
    if (held_) giveBack(&Places::ledger, repository_, client_);
}

bool costlyEpisode() { return gEpisode.load(std::memory_order_relaxed); }

void settleCostlyEpisode() {
    if (!costlyEpisode()) return;
    Places& p = places();
    Told told;
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    settle(p, told);
    pthread_mutex_unlock(&p.mutex);
}

CostlyPlace takeTransferPlace(std::string_view service, bool step, std::string_view what) {
    Requester& r = tRequester;
    if (service.empty() || r.holding > 0 || !r.serving || r.exempt) return takeCostlyPlace(what);
    // Taken before the request's body is read: the step may always wait
    // without its worker.
    r.parkable = r.transfer = true;
    r.service.assign(service);
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    const auto now = CostlyClaims::Clock::now();
    if (!step) {
        // A new transfer: the claim its client left on the same service and
        // repository was for a step that will never come.
        claimsEnded(p, p.claims.release(p.ledger, r.repository, r.client, service));
        pthread_mutex_unlock(&p.mutex);
        return takeCostlyPlace(what);
    }
    // A later step is owed when one was handed on to it and its head is a
    // step's: one past it is a first step, let in or refused as one.
    if (r.headBytes <= kCostlyStepHeadBytes && p.stepsOwed.take(p.queue, r.repository, r.client, service, now)) {
        r.owed = r.owes = true;
        r.owedClient = r.client;
    }
    if (!r.owed || !p.claims.use(r.repository, r.client, service, now)) {
        pthread_mutex_unlock(&p.mutex);
        return takeCostlyPlace(what);
    }
    // The claim's thread is this request's from here.
    if (r.holdsThread) --p.threadsHeld;
    else r.holdsThread = true;
    pthread_mutex_unlock(&p.mutex);
    holdUnder(r);
    ++r.holding;
    CostlyPlace place;
    place.taken_ = place.counted_ = true;
    return place;
}

void claimTransferPlace(std::string_view service) {
    Requester& r = tRequester;
    if (!r.serving || r.exempt) return;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    // The step this one was owed is handed on to the next: one owed a step
    // answered, never more, and none once the answer ends its transfer
    // (the caller does not call). One that holds none (a step its head
    // made a first one, let in before) is owed one within the bounds.
    if (r.owes || p.queue.owe(r.client, p.clientWaiting, p.allWaiting, p.waitingBytes) == CostlyJoin::Waiting)
        p.stepsOwed.handOn(p.queue, r.repository, r.owes ? r.owedClient : r.client, service, CostlyStepsOwed::Clock::now());
    r.owes = false;
    if (r.holding == 0 || r.lent || r.carried || p.ledger.places() == 0) {
        pthread_mutex_unlock(&p.mutex);
        return;
    }
    p.claims.claim(r.heldRepository, r.heldClient, service, CostlyClaims::Clock::now());
    // The request still holds its thread while its answer is sent, and the
    // next one will: the count in threadsHeld goes with the claim.
    if (r.holdsThread) r.holdsThread = false;
    else ++p.threadsHeld;
    pthread_mutex_unlock(&p.mutex);
    r.carried = true;
}

void setCostlyLot(void (*serve)(uint64_t ticket)) {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.serve = serve;
    serveTurns(p);
    pthread_mutex_unlock(&p.mutex);
}

uint64_t drawCostlyTicket() { return gTickets.fetch_add(1, std::memory_order_relaxed) + 1; }

CostlyJoin joinCostlyQueue(uint64_t ticket, size_t bytes) {
    Requester& r = tRequester;
    Places& p = places();
    Told told;
    pthread_mutex_lock(&p.mutex);
    // A step owed waits with the step it holds, which counts for it.
    CostlyQueue::Waiter waiter{ticket, r.repository, r.owed ? r.owedClient : r.client,
                               CostlyQueue::Clock::time_point::max(), r.transfer, r.owed, bytes};
    if (!r.owed) waiter.until = std::chrono::steady_clock::now() + (r.transfer ? p.transferWait : p.pageWait);
    const CostlyJoin joined = p.queue.join(std::move(waiter), p.clientWaiting, p.allWaiting, p.waitingBytes);
    if (joined == CostlyJoin::Waiting) {
        r.owes = false;
        noteWait(p, told);
        // A place may have been freed since the take was refused.
        serveTurns(p);
    } else {
        refuseJoin(p, told, r.transfer ? "a git transfer waiting for a place" : "a page waiting for a place", joined);
    }
    pthread_mutex_unlock(&p.mutex);
    return joined;
}

bool leaveCostlyQueue(uint64_t ticket) {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    const std::optional<CostlyQueue::Waiter> left = p.queue.take(ticket);
    // Its client gone, its transfer is owed nothing more.
    if (left && left->transfer) p.queue.forgive(left->client);
    pthread_mutex_unlock(&p.mutex);
    return left.has_value();
}

std::vector<uint64_t> expiredCostlyWaits(std::chrono::steady_clock::time_point now) {
    Places& p = places();
    Told told;
    pthread_mutex_lock(&p.mutex);
    std::vector<uint64_t> out;
    for (const CostlyQueue::Waiter& w : p.queue.expire(now)) {
        out.push_back(w.ticket);
        if (w.transfer) p.queue.forgive(w.client);
        refuse(p, told, w.transfer ? "a git transfer" : "a page", CostlyShort::Waited,
               static_cast<size_t>((w.transfer ? p.transferWait : p.pageWait).count()));
    }
    pthread_mutex_unlock(&p.mutex);
    return out;
}

std::optional<std::chrono::steady_clock::time_point> tickCostly() {
    Places& p = places();
    Told told;
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    p.stepsOwed.expire(p.queue, std::chrono::steady_clock::now());
    std::optional<std::chrono::steady_clock::time_point> next = p.claims.earliest();
    for (const auto& then : {p.queue.earliest(), p.stepsOwed.earliest()})
        if (then && (!next || *then < *next)) next = then;
    settle(p, told);
    pthread_mutex_unlock(&p.mutex);
    return next;
}

void adoptCostlyReservation(uint64_t ticket) {
    if (ticket == 0) return;
    Requester& r = tRequester;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    std::optional<Places::Reservation> mine = takeReservation(p, ticket);
    pthread_mutex_unlock(&p.mutex);
    if (!mine) return;
    // Its thread was counted when it was reserved, and a transfer's step
    // holds the step it is owed next.
    r.holdsThread = true;
    if (mine->owes) {
        r.owes = true;
        r.owedClient = mine->client;
    }
    r.heldClient = std::move(mine->client);
    r.heldRepository = std::move(mine->repo);
    ++r.holding;
    CostlyPlace place;
    place.taken_ = place.counted_ = true;
    tAdmission.emplace(std::move(place));
}

size_t costlyWaiting() {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    const size_t n = p.queue.size() + p.begunWaiting;
    pthread_mutex_unlock(&p.mutex);
    return n;
}

size_t costlyWaitingBytes() {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    const size_t n = p.queue.bytes();
    pthread_mutex_unlock(&p.mutex);
    return n;
}

namespace {

void endCostlyAnswer() {
    if (!tRequester.holdsThread) return;
    tRequester.holdsThread = false;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    --p.threadsHeld;
    serveTurns(p);
    pthread_mutex_unlock(&p.mutex);
}

}  // namespace

void endCostlyAnswerThatFits(int socket, uint64_t bytes) {
    if (!tRequester.holdsThread || tAdmission) return;
    int buffer = 0;
    socklen_t size = sizeof buffer;
    int queued = 0;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 || ::ioctl(socket, SIOCOUTQ, &queued) != 0)
        return;
    // The buffer's size counts the kernel's own keeping of the bytes too:
    // half of it is taken for the bytes, and a head of any usual size.
    constexpr uint64_t kHeadRoom = 16 << 10;
    if (buffer <= 0 || queued < 0 || bytes + kHeadRoom + uint64_t(queued) > uint64_t(buffer) / 2) return;
    endCostlyAnswer();
}

void endCostlyRequest() {
    tAdmission.reset();
    endCostlyAnswer();
    Requester& r = tRequester;
    if (r.owes) {
        // Its answer made no step owed: it ended its transfer, or failed.
        Places& p = places();
        pthread_mutex_lock(&p.mutex);
        p.queue.forgive(r.owedClient);
        pthread_mutex_unlock(&p.mutex);
        r.owes = false;
    }
    r.serving = r.exempt = r.carried = r.parkAsked = r.transfer = r.owed = r.begun = false;
    r.parkable = true;
    r.repository.clear();
}

Status admitCostly(std::string_view what) {
    if (tAdmission) return {};
    CostlyPlace place = takeCostlyPlace(what);
    if (!place.taken()) return Error::NoCostlyPlace;
    if (place.counted_) tAdmission.emplace(std::move(place));
    return {};
}

void releaseCostlyAdmission() { tAdmission.reset(); }

namespace {
thread_local unsigned tCheckpointsOff = 0;
}  // namespace

CostlyCheckpointsOff::CostlyCheckpointsOff() { ++tCheckpointsOff; }
CostlyCheckpointsOff::~CostlyCheckpointsOff() { --tCheckpointsOff; }

Status costlyCheckpoint(uint64_t inflating) {
    Requester& r = tRequester;
    if (!r.serving || r.exempt || r.holding > 0 || tCheckpointsOff > 0) return {};
    if (r.refusedAtCheckpoint || r.parkAsked) return Error::NoCostlyPlace;
    if (inflating > kCostlyInflateBytes) {
        Status admitted = admitCostly("a request inflating a large object without a place");
        if (!admitted) r.refusedAtCheckpoint = true;
        return admitted;
    }
    const uint64_t bound = gCpuFreeMs * 1000000u;
    // CPU time grows no faster than the time: until enough has passed since
    // the last reading for the bound to be within reach, it is not.
    const uint64_t now = clockNs(CLOCK_MONOTONIC_COARSE);
    if (r.cpuUsedNs + (now - r.readAtNs) + coarseResolutionNs() < bound) return {};
    r.cpuUsedNs = clockNs(CLOCK_THREAD_CPUTIME_ID) - r.cpuStartNs;
    r.readAtNs = now;
    if (r.cpuUsedNs < bound) return {};
    Status admitted = admitCostly("a request past its CPU time without a place");
    if (!admitted) r.refusedAtCheckpoint = true;
    return admitted;
}

}  // namespace mk
