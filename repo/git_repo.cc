// git_repo.cc: the object store of the per-request repository handle:
// loose objects, pack indexes, pack entries with their delta chains, and the
// handle's caches.
#include "repo/git_repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "repo/parts.h"
#include "repo/unquote.h"
#include "support/costly.h"
#include "support/env_bound.h"
#include "support/files.h"
#include "support/log.h"
#include "support/memory.h"
#include "tracing/trace.h"
#include "support/parse.h"
#include "support/stop.h"
#include "support/strings.h"
#include "support/wyhash.h"

namespace mk::git {

std::optional<ObjId> ObjId::fromHex(std::string_view text) {
    if (!isObjIdHex(text)) return std::nullopt;
    ObjId out;
    std::memcpy(out.id.data(), text.data(), 40);
    return out;
}

ObjId ObjId::fromRaw(const uint8_t* raw20) {
    ObjId out;
    objIdToHex(raw20, out.id.data());
    return out;
}

size_t ObjIdHash::operator()(const ObjId& o) const {
    // The digits are already uniformly spread: 16 of them make the hash.
    uint64_t h = 0;
    for (int i = 0; i < 16; ++i) h = h << 4 | static_cast<uint64_t>(o.id[i] <= '9' ? o.id[i] - '0' : o.id[i] - 'a' + 10);
    return static_cast<size_t>(h);
}

std::optional<ObjId> ensureObjId(std::string_view text) {
    auto id = ObjId::fromHex(text);
    if (!id) log::error("assertion failure: ensureObjId: ", text);
    return id;
}

namespace {

// MK_WHOLE_OBJECT_BOUND (decimal bytes), read as the process starts: a test
// lowers the bound so that an object past it needs no push of 64 MiB.
const uint64_t gWholeObjectBound =
    envNumber("MK_WHOLE_OBJECT_BOUND", kMaxWholeObject, 1, UINT64_MAX, "a number of bytes",
              strCat("objects are read whole up to ", kMaxWholeObject, " bytes"));

}  // namespace

GitRepo::GitRepo(std::pmr::memory_resource* resource, int dirFd)
    : resource_(resource),
      dir_(dirFd),
      objectCache_(resource),
      packEntryCache_(resource),
      packSlots_(resource),
      packIndexes_(resource),
      alternates_(resource),
      missingStore_(resource),
      chain_(resource),
      chainSpans_(resource),
      baseCache_(resource),
      largeBase_{0, false, Object{std::pmr::string(resource), ObjectType::blob}},
      startBase_{0, false, Object{std::pmr::string(resource), ObjectType::blob}},
      commitCache_(resource),
      treeCache_(resource),
      tagCache_(resource),
      heldBytes_(resource),
      heldCommits_(resource),
      heldTags_(resource) {
    wholeLimit_ = gWholeObjectBound;
}

Result<InodeKey> GitRepo::dirKey() {
    if (!dirKey_) {
        struct stat st;
        if (::fstat(dir_, &st) != 0) return lastErrno();
        dirKey_ = InodeKey::of(st);
    }
    return *dirKey_;
}

GitRepo::~GitRepo() {
    std::pmr::polymorphic_allocator<> alloc(resource_);
    objectCache_.clear();
    packEntryCache_.clear();
    packSlots_.clear();
    packIndexes_.clear();  // unmaps indexes and packs
    for (auto& [id, c] : commitCache_) alloc.delete_object(c);
    for (Commit* c : heldCommits_) alloc.delete_object(c);
    for (auto& [id, t] : treeCache_) alloc.delete_object(t);
    for (auto& [id, t] : tagCache_) alloc.delete_object(t);
    for (Tag* t : heldTags_) alloc.delete_object(t);
    for (std::pmr::string* s : heldBytes_) alloc.delete_object(s);
}

size_t GitRepo::mappedPackCount() const {
    size_t n = 0;
    for (const auto& p : packIndexes_) n += p.pack.has_value();
    return n;
}

ObjectRef GitRepo::keep(Object&& object) {
    std::pmr::polymorphic_allocator<> alloc(resource_);
    auto* holder = alloc.new_object<std::pmr::string>(std::move(object.data));
    heldBytes_.push_back(holder);
    return ObjectRef{*holder, object.type};
}

// ---- loose objects ----

namespace {

// Room for an object of its declared size, checked against the whole-object
// bound already: one block instead of a doubling series of them.
Status reserveFor(std::pmr::string& out, uint64_t size) {
    return catchOutOfMemory([&] { out.reserve(static_cast<size_t>(size)); });
}

// Every byte the store inflates, and every object a delta builds, is made
// through the four below, which name its size before a byte of it is made:
// past what a cheap page makes (kCostlyInflateBytes) the request takes its
// costly place first, or is refused having spent nothing; below it, they
// are where a request that no route admitted is caught by its CPU time.
// A whole read checks the whole-object bound before it calls them, so that
// an object refused as too large never asks for a place.

// Inflates a stream of `size` bytes whole into `out`.
Status inflateWhole(std::span<const uint8_t> stream, std::pmr::string& out, uint64_t size) {
    TRY(costlyCheckpoint(size));
    TRY(reserveFor(out, size));
    return zlibInflate(stream, out, static_cast<size_t>(size));
}

// Inflates a stream of `skip + size` bytes, but its first `skip`, to `out`
// a piece at a time.
Status inflateStreamed(std::span<const uint8_t> stream, size_t skip, uint64_t size, Writer& out) {
    TRY(costlyCheckpoint(skip + size));
    return zlibInflateTo(stream, skip, size, out);
}

// The first `bytes` bytes a zlib stream inflates to past its first `skip`,
// into `out`; the stream must hold that many.
Status inflateStart(std::span<const uint8_t> stream, size_t skip, size_t bytes, std::pmr::string& out) {
    TRY(costlyCheckpoint(uint64_t(skip) + bytes));
    TRY(catchOutOfMemory([&] { out.resize(skip + bytes); }));
    const InflatedPrefix got =
        TRY(inflatePrefix(stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
    if (got.size != out.size()) return Error::InvalidGitObject;
    out.erase(0, skip);
    return {};
}

// Before a delta builds an object of `size` bytes from a base held already
// (or a file): copying it costs as its inflation would.
Status buildingDelta(uint64_t size) { return costlyCheckpoint(size); }

// Reads the whole of an open file; one larger than `cap` is `tooBig`.
Status readWhole(int fd, std::pmr::string& out, uint64_t cap, Error tooBig) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return lastErrno();
    if (static_cast<uint64_t>(st.st_size) > cap) return tooBig;
    TRY(catchOutOfMemory([&] { out.resize(static_cast<size_t>(st.st_size)); }));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (n == 0) break;  // shrank while we read
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return {};
}

std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::span<const uint8_t> asBytes(const Mapping& m) {
    return {reinterpret_cast<const uint8_t*>(m.bytes().data()), m.size()};
}

// Opens the loose object `id`, "objects/xx/yyyy...", below the repository
// `dir`, as every part is opened (parts.h): a FIFO there is refused by its
// kind, never waited on.
Result<FileDesc> openOwnLoose(int dir, const ObjId& id) {
    char path[8 + 2 + 1 + 38 + 1];
    std::memcpy(path, "objects/", 8);
    std::memcpy(path + 8, id.id.data(), 2);
    path[10] = '/';
    std::memcpy(path + 11, id.id.data() + 2, 38);
    path[49] = '\0';
    return openPart(dir, path, PartKind::File, PartLink::Refuse);
}

// The 20 raw bytes an index stores for `id`.
std::array<uint8_t, 20> rawName(const ObjId& id) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    std::array<uint8_t, 20> raw;
    for (size_t i = 0; i < 20; ++i) raw[i] = static_cast<uint8_t>(nibble(id.id[2 * i]) << 4 | nibble(id.id[2 * i + 1]));
    return raw;
}

}  // namespace

Result<FileDesc> GitRepo::openLoose(const ObjId& id) {
    if (!alternatesRead_) TRY(loadAlternates());
    Result<FileDesc> own = openOwnLoose(dir_, id);
    if (own) return own;
    if (own.error() != Error::E_ENOENT) return own.error();
    if (alternates_.empty()) return FileDesc();
    std::pmr::string path(resource_);
    for (const std::pmr::string& store : alternates_) {
        TRY(catchOutOfMemory([&] {
            path.assign(store);
            path.push_back('/');
            path.append(id.text().substr(0, 2));
            path.push_back('/');
            path.append(id.text().substr(2));
        }));
        Result<FileDesc> fd = openPart(dir_, path.c_str(), PartKind::File, PartLink::Refuse);
        if (fd) return fd;
        // A store whose path has grown past what the system takes holds
        // nothing we can reach, as one that is not there.
        if (fd.error() != Error::E_ENOENT && fd.error() != Error::E_ENAMETOOLONG) return fd.error();
    }
    return FileDesc();
}

Result<Object> GitRepo::readLooseFile(int fd) {
    std::pmr::string compressed(resource_);
    // The deflated form of the largest object we read whole is a little
    // larger than the object itself; anything bigger is not read into
    // memory (GitRepo::writeBlob streams it).
    TRY(readWhole(fd, compressed, wholeLimit_ + wholeLimit_ / 64 + 1024, Error::ObjectTooLarge));
    // The header's declared size, checked against the bound, bounds the
    // inflation: a small file cannot make us allocate more than it admits.
    const LooseHeader header = TRY(readLooseHeader(asBytes(compressed)));
    if (header.size > wholeLimit_) return Error::ObjectTooLarge;
    releaseLargeBases(header.size);
    Object obj{std::pmr::string(resource_), ObjectType::blob};
    TRY(inflateWhole(asBytes(compressed), obj.data, header.length + header.size));
    obj.type = TRY(parseLooseObject(obj.data));
    return obj;
}

// ---- pack indexes ----

struct SharedPack {
    FileIdentity identity;
    std::string name;  // the .idx file name
    Mapping idx;
    // Checked once, when mapped; a damaged index fails every search that
    // reaches it.
    Result<PackIndexTable> table = Error::UnexpectedIdxVersion;
    std::mutex packLock;
    std::optional<Mapping> pack;  // mapped on the first hit of any handle
    // An index whose pack is gone is told of once, not on every read.
    std::atomic<bool> goneLogged{false};
};

namespace {

// The packs of every pack directory the process has listed, by the
// directory's device and inode, each list as the last listing found it.
// Packs gone from a listing leave it, and are unmapped when the last handle
// holding them is destroyed.
// A listing is taken again as it stands while the directory's modification
// time is what it was before the listing was read, once that time lies
// kSettleNs behind the reading (a change within the same tick of the file
// system's clock would not move it). A stale listing loses nothing: a miss
// lists again, and a pack gone stays mapped.
struct PackRegistry {
    static constexpr int64_t kSettleNs = 1000000000;
    struct Dir {
        std::vector<std::shared_ptr<SharedPack>> packs;
        int64_t mtimeNs = 0;
        bool settled = false;
        // The folder's mode when it was listed: a listing stands only while
        // the server may still read the folder as it did then. A chmod
        // that takes its rights away moves no modification time, and the
        // packs it keeps mapped would hide what the operator did.
        mode_t mode = 0;
    };
    std::mutex lock;
    std::unordered_map<InodeKey, Dir, InodeKeyHash> dirs;
};

PackRegistry& packRegistry() {
    static PackRegistry* registry = new PackRegistry;  // never destroyed: workers may outlive main's statics
    return *registry;
}

struct ListedIndex {
    std::string name;
    FileIdentity identity;
};

Result<std::shared_ptr<SharedPack>> mapPackIndex(int packDir, const ListedIndex& listed) {
    // Listed as a file, it may be anything by the time it is opened.
    FileDesc fd = TRY(openPart(packDir, listed.name.c_str(), PartKind::File, PartLink::Refuse));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return lastErrno();
    auto shared = std::make_shared<SharedPack>();
    shared->identity = FileIdentity::of(st);
    shared->name = listed.name;
    shared->idx = TRY(mapFileReadOnly(fd.get()));
    shared->table = PackIndexTable::check(asBytes(shared->idx));
    return shared;
}

}  // namespace

size_t sharedPackCount() {
    PackRegistry& reg = packRegistry();
    std::lock_guard<std::mutex> hold(reg.lock);
    size_t n = 0;
    for (const auto& [key, dir] : reg.dirs) n += dir.packs.size();
    return n;
}

Result<bool> GitRepo::loadPackIndexes(bool fresh) {
    if (!alternatesRead_) TRY(loadAlternates());
    Result<bool> own = listPacks(dir_, "objects/pack", 0, fresh);
    if (!own && own.error() != Error::E_ENOENT) return own.error();
    bool added = own.ok() && *own;
    bool anyFolder = own.ok();
    std::pmr::string packPath(resource_);
    for (size_t i = 0; i < alternates_.size(); ++i) {
        TRY(catchOutOfMemory([&] {
            packPath.assign(alternates_[i]);
            packPath.append("/pack");
        }));
        Result<bool> got = listPacks(dir_, packPath.c_str(), i + 1, fresh);
        if (!got) {
            if (got.error() == Error::E_ENOENT || got.error() == Error::E_ENAMETOOLONG) continue;
            return got.error();
        }
        anyFolder = true;
        added = added || *got;
    }
    if (!anyFolder) return Error::E_ENOENT;
    return added;
}

Result<bool> GitRepo::listPacks(int base, const char* packPath, size_t store, bool fresh) {
    // Traced as the listing of the store's packs it is, under one name for
    // every store.
    static constexpr SourceLocation kSite = SourceLocation::from("loadPackIndexes");
    Span readPack;
    beginSpanReadPack(readPack, kSite);
    ScopeExit endReadPack([&readPack] { endSpan(readPack); });
    PackRegistry& reg = packRegistry();
    struct stat before;
    if (::fstatat(base, packPath, &before, 0) != 0) return lastErrno();
    const int64_t beforeNs = FileIdentity::of(before).mtimeNs;
    if (!fresh) {
        std::vector<std::shared_ptr<SharedPack>> kept;
        bool unchanged = false;
        TRY(catchOutOfMemory([&] {
            std::lock_guard<std::mutex> hold(reg.lock);
            if (auto it = reg.dirs.find(InodeKey::of(before));
                it != reg.dirs.end() && it->second.settled && it->second.mtimeNs == beforeNs &&
                it->second.mode == before.st_mode) {
                kept = it->second.packs;
                unchanged = true;
            }
        }));
        if (unchanged) return holdPacks(kept, store);
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t listedAtNs = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    const int packDir = ::openat(base, packPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (packDir < 0) return lastErrno();
    struct stat dirSt;
    if (::fstat(packDir, &dirSt) != 0) {
        const Error e = lastErrno();
        ::close(packDir);
        return e;
    }
    const InodeKey dirKey = InodeKey::of(dirSt);
    // The time read before is this directory's only if no other took its
    // name meanwhile.
    const bool settled = dirKey == InodeKey::of(before) && listedAtNs - beforeNs >= PackRegistry::kSettleNs;
    DirListing listing = TRY(DirListing::open(packDir));
    std::vector<ListedIndex> listed;
    while (const dirent* e = TRY(listing.next())) {
        std::string_view name(e->d_name);
        Span entrySpan;
        beginSpanGetObject(entrySpan, kSite, name);
        ScopeExit endEntry([&entrySpan] { endSpan(entrySpan); });
        if (name.size() < 4 || !name.ends_with(".idx")) continue;
        struct stat st;
        if (::fstatat(listing.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return lastErrno();
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        // A FIFO, a socket or a device named as an index is no index, and
        // git would wait on it for ever: every read of the store says so,
        // for the folder's look to name it.
        if (!S_ISREG(st.st_mode)) return Error::E_ENODEV;
        TRY(catchOutOfMemory([&] { listed.push_back(ListedIndex{std::string(name), FileIdentity::of(st)}); }));
    }

    // Indexes the process holds already are taken as they are; the others
    // are mapped and checked outside the lock, so one large new index does
    // not hold up the other repositories' listings.
    std::vector<std::shared_ptr<SharedPack>> found(listed.size());
    TRY(catchOutOfMemory([&]() -> Status {
        {
            std::lock_guard<std::mutex> hold(reg.lock);
            if (auto it = reg.dirs.find(dirKey); it != reg.dirs.end()) {
                for (size_t i = 0; i < listed.size(); ++i) {
                    for (const auto& p : it->second.packs) {
                        // An empty file is not mapped, so nothing holds its
                        // inode number: it is always read afresh.
                        if (p->identity.size > 0 && p->identity == listed[i].identity && p->name == listed[i].name) {
                            found[i] = p;
                            break;
                        }
                    }
                }
            }
        }
        for (size_t i = 0; i < listed.size(); ++i) {
            if (!found[i]) found[i] = TRY(mapPackIndex(listing.fd(), listed[i]));
        }
        {
            std::lock_guard<std::mutex> hold(reg.lock);
            reg.dirs[dirKey] = PackRegistry::Dir{found, beforeNs, settled, before.st_mode};
        }
        return {};
    }));
    return holdPacks(found, store);
}

Result<bool> GitRepo::holdPacks(const std::vector<std::shared_ptr<SharedPack>>& found, size_t store) {
    bool added = false;
    for (const auto& p : found) {
        bool held = false;
        for (const PackIndex& have : packIndexes_) held = held || have.shared == p;
        if (held) continue;
        TRY(catchOutOfMemory([&] { packIndexes_.push_back(PackIndex{p, store, std::nullopt}); }));
        added = true;
    }
    return added;
}

// ---- alternate object stores ----

namespace {

// A store that is not there, or an alternates file that cannot be read, is
// told of once per process, not on every read of the repository.
void warnOnce(const std::string& what) {
    static std::mutex lock;
    static auto* told = new std::unordered_set<std::string>;  // never destroyed, as the registry
    {
        std::lock_guard<std::mutex> hold(lock);
        if (told->size() >= 1024) told->clear();
        if (!told->insert(what).second) return;
    }
    log::warning(what);
}

// An alternates file names folders, not a book of them.
constexpr uint64_t kMaxAlternatesFile = 1u << 20;

}  // namespace

Status GitRepo::loadAlternates() {
    alternatesRead_ = true;
    // Nearly every repository has no such file: one failed look costs it.
    struct stat st;
    if (::fstatat(dir_, "objects/info/alternates", &st, 0) != 0) return {};
    if (::fstatat(dir_, "objects", &st, 0) != 0) return {};
    std::pmr::vector<InodeKey> seen(resource_);
    TRY(catchOutOfMemory([&] { seen.push_back(InodeKey::of(st)); }));
    return readAlternatesOf("objects", 0, seen);
}

Status GitRepo::readAlternatesOf(std::string_view objects, int depth, std::pmr::vector<InodeKey>& seen) {
    std::pmr::string filePath(resource_);
    TRY(catchOutOfMemory([&] {
        filePath.assign(objects);
        filePath.append("/info/alternates");
    }));
    // Not blocking on the open, and only a regular file read: a FIFO there
    // (nothing writes it) or a device would hold the request for ever.
    FileDesc file(::openat(dir_, filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        if (errno != ENOENT && errno != ENOTDIR)
            warnOnce(strCat("alternates: passing over a file that does not read: ", errorName(lastErrno())));
        return {};
    }
    struct stat fileSt;
    if (::fstat(file.get(), &fileSt) != 0 || !S_ISREG(fileSt.st_mode)) {
        warnOnce("alternates: passing over an alternates file that is no regular file");
        return {};
    }
    if (depth > kMaxAlternatesDepth) {
        warnOnce("alternates: a store nested too deep; its own alternates are ignored, as git ignores them");
        return {};
    }
    std::pmr::string text(resource_);
    if (Status read = readWhole(file.get(), text, kMaxAlternatesFile, Error::FileTooBig); !read) {
        if (read.error() == Error::OutOfMemory) return Error::OutOfMemory;
        warnOnce(strCat("alternates: passing over a file that does not read: ", errorName(read.error())));
        return {};
    }
    // git reads the file as a string: a NUL ends it.
    std::string_view rest(text.data(), std::min(text.size(), text.find('\0')));
    while (!rest.empty()) {
        // One entry as git takes it: a comment to the line's end; a path
        // in double quotes to its closing quote, when it closes; anything
        // else to the line's end. The byte after the entry (a line feed,
        // or whatever follows a closing quote) is skipped.
        std::string_view named;
        size_t end = std::min(rest.size(), rest.find('\n'));
        if (rest.front() == '#') {
            named = {};
        } else if (rest.front() == '"') {
            Result<UnquotedPrefix> quoted = unquoteQuotedPrefix(resource_, rest);
            if (quoted) {
                named = quoted->name;
                end = quoted->length;
            } else if (quoted.error() == Error::OutOfMemory) {
                return Error::OutOfMemory;
            } else {
                named = rest.substr(0, end);
            }
        } else {
            named = rest.substr(0, end);
        }
        rest.remove_prefix(std::min(rest.size(), end + 1));
        if (named.empty()) continue;
        if (alternates_.size() >= kMaxAlternates) {
            warnOnce(strCat("alternates: more than ", kMaxAlternates, " stores; the others are passed over"));
            return {};
        }
        TRY(holdAlternate(objects, named, depth, seen));
    }
    return {};
}

Status GitRepo::holdAlternate(std::string_view objects, std::string_view named, int depth,
                              std::pmr::vector<InodeKey>& seen) {
    // git reads a path as a string: a NUL in an unquoted one ends it.
    if (named.find('\0') != std::string_view::npos) return {};
    std::pmr::string path(resource_);
    // Relative to the objects folder whose file names it, as git takes it.
    TRY(catchOutOfMemory([&] {
        if (named.front() != '/') {
            path.assign(objects);
            path.push_back('/');
        }
        path.append(named);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
    }));
    // A store that is not there is passed over, as git passes it over, and
    // kept for the pages to answer by: the objects it held are missing.
    struct stat st;
    std::optional<Error> missing;
    if (::fstatat(dir_, path.c_str(), &st, 0) != 0) missing = lastErrno();
    else if (!S_ISDIR(st.st_mode)) missing = Error::E_ENOTDIR;
    if (missing) {
        if (missingStore_.empty()) {
            TRY(catchOutOfMemory([&] { missingStore_.assign(named); }));
            missingStoreWhy_ = *missing;
        }
        return {};
    }
    const InodeKey key = InodeKey::of(st);
    for (const InodeKey& k : seen)
        if (k == key) return {};
    // A copy of its own for the walk below, which may move the list.
    std::pmr::string held(resource_);
    TRY(catchOutOfMemory([&] {
        held = path;
        seen.push_back(key);
        alternates_.push_back(std::move(path));
    }));
    return readAlternatesOf(held, depth + 1, seen);
}

Result<std::optional<GitRepo::MissingStore>> GitRepo::missingStore() {
    if (!alternatesRead_) TRY(loadAlternates());
    if (missingStore_.empty()) return std::optional<MissingStore>{};
    return std::optional<MissingStore>(MissingStore{missingStore_, missingStoreWhy_});
}

Result<std::optional<PackLocation>> GitRepo::getObjectPackIndex(const ObjId& id) {
    Span span;
    beginSpanObjectId(span, MK_HERE, id.text());
    ScopeExit end([&span] { endSpan(span); });
    const std::array<uint8_t, 20> raw = rawName(id);
    for (size_t i = 0; i < packIndexes_.size(); ++i) {
        PackIndex& p = packIndexes_[i];
        if (!p.shared->table) return p.shared->table.error();
        auto offset = TRY(p.shared->table->find(raw.data()));
        if (!offset) continue;
        if (!TRY(packUsable(i))) continue;
        return std::optional<PackLocation>(PackLocation{i, *offset});
    }
    return std::optional<PackLocation>{};
}

Result<std::optional<PackLocation>> GitRepo::searchPacks(const ObjId& id) {
    if (!packsListed_) {
        auto listed = loadPackIndexes(false);
        // A repository without "objects/pack" simply has no packs yet.
        if (!listed && listed.error() != Error::E_ENOENT) return listed.error();
        packsListed_ = listed.ok();
    }
    // Traced as the index search it is.
    Span span;
    beginSpanObjectId(span, SourceLocation::from("getObjectPackIndex"), id.text());
    ScopeExit end([&span] { endSpan(span); });
    const std::array<uint8_t, 20> raw = rawName(id);
    for (size_t i = 0; i < packIndexes_.size(); ++i) {
        PackIndex& p = packIndexes_[i];
        if (!p.shared->table) continue;
        auto offset = TRY(p.shared->table->find(raw.data()));
        if (!offset) continue;
        if (!TRY(packUsable(i))) continue;
        return std::optional<PackLocation>(PackLocation{i, *offset});
    }
    return std::optional<PackLocation>{};
}

Status GitRepo::searchDamaged() const {
    for (const PackIndex& p : packIndexes_)
        if (!p.shared->table) return p.shared->table.error();
    return {};
}

Result<bool> GitRepo::packUsable(size_t pack) {
    PackIndex& p = packIndexes_[pack];
    if (p.pack) return true;
    if (p.gone) return false;
    Result<std::span<const uint8_t>> bytes = packBytes(pack);
    if (bytes) return true;
    // Only a pack that is not there is passed over: any other failure may
    // pass, and an object reported missing for it would be a wrong answer.
    if (bytes.error() != Error::E_ENOENT) return bytes.error();
    p.gone = true;
    if (!p.shared->goneLogged.exchange(true))
        log::warning("objects/pack/", p.shared->name, ": its pack file is missing; the index is passed over");
    return false;
}

Result<std::span<const uint8_t>> GitRepo::packBytes(size_t pack) {
    if (pack >= packIndexes_.size()) return Error::InvalidGitPack;
    PackIndex& p = packIndexes_[pack];
    if (p.pack) return *p.pack;
    SharedPack& shared = *p.shared;
    std::lock_guard<std::mutex> hold(shared.packLock);
    if (!shared.pack) {
        std::string path = p.store == 0 ? "objects" : std::string(alternates_[p.store - 1]);
        path += "/pack/";
        path.append(shared.name, 0, shared.name.size() - 4);
        path += ".pack";
        FileDesc fd = TRY(openPart(dir_, path.c_str(), PartKind::File, PartLink::Refuse));
        shared.pack = TRY(mapFileReadOnly(fd.get()));
    }
    p.pack = asBytes(*shared.pack);
    return *p.pack;
}

// ---- reads ----

Result<std::optional<GitRepo::ObjectPlace>> GitRepo::locateObject(const ObjId& id) {
    // Past the stop's grace a page still gathering is cut here, at its next
    // read and before any file of it is opened: nobody waits for it any
    // more.
    if (stopCut()) return Error::E_ECONNRESET;
    // A page no route foresaw as costly is caught here by what it has
    // spent, before it reads more.
    TRY(costlyCheckpoint());
    using Out = std::optional<ObjectPlace>;
    if (auto where = TRY(searchPacks(id))) return Out(ObjectPlace{where, FileDesc()});
    FileDesc fd = TRY(openLoose(id));
    if (fd.valid()) return Out(ObjectPlace{std::nullopt, std::move(fd)});
    if (TRY(relistPacks())) {
        if (auto where = TRY(searchPacks(id))) return Out(ObjectPlace{where, FileDesc()});
    }
    TRY(searchDamaged());
    return Out{};
}

Result<bool> GitRepo::holdsObject(const ObjId& id) { return TRY(locateObject(id)).has_value(); }

std::optional<GitRepo::Refusal> GitRepo::refusedWhole() const {
    if (!refused_) return std::nullopt;
    Refusal out{refused_->read, refused_->read};
    if (!refused_->base) return out;
    if (const ObjId* id = std::get_if<ObjId>(&*refused_->base)) {
        out.past = *id;
        return out;
    }
    const PackLocation at = std::get<PackLocation>(*refused_->base);
    const uint8_t* raw = nullptr;
    if (at.pack < packIndexes_.size() && packIndexes_[at.pack].shared->table)
        raw = packIndexes_[at.pack].shared->table->nameAt(at.offset);
    out.past = raw != nullptr ? std::optional<ObjId>(ObjId::fromRaw(raw)) : std::nullopt;
    return out;
}

Result<std::optional<ObjectRef>> GitRepo::getObject(const ObjId& id, bool cache) {
    Span span;
    beginSpanObjectId(span, MK_HERE, id.text());
    ScopeExit end([&span] { endSpan(span); });
    Object owned{std::pmr::string(resource_), ObjectType::blob};
    auto found = TRY(findObject(id, cache, owned));
    if (!found || cache) return found;
    return std::optional<ObjectRef>(keep(std::move(owned)));
}

Result<std::optional<Object>> GitRepo::getObjectOwned(const ObjId& id) {
    Object owned{std::pmr::string(resource_), ObjectType::blob};
    if (!TRY(findObject(id, false, owned))) return std::optional<Object>{};
    return std::optional<Object>(std::move(owned));
}

Result<std::optional<Object>> GitRepo::getObjectStart(const ObjId& id, size_t bytes) {
    Span span;
    beginSpanObjectId(span, SourceLocation::from("getObjectStart"), id.text());
    ScopeExit end([&span] { endSpan(span); });
    const std::optional<ObjectPlace> place = TRY(locateObject(id));
    if (!place) return std::optional<Object>();
    refusedBase_.reset();
    Result<Object> start = objectStart(*place, bytes, 0);
    if (!start && start.error() == Error::ObjectTooLarge) refused_ = Refused{id, refusedBase_};
    return std::optional<Object>(TRY(std::move(start)));
}

Result<Object> GitRepo::objectStart(const ObjectPlace& place, size_t bytes, int depth) {
    if (place.packed) return packedObjectStart(*place.packed, bytes, depth);
    // Mapped rather than read: only the start is inflated, however large
    // the file.
    const Mapping compressed = TRY(mapFileReadOnly(place.loose.get()));
    const LooseHeader header = TRY(readLooseHeader(asBytes(compressed)));
    releaseLargeBases(std::min<uint64_t>(header.size, bytes));
    Object obj{std::pmr::string(resource_), header.type};
    TRY(inflateStart(asBytes(compressed), header.length, std::min<uint64_t>(header.size, bytes), obj.data));
    return obj;
}

std::optional<ObjectRef> GitRepo::heldWhole(uint64_t key) const {
    if (auto it = packEntryCache_.find(key); it != packEntryCache_.end()) return packSlots_[it->second].object;
    if (!baseCache_.empty()) {
        const BaseSlot& slot = baseCache_[key % baseCache_.size()];
        if (slot.used && slot.key == key) return ObjectRef{slot.object.data, slot.object.type};
    }
    if (largeBase_.used && largeBase_.key == key) return ObjectRef{largeBase_.object.data, largeBase_.object.type};
    return std::nullopt;
}

Result<ObjectRef> GitRepo::startOfBase(const ObjectPlace& place, uint64_t need, uint64_t baseSize, int depth) {
    const uint64_t key = place.packed ? packKey(place.packed->pack, place.packed->offset) : 0;
    if (place.packed) {
        if (std::optional<ObjectRef> whole = heldWhole(key)) return *whole;
        if (startBase_.used && startBase_.key == key) {
            const Object& kept = startBase_.object;
            if (kept.data.size() >= need) return ObjectRef{kept.data, kept.type};
            // Asked again for more of it: all of it this time, when it fits
            // the bound, so that no third read builds it again.
            if (baseSize <= wholeLimit_) need = baseSize;
        }
    }
    Object built = TRY(objectStart(place, static_cast<size_t>(need), depth));
    // A loose base (a ref_delta's, rare) is held here too, but never found
    // again: only a packed one has a key.
    startBase_.key = key;
    startBase_.used = place.packed.has_value();
    startBase_.object = std::move(built);
    return ObjectRef{startBase_.object.data, startBase_.object.type};
}

Result<Object> GitRepo::packedObjectStart(PackLocation at, size_t bytes, int depth) {
    if (depth > kMaxDeltaDepth) return Error::DeltaChainTooDeep;
    const std::span<const uint8_t> pack = TRY(packBytes(at.pack));
    const PackEntry entry = TRY(readPackEntry(pack, at.offset));
    if (!isDelta(entry.type)) {
        releaseLargeBases(std::min<uint64_t>(entry.size, bytes));
        Object obj{std::pmr::string(resource_), packEntryObjectType(entry.type)};
        TRY(inflateStart(pack.subspan(entry.streamOffset), 0, std::min<uint64_t>(entry.size, bytes), obj.data));
        return obj;
    }
    // Each instruction builds at least one byte from at most eight of the
    // delta's (an insert, one more than it builds), after the two sizes of
    // at most ten bytes each: so much of the delta builds the start. No
    // more of it than the whole read takes is inflated.
    std::pmr::string delta(resource_);
    const uint64_t deltaStart = bytes >= entry.size / 8 ? entry.size : std::min<uint64_t>(entry.size, bytes * 8 + 20);
    auto refuse = [&] {
        if (depth > 0) noteRefusedBase(at);
        return Error::ObjectTooLarge;
    };
    if (deltaStart > wholeLimit_) return refuse();
    TRY(inflateStart(pack.subspan(entry.streamOffset), 0, deltaStart, delta));
    size_t first = 0;
    const uint64_t baseSize = TRY(readDeltaSize(delta, first));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(TRY(readDeltaSize(delta, first)), bytes));
    // Runs the instructions that build the first `want` bytes, each piece
    // handed to `piece` as (a copy's place in the base, or none for an
    // insert; the bytes inserted; its length within `want`).
    auto run = [&](auto&& piece) -> Status {
        size_t at = first;
        for (size_t built = 0; built < want;) {
            // Passed-over opcodes may take more of the delta than the
            // bound above: then it is read whole, as the whole read does.
            if (at >= delta.size() && delta.size() < entry.size) {
                if (entry.size > wholeLimit_) return refuse();
                TRY(inflateStart(pack.subspan(entry.streamOffset), 0, entry.size, delta));
            }
            if (at >= delta.size()) return Error::InvalidGitPack;
            const uint8_t op = static_cast<uint8_t>(delta[at++]);
            if (op & 0x80) {
                const DeltaCopy copy = TRY(readDeltaCopy(op, delta, at));
                if (copy.offset > baseSize || copy.size > baseSize - copy.offset) return Error::InvalidGitPack;
                const size_t take = static_cast<size_t>(std::min<uint64_t>(copy.size, want - built));
                TRY(piece(std::optional<uint64_t>(copy.offset), std::string_view(), take));
                built += take;
            } else if (op != 0) {
                const size_t take = std::min<size_t>(op, want - built);
                if (take > delta.size() - at) return Error::InvalidGitPack;
                TRY(piece(std::optional<uint64_t>(), std::string_view(delta).substr(at, take), take));
                built += take;
                at += op;
            }
            // op == 0 is reserved; it carries nothing and is passed over,
            // as the whole read's run does.
        }
        return {};
    };
    uint64_t need = 0;
    TRY(run([&](std::optional<uint64_t> from, std::string_view, size_t take) -> Status {
        if (from) need = std::max<uint64_t>(need, *from + take);
        return {};
    }));
    ObjectPlace basePlace;
    if (entry.type == PackEntryType::ofs_delta) {
        basePlace.packed = PackLocation{at.pack, entry.baseOffset};
    } else {
        const ObjId baseId = ObjId::fromRaw(entry.baseName);
        std::optional<ObjectPlace> found = TRY(locateObject(baseId));
        if (!found) return Error::MissingDeltaBase;
        basePlace = std::move(*found);
    }
    // What is built of a base is bounded as what a whole read builds: a
    // small object that copies the end of a huge one is refused before
    // anything of that one is inflated.
    if (need > wholeLimit_) {
        noteRefusedBase(basePlace.packed ? BasePlace(*basePlace.packed) : BasePlace(ObjId::fromRaw(entry.baseName)));
        return Error::ObjectTooLarge;
    }
    const ObjectRef base = TRY(startOfBase(basePlace, need, baseSize, depth + 1));
    if (base.data.size() < need) return Error::InvalidGitPack;
    TRY(buildingDelta(want));
    Object obj{std::pmr::string(resource_), base.type};
    TRY(catchOutOfMemory([&] { obj.data.reserve(want); }));
    TRY(run([&](std::optional<uint64_t> from, std::string_view inserted, size_t take) -> Status {
        obj.data.append(from ? base.data.substr(static_cast<size_t>(*from), take) : inserted);
        return {};
    }));
    return obj;
}

Result<std::optional<ObjectRef>> GitRepo::findObject(const ObjId& id, bool cache, Object& owned) {
    refusedBase_.reset();
    auto found = findObjectWhole(id, cache, owned);
    if (!found && found.error() == Error::ObjectTooLarge) refused_ = Refused{id, refusedBase_};
    return found;
}

Result<std::optional<ObjectRef>> GitRepo::findObjectWhole(const ObjId& id, bool cache, Object& owned) {
    if (stopCut()) return Error::E_ECONNRESET;
    TRY(costlyCheckpoint());
    if (cache) {
        if (auto it = objectCache_.find(id); it != objectCache_.end()) return std::optional<ObjectRef>(it->second);
    }
    const std::optional<ObjectPlace> place = TRY(locateObject(id));
    if (!place) return std::optional<ObjectRef>{};
    if (place->packed)
        return std::optional<ObjectRef>(TRY(getPackedObject(place->packed->pack, place->packed->offset, cache, owned)));
    Object loose = TRY(readLooseFile(place->loose.get()));
    if (!cache) {
        owned = std::move(loose);
        return std::optional<ObjectRef>(ObjectRef{owned.data, owned.type});
    }
    ObjectRef ref = keep(std::move(loose));
    objectCache_.emplace(id, ref);
    return std::optional<ObjectRef>(ref);
}

Result<bool> GitRepo::relistPacks() {
    Result<bool> added = loadPackIndexes(true);
    // A repository without "objects/pack" has no packs: a miss there is
    // none, as in one with the directory empty.
    if (!added && added.error() == Error::E_ENOENT) return false;
    packsListed_ = true;
    return TRY(std::move(added));
}

// ---- pack entries ----

uint64_t GitRepo::packKey(size_t pack, uint64_t offset) {
    uint64_t parts[2] = {static_cast<uint64_t>(pack), offset};
    return wyhash(std::string_view(reinterpret_cast<const char*>(parts), sizeof parts));
}

bool GitRepo::packEntryCached(size_t pack, uint64_t offset) const {
    return packEntryCache_.contains(packKey(pack, offset));
}

ObjectRef GitRepo::insertPackEntry(uint64_t key, Object&& object) {
    // The old holder of a reused slot is not freed: a caller may still be
    // reading its bytes.
    ObjectRef ref = keep(std::move(object));
    if (packSlots_.size() < packEntryCacheCapacity_) {
        packSlots_.push_back(PackSlot{key, ref});
        packEntryCache_[key] = static_cast<uint32_t>(packSlots_.size() - 1);
    } else {
        PackSlot& slot = packSlots_[packEntryCursor_];
        packEntryCache_.erase(slot.key);
        slot = PackSlot{key, ref};
        packEntryCache_[key] = static_cast<uint32_t>(packEntryCursor_);
    }
    packEntryCursor_ = (packEntryCursor_ + 1) % packEntryCacheCapacity_;
    return ref;
}

Result<std::optional<ObjectRef>> GitRepo::cachedBase(uint64_t key) {
    if (auto it = packEntryCache_.find(key); it != packEntryCache_.end())
        return std::optional<ObjectRef>(packSlots_[it->second].object);
    if (largeBase_.used && largeBase_.key == key)
        return std::optional<ObjectRef>(ObjectRef{largeBase_.object.data, largeBase_.object.type});
    if (baseCache_.empty()) TRY(resizeBaseCache(kBaseCacheFirstSlots));
    const auto at = static_cast<uint32_t>(key % baseCache_.size());
    const BaseSlot& slot = baseCache_[at];
    if (!slot.used || slot.key != key) return std::optional<ObjectRef>{};
    unlinkBase(at);
    linkNewestBase(at);
    return std::optional<ObjectRef>(ObjectRef{slot.object.data, slot.object.type});
}

void GitRepo::unlinkBase(uint32_t at) {
    BaseSlot& slot = baseCache_[at];
    (slot.newer == kNoSlot ? baseNewest_ : baseCache_[slot.newer].older) = slot.older;
    (slot.older == kNoSlot ? baseOldest_ : baseCache_[slot.older].newer) = slot.newer;
    slot.newer = slot.older = kNoSlot;
}

void GitRepo::linkNewestBase(uint32_t at) {
    BaseSlot& slot = baseCache_[at];
    slot.older = baseNewest_;
    slot.newer = kNoSlot;
    (baseNewest_ == kNoSlot ? baseOldest_ : baseCache_[baseNewest_].newer) = at;
    baseNewest_ = at;
}

void GitRepo::dropBase(uint32_t at) {
    BaseSlot& slot = baseCache_[at];
    unlinkBase(at);
    baseCacheBytes_ -= slot.object.data.size();
    slot.used = false;
    // Its block goes back to the request for the next base to take. (A
    // move from an empty string would keep the block: it only copies the
    // short contents over.)
    std::pmr::string(resource_).swap(slot.object.data);
}

void GitRepo::releaseLargeBases(uint64_t size) {
    if (size <= kBaseCacheMaxObject) return;
    for (KeptBase* kept : {&largeBase_, &startBase_}) {
        if (kept->object.data.size() <= kBaseCacheMaxObject) continue;
        kept->used = false;
        // Swapped with an empty string, so that its block goes back to the
        // request for the object about to be inflated.
        std::pmr::string(resource_).swap(kept->object.data);
    }
}

ObjectRef GitRepo::keepBase(uint64_t key, Object&& base) {
    // Any view into the large slot, too, was used up building `base`.
    if (base.data.size() > kBaseCacheMaxObject || base.data.size() > kBaseCacheBytes) {
        largeBase_.key = key;
        largeBase_.used = true;
        largeBase_.object = std::move(base);
        return ObjectRef{largeBase_.object.data, largeBase_.object.type};
    }
    // Any view into the cache was used up building `base`: slots may go now.
    const auto at = static_cast<uint32_t>(key % baseCache_.size());
    if (baseCache_[at].used) dropBase(at);
    while (baseCacheBytes_ + base.data.size() > kBaseCacheBytes && baseOldest_ != kNoSlot) dropBase(baseOldest_);
    BaseSlot& target = baseCache_[at];
    baseCacheBytes_ += base.data.size();
    ++baseStores_;
    target.key = key;
    target.used = true;
    target.object = std::move(base);
    linkNewestBase(at);
    return ObjectRef{target.object.data, target.object.type};
}

namespace {

Result<Object> inflateEntry(std::span<const uint8_t> pack, const PackEntry& e, std::pmr::memory_resource* r,
                            uint64_t wholeLimit) {
    if (e.size > wholeLimit) return Error::ObjectTooLarge;
    Object obj{std::pmr::string(r), packEntryObjectType(e.type)};
    TRY(inflateWhole(pack.subspan(e.streamOffset), obj.data, e.size));
    // A stream that ends before the size its entry declares is a damaged
    // pack, not a shorter object; the streamed read refuses it the same way.
    if (obj.data.size() != e.size) return Error::InvalidGitPack;
    return obj;
}

Result<Object> applyEntryDelta(std::span<const uint8_t> pack, const PackEntry& e, ObjectRef base,
                               std::pmr::memory_resource* r, uint64_t wholeLimit) {
    if (e.size > wholeLimit) return Error::ObjectTooLarge;
    std::pmr::string delta(r);
    // The inflation limit is the declared size, so a lying header cannot
    // make us allocate more than it admits.
    TRY(inflateWhole(pack.subspan(e.streamOffset), delta, e.size));
    if (delta.size() != e.size) return Error::InvalidGitPack;
    // What the delta builds is refused before it is built.
    const uint64_t size = TRY(deltaResultSize(delta));
    if (size > wholeLimit) return Error::ObjectTooLarge;
    TRY(buildingDelta(size));
    Object result{std::pmr::string(r), base.type};
    TRY(applyDeltaInstructions(base.data, delta, result.data));
    return result;
}

// What a delta entry builds, from its first bytes: the delta begins with
// the base's size and then the result's.
Result<uint64_t> deltaEntryResultSize(std::span<const uint8_t> pack, const PackEntry& e) {
    uint8_t start[32];
    const InflatedPrefix got = TRY(inflatePrefix(pack.subspan(e.streamOffset), start));
    const uint64_t size = TRY(deltaResultSize(std::string_view(reinterpret_cast<const char*>(start), got.size)));
    if (size > kMaxObjectSize) return Error::InvalidGitPack;
    return size;
}

// Every pack entry read, delta bases included, is traced as
// getPackedObject: once with where it is, once with what its header says.
SourceLocation packedObjectSite() { return SourceLocation::from("getPackedObject"); }

}  // namespace

std::string_view GitRepo::packIndexName(size_t pack) const {
    return pack < packIndexes_.size() ? std::string_view(packIndexes_[pack].shared->name) : std::string_view();
}

Status GitRepo::resizeBaseCache(size_t slots) {
    TRY(catchOutOfMemory([&] {
        std::pmr::vector<BaseSlot> bigger(resource_);
        bigger.reserve(slots);
        for (size_t i = 0; i < slots; ++i)
            bigger.push_back(BaseSlot{0, false, kNoSlot, kNoSlot, Object{std::pmr::string(resource_), ObjectType::blob}});
        // From the newest down, each base appended at the old end, so the
        // order of use survives; of two that now share a slot the older is
        // dropped.
        uint32_t newest = kNoSlot, oldest = kNoSlot;
        for (uint32_t i = baseNewest_; i != kNoSlot;) {
            BaseSlot& old = baseCache_[i];
            i = old.older;
            const auto at = static_cast<uint32_t>(old.key % slots);
            BaseSlot& slot = bigger[at];
            if (slot.used) {
                baseCacheBytes_ -= old.object.data.size();
                continue;
            }
            slot.key = old.key;
            slot.used = true;
            slot.object = std::move(old.object);
            slot.newer = oldest;
            (oldest == kNoSlot ? newest : bigger[oldest].older) = at;
            oldest = at;
        }
        baseCache_ = std::move(bigger);
        baseNewest_ = newest;
        baseOldest_ = oldest;
    }));
    baseStores_ = 0;
    return {};
}

void GitRepo::closeChainSpans(size_t n) {
    for (; n > 0 && !chainSpans_.empty(); --n) {
        endSpan(chainSpans_.back());
        chainSpans_.pop_back();
    }
}

// Down the chain, each delta entry is kept as a pending level until a base
// turns up: an entry that is no delta, a cached entry, or a loose object
// named by a ref_delta.
Result<GitRepo::ChainBase> GitRepo::walkDeltaChain(PackLocation at, ChainCaches caches) {
    chain_.clear();
    closeChainSpans(chainSpans_.size());
    auto openSpan = [this](std::initializer_list<DetailPiece> detail) -> Status {
        TRY(catchOutOfMemory([&] { chainSpans_.emplace_back(); }));
        beginSpanDetail(chainSpans_.back(), packedObjectSite(), detail);
        return {};
    };
    auto held = [](ObjectRef ref) { return ChainBase{ChainBase::Kind::held, {}, ref, {}, {}}; };
    for (;;) {
        const uint64_t key = packKey(at.pack, at.offset);
        if (caches == ChainCaches::bases && !chain_.empty()) {
            if (auto hit = TRY(cachedBase(key))) return held(*hit);
        }
        TRY(openSpan({" ", static_cast<uint64_t>(at.pack), " ", at.offset, " ", packIndexName(at.pack)}));
        if (caches == ChainCaches::entries) {
            if (auto it = packEntryCache_.find(key); it != packEntryCache_.end()) {
                closeChainSpans(1);
                return held(packSlots_[it->second].object);
            }
        }
        if (chain_.size() > static_cast<size_t>(kMaxDeltaDepth)) return Error::DeltaChainTooDeep;
        const std::span<const uint8_t> bytes = TRY(packBytes(at.pack));
        const PackEntry entry = TRY(readPackEntry(bytes, at.offset));
        TRY(openSpan({" ", packEntryTypeName(entry.type), " ", entry.size}));
        if (!isDelta(entry.type))
            return ChainBase{ChainBase::Kind::bottom, ChainLevel{bytes, entry, key, at}, {}, {}, {}};
        TRY(catchOutOfMemory([&] { chain_.push_back(ChainLevel{bytes, entry, key, at}); }));
        if (entry.type == PackEntryType::ofs_delta) {
            at.offset = entry.baseOffset;
            continue;
        }
        // A ref_delta's base may be loose, or in any pack: a lookup as
        // locateObject's, caught as they are by what the request spent.
        TRY(costlyCheckpoint());
        const ObjId baseId = ObjId::fromRaw(entry.baseName);
        if (caches == ChainCaches::entries) {
            if (auto it = objectCache_.find(baseId); it != objectCache_.end()) return held(it->second);
        }
        std::optional<PackLocation> where = TRY(searchPacks(baseId));
        if (!where) {
            FileDesc fd = TRY(openLoose(baseId));
            if (fd.valid()) return ChainBase{ChainBase::Kind::loose, {}, {}, std::move(fd), baseId};
            if (TRY(relistPacks())) where = TRY(searchPacks(baseId));
            if (!where) {
                TRY(searchDamaged());
                return Error::MissingDeltaBase;
            }
        }
        at = *where;
    }
}

// Back up the chain, each level's delta is applied to the result of the
// level below.
Result<ObjectRef> GitRepo::getPackedObject(size_t pack, uint64_t offset, bool cache, Object& owned) {
    // The base cache grows only here, between reads, while no view into
    // one of its slots is held.
    if (!cache && !baseCache_.empty() && baseCache_.size() < kBaseCacheSlots && baseStores_ > baseCache_.size() / 2)
        TRY(resizeBaseCache(std::min(baseCache_.size() * 8, kBaseCacheSlots)));
    ScopeExit endSpans([this] { closeChainSpans(chainSpans_.size()); });
    // A loose base of a read with caching off, which no cache holds.
    Object spill{std::pmr::string(resource_), ObjectType::blob};
    // Where the bytes of a finished level go: the cache, the caller, or
    // (a base of a read with caching off) the base cache.
    auto settle = [&](uint64_t key, Object&& object, bool target) -> ObjectRef {
        if (cache) return insertPackEntry(key, std::move(object));
        if (!target) return keepBase(key, std::move(object));
        owned = std::move(object);
        return ObjectRef{owned.data, owned.type};
    };
    // A base past the bound is what the page names, not the object read.
    auto refusing = [this](Result<Object> built, BasePlace base, bool target) -> Result<Object> {
        if (!built && built.error() == Error::ObjectTooLarge && !target) noteRefusedBase(base);
        return built;
    };

    ChainBase found = TRY(walkDeltaChain(PackLocation{pack, offset}, cache ? ChainCaches::entries : ChainCaches::bases));
    ObjectRef base;
    switch (found.kind) {
    case ChainBase::Kind::held:
        base = found.held;
        break;
    case ChainBase::Kind::bottom:
        // No base held is on this chain: the walk stops at any that is.
        if (found.bottom.entry.size <= wholeLimit_) releaseLargeBases(found.bottom.entry.size);
        base = settle(found.bottom.key,
                      TRY(refusing(inflateEntry(found.bottom.pack, found.bottom.entry, resource_, wholeLimit_),
                                   found.bottom.at, chain_.empty())),
                      chain_.empty());
        closeChainSpans(2);
        break;
    case ChainBase::Kind::loose: {
        Object loose = TRY(refusing(readLooseFile(found.loose.get()), found.looseId, false));
        if (cache) {
            base = keep(std::move(loose));
            objectCache_.emplace(found.looseId, base);
        } else {
            spill = std::move(loose);
            base = ObjectRef{spill.data, spill.type};
        }
        break;
    }
    }
    while (!chain_.empty()) {
        // A long chain of large deltas is a long read.
        if (stopCut()) return Error::E_ECONNRESET;
        TRY(costlyCheckpoint());
        const ChainLevel level = chain_.back();
        chain_.pop_back();
        base = settle(level.key,
                      TRY(refusing(applyEntryDelta(level.pack, level.entry, base, resource_, wholeLimit_), level.at,
                                   chain_.empty())),
                      chain_.empty());
        closeChainSpans(2);
    }
    return base;
}

Status GitRepo::writeBlob(const ObjId& id, Writer& out) {
    // Traced as the object read it is, with the spans of a pack entry read.
    Span span;
    beginSpanObjectId(span, SourceLocation::from("getObject"), id.text());
    ScopeExit end([&span] { endSpan(span); });
    const std::optional<ObjectPlace> place = TRY(locateObject(id));
    if (!place) return Error::MissingGitObject;
    if (!place->packed) {
        // Mapped rather than read: the compressed bytes of a large file are
        // as large as the file.
        const Mapping compressed = TRY(mapFileReadOnly(place->loose.get()));
        const LooseHeader header = TRY(readLooseHeader(asBytes(compressed)));
        if (header.type != ObjectType::blob) return Error::WrongGitObjectType;
        return inflateStreamed(asBytes(compressed), header.length, header.size, out);
    }
    const std::optional<PackLocation>& where = place->packed;
    {
        Span at, kind;
        beginSpanDetail(at, packedObjectSite(),
                        {" ", static_cast<uint64_t>(where->pack), " ", where->offset, " ", packIndexName(where->pack)});
        ScopeExit endAt([&at] { endSpan(at); });
        const std::span<const uint8_t> bytes = TRY(packBytes(where->pack));
        const PackEntry entry = TRY(readPackEntry(bytes, where->offset));
        if (!isDelta(entry.type)) {
            beginSpanDetail(kind, packedObjectSite(), {" ", packEntryTypeName(entry.type), " ", entry.size});
            ScopeExit endKind([&kind] { endSpan(kind); });
            if (packEntryObjectType(entry.type) != ObjectType::blob) return Error::WrongGitObjectType;
            return inflateStreamed(bytes.subspan(entry.streamOffset), 0, entry.size, out);
        }
    }
    // A delta that builds no more than the bound is built in memory, where
    // the caches of bases help; the whole read refuses it, before building
    // anything past the bound, only when an object below is larger.
    {
        const std::span<const uint8_t> bytes = TRY(packBytes(where->pack));
        const PackEntry entry = TRY(readPackEntry(bytes, where->offset));
        if (entry.size <= wholeLimit_ && TRY(deltaEntryResultSize(bytes, entry)) <= wholeLimit_) {
            auto whole = getObjectOwned(id);
            if (whole || whole.error() != Error::ObjectTooLarge) {
                const std::optional<Object> object = TRY(std::move(whole));
                if (!object) return Error::MissingGitObject;
                if (object->type != ObjectType::blob) return Error::WrongGitObjectType;
                return out.write(object->data);
            }
        }
    }
    ScopeExit endSpans([this] { closeChainSpans(chainSpans_.size()); });
    ChainBase found = TRY(walkDeltaChain(*where, ChainCaches::none));
    ChainStream bottom{};
    Mapping looseBytes;
    if (found.kind == ChainBase::Kind::loose) {
        // Mapped rather than read, as a loose file above.
        looseBytes = TRY(mapFileReadOnly(found.loose.get()));
        const LooseHeader header = TRY(readLooseHeader(asBytes(looseBytes)));
        bottom = ChainStream{asBytes(looseBytes), header.length, header.size, header.type};
    } else {
        const ChainLevel& at = found.bottom;
        bottom = ChainStream{at.pack.subspan(at.entry.streamOffset), 0, at.entry.size,
                             packEntryObjectType(at.entry.type)};
    }
    if (bottom.type != ObjectType::blob) return Error::WrongGitObjectType;
    // What each level builds, read from its first bytes before anything is
    // written: a damaged size fails the read before the first file.
    std::pmr::vector<uint64_t> sizes(resource_);
    TRY(catchOutOfMemory([&]() -> Status {
        sizes.reserve(chain_.size());
        for (const ChainLevel& level : chain_) sizes.push_back(TRY(deltaEntryResultSize(level.pack, level.entry)));
        return {};
    }));
    return rebuildThroughFiles(bottom, chain_, sizes, out);
}

namespace {

// Sequential writes to a private file through `buffer` (its capacity is the
// piece size); flush() writes what is left.
class FileSink final : public Writer {
  public:
    FileSink(int fd, std::pmr::string& buffer) : fd_(fd), buffer_(buffer) { buffer_.clear(); }
    Status write(std::string_view bytes) override {
        if (buffer_.size() + bytes.size() > buffer_.capacity()) {
            TRY(flush());
            if (bytes.size() >= buffer_.capacity()) return writeAll(bytes);
        }
        buffer_.append(bytes);
        return {};
    }
    Status flush() {
        TRY(writeAll(buffer_));
        buffer_.clear();
        return {};
    }

  private:
    Status writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return lastErrno();
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }
    int fd_;
    std::pmr::string& buffer_;
};

// Copies may come from anywhere in a base, so no part of its mapping is
// done with before the end; letting all of it go now and then keeps the
// process's share of a large base small, and what is read again comes back
// from the page cache.
void releaseMapped(std::string_view base) {
    if (!base.empty()) (void)::madvise(const_cast<char*>(base.data()), base.size(), MADV_DONTNEED);
}

}  // namespace

Status GitRepo::rebuildThroughFiles(const ChainStream& bottom, std::span<const ChainLevel> levels,
                                    std::span<const uint64_t> sizes, Writer& out) {
    std::pmr::string buffer(resource_);
    TRY(reserveFor(buffer, 65536));
    // The files are nameless: each is gone with its descriptor and mapping,
    // on every way out of here.
    FileDesc file(TRY(createPrivateFile()));
    {
        FileSink sink(file.get(), buffer);
        TRY(inflateStreamed(bottom.stream, bottom.skip, bottom.size, sink));
        TRY(sink.flush());
    }
    uint64_t held = bottom.size;
    for (size_t i = levels.size(); i-- > 0;) {
        const ChainLevel& level = levels[i];
        // The file below and the one being written exist together; the
        // last level's `out` counts as one, as it is for the blob page.
        if (held + sizes[i] > kMaxObjectSize) return Error::ObjectTooLarge;
        TRY(buildingDelta(sizes[i]));
        const Mapping base = TRY(mapFileReadOnly(file.get()));
        if (base.size() != held) return Error::InvalidGitPack;
        FileDesc next;
        std::optional<FileSink> sink;
        if (i > 0) {
            next.reset(TRY(createPrivateFile()));
            sink.emplace(next.get(), buffer);
        }
        DeltaApplier apply(base.text(), sink ? static_cast<Writer&>(*sink) : out, releaseMapped);
        TRY(inflateStreamed(level.pack.subspan(level.entry.streamOffset), 0, level.entry.size, apply));
        TRY(apply.finish());
        if (sink) TRY(sink->flush());
        file = std::move(next);
        held = sizes[i];
    }
    return {};
}

// From headers where they tell it: a loose object's declared size, a packed
// entry's size, or a delta's result size from the first bytes of its data.
// Only what does not answer that way (a header cut short) is read whole.
Result<uint64_t> GitRepo::getObjectSize(const ObjId& id) {
    const std::optional<ObjectPlace> place = TRY(locateObject(id));
    if (!place) return Error::MissingGitObject;
    if (const std::optional<PackLocation>& where = place->packed) {
        const std::span<const uint8_t> bytes = TRY(packBytes(where->pack));
        const PackEntry entry = TRY(readPackEntry(bytes, where->offset));
        if (!isDelta(entry.type)) return entry.size;
        if (auto size = deltaEntryResultSize(bytes, entry)) return *size;
    } else {
        uint8_t head[4096];
        ssize_t n;
        do n = ::pread(place->loose.get(), head, sizeof head, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) return lastErrno();
        if (auto header = readLooseHeader({head, static_cast<size_t>(n)})) return header->size;
    }
    auto obj = TRY(getObjectOwned(id));
    if (!obj) return Error::MissingGitObject;
    return static_cast<uint64_t>(obj->data.size());
}

}  // namespace mk::git
