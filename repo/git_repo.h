// git_repo.h: the per-request repository handle and its object store.
//
// A GitRepo reads one bare repository straight from its files, relative to
// an open directory handle that it never closes: the version-2 pack indexes
// in "objects/pack" first, then loose objects ("objects/xx/yyyy..."), then
// the pack listing again (a repack may have moved a loose object into a new
// pack since it was read). Everything the handle reads is allocated from the
// request's memory resource and lives until the handle is destroyed.
//
// The object stores named in "objects/info/alternates" (a repository made by
// `git clone --shared` or `--reference` keeps its objects there) are read
// as git reads them: one folder a line, "#" lines and empty ones passed
// over, a path that opens with a double quote C-unquoted up to its closing
// quote (the byte after which is skipped, whatever it is, and the rest of
// the line read as the next path; a quoting that does not close is taken
// as it stands), a relative path taken from the objects folder whose file
// names it. Their own alternates are followed depth first, the files of at
// most kMaxAlternatesDepth levels below the repository's own read (git's
// nesting bound), each store once, up to kMaxAlternates stores. A store
// that is not there, and every store past that bound, is passed over with
// a warning. Every pack of every store is searched before the loose
// objects, the repository's own first.
//
// The one thing shared between requests is the mapped packs: each index
// (and its pack, once one handle needs it) is mapped and checked once per
// process and kept by the file's identity (device, inode, size, modification
// time), so a repack or a new pack is seen by the next listing, and a pack
// removed meanwhile stays mapped for the handles that hold it. Handles take
// a lock only to list and to map a pack for the first time.
//
// Lifetime of returned bytes and records:
//   - With `cache` on, the bytes (or record) belong to the handle and are
//     read at most once per request.
//   - With `cache` off, the caller gets a fresh read. Bytes and commit/tag
//     records are still kept by the handle until it is destroyed (the
//     request allocator would keep them anyway); a tree read with `cache`
//     off belongs to the caller, who releases it with `deinitTree`.
//   - Bytes handed out from `packEntryCache` stay valid after their slot is
//     reused, until the handle is destroyed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "repo/object_format.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/fd.h"
#include "support/files.h"
#include "tracing/trace.h"

namespace mk::git {

// An object name: 40 lower-case hex digits. Only the factories below make
// one, so an ObjId is always safe to put into a file path or a git argument.
struct ObjId {
    std::array<char, 40> id{};

    std::string_view text() const { return {id.data(), id.size()}; }
    bool operator==(const ObjId& o) const { return std::memcmp(id.data(), o.id.data(), 40) == 0; }

    // nullopt unless `text` is exactly 40 lower-case hex digits.
    static std::optional<ObjId> fromHex(std::string_view text);
    static ObjId fromRaw(const uint8_t* raw20);
};

struct ObjIdHash {
    size_t operator()(const ObjId& o) const;
};

// Turns an id read as text (a ref file, packed-refs, git output) into an
// ObjId. Anything but 40 lower-case hex digits is refused with the log line
// "assertion failure: ensureObjId: " and the text.
std::optional<ObjId> ensureObjId(std::string_view text);

// Bytes of an object read through a handle; valid until the handle is
// destroyed.
struct ObjectRef {
    std::string_view data;
    ObjectType type;
};

// "<mode type> <perm>" of a tree entry: 040 tree, 100 file, 120 symbolic
// link, 160 submodule (and 0, which only raw diffs use).
struct TreeMode {
    uint8_t type = 0;                     // 0, 40, 100, 120 or 160
    std::array<uint8_t, 3> perm{};        // three octal digits
    bool operator==(const TreeMode&) const = default;
};

struct TreeEntry {
    ObjId id;
    ObjectType type;  // from the mode: tree, blob or commit (a submodule)
    std::string_view name;
    TreeMode mode;
};

// A parsed tree; `entries` point into `raw`. Never moved once built.
struct Tree {
    explicit Tree(std::pmr::memory_resource* r) : raw(r), entries(r) {}
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    std::pmr::string raw;
    std::pmr::vector<TreeEntry> entries;
    bool cached = false;  // held by the handle's tree cache
    // Every name after the one before it in git's order. git takes a push
    // of a tree that is not (`git fsck`: treeNotSorted, duplicateEntries)
    // and lists it as stored; findTreeEntry then looks through it all.
    bool sorted = true;
};

// An author, committer or tagger line. `at` holds the local time of the
// line together with its zone in minutes; none when the line's time
// does not read (readPerson): git takes commits and tags whose date it
// cannot read itself, and such a line is shown without one. A commit with
// no author (or committer) line, or one that names no one, has the person
// all empty and `nobody` set: git leaves such a person out of what it shows,
// where an empty name and address ("<>") are shown as they are.
struct UserAndAt {
    std::string_view name;
    std::string_view email;
    std::optional<DateTime> at;
    bool nobody = false;
};

// A parsed commit; every text points into `raw` (or, after the mailmap, into
// the handle's mailmap text). Never moved once built.
struct Commit {
    explicit Commit(std::pmr::memory_resource* r) : raw(r), parents(r) {}
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;
    std::pmr::string raw;
    ObjId tree;
    std::pmr::vector<ObjId> parents;
    UserAndAt author;
    UserAndAt committer;
    std::string_view gpgsig;   // continuation lines kept as "\n " + line
    std::string_view message;  // everything after the first empty line
    // Read for a walk along first parents (getCommitFirstParent): `parents`
    // holds the first alone, of more.
    bool parentsCut = false;
};

// An annotated tag. Never moved once built.
struct Tag {
    explicit Tag(std::pmr::memory_resource* r) : raw(r) {}
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;
    std::pmr::string raw;
    ObjId object;
    ObjectType type;
    // None without a "tagger" line, or with one that names nobody (no
    // "<...>" in it); see readPerson.
    std::optional<UserAndAt> tagger;
    std::string_view message;
};

// Where an index found an object: the pack's number (its index's position in
// the listing of "objects/pack") and the entry's offset.
struct PackLocation {
    size_t pack;
    uint64_t offset;
};

// One pack index and its pack, as mapped for the whole process.
struct SharedPack;

// A parsed .mailmap, shared by every request whose HEAD is the same commit
// (the commit's id fixes the file's content). Keys and values point into
// `text`.
struct Mailmap {
    std::string text;
    std::pmr::unordered_map<std::string_view, std::string_view> names;
    std::pmr::unordered_map<std::string_view, std::string_view> emails;
};

// How many distinct pack indexes the process holds mapped (for tests).
size_t sharedPackCount();

class GitRepo {
  public:
    // `resource` is the request's allocator; `dirFd` an open bare repository
    // directory, borrowed (not closed by the handle).
    GitRepo(std::pmr::memory_resource* resource, int dirFd);
    ~GitRepo();
    GitRepo(const GitRepo&) = delete;
    GitRepo& operator=(const GitRepo&) = delete;

    std::pmr::memory_resource* resource() const { return resource_; }
    int dir() const { return dir_; }
    // The repository directory's device and inode, read once per handle:
    // the key of the process-wide caches of what it holds.
    Result<InodeKey> dirKey();

    // ---- objects ----
    //
    // Every read below that would inflate or build more than
    // kCostlyInflateBytes of an object (whole, streamed, a delta's result
    // or the start of a large base) takes its request's costly place
    // first, and is NoCostlyPlace, having made none of it, when none is
    // free; each lookup and each inflation is where a request past its
    // CPU time without a place is caught (support/costly.h). An object
    // past the whole-object bound is ObjectTooLarge before any place is
    // asked for.

    // The packs first, then a loose object. nullopt: the id is in neither.
    // An index whose .pack is gone is passed over, and a repository without
    // "objects/pack" has only loose objects, as git reads them.
    Result<std::optional<ObjectRef>> getObject(const ObjId& id, bool cache);
    // A fresh read whose bytes belong to the caller (allocated from the
    // handle's resource), for callers that release them early.
    Result<std::optional<Object>> getObjectOwned(const ObjId& id);
    // The content length, read from the object's header (a loose object's
    // declared size, a pack entry's size, a delta's result size) without
    // inflating the content; MissingGitObject when the id names nothing.
    Result<uint64_t> getObjectSize(const ObjId& id);
    // The kind of an object and its first `bytes` bytes (all of it when it
    // is no longer), for a page that shows only the start of what may be a
    // huge object: a loose object or a pack entry is inflated that far and
    // no farther, and a delta is built that far from as much of its base as
    // those bytes copy. What is built of a base is bounded as a whole read
    // is (ObjectTooLarge past the bound, noted as refusedWhole() notes it),
    // and the last base built is kept for the next read that needs it, so
    // that many small deltas on one large object build it once. The bytes
    // are the caller's (in the handle's resource). nullopt: the id names
    // nothing.
    Result<std::optional<Object>> getObjectStart(const ObjId& id, size_t bytes);
    // Whether the store holds `id`, found as a read would find it (an index
    // entry of a usable pack, or a loose file), nothing of it inflated.
    Result<bool> holdsObject(const ObjId& id);

    Result<std::optional<PackLocation>> getObjectPackIndex(const ObjId& id);

    // ---- records (nullptr: missing, or another kind of object) ----

    Result<const Commit*> getCommit(const ObjId& id, bool cache);
    Result<const Tree*> getTree(const ObjId& id, bool cache);
    Result<const Tag*> getTag(const ObjId& id, bool cache);
    // The same when the object must exist: MissingGitObject otherwise, and
    // WrongGitObjectType for another kind.
    Result<const Commit*> getCommitUnwrap(const ObjId& id, bool cache);
    // The commit, cached, for a walk along first parents: when the handle
    // has not read it whole, its parents past the first are checked but
    // not kept (`parentsCut`), so that a commit of a great many parent
    // lines costs a walk its bytes, not a row of ids. A later getCommit
    // reads them in place.
    Result<const Commit*> getCommitFirstParent(const ObjId& id);
    Result<const Commit*> getCommitFirstParentUnwrap(const ObjId& id);
    Result<const Tree*> getTreeUnwrap(const ObjId& id, bool cache);
    Result<const Tag*> getTagUnwrap(const ObjId& id, bool cache);
    // A blob's bytes: MissingGitObject or WrongGitObjectType otherwise.
    Result<std::string_view> getBlob(const ObjId& id, bool cache);

    // Writes blob `id` to `out` without holding it whole where the store
    // allows: a loose object, or a pack entry that is no delta, is inflated
    // a piece at a time straight to `out`, so a large file costs no memory
    // of its size. A delta whose chain holds only objects within the
    // whole-object bound is rebuilt in memory; one with a larger object is
    // rebuilt through private files instead: the chain's bottom inflated
    // into one, each delta applied from the mapped file below to the next
    // file, the last straight to `out`. No more than two such files exist
    // at once, together at most kMaxObjectSize bytes (ObjectTooLarge past
    // it), and none outlives the call. MissingGitObject or
    // WrongGitObjectType as getBlob.
    Status writeBlob(const ObjId& id, Writer& out);

    // Releases a tree read with `cache` off. Trees from the cache are left
    // alone.
    void deinitTree(const Tree* tree);

    // ---- mailmap ----

    // Reads ".mailmap" from HEAD's root tree; see refs.h. The first commit
    // read through the handle loads it when nobody has, so requests that
    // read no commit (a 404, a Git client) never look for it.
    Status loadMailmap();
    std::string_view mailmapText() const { return mailmap_ ? std::string_view(mailmap_->text) : std::string_view(); }

    // ---- introspection for tests and benchmarks ----
    size_t packIndexCount() const { return packIndexes_.size(); }
    size_t mappedPackCount() const;
    size_t objectCacheSize() const { return objectCache_.size(); }
    size_t packEntryCacheSize() const { return packSlots_.size(); }
    size_t packEntryCursor() const { return packEntryCursor_; }
    bool packEntryCached(size_t pack, uint64_t offset) const;
    // Slots of the delta-base cache of reads with caching off (0 until one),
    // and the bytes of the bases it holds, never more than kBaseCacheBytes.
    size_t baseCacheSlots() const { return baseCache_.size(); }
    size_t baseCacheBytes() const { return baseCacheBytes_; }
    // Shrinks the ring so that tests can fill it; call before any read.
    void setPackEntryCacheCapacity(size_t capacity) { packEntryCacheCapacity_ = capacity; }
    // The largest object read whole (kMaxWholeObject unless a test sets
    // less): a larger one, or a delta that would build one, is
    // ObjectTooLarge, and only writeBlob can still stream it.
    void setWholeObjectLimit(uint64_t limit) { wholeLimit_ = limit; }
    uint64_t wholeObjectLimit() const { return wholeLimit_; }
    // The last read refused as past the bound, for a page that cannot do
    // without it to name: the object read, and the object past the bound,
    // which is either that one or a delta base below it (none when no index
    // names the base). None while every read fitted.
    struct Refusal {
        ObjId read;
        std::optional<ObjId> past;
    };
    std::optional<Refusal> refusedWhole() const;

    static constexpr size_t kPackEntryCacheCapacity = 131072;
    // git reads the alternates files of the repository (level 0) and of
    // stores down to level 5; a level-6 store's own file is ignored.
    static constexpr int kMaxAlternatesDepth = 5;
    // Stores beyond the repository's own. git has no such bound; each store
    // costs every request a few calls of the system (its alternates file,
    // its pack folder) and every loose object it misses one open, so a
    // file of thousands is cut here, its other stores passed over with a
    // warning as a missing store is. The file's own bound
    // (1 MiB) admits more lines than this.
    static constexpr size_t kMaxAlternates = 1024;
    // The alternates stores found, in the order they are searched (for
    // tests).
    size_t alternateCount() const { return alternates_.size(); }
    // The first store an alternates file names that is not there (or is no
    // folder), as the file names it, and why; none when every store named
    // is there. Reads the alternates files unless a search has already.
    struct MissingStore {
        std::string_view named;
        Error why;
    };
    Result<std::optional<MissingStore>> missingStore();
    // Small on purpose. The bases a walk finds again are those of the last
    // few objects it read, so on git's history the cache hits as often at
    // 4 MiB as at 64; but every base kept is request memory, and a request
    // that outgrows what the worker's pager keeps pays for fresh pages on
    // every block (a history walk at 64 MiB ran twice as long and held
    // four times the memory).
    static constexpr size_t kBaseCacheBytes = 4u << 20;

  private:
    struct PackIndex {
        std::shared_ptr<SharedPack> shared;
        // The store it was listed in: 0 the repository's own, i the
        // alternate alternates_[i - 1].
        size_t store = 0;
        // The pack's bytes, once this handle has needed them.
        std::optional<std::span<const uint8_t>> pack;
        // Its .pack was not there when this handle looked: passed over.
        bool gone = false;
    };
    struct PackSlot {
        uint64_t key;
        ObjectRef object;
    };

    // Where a search found an object: a pack entry, or an open loose file.
    struct ObjectPlace {
        std::optional<PackLocation> packed;
        FileDesc loose;
    };
    // The one search behind every read of an object: the packs first (a
    // packed repository has nearly everything there, and a failed open of
    // a loose file costs every read), then a loose file, then the packs
    // listed again, since a repack may have moved a loose object into a
    // pack listed after the search. nullopt when nothing holds it; the
    // error of a damaged index passed over, if any.
    Result<std::optional<ObjectPlace>> locateObject(const ObjId& id);
    // The loose object `id` opened in the first store that holds it; an
    // invalid descriptor when none does.
    Result<FileDesc> openLoose(const ObjId& id);
    // Lists "objects/pack" and the "pack" folder of each alternate store,
    // and appends the indexes not held yet, so that the numbers of those
    // held never change. True when any was added. Unless `fresh`, an
    // unchanged directory's last listing is taken as it stands. E_ENOENT
    // when no store has a pack folder.
    Result<bool> loadPackIndexes(bool fresh);
    // One store's pack folder, `packPath` below `base`.
    Result<bool> listPacks(int base, const char* packPath, size_t store, bool fresh);
    // Appends the packs of a listing not held yet; true when any was added.
    Result<bool> holdPacks(const std::vector<std::shared_ptr<SharedPack>>& found, size_t store);
    // Reads the alternates files, once per handle, before the first search.
    Status loadAlternates();
    // The alternates file of the objects folder `objects` (a path from the
    // repository's folder, or from the root) at `depth`:
    // each store it names that is not held yet is opened, kept, and its own
    // file read below it.
    Status readAlternatesOf(std::string_view objects, int depth, std::pmr::vector<InodeKey>& seen);
    // One store named in that file: opened, kept, and its own file read.
    Status holdAlternate(std::string_view objects, std::string_view named, int depth, std::pmr::vector<InodeKey>& seen);
    // The pack search of a read: lists the packs on the handle's first
    // search. Damaged indexes are passed over here; `searchDamaged` reports
    // the first one's error when nothing else has the id.
    Result<std::optional<PackLocation>> searchPacks(const ObjId& id);
    Status searchDamaged() const;
    // Lists the packs again after a miss; true when a new one turned up.
    Result<bool> relistPacks();
    Result<std::span<const uint8_t>> packBytes(size_t pack);
    // Whether a search may take the hit of index `pack`: false when its
    // .pack file is gone (an index left behind), as git passes it over.
    Result<bool> packUsable(size_t pack);
    static uint64_t packKey(size_t pack, uint64_t offset);
    std::string_view packIndexName(size_t pack) const;

    // The one object read behind every public read. With `cache` on the
    // bytes belong to the handle; with it off they are moved into `owned`,
    // which the result names.
    Result<std::optional<ObjectRef>> findObject(const ObjId& id, bool cache, Object& owned);
    // getObjectStart of what a search found, at `depth` levels down a delta
    // chain.
    Result<Object> objectStart(const ObjectPlace& place, size_t bytes, int depth);
    Result<Object> packedObjectStart(PackLocation at, size_t bytes, int depth);
    // The first `need` bytes of the base at `place` of a delta whose base
    // is `baseSize` bytes, from a cache when one holds them, else built and
    // kept in startBase_; ObjectTooLarge past the whole-object bound.
    Result<ObjectRef> startOfBase(const ObjectPlace& place, uint64_t need, uint64_t baseSize, int depth);
    // A whole object a cache holds at `key`, without making any cache.
    std::optional<ObjectRef> heldWhole(uint64_t key) const;
    Result<std::optional<ObjectRef>> findObjectWhole(const ObjId& id, bool cache, Object& owned);
    // The one reader of pack entries: the entry at `offset` of pack number
    // `pack`, its delta chain followed down to a base (walkDeltaChain) and
    // applied back up, without recursion. With `cache` on every entry of the
    // chain is kept in packEntryCache; with it off the entry itself goes to
    // `owned` and its bases to the small base cache.
    Result<ObjectRef> getPackedObject(size_t pack, uint64_t offset, bool cache, Object& owned);
    // A delta base of a read with caching off, when packEntryCache or the
    // base cache happens to hold it.
    Result<std::optional<ObjectRef>> cachedBase(uint64_t key);
    // Keeps a base just built in the base cache when it fits there, else in
    // the large base's slot; the result names wherever it went.
    ObjectRef keepBase(uint64_t key, Object&& base);

    // A new record parsed from a copy of the object `id`, read with caching
    // on; nullptr when the object is missing or of another kind.
    template <class Record>
    Result<Record*> parseRecord(const ObjId& id, ObjectType type, Status (*parse)(Record&));

    // Moves bytes to a holder the handle frees at destruction.
    ObjectRef keep(Object&& object);
    ObjectRef insertPackEntry(uint64_t key, Object&& object);
    void applyMailmap(UserAndAt& user) const;
    Result<const Commit*> readCommit(const ObjId& id, bool cache, bool firstParentOnly);

    std::pmr::memory_resource* resource_;
    int dir_;
    uint64_t wholeLimit_ = kMaxWholeObject;
    // The last refusal: the object read, and the base past the bound when
    // it was a base (set while reading, kept by findObject).
    using BasePlace = std::variant<PackLocation, ObjId>;
    struct Refused {
        ObjId read;
        std::optional<BasePlace> base;
    };
    std::optional<Refused> refused_;
    std::optional<BasePlace> refusedBase_;
    // Notes `base` as the base a read refused, unless one below it was.
    void noteRefusedBase(BasePlace base) {
        if (!refusedBase_) refusedBase_ = base;
    }
    std::optional<InodeKey> dirKey_;

    std::pmr::unordered_map<ObjId, ObjectRef, ObjIdHash> objectCache_;
    std::pmr::unordered_map<uint64_t, uint32_t> packEntryCache_;  // key -> slot
    std::pmr::vector<PackSlot> packSlots_;
    uint64_t packEntryCursor_ = 0;
    size_t packEntryCacheCapacity_ = kPackEntryCacheCapacity;
    std::pmr::vector<PackIndex> packIndexes_;
    bool packsListed_ = false;
    // The objects folders of the alternate stores, in search order.
    // Each is a path from the repository's folder (or from the root), not
    // an open folder: a repository of a thousand stores would otherwise
    // hold a thousand descriptors for each request that reads it.
    std::pmr::vector<std::pmr::string> alternates_;
    bool alternatesRead_ = false;
    // The first store named that is not there; its name is empty when none.
    std::pmr::string missingStore_;
    Error missingStoreWhy_ = Error::E_ENOENT;
    // One level of a delta chain: a delta entry, or the entry that is no
    // delta at its bottom.
    struct ChainLevel {
        std::span<const uint8_t> pack;
        PackEntry entry;
        uint64_t key;
        PackLocation at;
    };
    // Which caches a walk down a chain may stop at: none (every level down
    // to the stored bottom), the base cache (reads with caching off), or
    // packEntryCache and the object cache (reads with caching on).
    enum class ChainCaches : uint8_t { none, bases, entries };
    // Where a walk stopped: at a pack entry that is no delta (`bottom`), at
    // bytes a cache holds (`held`), or at a ref_delta's base that is a loose
    // object (`loose`, open, named `looseId`).
    struct ChainBase {
        enum class Kind : uint8_t { bottom, held, loose };
        Kind kind;
        ChainLevel bottom;
        ObjectRef held;
        FileDesc loose;
        ObjId looseId;
    };
    // The one walk down a delta chain, behind every read of a pack entry:
    // from the entry at `top`, each delta goes into `chain_` (top first)
    // until a base turns up. Every level read leaves its two spans (where it
    // is, what its header says) open on `chainSpans_`, to be closed as the
    // caller applies the levels back up, so that the spans nest as the
    // levels do; a base found in a cache opens none.
    Result<ChainBase> walkDeltaChain(PackLocation top, ChainCaches caches);
    void closeChainSpans(size_t n);
    // A loose object, from its open file, read whole.
    Result<Object> readLooseFile(int fd);
    std::pmr::vector<ChainLevel> chain_;
    std::pmr::vector<Span> chainSpans_;
    // A chain's bottom as writeBlob rebuilds it through files: its zlib
    // stream, the loose header to skip in it, and what it inflates to.
    struct ChainStream {
        std::span<const uint8_t> stream;
        size_t skip;
        uint64_t size;
        ObjectType type;
    };
    // Rebuilds the levels of `chain_` over `bottom`; `sizes` holds what each
    // level builds.
    Status rebuildThroughFiles(const ChainStream& bottom, std::span<const ChainLevel> levels,
                               std::span<const uint64_t> sizes, Writer& out);
    // Reads with caching off (history walks) would otherwise inflate a whole
    // delta chain for every object. This direct-mapped cache of bases is
    // bounded in entries and bytes, and its bytes never reach a caller. It
    // starts small, since most requests read a chain or two (a full one
    // would cost each of them a megabyte to set up), and grows eightfold
    // once more bases went in than half its slots. Past its bytes, the
    // bases used least recently make room: a walk back through history
    // needs the bases of the versions it just read, not of the first ones.
    struct BaseSlot {
        uint64_t key = 0;
        bool used = false;
        uint32_t newer = kNoSlot;  // the recency list, through used slots
        uint32_t older = kNoSlot;
        Object object;
    };
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    // Rebuilds the cache with `slots` slots, the bases it holds moved over.
    Status resizeBaseCache(size_t slots);
    void unlinkBase(uint32_t slot);
    void linkNewestBase(uint32_t slot);
    void dropBase(uint32_t slot);
    static constexpr size_t kBaseCacheFirstSlots = 256;
    static constexpr size_t kBaseCacheSlots = 16384;
    size_t baseStores_ = 0;  // bases kept since the last resize
    static constexpr size_t kBaseCacheMaxObject = 1u << 20;
    uint32_t baseNewest_ = kNoSlot;
    uint32_t baseOldest_ = kNoSlot;
    std::pmr::vector<BaseSlot> baseCache_;
    size_t baseCacheBytes_ = 0;
    // The deltas of many small objects on one large one are a pusher's
    // cheapest way to make every page build that one again for each of
    // them. Two slots, each at most the whole-object bound, keep the last
    // such base a request built: `largeBase_` the last one too large for
    // the base cache that a whole read with caching off built (whole), and
    // `startBase_` the last start of a base the partial reader built (as
    // much of it as was needed, all of it once it was asked for more).
    // Neither slot holds a base beside the next large one a read builds:
    // before an object larger than the base cache takes is inflated from
    // its stored bytes, whatever large base either slot holds is let go, so
    // that a view over small objects on several large bases holds one of
    // them at a time (and, while a delta is applied, the base below it).
    struct KeptBase {
        uint64_t key = 0;
        bool used = false;
        Object object;
    };
    KeptBase largeBase_;
    KeptBase startBase_;
    // Lets go of the kept bases larger than the base cache takes, before an
    // object of `size` bytes is inflated, when it is that large too.
    void releaseLargeBases(uint64_t size);
    std::pmr::unordered_map<ObjId, Commit*, ObjIdHash> commitCache_;
    std::pmr::unordered_map<ObjId, Tree*, ObjIdHash> treeCache_;
    std::pmr::unordered_map<ObjId, Tag*, ObjIdHash> tagCache_;

    // Loads the mailmap before the first commit is parsed.
    Status ensureMailmap();
    enum class MailmapState : uint8_t { unread, loading, read };
    MailmapState mailmapState_ = MailmapState::unread;
    std::shared_ptr<const Mailmap> mailmap_;

    // Everything handed out that the handle frees at the end.
    std::pmr::vector<std::pmr::string*> heldBytes_;
    std::pmr::vector<Commit*> heldCommits_;
    std::pmr::vector<Tag*> heldTags_;

};

// ---- parsers (pure, over bytes) ----

// Parses commit bytes into `out`, whose `raw` must already hold them, as
// git reads them: the tree from the first line (InvalidGitObject when that
// is no "tree" line, or its value no id) and the parents from the run of
// "parent" lines right after it (InvalidGitObject for one that names no
// id); any later "tree" or "parent" line is passed over as git passes it.
// The people are read by readPerson; a header without a value is passed
// over; the headers may run to the end of the bytes, with no message. With
// `firstParentOnly` every parent is checked as well, the first alone kept
// (`parentsCut` set when there were more).
Status parseCommit(Commit& out, bool firstParentOnly = false);
// Only the tree and the parents of commit bytes, read as parseCommit reads
// them: the headers a history walk needs.
Status parseCommitLinks(std::string_view raw, ObjId& tree, std::pmr::vector<ObjId>& parents);
Status parseTag(Tag& out);
Status parseTree(Tree& out);
// An author, committer or tagger line as git reads one, the one reader of
// people behind every page: the name is what stands before the first "<",
// its trailing white space trimmed; the address runs from there to the
// first ">"; the date follows the last ">" (white space skipped) as seconds
// and a signed zone, and anything after the zone is passed over. Without a
// "<" closed by a ">" the line names nobody (`nobody` set, all else empty).
// A date that is missing leaves `at` empty: git takes such lines in a push,
// and they cost the time, never the person. Seconds git cannot hold are the
// epoch, as git shows them.
UserAndAt readPerson(std::string_view line);
// Seconds and a zone as git reads them: a sign and digits, hours and
// minutes ("+0530"; "+5" five minutes; "+0099" 99 minutes; a number past
// 32 bits no zone); seconds past what git holds are the epoch.
Result<DateTime> parseCommitTime(std::string_view seconds, std::string_view zone);
Result<TreeMode> parseTreeMode(std::string_view six);
Result<uint8_t> parseDigitsOctal(char c);

// One header line of a commit: "<key> <value>". A line that begins with a
// space continues the header before it (its key is empty); a line without
// any space has no value (`spaced` false).
struct CommitHeader {
    std::string_view key;
    std::string_view value;
    bool spaced;
};

// Steps through a commit's header lines, in order, up to the empty line
// that ends them, or to the end of the bytes: git takes a commit with no
// empty line and no message, and a last line without its line feed.
class CommitHeaderReader {
  public:
    explicit CommitHeaderReader(std::string_view raw) : raw_(raw) {}
    // The next header; nullopt once the empty line, or the end, is passed.
    Result<std::optional<CommitHeader>> next();
    // The header just read with the continuation lines that follow it taken
    // in, each kept as "\n " + its text.
    Result<std::string_view> continued();
    // Everything after the empty line; valid once next() gave nullopt.
    std::string_view message() const { return message_; }

  private:
    std::string_view raw_;
    size_t at_ = 0;
    size_t valueStart_ = 0;
    size_t valueEnd_ = 0;
    std::string_view message_;
};

// The bits of a mode as a tree entry stores it: octal digits, as many as
// there are, the value wrapping past 32 bits as git's does. nullopt for an
// empty mode or a byte that is no octal digit, which git refuses
// ("malformed mode in tree entry").
inline std::optional<uint32_t> storedModeBits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t bits = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        bits = (bits << 3) + static_cast<uint32_t>(c - '0');
    }
    return bits;
}

// A stored mode as git reads it, whatever wrote it: older tools wrote
// "0100644" or "100664", and git warns but takes every mode. A file is
// 100755 when its owner may run it and 100644 otherwise, a symbolic link
// 120000, a folder 040000, and anything else (777, 0, 160644) a submodule
// 160000; `git ls-tree` and `git log --raw` show those. nullopt as for
// storedModeBits.
std::optional<TreeMode> readStoredMode(std::string_view text);

// One entry of a tree object as stored: "<octal mode> <name>\0<20 raw id
// bytes>", nothing checked but its shape.
struct RawTreeEntry {
    std::string_view mode;
    std::string_view name;
    std::string_view id;  // 20 raw bytes
    // A folder as git reads the mode (040000, or 40755 and the like).
    bool isTree() const {
        if (mode == "40000") return true;
        const std::optional<uint32_t> bits = storedModeBits(mode);
        return bits && (*bits & 0170000) == 0040000;
    }
    // The same entry as git reads it: the same mode read (readStoredMode)
    // and the same id.
    bool sameAs(const RawTreeEntry& o) const {
        return id == o.id && (mode == o.mode || readStoredMode(mode) == readStoredMode(o.mode));
    }
};

// Steps through tree bytes in stored order.
class TreeEntryReader {
  public:
    explicit TreeEntryReader(std::string_view raw) : raw_(raw) {}
    // The next entry into `e`; false at the end, or at an entry without its
    // space, its NUL or its 20 id bytes (then `damaged()`). Inline: history
    // walks call it for every entry of every folder they compare.
    bool next(RawTreeEntry& e) {
        if (at_ >= raw_.size()) return false;
        const size_t space = raw_.find(' ', at_);
        const size_t nul = space == std::string_view::npos ? space : raw_.find('\0', space + 1);
        if (nul == std::string_view::npos || raw_.size() - nul - 1 < 20) {
            damaged_ = true;
            return false;
        }
        e.mode = raw_.substr(at_, space - at_);
        e.name = raw_.substr(space + 1, nul - space - 1);
        e.id = raw_.substr(nul + 1, 20);
        at_ = nul + 21;
        return true;
    }
    bool damaged() const { return damaged_; }

  private:
    std::string_view raw_;
    size_t at_ = 0;
    bool damaged_ = false;
};

// Git's tree order: names compared byte by byte, a subtree's name as if
// followed by "/". Negative when `a` sorts first.
inline int compareTreeOrder(const RawTreeEntry& a, const RawTreeEntry& b) {
    const size_t len = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), len); c != 0) return c;
    const unsigned char ca = a.name.size() > len ? static_cast<unsigned char>(a.name[len]) : (a.isTree() ? '/' : 0);
    const unsigned char cb = b.name.size() > len ? static_cast<unsigned char>(b.name[len]) : (b.isTree() ? '/' : 0);
    return static_cast<int>(ca) - static_cast<int>(cb);
}

// The entry called `name`, searched in Git's tree order (a subtree sorts as
// its name followed by "/"); in a tree that is not sorted, the first entry
// of that name in stored order.
const TreeEntry* findTreeEntry(const Tree& tree, std::string_view name);

// Whether git itself finds `path` ("a/b/c") below the tree `root`. git's
// lookup trusts the stored order and stops at the first name past the one
// it seeks, so in a tree that is not sorted it misses names that the tree
// lists and findTreeEntry finds: a page that hands such a path to git
// (blame) asks first. A tree missing on the way is MissingGitObject.
Result<bool> gitFindsPath(GitRepo& repo, const ObjId& root, std::string_view path);

// Depth-first, pre-order walk over a whole tree with full paths. Subtrees
// are read with caching on, yielded themselves and then walked.
class TreeWalker {
  public:
    struct Item {
        const TreeEntry* entry;
        std::string_view path;  // valid until the next step
    };
    TreeWalker(GitRepo& repo, const Tree& root);
    // nullopt: the walk has ended.
    Result<std::optional<Item>> next();

  private:
    struct Frame {
        const Tree* tree;
        size_t index;
        size_t pathLen;
    };
    GitRepo& repo_;
    std::pmr::vector<Frame> stack_;
    std::pmr::string path_;
};

// What a path names below a tree.
struct PathTarget {
    ObjId id;
    ObjectType type;
    TreeMode mode;
};
inline constexpr size_t kMaxPathSegment = 255;

// The one walk down a path: follows `segments` from the tree `root`,
// reading each tree on the way with `readTree` (an id in; a `Tree`, or
// nullptr for one that is missing or no tree, or an error out). nullopt
// means the path names nothing: a missing entry, a segment below a file or
// submodule, an empty segment, one holding "/" or longer than 255 bytes.
template <class ReadTree>
Result<std::optional<PathTarget>> followTreePath(const ObjId& root, std::span<const std::string_view> segments,
                                                 ReadTree&& readTree) {
    using Out = std::optional<PathTarget>;
    PathTarget cur{root, ObjectType::tree, TreeMode{40, {0, 0, 0}}};
    for (std::string_view seg : segments) {
        if (cur.type != ObjectType::tree) return Out{};
        if (seg.empty() || seg.size() > kMaxPathSegment || seg.find('/') != std::string_view::npos) return Out{};
        const Tree* tree = TRY(readTree(cur.id));
        if (tree == nullptr) return Out{};
        const TreeEntry* e = findTreeEntry(*tree, seg);
        if (e == nullptr) return Out{};
        cur = PathTarget{e->id, e->type, e->mode};
    }
    return Out(cur);
}

// Follows already percent-decoded path segments from a root tree, reading
// trees with caching on. The walk stops at the end or at the first empty
// segment (a trailing "/"); otherwise as followTreePath, and a tree missing
// on the way is MissingGitObject.
Result<std::optional<PathTarget>> walkTreePath(GitRepo& repo, const ObjId& rootTree,
                                               std::span<const std::string_view> segments);

// The reads of a walk over a long history. Every object is read fresh (the
// handle's caches are neither used nor filled) into one commit and one tree
// buffer that are reused, so a walk's memory does not grow with the history
// it covers.
class HistoryReader {
  public:
    explicit HistoryReader(GitRepo& repo) : repo_(repo), tree_(repo.resource()), parents_(repo.resource()) {}

    // The tree and parents of commit `id` (parseCommitLinks);
    // MissingGitObject when it is missing or no commit.
    Status readCommit(const ObjId& id);
    const ObjId& rootTree() const { return rootTree_; }
    std::span<const ObjId> parents() const { return parents_; }

    // Tree `id` parsed into the reused buffer; nullptr when it is missing or
    // no tree. Valid until the next read.
    Result<const Tree*> readTree(const ObjId& id);
    // The same bytes unparsed; nullopt when missing or no tree.
    Result<std::optional<std::string_view>> readTreeBytes(const ObjId& id);

    // The id of the folder at `segments` below the tree `root` (none: `root`
    // itself); nullopt when the path names no folder (followTreePath).
    Result<std::optional<ObjId>> folder(const ObjId& root, std::span<const std::string_view> segments);

  private:
    GitRepo& repo_;
    Tree tree_;
    ObjId rootTree_;
    std::pmr::vector<ObjId> parents_;
};

}  // namespace mk::git
