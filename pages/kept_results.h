// kept_results.h: the results of git's costliest runs behind pages, kept on
// disk so that a repeated view reads them instead of paying git again.
//
// A commit's .stat, .diff and .patch, and the blame of a file at a commit,
// never change once the commit's id names them: each is kept, the first
// time a run ends whole, as one file in the folder "kept-results" of the
// data directory. Only whole, successful runs are kept; a run cut at its
// CPU bound, stopped by its client or failed leaves nothing. A file is
// written under a temporary name and renamed into place, so several
// servers sharing the data directory read each other's results and never
// a half-written one; it is on the disk before it takes its name. Its head
// holds its key, its length and the SHA-256 of the result: the first two
// are checked before a byte is sent, the digest as the bytes are read, so
// that a file changed where it lies (a bad block, a hand, a tool) is never
// taken for git's output.
//
// Only a regular file is read as a result: anything else in a result's
// place (a FIFO, a device, a link, an empty folder) is removed unopened; a
// folder holding something is left, and said once. The folder of results
// is made again when it has gone. A folder that keeps nothing (a link in
// its place, read-only, unreadable, full) is told once with its errno,
// again when the reason changes, and when it keeps results again; pages
// are served all the same, each view paying git.
//
// The key names the repository by its store, not its name: a random
// identity kept in the repository folder (".store-id", made at the first
// kept result). A repository renamed keeps its results; one deleted and
// made again under the same name, or a mirror cloned again, gets a new
// identity and never reads the old one's. The key holds the build and
// git's version too, whose output a result is. Access to the repository
// and the commit's presence in it are checked before a result is read.
//
// The folder holds at most keptResultsBytes() in all, the results used
// least lately removed first; a result larger than a quarter of that is
// not kept.
//
//   std::optional<KeptKey> key = keptKey(repo.dir(), id, "stat");
//   if (key && TRY(sendKept(*key, body))) return {};   // body: a ResponseBody
//   KeepingWriter copy(body, key);
//   TRY(runGit(..., copy));
//   copy.keep();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "repo/git_repo.h"
#include "server/response.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/fd.h"
#include "support/writer.h"

namespace mk {

// The most the kept results take on disk, all servers sharing the data
// directory together: 1 GiB, or MK_KEPT_RESULTS_BYTES read at start (0
// keeps nothing). Each server checks the folder's size again once its own
// results since the last look pass a sixteenth of it, so N servers
// together may pass it by N sixteenths for a moment.
inline constexpr uint64_t kKeptResultsBytes = uint64_t(1) << 30;
uint64_t keptResultsBytes();

// At start: the folder is made (or its fault told at once), and the
// temporaries ".new-..." that writers which died left in it are removed
// and counted in the log. Several servers may share the data directory:
// a temporary another one is writing is held by its writer's lock, or was
// written within the last minute, and is left to it.
void tidyKeptResults();

// The folder of kept results as a view found it (kept_results.cc).
struct KeptFolder;

// Where a result is kept and what its head must say.
struct KeptKey {
    std::string file;  // the SHA-256 of `text`, in hex
    std::string text;
    // The folder the result is read from and kept in: held by the view, so
    // that a folder removed and made again meanwhile is never mixed with
    // the new one.
    std::shared_ptr<const KeptFolder> folder;
};

// The key of `form` of `commit` (and of `path`, for a blame) in the
// repository at `repoDir`; nullopt when nothing is kept for it (kept
// results off, no data directory, a store whose identity can neither be
// read nor written).
std::optional<KeptKey> keptKey(int repoDir, const git::ObjId& commit, std::string_view form,
                               std::string_view path = {});

// Writes the result kept under `key` to `out`, and marks it used: false
// when there is none whole. A file whose bytes are found changed as they
// are read is removed (and logged) and gives false too, after its bytes
// went to `out`: the caller drops what `out` holds. An error is the
// read's or `out`'s, after some of the result may have been written.
Result<bool> sendKept(const KeptKey& key, Writer& out);

// The same into an answer's empty body. A changed file found while the
// body is still held is dropped from it, and gives false: the caller runs
// git as if nothing was kept. One found after the body began to go out
// (a result larger than what the server holds for one answer) cuts the
// answer: E_ECONNRESET, so that the connection is reset and the client
// never takes the part for the whole.
Result<bool> sendKept(const KeptKey& key, ResponseBody& body);

// Passes every write to `inner` and copies it to a new file beside the kept
// results, while the copy stays within a result's bound; keep() puts the
// copy in place once the run has ended whole. A copy never kept is removed.
// Without a key, or when the copy fails, it only passes the writes on.
class KeepingWriter final : public Writer {
  public:
    KeepingWriter(Writer& inner, const std::optional<KeptKey>& key);
    ~KeepingWriter() override;
    KeepingWriter(const KeepingWriter&) = delete;
    KeepingWriter& operator=(const KeepingWriter&) = delete;
    Status write(std::string_view bytes) override;
    void keep();

  private:
    void drop();
    Writer& inner_;
    const KeptKey* key_ = nullptr;
    FileDesc file_;
    std::string temp_;
    uint64_t bytes_ = 0;
    uint64_t headBytes_ = 0;
    std::optional<Digester> digest_;
};

// Keeps `result`, a run's whole output already in memory, under `key`.
void keepResult(const std::optional<KeptKey>& key, std::string_view result);

}  // namespace mk
