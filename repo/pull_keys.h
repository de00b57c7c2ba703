// pull_keys.h: the mirrors' current pull keys, shared by every server on one
// data directory.
//
// Each rebuild of the map draws new keys for its mirrors, and the crontab
// (or the server's own poller) calls each mirror's pull endpoint with them.
// Several servers may listen on one port, and a poll reaches whichever the
// kernel picks, so the keys one server drew must be good on the others. Each
// rebuild therefore also writes its keys to the file kPullKeysFile in the
// data directory, one line per mirror:
//
//   <32 lower-case hex digits of the key> " " <mirror name> "\n"
//
// made 0600 (the keys let anyone who has them start fetches) and replaced
// whole by a rename, so that a reader sees one rebuild's keys or the next
// one's. The file and the crontab are written in one hold of an flock on
// kPullKeysLockFile beside it, so that the two always carry the same keys:
// the last rebuild's, of whichever server. The pull endpoint takes the
// file's key for a mirror as well as its own map's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "repo/repo_map.h"
#include "support/fd.h"

namespace mk {

inline constexpr const char* kPullKeysFile = "mirror-pull-keys";
inline constexpr const char* kPullKeysLockFile = "mirror-pull-keys.lock";

// The hold a rebuild takes around writing the keys file and the crontab.
// Waits a few seconds at most for another server's rebuild (a server that
// holds it longer is stuck): then held() is false, with a warning logged,
// and the keys file is left as it is.
class PullKeysLock {
  public:
    PullKeysLock();
    bool held() const { return fd_.valid(); }

  private:
    FileDesc fd_;
};

// Writes the keys of the mirrors in `map` to the keys file in the data
// directory, when `lock` is held and the map holds a mirror. A failure is
// logged, never returned: the rebuild goes on, and the keys it drew still
// open the pull endpoint of this server.
void publishPullKeys(const PullKeysLock& lock, const RepoMap& map);

// The keys file's keys by mirror name; empty when there is no file, or it is
// not a regular file of this server's user that no one else may read or
// write (a warning says so), or it cannot be read.
std::unordered_map<std::string, std::string> sharedPullKeys();

// Whether `key`, 32 bytes, opens the pull endpoint of the mirror `entry`:
// it is the entry's own key or the key the keys file holds for its name,
// compared in constant time.
bool pullKeyAccepted(const RepoEntry& entry, std::string_view key);

}  // namespace mk
