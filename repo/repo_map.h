// repo_map.h: the in-memory tree of folders and repositories, and how
// requests hold it.
//
// One map per folder, from a path segment (exact, case-sensitive) to a
// folder (its own map) or a repository (a RepoEntry), iterated in insertion
// order: mirrors first, in option order, then owned repositories by id.
//
// A rebuild never blocks a reader: it builds a whole new map beside the
// current one and swaps it in, while every request keeps the map it began
// with (a RepoMapHold) until it ends; an old map is freed with its last
// holder. Rebuilds run one at a time, so a later one never swaps in an
// older view. Whatever a request got from the map stays valid for the whole
// request, refreshes of its own included.
//
// Several servers may share one database and the repository directories.
// Each map remembers the stored change count it was built from (storage/
// repo_changes.h), and every request compares that with the count stored
// now before it takes its hold: a change any server stored is in the map a
// request reads, from that server's next request on.
//
// A change costs what it touches: the log beside the count names the
// repositories changed, and only their entries are read again; every other
// entry is shared, as it is, between the old map and the new. A change that
// moves no name (a description, an access level, a HEAD) makes the new map
// from the old by replacing those entries, sharing the rest of its slots;
// one that does (a rename, a repository made or removed) puts the sources
// through the insertions again. Either way the result is the map a whole
// build would give (the same sources in the same order go through the same
// insertion). A whole build is left for start-up, and for a map further
// behind than the log reaches.
//
// The map holds no repository's directory open, so the descriptors it
// holds do not grow with the repositories: an entry names its folder under
// the base directory (an owned repository's row uuid, a mirror's
// sha1(url).git), and a request opens it when it needs it (repoDir), for
// the rest of its hold; each worker keeps its last few open for its next
// requests, a bound of their own.
//
//   hydrateMap():           mirrordir/<sha1(url)>.git for each mirror
//                           option, then owneddir/<uuid> for each
//                           repositories row, swapped in
//   refresh():              the changes stored so far, from inside a request
//   followStoredChanges():  the same when another server stored a change
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <chrono>

#include "repo/git_repo.h"
#include "repo/kept_dirs.h"
#include "repo/repo_names.h"
#include "storage/db.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/fd.h"

namespace mk {

uint64_t nextRepoEntrySerial();

struct RepoEntry {
    std::string name;        // full name, folders joined by "/"
    std::string hypen_name;  // name with "/" turned into "-" (download names)
    std::string description; // row column, or a mirror's "description" file
    // The commit HEAD resolves to (git::getHEAD), 40 lower-case hex digits;
    // none for a repository without commits or without a HEAD.
    std::optional<std::string> headid;
    uint64_t owner = 0;      // 0 for every mirror
    // The repositories row this entry was built from; 0 for every mirror.
    // A row found later by name is this repository's only when ids agree.
    uint64_t row_id = 0;
    // The repository's folder: `dir_name` under the base directory `base`
    // holds open (the mirrors' or the owned repositories'), or a path of its
    // own when `base` is null. Opened by repoDir.
    std::shared_ptr<const FileDesc> base;
    std::string dir_name;
    // This entry among all the process ever made, never given twice: the
    // folders repoDir keeps open past a request are kept by it, so that an
    // entry read again (after a change) opens its folder again, as an
    // entry that held its folder open did.
    uint64_t serial = nextRepoEntrySerial();
    // The HEAD commit's committer time, read with `headid`, for the lists:
    // none without a HEAD commit or when it could not be read; a commit
    // whose time does not read has a head without `at`.
    struct HeadCommit {
        std::optional<DateTime> at;
    };
    std::optional<HeadCommit> head_commit;
    // What opening the folder gave when the map read it (folderFault,
    // kept_dirs.h): none while it opens with a HEAD in it. A stored
    // repository whose folder is not there, or not for the server to read,
    // stays in the map, listed without a head, and every page of it answers
    // that fault, whatever was built since: a map rebuilt, a settings save,
    // a restart. Put back, it is read again at once (followStoredChanges).
    std::optional<Error> folder_fault;
    // The HEAD the repository's last change note stored (storage/
    // repo_changes.h: 40 hex digits, "" for none), read with `headid`; none
    // when no note stored one. A reader that finds HEAD elsewhere owes the
    // other servers a note even when this map holds HEAD already: a server
    // started after a refused note read the new HEAD at its start.
    std::optional<std::string> noted_head;
    // The part at fault that kept the map from reading HEAD (partAtFault: a
    // `chmod 000` on HEAD, HEAD a folder or a link to nothing, packed-refs
    // a folder): the repository keeps its place, listed without a head, and
    // its pages name the part to the operator. Mended, the first page that
    // reads HEAD finds the head the map lacks and follows it as a push
    // (followHeadSeen). A HEAD that cannot be read is never taken for none.
    // A server that had the head keeps it (and its time in the lists) when
    // it reads the entry again during the fault.
    std::optional<PartFault> head_fault;
    // HEAD read, but its commit not, for a part at fault (the objects
    // folder or its packs of the wrong kind, or refused): as with
    // head_fault, a server that had the commit's time keeps it.
    bool head_commit_fault = false;
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_git_proto = AccessLevel::Off;
    AccessLevel access_git_proto_push = AccessLevel::Off;
    AccessLevel access_issues = AccessLevel::Off;
    AccessLevel access_issues_submit = AccessLevel::Off;
    AccessLevel access_issues_comment = AccessLevel::Off;
    AccessLevel access_readme = AccessLevel::Off;

    bool isMirror() const { return owner == 0; }
};

struct RepoMap;

struct RepoNode {
    // A folder's own map, or a repository. An entry is never changed once it
    // is in a map, and maps built one after the other share the entries of
    // the repositories that did not change.
    std::variant<std::unique_ptr<RepoMap>, std::shared_ptr<RepoEntry>> payload;
    bool isFolder() const { return payload.index() == 0; }
    // Reading the member that is not there is a bug in the map's own code.
    RepoMap& folder();
    RepoEntry& entry();
    const RepoEntry& entry() const;
};

struct RepoMap {
    struct Slot {
        std::string segment;
        RepoNode node;
        // Where a whole build puts the slot among its folder's: the order
        // key of the repository it is (mirrors first, in option order, then
        // owned rows by id), or for a folder the least of those below it,
        // the one whose insertion made it.
        uint64_t key = 0;
    };
    // The positions in `slots`, in the byte order of their segments.
    using Index = std::vector<uint32_t>;
    // Insertion order, which is the order of the keys. A map made from
    // another by an update is a copy of it that shares every slot but those
    // on the way to the entries changed, and the index until a name comes
    // or goes: such a copy costs a pointer per slot of the folders it goes
    // through, not an insertion per repository.
    std::vector<std::shared_ptr<Slot>> slots;
    std::shared_ptr<Index> index = std::make_shared<Index>();

    RepoNode* find(std::string_view segment) {
        const size_t at = position(segment);
        return at == slots.size() ? nullptr : &slots[at]->node;
    }
    const RepoNode* find(std::string_view segment) const {
        const size_t at = position(segment);
        return at == slots.size() ? nullptr : &slots[at]->node;
    }
    // The position in `slots` of `segment`, or slots.size() without one.
    size_t position(std::string_view segment) const;
    // Only a map being built inserts: a folder reached through a shared
    // slot would change in every map that holds it. The slot goes where
    // `key` puts it among the others; a whole build's keys only grow, so
    // its insertions append.
    RepoNode& insert(std::string_view segment, RepoNode node, uint64_t key = UINT64_MAX);
    // Puts `slot` where its key puts it (its segment must be free here).
    void insertSlot(std::shared_ptr<Slot> slot);
    // Takes the slot at `at` out, moving the later ones down.
    void erase(size_t at);
    bool empty() const { return slots.empty(); }

  private:
    // The index, this map's own from here on.
    Index& ownIndex();
};

// The map the calling thread holds; without a hold, the current one, which
// only start-up and tests may read that way (no rebuild runs beside them).
RepoMap& rootRepoMap();

// Holds the current map for the calling thread: rootRepoMap() answers it,
// and it lives, until the hold ends, whatever rebuilds swap in meanwhile. A
// rebuild made by the holder itself moves rootRepoMap() to the new map and
// keeps the old one alive too. Holds nest: an inner hold reads the map the
// outer one does, a rebuild made inside either moves the thread on for
// good (never back to a map older than one it read), and every map the
// thread read lives until the outermost hold ends. The directories repoDir
// opened stay open until then too, and all but the last few close then.
class RepoMapHold {
  public:
    RepoMapHold();
    ~RepoMapHold();
    RepoMapHold(const RepoMapHold&) = delete;
    RepoMapHold& operator=(const RepoMapHold&) = delete;
};
// Whether the calling thread holds the map.
bool repoMapHeld();

// The configured mirrors' names and URLs, parallel, in option order; filled
// once at start-up and read by every hydrateMap.
std::vector<std::string>& mirrorNames();
std::vector<std::string>& mirrorUrls();

// The clone directory name of a mirror URL: the SHA-1 of its bytes as 40
// lower-case hex digits, then ".git".
Result<std::string> mirrorDirName(std::string_view url);

// Inserts `entry` at the "/"-separated `path`, with the order key `key`
// (RepoMap::Slot). A path the map cannot hold (an empty segment, a name
// taken by a repository or a folder, a repository below a repository) is
// refused with false and leaves the map unchanged.
bool insertMapPath(RepoMap& root, std::string_view path, std::shared_ptr<RepoEntry> entry,
                   uint64_t key = UINT64_MAX);
bool insertMapPath(RepoMap& root, std::string_view path, RepoEntry entry);

// True when a repository may be created under `path` (or one renamed to
// it): no node of that name, no repository on the way, no empty segment.
bool lookupMapPath(const RepoMap& root, std::string_view path);

// The repository at the "/"-separated `path` in `map`, or null (none there,
// or a folder).
const RepoEntry* entryAt(const RepoMap& map, std::string_view path);

// Swaps in an empty map; the old one's base directories close with its
// last holder.
void clear();
// Builds a new map from the mirrors and the owned repositories and swaps it
// in. A repository whose folder is at fault (not there, or not for the
// server to read: folderFault) stays in it with that fault (RepoEntry::
// folder_fault), and so does one whose HEAD is refused to the server
// (head_fault), without a head; one whose HEAD or head commit cannot be
// read otherwise is left out with a log line, and so is an owned row whose
// name is not free beside the mirrors in the map (repoNameFreeAmong): a
// mirror keeps its name and its Git address. An owned row new to this server's map whose
// folder (or its HEAD) is not there yet is left out, without an error: the
// server that stored the row is making it, and the first request after it
// is made puts it in. A row this map served before keeps its place with its
// fault, and so does every row at a build `AtStart`, which knows nothing of
// their past: a folder not there then is far more likely one gone than one
// being made in that instant, and if it is the latter it is served from
// the first request after it is made all the same. The start's build logs
// each fault once; later builds leave that to the requests that meet it. A
// build that fails as a whole (no memory, the database) swaps nothing in.
enum class MapBuild : uint8_t { Running, AtStart };
Status hydrateMap(MapBuild build = MapBuild::Running);
// Brings the map up to the stored changes during a request (see
// RepoMapHold), reading again only the repositories they name. A change
// stored in the rows is already counted (the triggers); this server's map
// follows it now rather than at its next request.
Status refresh();
// For a change the rows do not show (a new repository's directory made
// after its row, a HEAD moved by a push or a fetch): stores it, so that
// every server reads the repository again at its next request, then
// refresh(). `entry` names the repository: its row, or the mirror's folder.
// With `head` (40 hex digits, "" for none), that is stored as the HEAD the
// note is for (RepoEntry::noted_head). The note's statements are not
// logged on their own: a failure is for the caller to tell, once
// (firstNoteFailure).
Status refreshEverywhere(const RepoEntry& entry, std::optional<std::string_view> head = std::nullopt);
Status refreshEverywhereRow(uint64_t rowId, std::optional<std::string_view> head = std::nullopt);

// Whether a change note of `entry` that failed with `error` is news: true
// the first time for that repository and that reason, when the caller tells
// it; false while the same failure meets every request that tries again (a
// full disk, a lock held for minutes), until a note of it is stored.
bool firstNoteFailure(const RepoEntry& entry, Error error);
// Called at the start of every request, before its RepoMapHold: when the
// stored change count is not the one the current map was built from, or a
// repository left out for its folder not made yet now has it, the map is
// brought up to date first (one update for all the requests that noticed).
// Nearly free when nothing was committed (repositoriesChangeCount). An
// update that fails keeps the last map served, with an error line, and is
// not tried again before kRetryPause has passed on the map's clock.
Status followStoredChanges();
inline constexpr std::chrono::seconds kRetryPause{2};

// The clock the retry pause is read on; tests set their own (null: the
// steady clock).
using RepoMapClock = std::chrono::steady_clock::time_point (*)();
void setRepoMapClock(RepoMapClock clock);

// What the map's builds have read since the process started: builds made
// whole, and entries read (a repository's directory, HEAD and head commit),
// whole builds included.
struct RepoMapCounts {
    uint64_t wholeBuilds = 0;
    uint64_t entriesRead = 0;
    uint64_t failedUpdates = 0;
    // Entries put into a new map: each one a whole assembly inserts, and
    // each one an update that changed no name replaces.
    uint64_t entriesPlaced = 0;
};
RepoMapCounts repoMapCounts();

// The commit HEAD of the repository directory `dir` stands for, as the
// map's entries hold it (RepoEntry::headid): none for an unborn branch; an
// error for a directory without HEAD.
Result<std::optional<std::string>> headIdOf(int dir);
// After a push or a fetch into `entry`'s directory `dir`, whose HEAD stood
// for `before` (headIdOf read before the run): refreshEverywhere() when
// HEAD now stands for another commit, or when either reading failed. A push
// to another branch than HEAD's changes nothing any map shows, and costs no
// server anything.
Status refreshAfterRefsMoved(const RepoEntry& entry, int dir, const Result<std::optional<std::string>>& before);

// A page read HEAD of `entry`'s folder and found `head` (none for an
// unborn branch). When the map holds another, HEAD moved without the map
// following it: behind the server's back (a push with git straight into
// the folder, a hook, a script), or by a push through a server whose change
// note the database refused. When the map holds it but the stored note is
// for another (RepoEntry::noted_head), this server read it at its start
// after such a refusal, and the servers running before it do not show it.
// Either way the change is stored and followed as a push through the server
// is (refreshEverywhere), so that the lists of every server show it from
// their next request on. Nothing is stored when the map the request moved
// on to holds `head` already, noted (repoDir followed a folder found
// replaced, or another request stored it). A failure to store it is logged
// once (firstNoteFailure), not returned: the page read the folder itself
// and is right either way, and the next page that reads HEAD tries again.
void followHeadSeen(const RepoEntry& entry, std::optional<std::string_view> head);
void followHeadSeen(const RepoEntry& entry, const std::optional<git::ObjId>& head);
// A page read the commit HEAD stands for, which the map holds as `entry`'s
// head without its commit: the map could not read it then (objects the
// server was refused, mended since). Stored and followed as followHeadSeen
// does, so that every server's lists show its time again.
void followHeadCommitSeen(const RepoEntry& entry);

}  // namespace mk
