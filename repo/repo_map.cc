#include "repo/repo_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "repo/git_repo.h"
#include "repo/parts.h"
#include "repo/refs.h"
#include "storage/model.h"
#include "storage/repo_changes.h"
#include "support/costly.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/parallel.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/ulid.h"
#include "tracing/trace.h"

namespace mk {

namespace {
// The current map. gSwap guards only the pointer, held for a copy or a
// swap and never across a build or a request; gBuild puts rebuilds in a
// row. Never destroyed: workers may outlive main's statics.
std::mutex& swapLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::mutex& buildLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::shared_ptr<RepoMap>& currentMap() {
    static auto* map = new std::shared_ptr<RepoMap>(std::make_shared<RepoMap>());
    return *map;
}
// The map the thread's holds read (none outside a hold), the number of
// them in force, and the maps a rebuild made inside them moved the thread
// past: what the request took from those stays valid until the outermost
// hold ends.
thread_local std::shared_ptr<RepoMap> tHeld;
thread_local unsigned tHolds = 0;
thread_local std::vector<std::shared_ptr<RepoMap>> tPassed;
std::atomic<uint64_t> gEntrySerials{0};

// The stored change count (storage/repo_changes.h) the current map was
// built from, set with each swap; kNotBuilt for an empty map, which the
// next request therefore builds. Read without a lock at every request's
// start.
constexpr uint64_t kNotBuilt = UINT64_MAX;
std::atomic<uint64_t> gBuiltFrom{kNotBuilt};

std::shared_ptr<RepoMap> loadCurrent() {
    std::lock_guard<std::mutex> hold(swapLock());
    return currentMap();
}

// Installs `map` and moves the caller's holds, if any, onto it (the map
// they read until now lives on for what the request already took).
void install(std::shared_ptr<RepoMap> map, uint64_t builtFrom) {
    std::shared_ptr<RepoMap> old;
    {
        std::lock_guard<std::mutex> hold(swapLock());
        old = std::exchange(currentMap(), map);
        gBuiltFrom.store(builtFrom, std::memory_order_release);
    }
    if (tHeld) tPassed.push_back(std::exchange(tHeld, std::move(map)));
    // `old` is released here, outside the swap lock: freeing a large map
    // (closing its directories) must not hold up readers taking theirs.
}
std::vector<std::string> gMirrorNames;
std::vector<std::string> gMirrorUrls;

constexpr size_t kDescriptionMax = 1048576;

// Reads a small file inside `dir` whole; larger than `max` is StreamTooLong.
Result<std::string> readSmallFileAt(int dir, const char* name, size_t max) {
    // Opened as every part is: a FIFO there would hold the map's build, and
    // every request with it.
    FileDesc fd = TRY(openPart(dir, name, PartKind::File, PartLink::Refuse));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return lastErrno();
    if (static_cast<uint64_t>(st.st_size) > max) return Error::StreamTooLong;
    std::string out;
    TRY(readToEnd(fd.get(), out, max, Error::StreamTooLong));
    return out;
}

// The id HEAD stands for, as text for the entry; none for an unborn
// branch or a HEAD that names nothing we follow. A directory without a
// HEAD file is not a repository at all: that is an error, so the map
// skips it with a log line rather than listing an empty repository.
Result<std::optional<std::string>> headIdText(int dir) {
    if (::faccessat(dir, "HEAD", F_OK, AT_SYMLINK_NOFOLLOW) != 0) return lastErrno();
    // Read under the map's build lock, or for the lists after a push: the
    // packed-refs a HEAD's branch may be in is parsed for everyone, never
    // refused for want of one request's place.
    const CostlyCheckpointsOff everyones;
    auto head = TRY(git::getHEAD(std::pmr::get_default_resource(), dir));
    if (!head) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(head->text()));
}

std::string hyphenated(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '/') c = '-';
    }
    return out;
}

// What the lists show of the HEAD commit: read now, with HEAD, so that a
// list formats what the map holds instead of reading every repository at
// every view. A commit that does not read leaves the head out, as the lists
// always have; only running out of memory is an error.
Result<std::optional<RepoEntry::HeadCommit>> readHeadCommit(int dir, const std::optional<std::string>& headid) {
    if (!headid) return std::optional<RepoEntry::HeadCommit>{};
    std::optional<git::ObjId> id = git::ObjId::fromHex(*headid);
    if (!id) return std::optional<RepoEntry::HeadCommit>{};
    std::pmr::unsynchronized_pool_resource mem;
    git::GitRepo repo(&mem, dir);
    // Read under the map's build lock, for every request.
    const CostlyCheckpointsOff everyones;
    // The object alone, not getCommit: that loads the mailmap first (HEAD,
    // its commit and its root tree read again, per repository), which only
    // renames people and never moves the committer's time.
    Result<std::optional<git::Object>> obj = repo.getObjectOwned(*id);
    if (!obj.ok()) {
        if (obj.error() == Error::OutOfMemory) return Error::OutOfMemory;
        return std::optional<RepoEntry::HeadCommit>{};
    }
    if (!*obj || (*obj)->type != git::ObjectType::commit) return std::optional<RepoEntry::HeadCommit>{};
    git::Commit commit(&mem);
    commit.raw = std::move((*obj)->data);
    if (Status parsed = git::parseCommit(commit); !parsed) {
        if (parsed.error() == Error::OutOfMemory) return Error::OutOfMemory;
        return std::optional<RepoEntry::HeadCommit>{};
    }
    return std::optional<RepoEntry::HeadCommit>{RepoEntry::HeadCommit{commit.committer.at}};
}

std::atomic<uint64_t> gEntriesRead{0}, gWholeBuilds{0}, gFailedUpdates{0}, gEntriesPlaced{0};

// Reads what an entry holds of its directory: HEAD, the head commit's time
// and, for a mirror, its description. The directory is open only meanwhile.
// A folder at fault (folderFault) is noted in the entry besides the error;
// a part at fault that keeps HEAD from being read only in the entry
// (head_fault): the repository is served without a head, for its pages to
// tell.
// An owned row's folder without a HEAD is one not made yet, or not whole:
// not there. A mirror's is there, but no repository: start-up clones a
// mirror whose folder is missing or empty, so this one is broken, left out.
Status readDirectory(RepoEntry& e, bool mirror) {
    gEntriesRead.fetch_add(1, std::memory_order_relaxed);
    Result<FileDesc> opened =
        mirror ? openDirAt(e.base->get(), e.dir_name) : openRepoFolder(e.base->get(), e.dir_name);
    if (!opened && folderFault(opened.error()) != FolderFault::None) e.folder_fault = opened.error();
    FileDesc dir = TRY(std::move(opened));
    if (mirror) e.description = TRY(readSmallFileAt(dir.get(), "description", kDescriptionMax));
    Result<std::optional<std::string>> head = headIdText(dir.get());
    if (!head && mayBePartFault(head.error())) {
        if (std::optional<PartFault> part = partAtFault(dir.get())) {
            e.head_fault = std::move(*part);
            return {};
        }
    }
    e.headid = TRY(std::move(head));
    e.head_commit = TRY(readHeadCommit(dir.get(), e.headid));
    if (e.headid && !e.head_commit) e.head_commit_fault = partAtFault(dir.get()).has_value();
    return {};
}

// `now` is `was` read again, by a running server. A part at fault that
// kept it from reading HEAD or its commit is no move of HEAD: the lists go
// on showing the head and the time the server had, until the fault is
// mended and a page reads HEAD again (followHeadSeen). Another folder, or
// one the server never had a head of, keeps what it read. `was` may have
// kept its head so itself, at an earlier read during the fault.
void keepHeadThroughFault(const RepoEntry* was, RepoEntry& now) {
    if (was == nullptr || !was->headid || was->folder_fault) return;
    if (was->row_id != now.row_id || was->dir_name != now.dir_name) return;
    if (now.head_fault) {
        now.headid = was->headid;
        now.head_commit = was->head_commit;
    } else if (now.head_commit_fault && now.headid == was->headid) {
        now.head_commit = was->head_commit;
    }
}

Result<std::shared_ptr<RepoEntry>> buildMirror(const std::shared_ptr<const FileDesc>& mirrorDir, size_t i) {
    const std::string& name = gMirrorNames[i];
    auto made = std::make_shared<RepoEntry>();
    RepoEntry& e = *made;
    e.base = mirrorDir;
    e.dir_name = TRY(mirrorDirName(gMirrorUrls[i]));
    // A mirror at fault is made all the same: it keeps its place and its
    // name, and its pages say what is wrong.
    if (Status read = readDirectory(e, true); !read && !e.folder_fault) return read.error();
    e.name = name;
    e.hypen_name = hyphenated(name);
    e.owner = 0;
    e.access_git_webui = AccessLevel::Public;
    e.access_git_proto = AccessLevel::Public;
    e.access_git_proto_push = AccessLevel::Off;
    e.access_issues = AccessLevel::Off;
    e.access_issues_submit = AccessLevel::Off;
    e.access_issues_comment = AccessLevel::Off;
    e.access_readme = AccessLevel::Public;
    return made;
}

// One repository a build turns into an entry, in the map's order: the
// mirrors in option order, then the owned rows by id. A build keeps its
// sources, so that the next one reads only the changed ones again.
struct Source {
    enum class State : uint8_t {
        Served,   // in the map, unless its name is taken there
        Pending,  // an owned row whose folder or HEAD is not made yet
        Broken,   // left out with an error line
        Faulty,   // in the map as Served is, its folder at fault (folder_fault)
    };
    uint64_t row_id = 0;  // 0 for a mirror
    State state = State::Broken;
    // An owned row's entry is there in every state (its name is needed for
    // the order of the insertions); a broken mirror has none.
    std::shared_ptr<RepoEntry> entry;
};

// Whether a source of `state` has its place in the map.
bool inMap(Source::State state) { return state == Source::State::Served || state == Source::State::Faulty; }

// An owned row's entry before its directory is read.
std::shared_ptr<RepoEntry> ownedEntry(const std::shared_ptr<const FileDesc>& ownedDir, const Repository& row) {
    auto made = std::make_shared<RepoEntry>();
    RepoEntry& e = *made;
    std::array<char, 26> uuid = formatUlid(row.uuid);
    e.base = ownedDir;
    e.dir_name.assign(uuid.data(), uuid.size());
    e.name = std::string(row.name);
    e.hypen_name = hyphenated(e.name);
    e.description = std::string(row.description);
    e.owner = row.owner;
    e.row_id = row.id;
    e.access_git_webui = row.access_git_webui;
    e.access_git_proto = row.access_git_proto;
    e.access_git_proto_push = row.access_git_proto_push;
    e.access_issues = row.access_issues;
    e.access_issues_submit = row.access_issues_submit;
    e.access_issues_comment = row.access_issues_comment;
    e.access_readme = row.access_readme;
    return made;
}

// An owned row's source, from its entry and how reading its directory went.
// A folder or HEAD not there of a row new to the map is taken for a
// repository whose server stored the row and is making its folder now: it
// waits. One the map had in it (`had`), or any at the start's build, is a
// folder gone: it keeps its place with its fault, as one the server may not
// read does. The start's build tells each fault; a later one leaves that
// to the requests that meet it, once each.
Result<Source> ownedSource(std::shared_ptr<RepoEntry> entry, Status read, MapBuild build, bool had) {
    Source src;
    src.row_id = entry->row_id;
    src.entry = std::move(entry);
    const RepoEntry& e = *src.entry;
    if (!read) {
        if (read.error() == Error::OutOfMemory) return read.error();
        if (e.folder_fault) {
            if (folderNotThere(*e.folder_fault) && !had && build != MapBuild::AtStart) {
                log::debugIn("repo", "repository '", e.name, "' waits for its folder ", e.dir_name);
                src.state = Source::State::Pending;
                return src;
            }
            if (build == MapBuild::AtStart) logFolderFault(e, *e.folder_fault);
            src.state = Source::State::Faulty;
        } else {
            log::errorIn("repo", "skipping repository '", e.name, "': ", errorName(read.error()));
            src.state = Source::State::Broken;
        }
        return src;
    }
    src.state = Source::State::Served;
    if (e.head_fault && build == MapBuild::AtStart) logPartFault(e, *e.head_fault);
    return src;
}

Result<Source> buildOwned(const std::shared_ptr<const FileDesc>& ownedDir, const Repository& row, bool had) {
    std::shared_ptr<RepoEntry> entry = ownedEntry(ownedDir, row);
    Status read = readDirectory(*entry, false);
    return ownedSource(std::move(entry), read, MapBuild::Running, had);
}

// A first build reads the owned repositories' folders on start-up's
// threads, while nothing is served yet; later builds read on the one thread
// that asked: they run beside the requests.

// Everything a build made: the base directories (the only descriptors the
// map holds) and the sources, of which the owned ones are in id order.
struct Built {
    std::shared_ptr<const FileDesc> mirrorDir, ownedDir;
    std::vector<Source> sources;
    size_t mirrors = 0;  // the first `mirrors` sources
    // Served sources the map leaves out for their names: while there are
    // none, a name that comes or goes changes no other source's fate.
    size_t leftOut = 0;
};

// Where a whole build inserts `src`, the `i`th source: the mirrors first,
// in option order, then the owned rows by id (RepoMap::Slot::key).
uint64_t orderKey(const Source& src, size_t i) {
    constexpr uint64_t kOwned = uint64_t{1} << 63;
    return src.row_id != 0 ? kOwned | src.row_id : i;
}

// The map of `built`: the same sources in the same order always give the
// same map, however many of them were read again. A mirror keeps its name
// over an owned row, and so its Git address too: a row that would take a
// mirror's address, or whose own address a mirror takes, is left out as a
// row of the mirror's exact name is. Serving it would split one name
// between two repositories, its pages one and its address the other.
std::shared_ptr<RepoMap> assemble(Built& built) {
    auto map = std::make_shared<RepoMap>();
    std::vector<std::string> mirrorsServed;
    built.leftOut = 0;
    for (size_t i = 0; i < built.mirrors; ++i) {
        const Source& src = built.sources[i];
        if (!src.entry || !inMap(src.state)) continue;
        if (insertMapPath(*map, src.entry->name, src.entry, orderKey(src, i))) {
            mirrorsServed.push_back(src.entry->name);
            continue;
        }
        log::warningIn("repo", "skipping mirror '", src.entry->name, "': the name is already taken in the map");
        ++built.leftOut;
    }
    for (size_t i = built.mirrors; i < built.sources.size(); ++i) {
        const Source& src = built.sources[i];
        if (!inMap(src.state)) continue;
        const std::string& name = src.entry->name;
        if (repoNameFreeAmong(name, mirrorsServed) && insertMapPath(*map, name, src.entry, orderKey(src, i))) continue;
        log::warningIn("repo", "skipping repository '", name, "': the name is already taken in the map");
        ++built.leftOut;
    }
    return map;
}

}  // namespace

RepoMap& RepoNode::folder() {
    if (!isFolder()) panic("RepoNode: read branch, but leaf is active");
    return *std::get<0>(payload);
}
RepoEntry& RepoNode::entry() {
    if (isFolder()) panic("RepoNode: read leaf, but branch is active");
    return *std::get<1>(payload);
}
const RepoEntry& RepoNode::entry() const {
    if (isFolder()) panic("RepoNode: read leaf, but branch is active");
    return *std::get<1>(payload);
}

size_t RepoMap::position(std::string_view segment) const {
    const Index& ix = *index;
    const auto it = std::lower_bound(ix.begin(), ix.end(), segment,
                                     [&](uint32_t at, std::string_view s) { return slots[at]->segment < s; });
    return it == ix.end() || slots[*it]->segment != segment ? slots.size() : *it;
}

RepoMap::Index& RepoMap::ownIndex() {
    // The index of a copy is its original's until a name comes or goes.
    if (index.use_count() > 1) index = std::make_shared<Index>(*index);
    return *index;
}

void RepoMap::insertSlot(std::shared_ptr<Slot> slot) {
    Index& ix = ownIndex();
    const auto named = std::lower_bound(ix.begin(), ix.end(), std::string_view(slot->segment),
                                        [&](uint32_t at, std::string_view s) { return slots[at]->segment < s; });
    const auto place = std::upper_bound(slots.begin(), slots.end(), slot->key,
                                        [](uint64_t key, const std::shared_ptr<Slot>& s) { return key < s->key; });
    const auto at = static_cast<uint32_t>(place - slots.begin());
    // A whole build appends: only a slot put between others moves any.
    if (at != slots.size()) {
        for (uint32_t& p : ix) p += p >= at ? 1 : 0;
    }
    ix.insert(named, at);
    slots.insert(place, std::move(slot));
}

RepoNode& RepoMap::insert(std::string_view segment, RepoNode node, uint64_t key) {
    auto slot = std::make_shared<Slot>(Slot{std::string(segment), std::move(node), key});
    RepoNode& placed = slot->node;
    gEntriesPlaced.fetch_add(placed.isFolder() ? 0 : 1, std::memory_order_relaxed);
    insertSlot(std::move(slot));
    return placed;
}

void RepoMap::erase(size_t at) {
    Index& ix = ownIndex();
    const auto named = std::lower_bound(ix.begin(), ix.end(), std::string_view(slots[at]->segment),
                                        [&](uint32_t p, std::string_view s) { return slots[p]->segment < s; });
    ix.erase(named);
    for (uint32_t& p : ix) p -= p > at ? 1 : 0;
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(at));
}

RepoMap& rootRepoMap() {
    if (tHeld) return *tHeld;
    return *loadCurrent();
}

RepoMapHold::RepoMapHold() {
    if (tHolds++ == 0) tHeld = loadCurrent();
}
RepoMapHold::~RepoMapHold() {
    if (--tHolds != 0) return;
    tHeld.reset();
    tPassed.clear();
    endRepoDirsHold();
}

bool repoMapHeld() { return tHolds != 0; }

uint64_t nextRepoEntrySerial() { return gEntrySerials.fetch_add(1, std::memory_order_relaxed) + 1; }

std::vector<std::string>& mirrorNames() { return gMirrorNames; }
std::vector<std::string>& mirrorUrls() { return gMirrorUrls; }

Result<std::string> mirrorDirName(std::string_view url) {
    Sha1Digest d = TRY(sha1(url));
    std::string out(40, '\0');
    hexLowerInto(d, out);
    return out + ".git";
}

bool insertMapPath(RepoMap& root, std::string_view path, RepoEntry entry) {
    return insertMapPath(root, path, std::make_shared<RepoEntry>(std::move(entry)));
}

bool insertMapPath(RepoMap& root, std::string_view path, std::shared_ptr<RepoEntry> entry, uint64_t key) {
    auto segs = repoPathSegments(path);
    if (!segs) return false;
    // Check the whole walk first, so a refusal changes nothing.
    RepoMap* map = &root;
    size_t i = 0;
    for (; i + 1 < segs->size(); ++i) {
        RepoNode* node = map->find((*segs)[i]);
        if (node == nullptr) break;
        if (!node->isFolder()) return false;
        map = &node->folder();
    }
    if (i + 1 == segs->size() && map->find(segs->back()) != nullptr) return false;
    for (; i + 1 < segs->size(); ++i) {
        RepoNode& made = map->insert((*segs)[i], RepoNode{std::make_unique<RepoMap>()}, key);
        map = &made.folder();
    }
    map->insert(segs->back(), RepoNode{std::move(entry)}, key);
    return true;
}

bool lookupMapPath(const RepoMap& root, std::string_view path) {
    auto segs = repoPathSegments(path);
    if (!segs) return false;
    const RepoMap* map = &root;
    for (size_t i = 0; i < segs->size(); ++i) {
        const RepoNode* found = map->find((*segs)[i]);
        if (found == nullptr) return true;
        const RepoNode& node = *found;
        if (!node.isFolder()) return false;
        if (i + 1 == segs->size()) return false;
        map = std::get<0>(node.payload).get();
    }
    return false;
}

const RepoEntry* entryAt(const RepoMap& map, std::string_view path) {
    const size_t slash = path.find('/');
    const RepoNode* node = map.find(path.substr(0, slash));
    if (node == nullptr) return nullptr;
    if (slash == std::string_view::npos) return node->isFolder() ? nullptr : &node->entry();
    return node->isFolder() ? entryAt(*std::get<0>(node->payload), path.substr(slash + 1)) : nullptr;
}

namespace {

// The sources of the current map, which only builds read and replace,
// under the build lock.
Built& lastBuilt() {
    static Built* built = new Built;
    return *built;
}

// The owned rows left out for a folder not made yet, and those in the map
// with their folder at fault, {row id, path of the folder}: every request
// looks at a few of them, so that a repository made by another server, or
// a folder put back, is served (and listed) from the first request after
// it is there, on every server.
std::mutex& pendingLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<std::pair<uint64_t, std::string>> gPending;
std::atomic<size_t> gPendingCount{0};
constexpr size_t kPendingLooksPerRequest = 16;

std::atomic<RepoMapClock> gClock{nullptr};
// When an update that failed may be tried again, in the map clock's ticks
// since its epoch; the minimum when none failed.
std::atomic<int64_t> gRetryAt{INT64_MIN};

std::chrono::steady_clock::time_point mapNow() {
    RepoMapClock clock = gClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

bool pausedAfterFailure() {
    return mapNow().time_since_epoch().count() < gRetryAt.load(std::memory_order_acquire);
}

void setPending(const Built& built) {
    std::vector<std::pair<uint64_t, std::string>> pending;
    for (size_t i = built.mirrors; i < built.sources.size(); ++i) {
        const Source& src = built.sources[i];
        if (src.state == Source::State::Pending || src.state == Source::State::Faulty)
            pending.emplace_back(src.row_id, joinPath(process().ownedDir, src.entry->dir_name));
    }
    std::lock_guard<std::mutex> hold(pendingLock());
    gPending = std::move(pending);
    gPendingCount.store(gPending.size(), std::memory_order_release);
}

// The pending rows whose folder opens with a HEAD now, as the map would read
// it (openRepoFolder), looking at a few of them.
std::vector<uint64_t> pendingReady() {
    if (gPendingCount.load(std::memory_order_acquire) == 0) return {};
    static std::atomic<size_t> next{0};
    std::vector<std::pair<uint64_t, std::string>> looked;
    {
        std::lock_guard<std::mutex> hold(pendingLock());
        const size_t n = gPending.size();
        const size_t from = next.fetch_add(kPendingLooksPerRequest, std::memory_order_relaxed);
        for (size_t k = 0; k < std::min(n, kPendingLooksPerRequest); ++k) looked.push_back(gPending[(from + k) % n]);
    }
    std::vector<uint64_t> ready;
    for (const auto& [id, folder] : looked) {
        if (openRepoFolder(AT_FDCWD, folder)) ready.push_back(id);
    }
    return ready;
}

std::string elapsedText(std::chrono::steady_clock::time_point started) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    return strCat(us / 1000, ".", std::to_string(1000 + us % 1000).substr(1), " ms");
}

// Swaps in the map of `built` and keeps `built` for the next update.
void installBuilt(Built built, uint64_t builtFrom) {
    std::shared_ptr<RepoMap> map = assemble(built);
    setPending(built);
    install(std::move(map), builtFrom);
    // The old sources' entries live on in the maps still held.
    lastBuilt() = std::move(built);
}

// A mirror's source. One at fault is in the map as an owned row is (a
// mirror is never made by another server: nothing waits), told at the
// start's build.
Source mirrorSource(Result<std::shared_ptr<RepoEntry>> made, size_t i, MapBuild build) {
    Source src;
    if (!made) {
        log::errorIn("repo", "skipping mirror '", gMirrorNames[i], "': ", errorName(made.error()));
        return src;
    }
    src.entry = std::move(*made);
    src.state = src.entry->folder_fault ? Source::State::Faulty : Source::State::Served;
    if (src.entry->folder_fault && build == MapBuild::AtStart) logFolderFault(*src.entry, *src.entry->folder_fault);
    if (src.entry->head_fault && build == MapBuild::AtStart)
        logPartFault(*src.entry, *src.entry->head_fault);
    return src;
}

// Whether the last build had the row `id` in the map: a folder of it not
// there now is one gone, not one being made.
bool hadInMap(const Built& last, uint64_t id) {
    const auto owned = last.sources.begin() + static_cast<std::ptrdiff_t>(last.mirrors);
    const auto at = std::lower_bound(owned, last.sources.end(), id,
                                     [](const Source& s, uint64_t want) { return s.row_id < want; });
    return at != last.sources.end() && at->row_id == id && inMap(at->state);
}

// The entry the last build had in the map for the row `id`, if any.
const RepoEntry* lastEntryOfRow(const Built& last, uint64_t id) {
    if (!hadInMap(last, id)) return nullptr;
    const auto owned = last.sources.begin() + static_cast<std::ptrdiff_t>(last.mirrors);
    return std::lower_bound(owned, last.sources.end(), id,
                            [](const Source& s, uint64_t want) { return s.row_id < want; })
        ->entry.get();
}

// hydrateMap with the build lock held.
Status hydrateLocked(MapBuild build = MapBuild::Running) {
    const auto started = std::chrono::steady_clock::now();
    // Read before the rows: a change stored meanwhile leaves the map
    // marked older than it is, and costs one more update, never a miss.
    const uint64_t builtFrom = TRY(repositoriesChangeCount());
    const ProcessValues& pv = process();
    TRY(makePath(pv.mirrorDir));
    TRY(makePath(pv.ownedDir));
    Built built;
    built.mirrorDir = std::make_shared<const FileDesc>(TRY(openDirAt(AT_FDCWD, pv.mirrorDir)));
    built.ownedDir = std::make_shared<const FileDesc>(TRY(openDirAt(AT_FDCWD, pv.ownedDir)));
    // One read for all the repositories, not one a repository.
    const StoredHeads noted = TRY(allStoredHeads());
    const auto notedHead = [](const auto& heads, const auto& key) -> std::optional<std::string> {
        const auto at = heads.find(key);
        if (at == heads.end()) return std::nullopt;
        return at->second;
    };

    // A mirror or owned repository whose directory is gone or broken is left
    // out with a log line: failing the whole rebuild would take every other
    // repository (and every later push, which rebuilds) down with it. The
    // directories are never created here; start-up clones missing mirrors.
    for (size_t i = 0; i < gMirrorNames.size(); ++i) {
        Result<std::shared_ptr<RepoEntry>> made = buildMirror(built.mirrorDir, i);
        if (!made && made.error() == Error::OutOfMemory) return made.error();
        if (made) (*made)->noted_head = notedHead(noted.mirrors, (*made)->dir_name);
        if (const Built& last = lastBuilt(); made && i < last.mirrors && inMap(last.sources[i].state))
            keepHeadThroughFault(last.sources[i].entry.get(), **made);
        built.sources.push_back(mirrorSource(std::move(made), i, build));
    }
    built.mirrors = built.sources.size();

    std::pmr::vector<Repository> rows = TRY(allRepositories());
    built.sources.reserve(built.sources.size() + rows.size());
    const bool first = gBuiltFrom.load(std::memory_order_acquire) == kNotBuilt;
    std::vector<std::shared_ptr<RepoEntry>> entries;
    entries.reserve(rows.size());
    for (const Repository& row : rows) {
        entries.push_back(ownedEntry(built.ownedDir, row));
        entries.back()->noted_head = notedHead(noted.rows, row.id);
    }
    std::vector<Status> read(entries.size());
    forEachIndex(entries.size(), first ? kStartThreads : 1, kStartRowsPerThread,
                 [&](size_t i) { read[i] = readDirectory(*entries[i], false); });
    // The log lines in row order, whichever thread read the row.
    const Built& last = lastBuilt();
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool had = hadInMap(last, entries[i]->row_id);
        keepHeadThroughFault(lastEntryOfRow(last, entries[i]->row_id), *entries[i]);
        built.sources.push_back(TRY(ownedSource(std::move(entries[i]), read[i], build, had)));
    }
    gWholeBuilds.fetch_add(1, std::memory_order_relaxed);
    const size_t n = built.sources.size();
    installBuilt(std::move(built), builtFrom);
    log::infoIn("repo", "map built whole: ", n, " repositories read in ", elapsedText(started),
                "; it holds 2 descriptors, the mirrors' and the owned repositories' folders");
    return {};
}

// Makes `entry` the one at `path` in `map`, where entryAt finds one: the
// slots on the way are made anew (and the folders they hold copied), every
// other slot stays shared with the maps `map` was copied from.
void replaceEntry(RepoMap& map, std::string_view path, std::shared_ptr<RepoEntry> entry) {
    const size_t slash = path.find('/');
    const size_t at = map.position(path.substr(0, slash));
    const RepoMap::Slot& old = *map.slots[at];
    RepoNode node;
    if (slash == std::string_view::npos) {
        node.payload = std::move(entry);
    } else {
        auto folder = std::make_unique<RepoMap>(*std::get<0>(old.node.payload));
        replaceEntry(*folder, path.substr(slash + 1), std::move(entry));
        node.payload = std::move(folder);
    }
    map.slots[at] = std::make_shared<RepoMap::Slot>(RepoMap::Slot{old.segment, std::move(node), old.key});
}

// The folder at `at` in `map`, made anew so that it may change: its slots
// stay shared with the maps `map` was copied from.
RepoMap& ownFolder(RepoMap& map, size_t at) {
    const RepoMap::Slot& old = *map.slots[at];
    auto folder = std::make_unique<RepoMap>(*std::get<0>(old.node.payload));
    RepoMap& made = *folder;
    map.slots[at] = std::make_shared<RepoMap::Slot>(RepoMap::Slot{old.segment, RepoNode{std::move(folder)}, old.key});
    return made;
}

// Puts the folder at `at` (made anew by ownFolder) where a whole build would,
// now that its first slot is another: a folder stands where the first
// repository below it was inserted.
void resettle(RepoMap& map, size_t at) {
    const uint64_t key = std::get<0>(map.slots[at]->node.payload)->slots.front()->key;
    if (map.slots[at]->key == key) return;
    std::shared_ptr<RepoMap::Slot> slot = map.slots[at];
    map.erase(at);
    slot->key = key;
    map.insertSlot(std::move(slot));
}

// Takes the entry at `segs` out of `map`, and the folders it leaves empty.
void removeAt(RepoMap& map, std::span<const std::string_view> segs) {
    const size_t at = map.position(segs[0]);
    if (segs.size() == 1) return map.erase(at);
    RepoMap& folder = ownFolder(map, at);
    removeAt(folder, segs.subspan(1));
    if (folder.empty()) return map.erase(at);
    resettle(map, at);
}

// Puts `entry` at `segs` in `map` with the order key `key`, making the
// folders on the way that are not there; lookupMapPath has found the path
// free.
void placeAt(RepoMap& map, std::span<const std::string_view> segs, std::shared_ptr<RepoEntry> entry, uint64_t key) {
    if (segs.size() == 1) {
        map.insert(segs[0], RepoNode{std::move(entry)}, key);
        return;
    }
    const size_t at = map.position(segs[0]);
    if (at == map.slots.size()) {
        RepoNode& made = map.insert(segs[0], RepoNode{std::make_unique<RepoMap>()}, key);
        placeAt(made.folder(), segs.subspan(1), std::move(entry), key);
        return;
    }
    placeAt(ownFolder(map, at), segs.subspan(1), std::move(entry), key);
    resettle(map, at);
}

// Whether a build would put `now` into the map wherever `was` stood, and
// leave it out where `was` was left out: the same state and, when served,
// the same name. Then only entries change, never where they go nor which
// are left out, since a build decides those by the names and the states
// alone; and no row starts or stops waiting for its folder.
bool sameShape(const Source& was, const Source& now) {
    if (was.state != now.state || !was.entry != !now.entry) return false;
    return !inMap(was.state) || !was.entry || was.entry->name == now.entry->name;
}

// The current map with the entries `gone` taken out and the served rows of
// `rows` (ids, ascending) put in from the updated sources `built`: what a
// whole assembly gives, at the cost of the entries and folders on their
// way. Null where that cannot be told from the entries alone, and the
// sources must be assembled whole: some served source was left out for its
// name (a name freed may let it in), or a row's new name is taken (a whole
// build decides which of the two keeps it by their order).
std::shared_ptr<RepoMap> moveInPlace(Built& built, const std::vector<std::shared_ptr<RepoEntry>>& gone,
                                     const std::vector<uint64_t>& rows) {
    if (built.leftOut != 0) return nullptr;
    auto map = std::make_shared<RepoMap>(*loadCurrent());
    for (const std::shared_ptr<RepoEntry>& entry : gone) {
        if (entryAt(*map, entry->name) != entry.get()) return nullptr;
        removeAt(*map, *repoPathSegments(entry->name));
    }
    std::vector<std::string> mirrorsServed;
    for (size_t i = 0; i < built.mirrors; ++i) {
        const Source& src = built.sources[i];
        if (src.entry && inMap(src.state)) mirrorsServed.push_back(src.entry->name);
    }
    const auto owned = built.sources.begin() + static_cast<std::ptrdiff_t>(built.mirrors);
    for (const uint64_t id : rows) {
        const auto at = std::lower_bound(owned, built.sources.end(), id,
                                         [](const Source& s, uint64_t want) { return s.row_id < want; });
        if (at == built.sources.end() || at->row_id != id || !inMap(at->state)) continue;
        const std::string& name = at->entry->name;
        if (!lookupMapPath(*map, name) || !repoNameFreeAmong(name, mirrorsServed)) return nullptr;
        placeAt(*map, *repoPathSegments(name), at->entry, orderKey(*at, static_cast<size_t>(at - built.sources.begin())));
    }
    return map;
}

// Brings the last build up to the stored count `upTo`, reading again only
// what `changes` and `rows` name, and the mirror whose folder is `mine` (one
// this server just fetched into). When no name moved and nothing came or
// went, the new map is the current one with those entries replaced, which
// costs what they cost whatever the number of repositories; otherwise it is
// assembled from the sources, the unchanged ones as they were. False when
// reading that much would cost about what a whole build does: then nothing
// was swapped in.
Result<bool> updateLocked(uint64_t upTo, const StoredChanges& changes, std::vector<uint64_t> rows,
                          std::optional<std::string_view> mine) {
    const auto started = std::chrono::steady_clock::now();
    Built& built = lastBuilt();
    if (!built.ownedDir) return false;
    rows.insert(rows.end(), changes.rows.begin(), changes.rows.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.size() + changes.mirrors.size() > std::max<size_t>(64, built.sources.size() / 8)) return false;
    if (rows.empty() && changes.mirrors.empty() && !mine) {
        gBuiltFrom.store(upTo, std::memory_order_release);
        return true;
    }

    // Everything is read before the build changes: a read that fails
    // leaves it, and the map, as they were.
    struct Read {
        size_t at;         // in built.sources: the source replaced, or where a new row goes
        bool there;        // a source of that row or mirror is at `at`
        std::optional<Source> now;  // none for a row gone
    };
    std::vector<Read> reads;
    std::vector<std::string_view> names;
    for (size_t i = 0; i < built.mirrors; ++i) {
        const std::string dirName = TRY(mirrorDirName(gMirrorUrls[i]));
        if (!std::binary_search(changes.mirrors.begin(), changes.mirrors.end(), dirName) && mine != dirName)
            continue;
        Result<std::shared_ptr<RepoEntry>> made = buildMirror(built.mirrorDir, i);
        if (!made && made.error() == Error::OutOfMemory) return made.error();
        if (made) (*made)->noted_head = TRY(storedHeadOfMirror((*made)->dir_name));
        if (made && inMap(built.sources[i].state)) keepHeadThroughFault(built.sources[i].entry.get(), **made);
        reads.push_back(Read{i, true, mirrorSource(std::move(made), i, MapBuild::Running)});
        names.push_back(gMirrorNames[i]);
    }
    const auto owned = built.sources.begin() + static_cast<std::ptrdiff_t>(built.mirrors);
    for (const uint64_t id : rows) {
        std::optional<Repository> row = TRY(byIdRepositories(id));
        const auto at = std::lower_bound(owned, built.sources.end(), id,
                                         [](const Source& s, uint64_t want) { return s.row_id < want; });
        const bool there = at != built.sources.end() && at->row_id == id;
        if (!row && !there) continue;
        Read read{static_cast<size_t>(at - built.sources.begin()), there, std::nullopt};
        if (row) {
            read.now = TRY(buildOwned(built.ownedDir, *row, there && inMap(at->state)));
            read.now->entry->noted_head = TRY(storedHeadOfRow(id));
            if (there && inMap(at->state)) keepHeadThroughFault(at->entry.get(), *read.now->entry);
        }
        reads.push_back(std::move(read));
    }

    bool shaped = true, moved = false;
    for (const Read& r : reads) shaped = shaped && r.there && r.now && sameShape(built.sources[r.at], *r.now);
    std::shared_ptr<RepoMap> map;
    if (shaped) {
        // A copy of the root's slots, whose entries are replaced where the
        // old ones are served; one left out for its name stays out.
        map = std::make_shared<RepoMap>(*loadCurrent());
        for (const Read& r : reads) {
            const Source& was = built.sources[r.at];
            if (!inMap(was.state) || entryAt(*map, was.entry->name) != was.entry.get()) continue;
            replaceEntry(*map, was.entry->name, r.now->entry);
            gEntriesPlaced.fetch_add(1, std::memory_order_relaxed);
        }
        for (Read& r : reads) built.sources[r.at] = std::move(*r.now);
    } else {
        // The entries served until now that the reads replace or remove,
        // taken before the sources change.
        std::vector<std::shared_ptr<RepoEntry>> gone;
        bool waits = false, mirrorRead = false;
        for (const Read& r : reads) {
            mirrorRead = mirrorRead || r.at < built.mirrors;
            const Source* was = r.there ? &built.sources[r.at] : nullptr;
            if (was && inMap(was->state)) gone.push_back(was->entry);
            // The rows looked at by every request change with either.
            const auto looked = [](Source::State s) {
                return s == Source::State::Pending || s == Source::State::Faulty;
            };
            waits = waits || (was && looked(was->state)) || (r.now && looked(r.now->state));
        }
        // Rows last, from the highest position down: each insertion or
        // removal moves only the positions above it.
        for (auto r = reads.rbegin(); r != reads.rend(); ++r) {
            const auto at = built.sources.begin() + static_cast<std::ptrdiff_t>(r->at);
            if (!r->now) built.sources.erase(at);
            else if (r->there) *at = std::move(*r->now);
            else built.sources.insert(at, std::move(*r->now));
        }
        if (!mirrorRead) map = moveInPlace(built, gone, rows);
        moved = map != nullptr;
        if (!map) map = assemble(built);
        if (waits) setPending(built);
    }    install(std::move(map), upTo);
    std::string listed;
    for (std::string_view name : names) listed += strCat(listed.empty() ? "" : ", ", "'", name, "'");
    for (const uint64_t id : rows) listed += strCat(listed.empty() ? "" : ", ", "row ", id);
    log::debugIn("repo", "map updated: ", names.size() + rows.size(), " of ", built.sources.size(),
                 " repositories read (", listed, ")", shaped || moved ? ", the rest of the map shared," : "", " in ",
                 elapsedText(started));
    return true;
}

// Brings the map up to the count stored now: the changed entries alone when
// the log names them all, a whole build otherwise. `rows`: owned rows to
// read again besides (pending ones whose folder is made).
Status bringUpLocked(const std::vector<uint64_t>& rows = {}, std::optional<std::string_view> mine = std::nullopt) {
    const uint64_t now = TRY(repositoriesChangeCount());
    const uint64_t from = gBuiltFrom.load(std::memory_order_acquire);
    StoredChanges changes;
    if (from == kNotBuilt) changes.complete = false;
    else if (now == from) changes.complete = true;
    else changes = TRY(changesBetween(from, now));
    if (changes.complete && TRY(updateLocked(now, changes, rows, mine))) return {};
    return hydrateLocked();
}

Status updateFailed(Error e) {
    gFailedUpdates.fetch_add(1, std::memory_order_relaxed);
    const auto until = mapNow() + kRetryPause;
    gRetryAt.store(until.time_since_epoch().count(), std::memory_order_release);
    log::errorIn("repo", "bringing the repository map up to date: ", errorName(e), "; the last one is served for ",
                 kRetryPause.count(), " s before it is tried again");
    return {};
}

}  // namespace

void clear() {
    Span span;
    beginSpan(span, MK_HERE);
    std::lock_guard<std::mutex> building(buildLock());
    install(std::make_shared<RepoMap>(), kNotBuilt);
    lastBuilt() = Built{};
    setPending(Built{});
    endSpan(span);
}

Status hydrateMap(MapBuild build) {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    std::lock_guard<std::mutex> building(buildLock());
    return hydrateLocked(build);
}

Status refresh() {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    std::lock_guard<std::mutex> building(buildLock());
    return bringUpLocked();
}

namespace {

// The repositories whose change note failed, by folder name, with why: a
// failure is told once for each, until a note of that repository is
// stored.
std::mutex& unnotedLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_map<std::string, Error>& unnoted() {
    static auto* failures = new std::unordered_map<std::string, Error>;
    return *failures;
}

Status noteStored(const RepoEntry& entry, Status note) {
    std::lock_guard<std::mutex> hold(unnotedLock());
    if (note) unnoted().erase(entry.dir_name);
    return note;
}

}  // namespace

bool firstNoteFailure(const RepoEntry& entry, Error error) {
    std::lock_guard<std::mutex> hold(unnotedLock());
    const auto [at, added] = unnoted().try_emplace(entry.dir_name, error);
    if (added) return true;
    if (at->second == error) return false;
    at->second = error;
    return true;
}

namespace {

// The note itself, its statements' failures left to the caller to tell.
Status storeNote(const RepoEntry& entry, std::optional<std::string_view> head) {
    const StatementFailuresToldByCaller quiet;
    return noteStored(entry, entry.isMirror() ? noteMirrorChanged(entry.dir_name, head)
                                              : noteRepositoryChanged(entry.row_id, head));
}

}  // namespace

Status refreshEverywhere(const RepoEntry& entry, std::optional<std::string_view> head) {
    TRY(storeNote(entry, head));
    if (!entry.isMirror()) return refresh();
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    std::lock_guard<std::mutex> building(buildLock());
    return bringUpLocked({}, std::string_view(entry.dir_name));
}

Status refreshEverywhereRow(uint64_t rowId, std::optional<std::string_view> head) {
    TRY(noteRepositoryChanged(rowId, head));
    return refresh();
}

Status followStoredChanges() {
    // After a failed update the last map is served for a pause: trying at
    // every request, one at a time under the build lock, would queue them
    // all behind an outage.
    if (pausedAfterFailure()) return {};
    const Result<uint64_t> stored = repositoriesChangeCount();
    if (!stored) return updateFailed(stored.error());
    std::vector<uint64_t> ready;
    if (*stored == gBuiltFrom.load(std::memory_order_acquire)) {
        ready = pendingReady();
        if (ready.empty()) return {};
    }
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    std::lock_guard<std::mutex> building(buildLock());
    // Requests that noticed the same change queue here; the first updates,
    // and the others find the map caught up. The count is read again, so
    // that a change stored while this one waited is not missed either.
    if (pausedAfterFailure()) return {};
    const Result<uint64_t> now = repositoriesChangeCount();
    if (!now) return updateFailed(now.error());
    if (*now == gBuiltFrom.load(std::memory_order_acquire) && ready.empty()) return {};
    if (Status s = bringUpLocked(ready); !s) return updateFailed(s.error());
    return {};
}

void setRepoMapClock(RepoMapClock clock) {
    gClock.store(clock, std::memory_order_release);
    gRetryAt.store(INT64_MIN, std::memory_order_release);
}

RepoMapCounts repoMapCounts() {
    return RepoMapCounts{gWholeBuilds.load(), gEntriesRead.load(), gFailedUpdates.load(), gEntriesPlaced.load()};
}

Result<std::optional<std::string>> headIdOf(int dir) { return headIdText(dir); }

Status refreshAfterRefsMoved(const RepoEntry& entry, int dir, const Result<std::optional<std::string>>& before) {
    Result<std::optional<std::string>> after = headIdText(dir);
    if (before && after && *before == *after) return {};
    if (!after) return refreshEverywhere(entry);
    return refreshEverywhere(entry, after->value_or(""));
}

void followHeadSeen(const RepoEntry& entry, std::optional<std::string_view> head) {
    const std::string_view text = head.value_or("");
    // A repository no note with a HEAD was stored for (made by an older
    // build, never pushed since) is compared with the map alone.
    const auto settled = [&](const RepoEntry& e) {
        return e.headid == head && (!e.noted_head || *e.noted_head == text);
    };
    if (settled(entry)) return;
    // Followed already on the map the request moved on to: its folder, found
    // replaced when it was opened, was compared first, or another request
    // stored the note meanwhile.
    if (const RepoEntry* now = entryAt(rootRepoMap(), entry.name);
        now != nullptr && now->row_id == entry.row_id && settled(*now))
        return;
    const bool mapBehind = entry.headid != head;
    if (Status s = refreshEverywhere(entry, text); !s) {
        // A full disk or a lock held for long meets every page that reads
        // HEAD: told once, not at each.
        if (firstNoteFailure(entry, s.error()))
            log::warningIn("repo", "repository '", entry.name, "': HEAD moved to ", head.value_or("nothing"),
                           " without the lists, whose change note cannot be stored (", errorName(s.error()),
                           "); the next page that reads it tries again");
        return;
    }
    if (mapBehind)
        log::infoIn("repo", "repository '", entry.name, "': HEAD moved to ", head.value_or("nothing"),
                    " without the lists; they follow now");
    else
        log::infoIn("repo", "repository '", entry.name, "': HEAD at ", head.value_or("nothing"),
                    " is not the one its last change note stored (",
                    entry.noted_head->empty() ? "nothing" : *entry.noted_head,
                    "): a note some server owes; stored now, so that every server's lists follow");
}

void followHeadCommitSeen(const RepoEntry& entry) {
    if (!entry.headid || entry.head_commit) return;
    if (const RepoEntry* now = entryAt(rootRepoMap(), entry.name);
        now != nullptr && now->row_id == entry.row_id && now->head_commit)
        return;
    log::infoIn("repo", "repository '", entry.name, "': its head commit reads now, which the lists could not read",
                "; they follow now");
    if (Status s = refreshEverywhere(entry); !s)
        log::warningIn("repo", "repository '", entry.name, "': following a head commit the lists missed: ",
                       errorName(s.error()), "; the next page that reads it tries again");
}

void followHeadSeen(const RepoEntry& entry, const std::optional<git::ObjId>& head) {
    followHeadSeen(entry, head ? std::optional<std::string_view>(head->text()) : std::nullopt);
}

}  // namespace mk
