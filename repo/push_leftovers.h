// push_leftovers.h: what a push stopped midway (a server killed while
// git-http-backend received objects or updated refs) leaves in a
// repository, found and removed at start-up, when no push can be running;
// the pack keeps of gone pushes also after a push the server stopped.
//
// Several servers may serve the same repositories at once (one port shared,
// a rolling restart), so "no push can be running" is not the start-up's to
// assume: each running server holds a shared lock on ".servers.lock" in
// each of its repository directories, and a start sweeps a directory only
// while its lock is its own alone. Kept in the repository directories and
// not the data directory: servers with different data directories (inside
// containers, by default) share the one repository volume.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

// Removes what a push stopped midway leaves in the repository at `repoDir`:
// the quarantine directories ("objects/tmp_objdir-incoming-*") in which
// the backend receives objects before it accepts them. Only at start-up,
// when no push can be running. Returns how many it removed.
size_t removeQuarantines(int repoDir);

// Removes the ref locks a push stopped midway leaves in the repository at
// `repoDir` ("refs/**/*.lock", "HEAD.lock", "packed-refs.lock",
// "shallow.lock"): a server killed while the backend updated refs takes
// git with it before git can remove them, and each would refuse every
// later update of its ref. Only at start-up, as above. Returns how many.
size_t removeRefLocks(int repoDir);

// Removes the ".keep" files of packs in the repository at `repoDir` whose
// receive-pack has gone. receive-pack moves a push's pack out of its
// quarantine before it updates the refs, with a ".keep" beside it that
// keeps `git gc` off it until the refs name its objects, and removes that
// file as it ends: one stopped in between leaves a pack no ref may ever
// name and no gc ever prunes. Only a ".keep" whose text is exactly what
// git writes, "receive-pack PID on HOST\n" (PID in decimal without a
// leading zero, below the kernel's pid_max), is a candidate, and only when
// HOST is this machine and no receive-pack runs as PID: any other was made
// by someone on purpose. The pack stays, for gc to judge. Safe while other
// pushes run. Returns how many it removed.
size_t removeOrphanedPackKeeps(int repoDir);

// What a push stopped midway left in the repository at `repoDir`, as paths
// relative to it, without removing anything: the quarantines, ref locks and
// orphaned pack keeps the three functions above would remove. For the line
// that names what a start leaves for a later one.
std::vector<std::string> findLeftovers(int repoDir);

// A repository directory a start sweeps: its name for the log lines, its
// open directory, and whether it lives with the mirrors or the owned ones.
// A repository is named by its folder's path, opened only while it is
// swept: a site of many repositories would otherwise hold one descriptor
// each for the whole sweep.
struct SweptRepo {
    std::string name;
    std::string path;
    bool mirror = false;
};

// The repositories a start serves, before it clones or fetches anything:
// each configured mirror whose clone directory is there, and each
// repositories row whose directory is there. One directory named twice
// (two mirrors of one URL) is listed once.
Result<std::vector<SweptRepo>> reposToSweep(const std::string& mirrorDir, const std::string& ownedDir);

// Which of them a sweep covers.
struct SweepScope {
    bool mirrors = true;
    bool owned = true;
};

// All of the above for every repository of `repos` in `scope`; the
// quarantines, locks and keeps removed together.
size_t removeAllQuarantines(const std::vector<SweptRepo>& repos, SweepScope scope = {});

// The name of the lock file every running server holds shared in each of
// its repository directories.
inline constexpr const char* kServersLock = ".servers.lock";

// Takes this server's hold on the repository directories `mirrorDir` and
// `ownedDir` (one hold when both are one directory) and, in each that no
// other running server holds, removes the leftovers of stopped pushes from
// the repositories of `repos` that live there. A start calls it before it
// clones or fetches a mirror, so that its own git runs come after the sweep
// and under the hold. A directory another server holds is left as it is,
// for a later start, and one log line says so, naming each repository and
// file left there. The holds last as long as the returned handles, which
// are closed on exec: a child that outlived the server must not keep a
// later start from sweeping. A directory whose lock cannot be opened is not
// swept and not held (a warning says why). Waits for another server's sweep
// to end, a minute at most, saying that it waits and for what: then
// ETIMEDOUT.
Result<std::vector<FileDesc>> holdAndSweepRepoDirs(const std::vector<SweptRepo>& repos, const std::string& mirrorDir,
                                                   const std::string& ownedDir);

}  // namespace mk
