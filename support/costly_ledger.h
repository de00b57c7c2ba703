// costly_ledger.h: who holds the places for costly work, apart from the
// clock, the log and the threads.
//
// Keys are a repository's name and a client's address; "" for none (a
// request outside a repository counts for none). The places held may pass
// the places for a moment: an answer that lent its place while its client
// was slow takes one back at once when its client reads again, and nothing
// new is let in until the count is below the places again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

inline constexpr size_t kCostlyPlacesPerRepository = 2;
inline constexpr size_t kCostlyPlacesPerClient = 2;

class CostlyLedger {
  public:
    void configure(size_t places, size_t repositoryShare = kCostlyPlacesPerRepository,
                   size_t clientShare = kCostlyPlacesPerClient) {
        places_ = places;
        repositoryShare_ = repositoryShare;
        clientShare_ = clientShare;
    }
    size_t places() const { return places_; }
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
    // Few entries (one per holder at most, and the places held are at most
    // twice the places): a short list beats a map.
    struct Holder {
        std::string key;
        bool repo;
        size_t count;
    };
    std::vector<Holder> holders_;
};

}  // namespace mk
