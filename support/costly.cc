// costly.cc: the places for costly work, their queue and the lines that
// tell when requests were turned away from them.
#include "support/costly.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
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

CostlyLedger::Verdict CostlyLedger::ask(std::string_view repo, std::string_view client, Short& why) const {
    why = Short::None;
    if (places_ == 0) return Verdict::Take;
    if (!repo.empty() && heldBy(repo, true) >= repositoryShare_) {
        why = Short::Repository;
        return Verdict::Refuse;
    }
    if (!client.empty() && heldBy(client, false) >= clientShare_) {
        why = Short::Client;
        return Verdict::Refuse;
    }
    if (held_ < places_) return Verdict::Take;
    why = Short::All;
    // Each waiter holds a worker too: one is always left for the rest.
    if (waiting_ < kCostlyQueueMax && places_ + waiting_ + 1 < workers_) return Verdict::Wait;
    return Verdict::Refuse;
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

std::optional<std::string> CostlyEpisodes::refused(std::string_view what, CostlyLedger::Short why, size_t places,
                                                   size_t share, Clock::time_point now) {
    lastRefusal_ = now;
    ++refusedCount_;
    if (inEpisode_) return std::nullopt;
    inEpisode_ = true;
    std::string bound;
    switch (why) {
        case CostlyLedger::Short::Repository:
            bound = strCat("one repository's share of ", share, share == 1 ? " place" : " places");
            break;
        case CostlyLedger::Short::Client:
            bound = strCat("one client's share of ", share, share == 1 ? " place" : " places");
            break;
        case CostlyLedger::Short::Answers:
            bound = strCat("all ", places, places == 1 ? " worker" : " workers", " that costly answers may hold");
            break;
        case CostlyLedger::Short::All:
        case CostlyLedger::Short::None:
            bound = strCat("all ", places, places == 1 ? " place" : " places");
            break;
    }
    return strCat("costly work at its bound (", what, " found ", bound,
                  " taken): until it eases, such requests past it are answered 503 with retry-after, and this is "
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
    pthread_cond_t freed;
    CostlyLedger ledger;
    // Places of the ledger kept for git transfers' next requests; each is
    // counted among the answering too, as the requests that made and take
    // it over are.
    CostlyClaims claims{std::chrono::milliseconds(gClaimMs)};
    // The write waits' own: no queue, no repository or client share.
    CostlyLedger waits;
    CostlyEpisodes episodes;
    // The requests whose answer took a place, from that take until the
    // request ends: sent, its client gone, or cut. A place is given back
    // while such an answer waits on its client, but its worker is not, so
    // these hold at most all the workers but one, and a cheap page always
    // has a worker however slowly the costly answers are read.
    size_t answering = 0;
    size_t answerCap = SIZE_MAX;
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

// The request this thread serves, and the places it holds.
struct Requester {
    bool serving = false;  // between noteCostlyClient and endCostlyRequest
    bool exempt = false;
    std::string client;
    std::string repository;
    size_t holding = 0;
    bool paused = false;  // the place held was given back while the client is waited on
    bool carried = false;  // the place held went on with work that outlives the request, or became a claim
    // The keys the counted place was taken under: a place taken before the
    // repository is known is given back under the same keys.
    std::string heldClient;
    std::string heldRepository;
    // The thread's CPU time as the request began, and the last reading of
    // what it has used since, with the coarse clock's time of that reading.
    uint64_t cpuStartNs = 0;
    uint64_t cpuUsedNs = 0;
    uint64_t readAtNs = 0;
    // Refused at a checkpoint: the request is answered 503, and every later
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

timespec monotonicAfter(std::chrono::milliseconds wait) {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    const long long ns = at.tv_nsec + static_cast<long long>(wait.count() % 1000) * 1000000;
    at.tv_sec += static_cast<time_t>(wait.count() / 1000 + ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

// Under the mutex; the line, if any, is written once it is released.
std::optional<std::string> settled(Places& p) {
    std::optional<std::string> line = p.episodes.settle(CostlyEpisodes::Clock::now());
    gEpisode.store(p.episodes.inEpisode(), std::memory_order_relaxed);
    return line;
}

// Under the mutex: the claims whose time is out give their places back,
// and waiters are told (once the mutex is released they may take them).
void expireClaims(Places& p) {
    const size_t ended = p.claims.expire(p.ledger, CostlyClaims::Clock::now());
    if (ended == 0) return;
    p.answering -= ended;
    pthread_cond_broadcast(&p.freed);
}

// Under the mutex: `client`'s claims give way to its own request for
// anything else, which it would not get while they hold the places: the
// client has moved on (a fetch that found nothing new, followed by a
// push or a page), or its transfers compete among themselves. True when
// there were any.
bool releaseClaimsOf(Places& p, std::string_view client) {
    const size_t ended = p.claims.release(p.ledger, client);
    if (ended == 0) return false;
    p.answering -= ended;
    pthread_cond_broadcast(&p.freed);
    return true;
}

}  // namespace

void setCostlyWorkers(size_t workers) {
    const size_t count = costlyPlacesFor(workers);
    // The write waits' places: what the pages' places leave of the workers
    // with one kept free. Two workers leave none, and then one: a save
    // waiting out an outside lock (for at most its deadline) is what a
    // server that small did before, and none would turn every save away
    // after a second of a backup's lock.
    size_t waits = 0;
    if (workers > 0) waits = std::max<size_t>(workers > count + 1 ? workers - count - 1 : 0, 1);
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.configure(count, workers, costlyBounds().share, costlyBounds().share);
    p.waits.configure(waits, workers, waits, waits);
    p.answerCap = workers > 1 ? workers - 1 : SIZE_MAX;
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
    r.readAtNs = clockNs(CLOCK_MONOTONIC_COARSE);
}

void noteCostlyRepository(std::string_view name) { tRequester.repository.assign(name); }

void exemptFromCostlyPlaces() { tRequester.exempt = true; }

namespace {

void endCostlyAnswer() {
    if (!tRequester.answering) return;
    tRequester.answering = false;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    --p.answering;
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
    tRequester.serving = tRequester.exempt = tRequester.carried = false;
    tRequester.repository.clear();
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
    if (r.refusedAtCheckpoint) return Error::NoCostlyPlace;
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
    CostlyLedger::Short why;
    if (p.waits.ask("", "", why) == CostlyLedger::Verdict::Take) {
        p.waits.take("", "");
        pthread_mutex_unlock(&p.mutex);
        place.taken_ = place.counted_ = place.writeWait_ = true;
        return place;
    }
    std::optional<std::string> line = p.episodes.refused("a wait on the database's write lock", why,
                                                         p.waits.places(), 0, CostlyEpisodes::Clock::now());
    gEpisode.store(true, std::memory_order_relaxed);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
    return place;
}

CostlyPlace takeCostlyPlace(std::string_view what) {
    CostlyPlace place;
    Requester& r = tRequester;
    if (r.holding > 0 || !r.serving || r.exempt) {
        place.taken_ = true;
        return place;
    }
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
    CostlyLedger::Short why;
    CostlyLedger::Verdict verdict = p.ledger.ask(r.repository, r.client, why);
    if (verdict != CostlyLedger::Verdict::Take && releaseClaimsOf(p, r.client))
        verdict = p.ledger.ask(r.repository, r.client, why);
    // Another answer past those the workers leave room for is not worth a
    // wait: only one that ends frees a worker. A place or a share short is
    // told as such.
    if (verdict != CostlyLedger::Verdict::Refuse && !r.answering && p.answering >= p.answerCap) {
        verdict = CostlyLedger::Verdict::Refuse;
        why = CostlyLedger::Short::Answers;
    }
    if (verdict == CostlyLedger::Verdict::Wait) {
        p.ledger.wait();
        const timespec until = monotonicAfter(kCostlyWaitMax);
        for (;;) {
            const int rc = pthread_cond_timedwait(&p.freed, &p.mutex, &until);
            expireClaims(p);
            verdict = p.ledger.ask(r.repository, r.client, why);
            if (verdict == CostlyLedger::Verdict::Take) break;
            // Only a place freed is worth waiting for.
            if (why != CostlyLedger::Short::All || rc == ETIMEDOUT) {
                verdict = CostlyLedger::Verdict::Refuse;
                break;
            }
        }
        p.ledger.endWait();
    }
    if (verdict == CostlyLedger::Verdict::Take && !r.answering && p.answering >= p.answerCap) {
        verdict = CostlyLedger::Verdict::Refuse;
        why = CostlyLedger::Short::Answers;
    }
    if (verdict == CostlyLedger::Verdict::Take) {
        p.ledger.take(r.repository, r.client);
        if (!r.answering) {
            ++p.answering;
            r.answering = true;
        }
        pthread_mutex_unlock(&p.mutex);
        holdUnder(r);
        ++r.holding;
        place.taken_ = place.counted_ = true;
        return place;
    }
    const size_t bound = why == CostlyLedger::Short::Answers ? p.answerCap : p.ledger.places();
    std::optional<std::string> line =
        p.episodes.refused(what, why, bound, p.ledger.share(why), CostlyEpisodes::Clock::now());
    gEpisode.store(true, std::memory_order_relaxed);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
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
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    pthread_cond_broadcast(&p.freed);
    if (line) log::info(*line);
}

bool pauseCostlyPlace() {
    Requester& r = tRequester;
    if (r.holding == 0 || r.paused || r.carried) return false;
    r.paused = true;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.give(r.heldRepository, r.heldClient);
    pthread_mutex_unlock(&p.mutex);
    pthread_cond_broadcast(&p.freed);
    return true;
}

Status resumeCostlyPlace(std::chrono::steady_clock::time_point until) {
    Requester& r = tRequester;
    if (!r.paused) return {};
    Places& p = places();
    // The condition variable waits on CLOCK_MONOTONIC, as steady_clock reads it.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(sinceEpoch / 1000000000), static_cast<long>(sinceEpoch % 1000000000)};
    pthread_mutex_lock(&p.mutex);
    // Such a request holds its worker whatever it does, so its wait takes
    // no room in the queue of new requests; only a place freed ends it.
    CostlyLedger::Short why;
    for (;;) {
        expireClaims(p);
        if (p.ledger.ask(r.repository, r.client, why) == CostlyLedger::Verdict::Take) break;
        const int rc = pthread_cond_timedwait(&p.freed, &p.mutex, &at);
        expireClaims(p);
        if (rc == ETIMEDOUT && p.ledger.ask(r.repository, r.client, why) != CostlyLedger::Verdict::Take) {
            std::optional<std::string> line = p.episodes.refused("a request resuming its answer", why,
                                                                 p.ledger.places(), p.ledger.share(why),
                                                                 CostlyEpisodes::Clock::now());
            gEpisode.store(true, std::memory_order_relaxed);
            pthread_mutex_unlock(&p.mutex);
            if (line) log::warning(*line);
            return Error::NoCostlyPlace;
        }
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
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    pthread_cond_broadcast(&p.freed);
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

CostlyPlace takeTransferPlace(std::string_view service, std::string_view what) {
    Requester& r = tRequester;
    if (service.empty() || r.holding > 0 || !r.serving || r.exempt) return takeCostlyPlace(what);
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    expireClaims(p);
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

}  // namespace mk
