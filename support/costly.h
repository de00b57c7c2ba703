// costly.h: the few places for work that can cost seconds.
//
// A page is cheap while it reads the repository itself; what can cost
// seconds is a run of git behind a page (a commit's diff and patch, a
// blame), an archive, a wait on the database's write lock. Each such piece
// of work takes a place among a bounded few for as long as it runs, where
// it starts, so that a result found ready elsewhere (a cache) costs none.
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

// Who the request on this thread is for: its client's address (set by the
// frame as a request starts, which also forgets the repository) and the
// repository it reads (set once the repository is known).
void noteCostlyClient(const sockaddr_storage& peer);
void noteCostlyRepository(std::string_view name);
// Git transfers and the mirrors' pull are served as they always were: their
// work takes no place. So is work outside a request (a mirror's fetch in the
// background, start-up).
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
    bool taken_ = false;
    bool counted_ = false;  // false for one nested in another of this thread's
};

// Takes a place for `what` ("a git run", "an archive", ...) for the request
// on this thread, waiting in the queue when that is allowed; one not taken
// has been counted in the episode of refusals (and began it, logged).
CostlyPlace takeCostlyPlace(std::string_view what);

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
    enum class Short { None, All, Repository, Client };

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
