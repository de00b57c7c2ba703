#include "repo/repo_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "repo/refs.h"
#include "storage/model.h"
#include "storage/repo_changes.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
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
// The map the thread's innermost hold names (none outside a hold).
thread_local std::shared_ptr<RepoMap> tHeld;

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

// Installs `map` and moves the caller's hold, if any, onto it (the hold
// object keeps the old map alive for what the request already took).
void install(std::shared_ptr<RepoMap> map, uint64_t builtFrom) {
    std::shared_ptr<RepoMap> old;
    {
        std::lock_guard<std::mutex> hold(swapLock());
        old = std::exchange(currentMap(), map);
        gBuiltFrom.store(builtFrom, std::memory_order_release);
    }
    if (tHeld) tHeld = std::move(map);
    // `old` is released here, outside the swap lock: freeing a large map
    // (closing its directories) must not hold up readers taking theirs.
}
std::vector<std::string> gMirrorNames;
std::vector<std::string> gMirrorUrls;

constexpr size_t kDescriptionMax = 1048576;

Result<FileDesc> openDirAt(int at, const std::string& name) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastErrno();
    return FileDesc(fd);
}

// Reads a small file inside `dir` whole; larger than `max` is StreamTooLong.
Result<std::string> readSmallFileAt(int dir, const char* name, size_t max) {
    FileDesc fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return lastErrno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return lastErrno();
    if (!S_ISREG(st.st_mode)) return Error::E_EISDIR;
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
    auto head = TRY(git::getHEAD(std::pmr::get_default_resource(), dir));
    if (!head) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(head->text()));
}

// The path's segments, or none when one of them is empty.
std::optional<std::vector<std::string_view>> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        if (seg.empty()) return std::nullopt;
        out.push_back(seg);
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

Status hydrateMirror(RepoMap& root, int mirrorDir, size_t i, std::vector<std::string>& served) {
    const std::string& name = gMirrorNames[i];
    std::string dirName = TRY(mirrorDirName(gMirrorUrls[i]));
    RepoEntry e;
    e.dir = TRY(openDirAt(mirrorDir, dirName));
    e.description = TRY(readSmallFileAt(e.dir.get(), "description", kDescriptionMax));
    e.headid = TRY(headIdText(e.dir.get()));
    e.name = name;
    e.hypen_name = name;
    for (char& c : e.hypen_name) {
        if (c == '/') c = '-';
    }
    e.owner = 0;
    e.access_git_webui = AccessLevel::Public;
    e.access_git_proto = AccessLevel::Public;
    e.access_git_proto_push = AccessLevel::Off;
    e.access_issues = AccessLevel::Off;
    e.access_issues_submit = AccessLevel::Off;
    e.access_issues_comment = AccessLevel::Off;
    e.access_readme = AccessLevel::Public;
    if (insertMapPath(root, name, std::move(e))) served.push_back(name);
    else log::warningIn("repo", "skipping mirror '", name, "': the name is already taken in the map");
    return {};
}

// `mirrors`: the names of the mirrors in the map. A mirror keeps its name
// over an owned row, and so its Git address too: a row that would take a
// mirror's address, or whose own address a mirror takes, is left out as a
// row of the mirror's exact name is. Serving it would split one name
// between two repositories, its pages one and its address the other.
Status hydrateOwned(RepoMap& root, int ownedDir, const Repository& row, const std::vector<std::string>& mirrors) {
    if (!repoNameFreeAmong(row.name, mirrors)) {
        log::warningIn("repo", "skipping repository '", row.name, "': the name is already taken in the map");
        return {};
    }
    RepoEntry e;
    std::array<char, 26> uuid = formatUlid(row.uuid);
    e.dir = TRY(openDirAt(ownedDir, std::string(uuid.data(), uuid.size())));
    e.headid = TRY(headIdText(e.dir.get()));
    e.name = std::string(row.name);
    e.hypen_name = e.name;
    for (char& c : e.hypen_name) {
        if (c == '/') c = '-';
    }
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
    std::string path = e.name;
    if (!insertMapPath(root, path, std::move(e)))
        log::warningIn("repo", "skipping repository '", row.name, "': the name is already taken in the map");
    return {};
}

}  // namespace

RepoMap& RepoNode::folder() {
    if (!isFolder()) panic("RepoNode: read branch, but leaf is active");
    return *std::get<0>(payload);
}
RepoEntry& RepoNode::entry() {
    if (isFolder()) panic("RepoNode: read leaf, but branch is active");
    return std::get<1>(payload);
}
const RepoEntry& RepoNode::entry() const {
    if (isFolder()) panic("RepoNode: read leaf, but branch is active");
    return std::get<1>(payload);
}

RepoNode& RepoMap::insert(std::string_view segment, RepoNode node) {
    auto slot = std::make_unique<Slot>(Slot{std::string(segment), std::move(node)});
    Slot* p = slot.get();
    slots.push_back(std::move(slot));
    index.emplace(std::string_view(p->segment), p);
    return p->node;
}

RepoMap& rootRepoMap() {
    if (tHeld) return *tHeld;
    return *loadCurrent();
}

RepoMapHold::RepoMapHold() : held_(loadCurrent()), outer_(tHeld) { tHeld = held_; }
RepoMapHold::~RepoMapHold() { tHeld = std::move(outer_); }
std::vector<std::string>& mirrorNames() { return gMirrorNames; }
std::vector<std::string>& mirrorUrls() { return gMirrorUrls; }

Result<std::string> mirrorDirName(std::string_view url) {
    Sha1Digest d = TRY(sha1(url));
    std::string out(40, '\0');
    hexLowerInto(d, out);
    return out + ".git";
}

bool insertMapPath(RepoMap& root, std::string_view path, RepoEntry entry) {
    auto segs = splitPath(path);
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
        RepoNode& made = map->insert((*segs)[i], RepoNode{std::make_unique<RepoMap>()});
        map = &made.folder();
    }
    map->insert(segs->back(), RepoNode{std::move(entry)});
    return true;
}

bool lookupMapPath(const RepoMap& root, std::string_view path) {
    auto segs = splitPath(path);
    if (!segs) return false;
    const RepoMap* map = &root;
    for (size_t i = 0; i < segs->size(); ++i) {
        auto it = map->index.find((*segs)[i]);
        if (it == map->index.end()) return true;
        const RepoNode& node = it->second->node;
        if (!node.isFolder()) return false;
        if (i + 1 == segs->size()) return false;
        map = std::get<0>(node.payload).get();
    }
    return false;
}

namespace {

// Whether `name` is `prefix`, or lies below it as a folder.
bool atOrBelow(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    return name.size() == prefix.size() || name[prefix.size()] == '/';
}

// Whether `name` is `base` + ".git", or lies below it as a folder: the
// address "/<base>.git" finds `name` first. Made without a copy, since every
// rebuild asks it of each owned row beside each mirror.
bool atOrBelowGitOf(std::string_view name, std::string_view base) {
    if (base.empty() || !name.starts_with(base)) return false;
    return atOrBelow(name.substr(base.size()), ".git");
}

void appendLeafNames(const RepoMap& map, std::vector<std::string>& out) {
    for (const auto& slot : map.slots) {
        if (slot->node.isFolder()) {
            appendLeafNames(*std::get<0>(slot->node.payload), out);
        } else {
            out.push_back(slot->node.entry().name);
        }
    }
}

}  // namespace

bool repoNameFreeAmong(std::string_view path, const std::vector<std::string>& taken) {
    if (!splitPath(path)) return false;
    for (const std::string& other : taken) {
        // The name itself, a repository on its way, a repository below it.
        if (atOrBelow(path, other) || atOrBelow(other, path)) return false;
        // Its own ".git" address would find `other`, or a folder holding it.
        if (atOrBelowGitOf(other, path)) return false;
        // A segment "x.git" of the name would find the router before the
        // repository `other` = "x" does, with all below it.
        if (atOrBelowGitOf(path, other)) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> gitAddressClashes(const std::vector<std::string>& names) {
    const std::unordered_set<std::string_view> all(names.begin(), names.end());
    std::set<std::pair<std::string_view, std::string_view>> seen;
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : names) {
        // Each leading run of whole segments ending in ".git" is the Git
        // address of the name before that ".git", if one is stored.
        const std::string_view whole = name;
        for (size_t end = whole.find('/');; end = whole.find('/', end + 1)) {
            const std::string_view lead = whole.substr(0, end);
            if (lead.size() > 4 && lead.ends_with(".git")) {
                const std::string_view owner = lead.substr(0, lead.size() - 4);
                if (all.contains(owner) && seen.emplace(owner, whole).second) out.emplace_back(owner, whole);
            }
            if (end == std::string_view::npos) break;
        }
    }
    return out;
}

Status warnStoredAddressClashes() {
    std::pmr::vector<Repository> rows = TRY(allRepositories());
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (const Repository& row : rows) names.emplace_back(row.name);
    // Rows an earlier build let through. Both stay served as they are, so
    // nobody loses a repository at an upgrade; the line is for the operator,
    // since only each owner may rename their own.
    for (const auto& [owner, taker] : gitAddressClashes(names))
        log::warningIn("repo", "repository '", taker, "' takes the Git address of repository '", owner, "' (/", owner,
                       ".git): rename one of them");
    return {};
}

Result<std::vector<std::string>> takenRepoNames() {
    std::vector<std::string> names;
    appendLeafNames(rootRepoMap(), names);
    for (const std::string& value : options().list("mirror")) {
        // Start-up has refused every value without a comma.
        size_t comma = value.find(',');
        if (comma != std::string::npos) names.emplace_back(value.substr(0, comma));
    }
    std::pmr::vector<Repository> rows = TRY(allRepositories());
    for (const Repository& row : rows) names.emplace_back(row.name);
    return names;
}

Result<bool> repoNameFree(std::string_view path) {
    std::vector<std::string> names = TRY(takenRepoNames());
    return repoNameFreeAmong(path, names);
}

void clear() {
    Span span;
    beginSpan(span, MK_HERE);
    std::lock_guard<std::mutex> building(buildLock());
    install(std::make_shared<RepoMap>(), kNotBuilt);
    endSpan(span);
}

namespace {

// hydrateMap with the build lock held.
Status hydrateLocked() {
    // Read before the rows: a change stored meanwhile leaves the map
    // marked older than it is, and costs one more rebuild, never a miss.
    const uint64_t builtFrom = TRY(repositoriesChangeCount());
    auto map = std::make_shared<RepoMap>();
    const ProcessValues& pv = process();
    TRY(makePath(pv.mirrorDir));
    TRY(makePath(pv.ownedDir));
    FileDesc mirrorDir = TRY(openDirAt(AT_FDCWD, pv.mirrorDir));
    FileDesc ownedDir = TRY(openDirAt(AT_FDCWD, pv.ownedDir));

    // A mirror or owned repository whose directory is gone or broken is left
    // out with a log line: failing the whole rebuild would take every other
    // repository (and every later push, which rebuilds) down with it. The
    // directories are never created here; start-up clones missing mirrors.
    std::vector<std::string> mirrorsServed;
    for (size_t i = 0; i < gMirrorNames.size(); ++i) {
        if (Status s = hydrateMirror(*map, mirrorDir.get(), i, mirrorsServed); !s) {
            if (s.error() == Error::OutOfMemory) return s;
            log::errorIn("repo", "skipping mirror '", gMirrorNames[i], "': ", errorName(s.error()));
        }
    }

    std::pmr::vector<Repository> rows = TRY(allRepositories());
    for (const Repository& row : rows) {
        if (Status s = hydrateOwned(*map, ownedDir.get(), row, mirrorsServed); !s) {
            if (s.error() == Error::OutOfMemory) return s;
            log::errorIn("repo", "skipping repository '", row.name, "': ", errorName(s.error()));
        }
    }

    install(std::move(map), builtFrom);
    return {};
}

}  // namespace

Status hydrateMap() {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    std::lock_guard<std::mutex> building(buildLock());
    return hydrateLocked();
}

Status refresh() {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    return hydrateMap();
}

Status refreshEverywhere() {
    TRY(noteRepositoriesChanged());
    return refresh();
}

Status followStoredChanges() {
    const uint64_t stored = TRY(repositoriesChangeCount());
    if (stored == gBuiltFrom.load(std::memory_order_acquire)) return {};
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit end([&] { endSpan(span); });
    std::lock_guard<std::mutex> building(buildLock());
    // Requests that noticed the same change queue here; the first rebuilds,
    // and the others find the map caught up. The count is read again, so
    // that a change stored while this one waited is not missed either.
    const uint64_t now = TRY(repositoriesChangeCount());
    if (now == gBuiltFrom.load(std::memory_order_acquire)) return {};
    return hydrateLocked();
}

Result<std::optional<std::string>> headIdOf(int dir) { return headIdText(dir); }

Status refreshAfterRefsMoved(int dir, const Result<std::optional<std::string>>& before) {
    Result<std::optional<std::string>> after = headIdText(dir);
    if (!before || !after || *before != *after) return refreshEverywhere();
    return refresh();
}

}  // namespace mk
