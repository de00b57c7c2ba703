// mirrors.h: mirrors of outside repositories: cloned (and fetched when
// asked) at start-up, then kept current by polling their pull endpoint.
//
// Start-up, on the main thread:
//   checkMirrorOptions()  before anything is opened: every value has the
//                         form below, a name that can be reached (no empty,
//                         "." or ".." segment, given once) and a URL
//   (holdAndSweepRepoDirs, repo/push_leftovers.h, first: the clones and
//   fetches below run under the servers' hold, after the sweep)
//   setUpMirrors()        each `mirror` option "name,url[,description]":
//                         cloned into mirrordir/<sha1(url)>.git when
//                         missing (or left there by a clone that was
//                         stopped; one server at a time, the others using
//                         its clone), fetched with mirrors-fetch-on-startup,
//                         description written, recorded in
//                         mirrorNames/mirrorUrls; a clone that fails (or
//                         passes its deadline) is logged and left out, a
//                         fetch that fails leaves the mirror as it was
//   (clear + hydrateMap)  the map
//   startMirrorPolling()  the mirrors' pull keys drawn (repo/pull_keys.h:
//                         the keys file, and the crontab where
//                         /etc/crontabs is); then, inside a container, with
//                         mirrors and polling on, a thread that calls each
//                         mirror's pull endpoint once an hour, on the
//                         minute its crontab line has
//   stopMirrorPolling()   at shutdown
//
// After `listening`, on a thread of its own:
//   startCommitGraphWrites()  the commit-graph of each mirror set up
//                             without a current one, one after another,
//                             each within its deadline, with a line as it
//                             starts and one as it ends; pages read commits
//                             the slower way until the graph is there, then
//                             pick it up (CommitGraph::shared)
//   stopCommitGraphWrites()   at shutdown (and at exit): the write under
//                             way is killed, the rest left for next time
//
// The pull endpoint "/{repo}/pull" (pages/mirror_pull.cc) checks and
// spends the mirror's pull key (repo/pull_keys.h), then runs fetchMirror
// and rebuilds the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repo/pull_keys.h"
#include "repo/repo_map.h"
#include "support/run.h"

namespace mk {

// A `mirror` value split at its first two commas.
struct MirrorValue {
    std::string_view name;
    std::string_view url;
    std::string_view description;
};
std::optional<MirrorValue> splitMirrorValue(std::string_view value);

// Why `name` cannot be a mirror's name, or empty when it can: a byte
// outside A-Z a-z 0-9 - . / _, the reserved "-", an empty name, an
// empty, "." or ".." segment (such a name is never reached by a path), or
// the paths an owned repository may not take either: a first segment "-"
// or a file served at the root (isRootFileName), a name beginning with
// ".well-known".
std::string mirrorNameFault(std::string_view name);

// Checks every `mirror` value before anything is opened; on the first bad
// one logs a line that names the option and returns false.
bool checkMirrorOptions();

Status setUpMirrors();

// A clone is made in mirrordir under a name that begins with this, followed
// by the mirror's directory name, "-" and 16 hex digits, and renamed into
// place once whole; the server making it holds an flock on it meanwhile.
inline constexpr std::string_view kCloneTempPrefix = ".clone-";
// While a server judges a mirror's directory and, when it is missing or
// half-made, clones it and puts the clone in place, it holds an flock on
// the file kCloneTempPrefix + the directory name + this in mirrordir, so
// that servers starting together clone a mirror once. The file is removed
// by its holder; one nobody holds is swept like the temporaries.
inline constexpr std::string_view kCloneLockSuffix = ".lock";
// The file a clone made here gets once whole, before it is put in place: a
// mirror without a ref is taken for a clone stopped midway unless it has it.
inline constexpr const char* kWholeCloneMark = "mirror-cloned";

// Removes the temporaries and clone locks in `mirrorDir` (an open
// directory) that no server holds: what a clone stopped with its server
// left. One that another server holds is left alone. Only a failure to list
// the directory is an error.
Status sweepCloneTemps(int mirrorDir);

// Whether the repository `repoFd` holds any ref: a line of packed-refs or a
// loose ref file below refs/ (a lock, a ref being written, is none).
Result<bool> holdsAnyRef(int repoFd);
void startCommitGraphWrites();
void stopCommitGraphWrites();
Status startMirrorPolling();
void stopMirrorPolling();

// `git fetch --all --prune` in the mirror `entry`, its output capped at
// 50 KiB, stopped after `deadline` or once `client` (a socket, or -1) has
// gone; a fetch that succeeded then writes the mirror's commit-graph within
// the same bound. A run that did not end by itself is logged and its error
// returned; a fetch that failed is a result like any other.
Result<ChildResult> fetchMirror(const RepoEntry& entry, std::chrono::milliseconds deadline, int client);

// The URL with the password of its user information written as "***", for
// log lines.
std::string redactUrl(std::string_view url);

// The mirrors of the map in iteration order with the keys a poll carries,
// as the crontab has them (currentPullKeys, repo/pull_keys.h).
PullKeys mirrorPollTargets();

// One poll round for `minute` (0-59): requests the pull endpoint of every
// mirror whose line has that minute, over 127.0.0.1:`port`, with the keys
// read before the first request. Returns how many pulls were served (a
// refusal is a warning in the log).
size_t pollMirrorsAt(unsigned minute, uint16_t port);

}  // namespace mk
