// costly.cc: the places for costly work, their queue and the lines that
// tell when requests were turned away from them.
#include "support/costly.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/costly_bounds.h"
#include "support/env_bound.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/strings.h"

namespace mk {

bool CostlyLedger::atShare(std::string_view repo, std::string_view client) const {
    if (places_ == 0) return false;
    return (!repo.empty() && heldBy(repo, true) >= repositoryShare_) ||
           (!client.empty() && heldBy(client, false) >= clientShare_);
}

size_t CostlyLedger::heldBy(std::string_view key, bool repo) const {
    for (const Holder& h : holders_)
        if (h.repo == repo && h.key == key) return h.count;
    return 0;
}

void CostlyLedger::add(std::string_view key, bool repo, int delta) {
    if (key.empty()) return;
    for (size_t i = 0; i < holders_.size(); ++i) {
        Holder& h = holders_[i];
        if (h.repo != repo || h.key != key) continue;
        h.count = static_cast<size_t>(static_cast<long>(h.count) + delta);
        if (h.count == 0) {
            holders_[i] = std::move(holders_.back());
            holders_.pop_back();
        }
        return;
    }
    if (delta > 0) holders_.push_back(Holder{std::string(key), repo, static_cast<size_t>(delta)});
}

void CostlyLedger::take(std::string_view repo, std::string_view client) {
    ++held_;
    add(repo, true, 1);
    add(client, false, 1);
}

void CostlyLedger::give(std::string_view repo, std::string_view client) {
    --held_;
    add(repo, true, -1);
    add(client, false, -1);
}

CostlyJoin CostlyQueue::join(Waiter waiter, size_t perClient, size_t total) {
    if (size_ >= total) return CostlyJoin::AllFull;
    for (Turn& t : turns_) {
        if (t.client != waiter.client) continue;
        if (t.waiting.size() >= perClient) return CostlyJoin::ClientFull;
        t.waiting.push_back(std::move(waiter));
        ++size_;
        return CostlyJoin::Waiting;
    }
    if (perClient == 0) return CostlyJoin::ClientFull;
    Turn turn{waiter.client, {}};
    turn.waiting.push_back(std::move(waiter));
    turns_.push_back(std::move(turn));
    ++size_;
    return CostlyJoin::Waiting;
}

std::optional<CostlyQueue::Waiter> CostlyQueue::next(const CostlyLedger& ledger,
                                                     const std::function<bool(uint64_t)>& only) {
    std::optional<size_t> pick;
    for (size_t i = 0; i < turns_.size(); ++i) {
        const Waiter& first = turns_[i].waiting.front();
        if (only && !only(first.ticket)) continue;
        if (!pick) pick = i;
        if (!ledger.atShare(first.repo, first.client)) {
            pick = i;
            break;
        }
    }
    if (!pick) return std::nullopt;
    // The client served goes to the end of the turns, with whatever else
    // it has waiting.
    Turn turn = std::move(turns_[*pick]);
    turns_.erase(turns_.begin() + static_cast<long>(*pick));
    Waiter out = std::move(turn.waiting.front());
    turn.waiting.pop_front();
    if (!turn.waiting.empty()) turns_.push_back(std::move(turn));
    --size_;
    return out;
}

void CostlyQueue::dropTurnIfEmpty(size_t i) {
    if (turns_[i].waiting.empty()) turns_.erase(turns_.begin() + static_cast<long>(i));
}

bool CostlyQueue::leave(uint64_t ticket) {
    for (size_t i = 0; i < turns_.size(); ++i) {
        std::deque<Waiter>& waiting = turns_[i].waiting;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->ticket != ticket) continue;
            waiting.erase(it);
            dropTurnIfEmpty(i);
            --size_;
            return true;
        }
    }
    return false;
}

std::vector<CostlyQueue::Waiter> CostlyQueue::expire(Clock::time_point now) {
    std::vector<Waiter> out;
    for (size_t i = 0; i < turns_.size();) {
        std::deque<Waiter>& waiting = turns_[i].waiting;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (now < it->until) {
                ++it;
                continue;
            }
            out.push_back(std::move(*it));
            it = waiting.erase(it);
            --size_;
        }
        if (waiting.empty()) turns_.erase(turns_.begin() + static_cast<long>(i));
        else ++i;
    }
    return out;
}

std::optional<CostlyQueue::Clock::time_point> CostlyQueue::earliest() const {
    std::optional<Clock::time_point> out;
    for (const Turn& t : turns_)
        for (const Waiter& w : t.waiting)
            if (!out || w.until < *out) out = w.until;
    return out;
}

void CostlyClaims::claim(std::string_view repo, std::string_view client, std::string_view service,
                         Clock::time_point now) {
    claims_.push_back(Claim{std::string(repo), std::string(client), std::string(service), now + lasts_});
}

bool CostlyClaims::use(std::string_view repo, std::string_view client, std::string_view service,
                       Clock::time_point now) {
    for (size_t i = 0; i < claims_.size(); ++i) {
        const Claim& c = claims_[i];
        if (c.repo != repo || c.client != client || c.service != service || now >= c.until) continue;
        claims_.erase(claims_.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

size_t CostlyClaims::expire(CostlyLedger& ledger, Clock::time_point now) {
    return endWhere(ledger, [now](const Claim& c) { return now >= c.until; });
}

size_t CostlyClaims::release(CostlyLedger& ledger, std::string_view client) {
    return endWhere(ledger, [client](const Claim& c) { return c.client == client; });
}

size_t CostlyClaims::releaseOtherThan(CostlyLedger& ledger, std::string_view client, std::string_view repo,
                                      std::string_view service) {
    return endWhere(ledger, [&](const Claim& c) {
        return c.client == client && (c.repo != repo || c.service != service);
    });
}

size_t CostlyClaims::release(CostlyLedger& ledger, std::string_view repo, std::string_view client,
                             std::string_view service) {
    return endWhere(ledger, [&](const Claim& c) { return c.repo == repo && c.client == client && c.service == service; });
}

std::optional<CostlyClaims::Clock::time_point> CostlyClaims::earliest() const {
    std::optional<Clock::time_point> out;
    for (const Claim& c : claims_)
        if (!out || c.until < *out) out = c.until;
    return out;
}

template <class Ends>
size_t CostlyClaims::endWhere(CostlyLedger& ledger, Ends ends) {
    size_t ended = 0;
    for (size_t i = 0; i < claims_.size();) {
        if (!ends(claims_[i])) {
            ++i;
            continue;
        }
        ledger.give(claims_[i].repo, claims_[i].client);
        claims_.erase(claims_.begin() + static_cast<long>(i));
        ++ended;
    }
    return ended;
}

std::optional<std::string> CostlyEpisodes::refused(std::string_view what, CostlyLedger::Short why, size_t bound,
                                                   Clock::time_point now) {
    lastRefusal_ = now;
    ++refusedCount_;
    if (inEpisode_) return std::nullopt;
    inEpisode_ = true;
    std::string met;
    switch (why) {
        case CostlyLedger::Short::Repository:
            met = strCat("found one repository's share of ", bound, bound == 1 ? " place" : " places", " taken");
            break;
        case CostlyLedger::Short::Client:
            met = strCat("found one client's share of ", bound, bound == 1 ? " place" : " places", " taken");
            break;
        case CostlyLedger::Short::Answers:
            met = strCat("found all ", bound, bound == 1 ? " worker" : " workers", " that costly work may hold taken");
            break;
        case CostlyLedger::Short::Waited:
            met = strCat("waited ", bound, " s for a place");
            break;
        case CostlyLedger::Short::ClientWaiting:
            met = strCat("found ", bound, bound == 1 ? " request" : " requests", " of its client waiting already");
            break;
        case CostlyLedger::Short::AllWaiting:
            met = strCat("found ", bound, bound == 1 ? " request" : " requests", " waiting already");
            break;
        case CostlyLedger::Short::All:
        case CostlyLedger::Short::None:
            met = strCat("found all ", bound, bound == 1 ? " place" : " places", " taken");
            break;
    }
    return strCat("costly work at its bound (", what, " ", met,
                  "): until it eases, such requests past it are answered 503 with retry-after, and this is "
                  "told once, with the count when it is over");
}

std::optional<std::string> CostlyEpisodes::settle(Clock::time_point now) {
    if (!inEpisode_ || now - lastRefusal_ < calm_) return std::nullopt;
    inEpisode_ = false;
    std::string line = strCat("costly work within its bound again: meanwhile ", refusedCount_,
                              refusedCount_ == 1 ? " request was" : " requests were", " answered 503");
    refusedCount_ = 0;
    return line;
}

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

struct Places {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Told whenever a place is freed or reserved: answers resuming and
    // requests waiting on their workers look again.
    pthread_cond_t freed;
    CostlyLedger ledger;
    // Places of the ledger kept for git transfers' next requests; each is
    // counted among the answering too, as the requests that made and take
    // it over are.
    CostlyClaims claims{std::chrono::milliseconds(gClaimMs)};
    // The write waits' own: no queue, no repository or client share.
    CostlyLedger waits;
    CostlyEpisodes episodes;
    CostlyQueue queue;
    // The requests whose answer took a place, from that take until the
    // request ends (sent, its client gone, or cut), claims and places
    // reserved included. A place is given back while such an answer waits
    // on its client, but its worker is not. These, the write waits and the
    // requests waiting on their workers together hold at most workerCap
    // of the pool's threads, so a cheap page always has one.
    size_t answering = 0;
    size_t onWorkers = 0;
    size_t workerCap = SIZE_MAX;
    // Answers paused on a slow client and waiting to go on: they go before
    // the queue.
    size_t resuming = 0;
    size_t clientWaiting = kCostlyClientWaiting;
    size_t allWaiting = 4096;
    std::chrono::seconds pageWait = kCostlyPageWait;
    std::chrono::seconds transferWait = kCostlyTransferWait;
    void (*serve)(uint64_t ticket) = nullptr;
    // Places reserved for waiting requests whose turn came, until they take
    // them; and the tickets of the requests waiting on their own workers.
    struct Reservation {
        uint64_t ticket;
        std::string repo, client;
    };
    std::vector<Reservation> reserved;
    std::vector<uint64_t> onWorkerTickets;
    Places() {
        // Waits end on the monotonic clock, whatever is done to the wall's.
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&freed, &attr);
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
    bool paused = false;  // the place held was given back while the client is waited on
    bool carried = false;  // the place held went on with work that outlives the request, or became a claim
    // May wait for a place without its worker (allowCostlyParking), and has
    // been told to (its take refused for want of one).
    bool parkable = true;
    bool parkAsked = false;
    bool transfer = false;  // a git transfer's step, which waits longer
    std::string service;    // and its service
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
    // Counted among the answering (Places::answering) until the request ends.
    bool answering = false;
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

// Under the mutex; the line, if any, is written once it is released.
std::optional<std::string> settled(Places& p) {
    std::optional<std::string> line = p.episodes.settle(CostlyEpisodes::Clock::now());
    gEpisode.store(p.episodes.inEpisode(), std::memory_order_relaxed);
    return line;
}

// Under the mutex: a refusal counted in its episode; the line, if any, is
// written once the mutex is released.
std::optional<std::string> refusal(Places& p, std::string_view what, CostlyLedger::Short why, size_t bound) {
    std::optional<std::string> line = p.episodes.refused(what, why, bound, CostlyEpisodes::Clock::now());
    gEpisode.store(true, std::memory_order_relaxed);
    return line;
}

// Under the mutex: a place is free for a request that does not hold one,
// after the answers paused on their clients have theirs again.
bool placeFree(const Places& p) {
    return p.ledger.places() == 0 || p.ledger.held() + p.resuming < p.ledger.places();
}

// Under the mutex: another request may hold a worker for costly work.
bool workerRoom(const Places& p) { return p.answering + p.waits.held() + p.onWorkers < p.workerCap; }

bool onWorker(const Places& p, uint64_t ticket) {
    return std::find(p.onWorkerTickets.begin(), p.onWorkerTickets.end(), ticket) != p.onWorkerTickets.end();
}

// Under the mutex, whenever a place, a worker's room or a claim may have
// been freed: the waiting requests whose turn it is get their places,
// reserved for them, and are served (the parked by the lot, the others
// woken on their workers).
void freed(Places& p) {
    while (!p.queue.empty() && placeFree(p)) {
        // A parked request needs room for a worker; one waiting on its
        // worker holds one already, and may go while there is none.
        const bool room = workerRoom(p);
        const std::optional<CostlyQueue::Waiter> next =
            room ? p.queue.next(p.ledger)
                 : p.queue.next(p.ledger, [&p](uint64_t ticket) { return onWorker(p, ticket); });
        if (!next) break;
        p.ledger.take(next->repo, next->client);
        ++p.answering;
        p.reserved.push_back(Places::Reservation{next->ticket, next->repo, next->client});
        if (onWorker(p, next->ticket)) {
            // Its worker is counted among the answering from here; it finds
            // its reservation once woken.
            --p.onWorkers;
            p.onWorkerTickets.erase(std::find(p.onWorkerTickets.begin(), p.onWorkerTickets.end(), next->ticket));
        } else if (p.serve != nullptr) {
            p.serve(next->ticket);
        }
    }
    pthread_cond_broadcast(&p.freed);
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

// Under the mutex: the claims whose time is out give their places back.
void expireClaims(Places& p) {
    const size_t ended = p.claims.expire(p.ledger, CostlyClaims::Clock::now());
    if (ended == 0) return;
    p.answering -= ended;
    freed(p);
}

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
    if (ended == 0) return false;
    p.answering -= ended;
    freed(p);
    return true;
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
    p.workerCap = threads > 1 ? threads - 1 : SIZE_MAX;
    p.allWaiting = allWaiting;
    p.clientWaiting = bounds.clientWaiting;
    p.pageWait = bounds.pageWait;
    p.transferWait = bounds.transferWait;
    freed(p);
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
    r.parkAsked = r.transfer = false;
    r.readAtNs = clockNs(CLOCK_MONOTONIC_COARSE);
}

void noteCostlyRepository(std::string_view name) { tRequester.repository.assign(name); }

void exemptFromCostlyPlaces() { tRequester.exempt = true; }

void allowCostlyParking(bool parkable) { tRequester.parkable = parkable; }

bool costlyParkAsked() { return tRequester.parkAsked; }

namespace {

void endCostlyAnswer() {
    if (!tRequester.answering) return;
    tRequester.answering = false;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    --p.answering;
    freed(p);
    pthread_mutex_unlock(&p.mutex);
}

}  // namespace

void endCostlyAnswerThatFits(int socket, uint64_t bytes) {
    if (!tRequester.answering || tAdmission) return;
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
    r.serving = r.exempt = r.carried = r.parkAsked = r.transfer = false;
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

CostlyPlace takeWriteWaitPlace() {
    CostlyPlace place;
    const Requester& r = tRequester;
    if (!r.serving || r.exempt) {
        place.taken_ = true;
        return place;
    }
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    // A request answering already holds its worker for costly work: the
    // wait takes no other.
    const bool room = r.answering || workerRoom(p);
    if (p.waits.free() && room) {
        p.waits.take("", "");
        pthread_mutex_unlock(&p.mutex);
        place.taken_ = place.counted_ = place.writeWait_ = true;
        return place;
    }
    std::optional<std::string> line =
        room ? refusal(p, "a wait on the database's write lock", CostlyLedger::Short::All, p.waits.places())
             : refusal(p, "a wait on the database's write lock", CostlyLedger::Short::Answers, p.workerCap);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
    return place;
}

namespace {

// Under the mutex: the place `r` takes, counted.
void takeFor(Places& p, Requester& r) {
    p.ledger.take(r.repository, r.client);
    if (!r.answering) {
        ++p.answering;
        r.answering = true;
    }
}

// Under the mutex, which it releases: a request that may not leave its
// worker waits on it for its turn, as long as a page waits, and while the
// workers' bound leaves room for the wait. True when its place was
// reserved for it and is now taken.
bool waitOnWorker(Places& p, Requester& r, std::string_view what) {
    std::optional<std::string> line;
    if (!workerRoom(p)) {
        line = refusal(p, what, CostlyLedger::Short::Answers, p.workerCap);
    } else {
        const uint64_t ticket = drawCostlyTicket();
        const auto until = std::chrono::steady_clock::now() + p.pageWait;
        // Its own deadline ends its wait: the lot's look at the queue's
        // deadlines is for the parked.
        const CostlyJoin joined = p.queue.join(
            CostlyQueue::Waiter{ticket, r.repository, r.client, std::chrono::steady_clock::time_point::max()},
            p.clientWaiting, p.allWaiting);
        if (joined == CostlyJoin::ClientFull) {
            line = refusal(p, what, CostlyLedger::Short::ClientWaiting, p.clientWaiting);
        } else if (joined == CostlyJoin::AllFull) {
            line = refusal(p, what, CostlyLedger::Short::AllWaiting, p.allWaiting);
        } else {
            p.onWorkerTickets.push_back(ticket);
            ++p.onWorkers;
            freed(p);
            const timespec at = monotonicAt(until);
            std::optional<Places::Reservation> mine;
            for (;;) {
                mine = takeReservation(p, ticket);
                if (mine) break;
                if (pthread_cond_timedwait(&p.freed, &p.mutex, &at) == ETIMEDOUT) {
                    mine = takeReservation(p, ticket);
                    if (!mine) p.queue.leave(ticket);
                    break;
                }
            }
            if (!mine) {
                --p.onWorkers;
                p.onWorkerTickets.erase(std::find(p.onWorkerTickets.begin(), p.onWorkerTickets.end(), ticket));
            }
            if (mine) {
                // The reservation counted it among the answering already.
                if (r.answering) --p.answering;
                r.answering = true;
                pthread_mutex_unlock(&p.mutex);
                r.heldClient = mine->client;
                r.heldRepository = mine->repo;
                return true;
            }
            line = refusal(p, what, CostlyLedger::Short::Waited, static_cast<size_t>(p.pageWait.count()));
        }
    }
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
    return false;
}

}  // namespace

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
    // Nobody waiting is overtaken: a place freed goes to them first.
    auto now = [&] { return p.queue.empty() && placeFree(p) && (r.answering || workerRoom(p)); };
    bool take = now();
    if (!take && releaseClaimsOf(p, r)) take = now();
    if (take) {
        takeFor(p, r);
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
    Places& p = places();
    if (writeWait_) {
        pthread_mutex_lock(&p.mutex);
        p.waits.give("", "");
        freed(p);
        const std::optional<std::string> line = settled(p);
        pthread_mutex_unlock(&p.mutex);
        if (line) log::info(*line);
        return;
    }
    Requester& r = tRequester;
    --r.holding;
    if (r.paused || r.carried) {
        r.paused = r.carried = false;
        return;
    }
    pthread_mutex_lock(&p.mutex);
    p.ledger.give(r.heldRepository, r.heldClient);
    freed(p);
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::info(*line);
}

bool pauseCostlyPlace() {
    Requester& r = tRequester;
    if (r.holding == 0 || r.paused || r.carried) return false;
    r.paused = true;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.give(r.heldRepository, r.heldClient);
    freed(p);
    pthread_mutex_unlock(&p.mutex);
    return true;
}

Status resumeCostlyPlace(std::chrono::steady_clock::time_point until) {
    Requester& r = tRequester;
    if (!r.paused) return {};
    Places& p = places();
    const timespec at = monotonicAt(until);
    pthread_mutex_lock(&p.mutex);
    // Such a request holds its worker and its count among the answering
    // whatever it does; it goes before those waiting for a first place.
    ++p.resuming;
    bool got = false;
    for (;;) {
        expireClaims(p);
        if (p.ledger.places() == 0 || p.ledger.held() < p.ledger.places()) {
            got = true;
            break;
        }
        if (pthread_cond_timedwait(&p.freed, &p.mutex, &at) == ETIMEDOUT) {
            expireClaims(p);
            got = p.ledger.places() == 0 || p.ledger.held() < p.ledger.places();
            break;
        }
    }
    --p.resuming;
    if (!got) {
        std::optional<std::string> line =
            refusal(p, "a request resuming its answer", CostlyLedger::Short::All, p.ledger.places());
        // Its turn given up, the places it kept back go to the queue.
        freed(p);
        pthread_mutex_unlock(&p.mutex);
        if (line) log::warning(*line);
        return Error::NoCostlyPlace;
    }
    p.ledger.take(r.repository, r.client);
    pthread_mutex_unlock(&p.mutex);
    holdUnder(r);
    r.paused = false;
    return {};
}

std::unique_ptr<CarriedCostlyPlace> carryCostlyPlace() {
    std::unique_ptr<CarriedCostlyPlace> carried(new CarriedCostlyPlace);
    Requester& r = tRequester;
    if (r.holding == 0 || r.paused || r.carried || !r.serving || r.exempt) return carried;
    r.carried = true;
    carried->held_ = true;
    carried->repository_ = r.heldRepository;
    carried->client_ = r.heldClient;
    return carried;
}

CarriedCostlyPlace::~CarriedCostlyPlace() {
    if (!held_) return;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.give(repository_, client_);
    freed(p);
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::info(*line);
}

bool costlyEpisode() { return gEpisode.load(std::memory_order_relaxed); }

void settleCostlyEpisode() {
    if (!costlyEpisode()) return;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::info(*line);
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
    if (!step) {
        // A new transfer: the claim its client left on the same service and
        // repository was for a step that will never come.
        if (const size_t ended = p.claims.release(p.ledger, r.repository, r.client, service); ended > 0) {
            p.answering -= ended;
            freed(p);
        }
        pthread_mutex_unlock(&p.mutex);
        return takeCostlyPlace(what);
    }
    if (!p.claims.use(r.repository, r.client, service, CostlyClaims::Clock::now())) {
        pthread_mutex_unlock(&p.mutex);
        return takeCostlyPlace(what);
    }
    // The claim's count among the answering is this request's from here.
    if (r.answering) --p.answering;
    else r.answering = true;
    pthread_mutex_unlock(&p.mutex);
    holdUnder(r);
    ++r.holding;
    CostlyPlace place;
    place.taken_ = place.counted_ = true;
    return place;
}

void claimTransferPlace(std::string_view service) {
    Requester& r = tRequester;
    if (r.holding == 0 || r.paused || r.carried || !r.serving || r.exempt) return;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    if (p.ledger.places() == 0) {
        pthread_mutex_unlock(&p.mutex);
        return;
    }
    p.claims.claim(r.heldRepository, r.heldClient, service, CostlyClaims::Clock::now());
    // The request still holds its worker while its answer is sent, and the
    // next one will: the count among the answering goes with the claim.
    if (r.answering) r.answering = false;
    else ++p.answering;
    pthread_mutex_unlock(&p.mutex);
    r.carried = true;
}

void setCostlyLot(void (*serve)(uint64_t ticket)) {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.serve = serve;
    pthread_mutex_unlock(&p.mutex);
}

uint64_t drawCostlyTicket() { return gTickets.fetch_add(1, std::memory_order_relaxed) + 1; }

CostlyJoin joinCostlyQueue(uint64_t ticket) {
    const Requester& r = tRequester;
    const bool transfer = r.transfer;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    const auto until = std::chrono::steady_clock::now() + (transfer ? p.transferWait : p.pageWait);
    const CostlyJoin joined = p.queue.join(CostlyQueue::Waiter{ticket, r.repository, r.client, until, transfer},
                                           p.clientWaiting, p.allWaiting);
    std::optional<std::string> line;
    const std::string_view what = transfer ? "a git transfer waiting for a place" : "a page waiting for a place";
    if (joined == CostlyJoin::ClientFull) line = refusal(p, what, CostlyLedger::Short::ClientWaiting, p.clientWaiting);
    else if (joined == CostlyJoin::AllFull) line = refusal(p, what, CostlyLedger::Short::AllWaiting, p.allWaiting);
    // A place may have been freed since the take was refused.
    else freed(p);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
    return joined;
}

bool leaveCostlyQueue(uint64_t ticket) {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    const bool left = p.queue.leave(ticket);
    pthread_mutex_unlock(&p.mutex);
    return left;
}

std::vector<uint64_t> expiredCostlyWaits(std::chrono::steady_clock::time_point now) {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    std::vector<uint64_t> out;
    std::optional<std::string> line;
    for (const CostlyQueue::Waiter& w : p.queue.expire(now)) {
        out.push_back(w.ticket);
        std::optional<std::string> told =
            refusal(p, w.transfer ? "a git transfer" : "a page", CostlyLedger::Short::Waited,
                    static_cast<size_t>((w.transfer ? p.transferWait : p.pageWait).count()));
        if (told) line = std::move(told);
    }
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
    return out;
}

std::optional<std::chrono::steady_clock::time_point> tickCostly() {
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    std::optional<std::chrono::steady_clock::time_point> next = p.claims.earliest();
    if (const auto waits = p.queue.earliest(); waits && (!next || *waits < *next)) next = waits;
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::info(*line);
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
    // Counted among the answering when it was reserved.
    r.answering = true;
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
    const size_t n = p.queue.size();
    pthread_mutex_unlock(&p.mutex);
    return n;
}

}  // namespace mk
