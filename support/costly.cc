// costly.cc: the places for costly work, their queue and the lines that
// tell when requests were turned away from them.
#include "support/costly.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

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
// 0 where the variable is unset or does not read.
const size_t gPlacesGiven = envNumber("MK_COSTLY_PLACES", 0, 1, 4096, "a COUNT (1 to 4096)",
                                      "costly work takes half the workers' places");
const size_t gShareGiven =
    envNumber("MK_COSTLY_SHARE", 0, 1, 4096, "a COUNT (1 to 4096)",
              strCat("a repository and a client hold ", kCostlyPlacesPerRepository, " places at most"));

struct Places {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t freed;
    CostlyLedger ledger;
    CostlyEpisodes episodes;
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
    bool carried = false;  // the place held went on with work that outlives the request
};
thread_local Requester tRequester;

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

}  // namespace

void setCostlyWorkers(size_t workers) {
    size_t count = workers == 0 ? 0 : gPlacesGiven != 0 ? gPlacesGiven : workers / 2;
    if (workers > 1) count = std::min(count, workers - 1);
    if (workers > 0) count = std::max<size_t>(count, 1);
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.configure(count, workers, gShareGiven != 0 ? gShareGiven : kCostlyPlacesPerRepository,
                       gShareGiven != 0 ? gShareGiven : kCostlyPlacesPerClient);
    pthread_mutex_unlock(&p.mutex);
}

void noteCostlyClient(const sockaddr_storage& peer) {
    tRequester.serving = true;
    tRequester.exempt = false;
    tRequester.repository.clear();
    tRequester.client = peerAddressText(peer);
}

void noteCostlyRepository(std::string_view name) { tRequester.repository.assign(name); }

void exemptFromCostlyPlaces() { tRequester.exempt = true; }

void endCostlyRequest() {
    tRequester.serving = tRequester.exempt = tRequester.carried = false;
    tRequester.repository.clear();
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
    CostlyLedger::Short why;
    CostlyLedger::Verdict verdict = p.ledger.ask(r.repository, r.client, why);
    if (verdict == CostlyLedger::Verdict::Wait) {
        p.ledger.wait();
        const timespec until = monotonicAfter(kCostlyWaitMax);
        for (;;) {
            const int rc = pthread_cond_timedwait(&p.freed, &p.mutex, &until);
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
    if (verdict == CostlyLedger::Verdict::Take) {
        p.ledger.take(r.repository, r.client);
        pthread_mutex_unlock(&p.mutex);
        ++r.holding;
        place.taken_ = place.counted_ = true;
        return place;
    }
    std::optional<std::string> line =
        p.episodes.refused(what, why, p.ledger.places(), p.ledger.share(why), CostlyEpisodes::Clock::now());
    gEpisode.store(true, std::memory_order_relaxed);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::warning(*line);
    return place;
}

CostlyPlace::CostlyPlace(CostlyPlace&& other) noexcept : taken_(other.taken_), counted_(other.counted_) {
    other.taken_ = other.counted_ = false;
}

CostlyPlace::~CostlyPlace() {
    if (!counted_) return;
    Requester& r = tRequester;
    --r.holding;
    if (r.paused || r.carried) {
        r.paused = r.carried = false;
        return;
    }
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.give(r.repository, r.client);
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    pthread_cond_broadcast(&p.freed);
    if (line) log::info(*line);
}

bool pauseCostlyPlace() {
    Requester& r = tRequester;
    if (r.holding == 0 || r.paused) return false;
    r.paused = true;
    Places& p = places();
    pthread_mutex_lock(&p.mutex);
    p.ledger.give(r.repository, r.client);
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
        if (p.ledger.ask(r.repository, r.client, why) == CostlyLedger::Verdict::Take) break;
        if (pthread_cond_timedwait(&p.freed, &p.mutex, &at) == ETIMEDOUT &&
            p.ledger.ask(r.repository, r.client, why) != CostlyLedger::Verdict::Take) {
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
    r.paused = false;
    return {};
}

std::unique_ptr<CarriedCostlyPlace> carryCostlyPlace() {
    std::unique_ptr<CarriedCostlyPlace> carried(new CarriedCostlyPlace);
    Requester& r = tRequester;
    if (r.holding == 0 || r.paused || r.carried || !r.serving || r.exempt) return carried;
    r.carried = true;
    carried->held_ = true;
    carried->repository_ = r.repository;
    carried->client_ = r.client;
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
    const std::optional<std::string> line = settled(p);
    pthread_mutex_unlock(&p.mutex);
    if (line) log::info(*line);
}

}  // namespace mk
