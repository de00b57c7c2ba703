// pull_keys.h: the mirrors' pull keys, shared by every server on one data
// directory, the crontab that carries them, and the log of refused pulls.
//
// A key opens its mirror's pull endpoint once: the pull it opens draws that
// mirror a new key, and no other mirror's key changes. A poll reads the keys
// of all the mirrors it calls before it calls the first (the crontab holds
// them all; the poller reads them at the start of its round), so each must
// stay good until its own mirror's pull, however many others come first. A
// server draws keys for every one of its mirrors once, at start-up.
//
// Several servers may listen on one port, and a poll reaches whichever the
// kernel picks, so the keys live where all of them read them: the file
// kPullKeysFile in the data directory, one line per mirror,
//
//   <32 lower-case hex digits of the key> " " <mirror name> "\n"
//
// made 0600 (the keys let anyone who has them start fetches) and replaced
// whole by a rename. A mirror's key is the one the file holds for it; a
// server's own, kept in memory, only where the file holds none (no data
// directory, a file that cannot be read). The file and the crontab are
// written in one hold of an flock on kPullKeysLockFile beside it, so the two
// always carry the same keys, and a key is checked and spent inside that
// hold too: one key, one pull, whichever server it reaches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "repo/repo_map.h"

namespace mk {

inline constexpr const char* kPullKeysFile = "mirror-pull-keys";
inline constexpr const char* kPullKeysLockFile = "mirror-pull-keys.lock";

// {mirror name, key}, for the mirrors of a map in its iteration order.
using PullKeys = std::vector<std::pair<std::string, std::string>>;

// Draws a new key for every mirror of `map` and writes them to the keys file
// and, inside a container where /etc/crontabs exists, to the crontab.
// Start-up calls it once the map is built. A file that cannot be written
// is logged, never returned: this server's own keys then open its pulls.
// An error only when no random bytes could be drawn.
Status drawPullKeys(const RepoMap& map);

// Whether `key` (32 bytes) opens the pull of the mirror `entry`, one of the
// mirrors of `map`: it is the mirror's key (compared in constant time, so
// upper-case digits never match). A key that opens is spent at once: the
// mirror gets a new key, written as drawPullKeys writes them, and a second
// pull with the same key is refused, on this server and every other. An
// error only when no random bytes could be drawn.
Result<bool> spendPullKey(const RepoMap& map, const RepoEntry& entry, std::string_view key);

// The key a poll of each mirror of `map` carries, as the crontab has it.
PullKeys currentPullKeys(const RepoMap& map);

// The crontab: one line per mirror of `keys`, in its order, minutes
// counting 0..59 and round again, calling the pull endpoint on `port`.
std::string crontabText(const PullKeys& keys, uint16_t port);
// Writes `text` to "<dir>/root" (mode 0600: it holds the keys) and touches
// "<dir>/cron.update". Nothing is created when `dir` does not exist.
Status writeCrontabIn(const std::string& dir, std::string_view text);
// The port the crontab lines and the poller call: the bound port once the
// socket listens, the option's value before.
uint16_t pollPort();

// Refused pulls, for the log. Anybody may call a mirror's pull endpoint, and
// a flood of wrong keys must not flood the log: a mirror's refusal is a
// line at once when its last line is a minute old or more (or there is
// none), and is otherwise only counted, the count told by its next line.
class PullRefusals {
  public:
    using Clock = std::chrono::steady_clock;
    explicit PullRefusals(std::function<Clock::time_point()> clock = Clock::now) : clock_(std::move(clock)) {}
    // Notes a refusal of the mirror `name`: none when it is only counted;
    // otherwise it is to be logged now, with the number of refusals of the
    // mirror counted since its last line.
    std::optional<uint64_t> note(std::string_view name);
    // Another clock, with nothing noted yet: for tests.
    void reset(std::function<Clock::time_point()> clock);

  private:
    struct Seen {
        Clock::time_point logged;
        uint64_t counted = 0;
    };
    std::function<Clock::time_point()> clock_;
    std::mutex m_;
    std::unordered_map<std::string, Seen> seen_;
};

// The pull endpoint's. Its names are configured mirrors only (a refusal
// comes after the mirror is found), so it stays small.
PullRefusals& pullRefusals();

}  // namespace mk
