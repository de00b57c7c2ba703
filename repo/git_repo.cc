// git_repo.cc: the object store of the per-request repository handle:
// loose objects, pack indexes, pack entries with their delta chains, and the
// handle's caches.
#include "repo/git_repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <new>

#include "support/log.h"
#include "tracing/trace.h"
#include "support/parse.h"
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

GitRepo::GitRepo(std::pmr::memory_resource* resource, int dirFd)
    : resource_(resource),
      dir_(dirFd),
      objectCache_(resource),
      packEntryCache_(resource),
      packSlots_(resource),
      packIndexes_(resource),
      baseCache_(resource),
      commitCache_(resource),
      treeCache_(resource),
      tagCache_(resource),
      mailmapEmails_(resource),
      mailmapNames_(resource),
      heldBytes_(resource),
      heldCommits_(resource),
      heldTags_(resource) {}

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

// Reads the whole of an open file; one larger than `cap` is not an object.
Status readWhole(int fd, std::pmr::string& out, uint64_t cap) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return lastErrno();
    if (static_cast<uint64_t>(st.st_size) > cap) return Error::InvalidGitObject;
    try {
        out.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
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

// Inflates just the start of a loose object to read its header; returns
// the length of header plus content that the header declares.
Result<uint64_t> looseObjectLength(std::span<const uint8_t> compressed) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return Error::OutOfMemory;
    ScopeExit end([&zs] { inflateEnd(&zs); });
    unsigned char head[64];
    zs.next_in = const_cast<Bytef*>(compressed.data());
    zs.avail_in = static_cast<uInt>(std::min<size_t>(compressed.size(), 1u << 30));
    zs.next_out = head;
    zs.avail_out = sizeof head;
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    if (rc == Z_DATA_ERROR) return Error::Zlib_DATA_ERROR;
    if (rc == Z_NEED_DICT) return Error::Zlib_NEED_DICT;
    if (rc == Z_MEM_ERROR) return Error::OutOfMemory;
    std::string_view got(reinterpret_cast<const char*>(head), sizeof head - zs.avail_out);
    size_t nul = got.find('\0');
    if (nul == std::string_view::npos) {
        // Cut short before the header ended, or a header no object has.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_out > 0)) return Error::Zlib_BUF_ERROR;
        return Error::InvalidGitObject;
    }
    size_t space = got.substr(0, nul).find(' ');
    if (space == std::string_view::npos) return Error::InvalidGitObject;
    uint64_t size = TRY(parseDigitsU64(got.substr(space + 1, nul - space - 1)));
    if (size > kMaxObjectSize) return Error::InvalidGitObject;
    return size + nul + 1;
}

}  // namespace

Result<std::optional<Object>> GitRepo::readLoose(const ObjId& id) {
    char path[8 + 2 + 1 + 38 + 1];
    std::memcpy(path, "objects/", 8);
    std::memcpy(path + 8, id.id.data(), 2);
    path[10] = '/';
    std::memcpy(path + 11, id.id.data() + 2, 38);
    path[49] = '\0';
    FileDesc fd(::openat(dir_, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<Object>{};
        return lastErrno();
    }
    std::pmr::string compressed(resource_);
    // The deflated form of the largest object we read is a little larger
    // than the object itself; anything bigger is not read into memory.
    TRY(readWhole(fd.get(), compressed, kMaxObjectSize + kMaxObjectSize / 64 + 1024));
    // The header's declared size, checked against the cap, bounds the
    // inflation: a small file cannot make us allocate more than it admits.
    uint64_t total = TRY(looseObjectLength(asBytes(compressed)));
    Object obj{std::pmr::string(resource_), ObjectType::blob};
    obj.data.reserve(512);
    TRY(zlibInflate(asBytes(compressed), obj.data, static_cast<size_t>(total)));
    obj.type = TRY(parseLooseObject(obj.data));
    return std::optional<Object>(std::move(obj));
}

// ---- pack indexes ----

Status GitRepo::loadPackIndexes() {
    Span readPack;
    beginSpanReadPack(readPack, MK_HERE);
    ScopeExit endReadPack([&readPack] { endSpan(readPack); });
    FileDesc packDir(::openat(dir_, "objects/pack", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!packDir.valid()) return lastErrno();
    int listFd = ::dup(packDir.get());
    if (listFd < 0) return lastErrno();
    DIR* d = ::fdopendir(listFd);
    if (d == nullptr) {
        Error e = lastErrno();
        ::close(listFd);
        return e;
    }
    ScopeExit closeDir([d] { ::closedir(d); });
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) return lastErrno();
            break;
        }
        std::string_view name(e->d_name);
        Span entrySpan;
        beginSpanGetObject(entrySpan, MK_HERE, name);
        ScopeExit endEntry([&entrySpan] { endSpan(entrySpan); });
        if (name.size() < 4 || !name.ends_with(".idx")) continue;
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not report the type in the listing.
            struct stat st;
            regular = ::fstatat(packDir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        FileDesc fd(::openat(packDir.get(), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) return lastErrno();
        Mapping m = TRY(mapFileReadOnly(fd.get()));
        try {
            packIndexes_.push_back(PackIndex{std::pmr::string(name, resource_), std::move(m), std::nullopt});
        } catch (const std::bad_alloc&) {
            return Error::OutOfMemory;
        }
    }
    return {};
}

Result<std::optional<PackLocation>> GitRepo::getObjectPackIndex(const ObjId& id) {
    Span span;
    beginSpanObjectId(span, MK_HERE, id.text());
    ScopeExit end([&span] { endSpan(span); });
    for (size_t i = 0; i < packIndexes_.size(); ++i) {
        PackIndex& p = packIndexes_[i];
        auto offset = TRY(findInPackIndex(asBytes(p.idx), id.text()));
        if (!offset) continue;
        if (!p.pack) {
            std::string path = "objects/pack/";
            path.append(p.name, 0, p.name.size() - 4);
            path += ".pack";
            FileDesc fd(::openat(dir_, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd.valid()) return lastErrno();
            p.pack = TRY(mapFileReadOnly(fd.get()));
        }
        return std::optional<PackLocation>(PackLocation{i, *offset});
    }
    return std::optional<PackLocation>{};
}

Result<std::span<const uint8_t>> GitRepo::packBytes(size_t pack) {
    if (pack >= packIndexes_.size() || !packIndexes_[pack].pack) return Error::InvalidGitPack;
    return asBytes(*packIndexes_[pack].pack);
}

// ---- reads ----

Result<std::optional<ObjectRef>> GitRepo::getObject(const ObjId& id, bool cache) {
    Span span;
    beginSpanObjectId(span, MK_HERE, id.text());
    ScopeExit end([&span] { endSpan(span); });
    if (cache) return findCached(id, 0);
    auto owned = TRY(findOwned(id, 0));
    if (!owned) return std::optional<ObjectRef>{};
    return std::optional<ObjectRef>(keep(std::move(*owned)));
}

Result<std::optional<Object>> GitRepo::getObjectOwned(const ObjId& id) { return findOwned(id, 0); }



Result<std::optional<ObjectRef>> GitRepo::findCached(const ObjId& id, int depth) {
    if (auto it = objectCache_.find(id); it != objectCache_.end()) return std::optional<ObjectRef>(it->second);
    auto loose = TRY(readLoose(id));
    if (loose) {
        ObjectRef ref = keep(std::move(*loose));
        objectCache_.emplace(id, ref);
        return std::optional<ObjectRef>(ref);
    }
    // While there are no packs the listing is repeated: a repository that
    // gains its first pack during the request is still read.
    if (packIndexes_.empty()) TRY(loadPackIndexes());
    auto where = TRY(getObjectPackIndex(id));
    if (!where) return std::optional<ObjectRef>{};
    return std::optional<ObjectRef>(TRY(packedCached(where->pack, where->offset, depth)));
}

Result<std::optional<Object>> GitRepo::findOwned(const ObjId& id, int depth) {
    auto loose = TRY(readLoose(id));
    if (loose) return loose;
    if (packIndexes_.empty()) TRY(loadPackIndexes());
    auto where = TRY(getObjectPackIndex(id));
    if (!where) return std::optional<Object>{};
    return std::optional<Object>(TRY(packedOwned(where->pack, where->offset, depth)));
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

namespace {

// What a pack entry is, once its header and base reference are read.
struct EntryStart {
    PackEntryHeader header;
    size_t at;                 // the zlib stream
    uint64_t baseOffset = 0;   // ofs_delta
    ObjId baseId;              // ref_delta
};

Result<EntryStart> readEntryStart(std::span<const uint8_t> pack, uint64_t offset) {
    TRY(checkPackHeader(pack));
    EntryStart s{TRY(readPackEntryHeader(pack, offset)), 0};
    if (s.header.size > kMaxObjectSize) return Error::InvalidGitPack;
    s.at = s.header.dataOffset;
    switch (s.header.type) {
        case PackEntryType::commit:
        case PackEntryType::tree:
        case PackEntryType::blob:
        case PackEntryType::tag:
            return s;
        case PackEntryType::ofs_delta: {
            uint64_t distance = TRY(readOfsDeltaDistance(pack, s.at));
            // A distance of 0 names this very entry.
            if (distance == 0 || distance > offset) return Error::InvalidGitPack;
            s.baseOffset = offset - distance;
            return s;
        }
        case PackEntryType::ref_delta:
            if (pack.size() - s.at < 20) return Error::InvalidGitPack;
            s.baseId = ObjId::fromRaw(pack.data() + s.at);
            s.at += 20;
            return s;
        case PackEntryType::none:
        case PackEntryType::reserved:
            break;
    }
    return Error::InvalidGitPack;
}

ObjectType baseType(PackEntryType t) {
    switch (t) {
        case PackEntryType::commit: return ObjectType::commit;
        case PackEntryType::tree: return ObjectType::tree;
        case PackEntryType::tag: return ObjectType::tag;
        default: return ObjectType::blob;
    }
}

bool isDelta(PackEntryType t) { return t == PackEntryType::ofs_delta || t == PackEntryType::ref_delta; }

Result<Object> inflateEntry(std::span<const uint8_t> pack, const EntryStart& s, std::pmr::memory_resource* r) {
    Object obj{std::pmr::string(r), baseType(s.header.type)};
    obj.data.reserve(std::min<uint64_t>(s.header.size, 512));
    TRY(zlibInflate(pack.subspan(s.at), obj.data, static_cast<size_t>(s.header.size)));
    return obj;
}

Result<Object> applyEntryDelta(std::span<const uint8_t> pack, const EntryStart& s, std::string_view base,
                               ObjectType type, std::pmr::memory_resource* r) {
    std::pmr::string delta(r);
    // The inflation limit is the declared size, so a lying header cannot
    // make us allocate more than it admits.
    TRY(zlibInflate(pack.subspan(s.at), delta, static_cast<size_t>(s.header.size)));
    if (delta.size() != s.header.size) return Error::InvalidGitPack;
    Object result{std::pmr::string(r), type};
    TRY(applyDeltaInstructions(base, delta, result.data));
    return result;
}

}  // namespace

Result<ObjectRef> GitRepo::getPackedObject(size_t pack, uint64_t offset, bool cache) {
    if (cache) return packedCached(pack, offset, 0);
    return keep(TRY(packedOwned(pack, offset, 0)));
}

// Every pack entry read, delta bases included, is traced as
// getPackedObject: once with where it is, once with what its header says.
static SourceLocation packedObjectSite() { return SourceLocation::from("getPackedObject"); }

std::string_view GitRepo::packIndexName(size_t pack) const {
    return pack < packIndexes_.size() ? std::string_view(packIndexes_[pack].name) : std::string_view();
}

Result<ObjectRef> GitRepo::packedCached(size_t pack, uint64_t offset, int depth) {
    SpanScope span(packedObjectSite(), {" ", static_cast<uint64_t>(pack), " ", offset, " ", packIndexName(pack)});
    uint64_t key = packKey(pack, offset);
    if (auto it = packEntryCache_.find(key); it != packEntryCache_.end()) return packSlots_[it->second].object;
    if (depth > kMaxDeltaDepth) return Error::DeltaChainTooDeep;
    std::span<const uint8_t> bytes = TRY(packBytes(pack));
    EntryStart s = TRY(readEntryStart(bytes, offset));
    SpanScope header(packedObjectSite(), {" ", packEntryTypeName(s.header.type), " ", s.header.size});
    if (!isDelta(s.header.type)) return insertPackEntry(key, TRY(inflateEntry(bytes, s, resource_)));
    ObjectRef base;
    if (s.header.type == PackEntryType::ofs_delta) {
        base = TRY(packedCached(pack, s.baseOffset, depth + 1));
    } else {
        auto found = TRY(findCached(s.baseId, depth + 1));
        if (!found) return Error::MissingDeltaBase;
        base = *found;
    }
    // The recursion may have mapped packs; the span stays valid because
    // mappings never move.
    return insertPackEntry(key, TRY(applyEntryDelta(bytes, s, base.data, base.type, resource_)));
}

Result<Object> GitRepo::packedOwned(size_t pack, uint64_t offset, int depth) {
    SpanScope span(packedObjectSite(), {" ", static_cast<uint64_t>(pack), " ", offset, " ", packIndexName(pack)});
    if (depth > kMaxDeltaDepth) return Error::DeltaChainTooDeep;
    std::span<const uint8_t> bytes = TRY(packBytes(pack));
    EntryStart s = TRY(readEntryStart(bytes, offset));
    SpanScope header(packedObjectSite(), {" ", packEntryTypeName(s.header.type), " ", s.header.size});
    if (!isDelta(s.header.type)) return inflateEntry(bytes, s, resource_);
    if (s.header.type == PackEntryType::ofs_delta) {
        Object spill{std::pmr::string(resource_), ObjectType::blob};
        ObjectRef base = TRY(ownedBase(pack, s.baseOffset, depth + 1, spill));
        return applyEntryDelta(bytes, s, base.data, base.type, resource_);
    }
    // A loose base is read whole; a packed one goes through the base cache.
    auto loose = TRY(readLoose(s.baseId));
    if (loose) return applyEntryDelta(bytes, s, loose->data, loose->type, resource_);
    auto where = TRY(getObjectPackIndex(s.baseId));
    if (!where) return Error::MissingDeltaBase;
    Object spill{std::pmr::string(resource_), ObjectType::blob};
    ObjectRef base = TRY(ownedBase(where->pack, where->offset, depth + 1, spill));
    return applyEntryDelta(bytes, s, base.data, base.type, resource_);
}

Result<ObjectRef> GitRepo::ownedBase(size_t pack, uint64_t offset, int depth, Object& spill) {
    uint64_t key = packKey(pack, offset);
    if (auto it = packEntryCache_.find(key); it != packEntryCache_.end()) return packSlots_[it->second].object;
    if (baseCache_.empty()) {
        try {
            baseCache_.reserve(kBaseCacheSlots);
            for (size_t i = 0; i < kBaseCacheSlots; ++i)
                baseCache_.push_back(BaseSlot{0, false, Object{std::pmr::string(resource_), ObjectType::blob}});
        } catch (const std::bad_alloc&) {
            return Error::OutOfMemory;
        }
    }
    BaseSlot& slot = baseCache_[key % kBaseCacheSlots];
    if (slot.used && slot.key == key) return ObjectRef{slot.object.data, slot.object.type};
    Object base = TRY(packedOwned(pack, offset, depth));
    // The recursion above may have filled this very slot; it is replaced
    // only now, after every view into it has been used.
    BaseSlot& target = baseCache_[key % kBaseCacheSlots];
    size_t oldBytes = target.used ? target.object.data.size() : 0;
    if (base.data.size() <= kBaseCacheMaxObject &&
        baseCacheBytes_ - oldBytes + base.data.size() <= kBaseCacheBytes) {
        baseCacheBytes_ = baseCacheBytes_ - oldBytes + base.data.size();
        target.key = key;
        target.used = true;
        target.object = std::move(base);
        return ObjectRef{target.object.data, target.object.type};
    }
    spill = std::move(base);
    return ObjectRef{spill.data, spill.type};
}

namespace {

// Inflates at most `out.size()` bytes from the start of a zlib stream;
// returns how many came out, or the stream's error.
Result<size_t> inflatePrefix(std::span<const uint8_t> input, std::span<unsigned char> out) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return Error::OutOfMemory;
    ScopeExit end([&zs] { inflateEnd(&zs); });
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), 1u << 30));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    if (rc == Z_DATA_ERROR) return Error::Zlib_DATA_ERROR;
    if (rc == Z_NEED_DICT) return Error::Zlib_NEED_DICT;
    if (rc == Z_MEM_ERROR) return Error::OutOfMemory;
    return out.size() - zs.avail_out;
}

// A delta's size varint at `at`; nullopt when the bytes end first.
std::optional<uint64_t> deltaVarint(std::span<const unsigned char> d, size_t& at) {
    uint64_t v = 0;
    for (int shift = 0; at < d.size() && shift < 64; shift += 7) {
        const unsigned char b = d[at++];
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
}

}  // namespace

// From headers where they tell it: a loose object's declared size, a packed
// entry's size, or a delta's result size from the first bytes of its data.
// Only what does not answer that way (a header cut short) is read whole.
Result<uint64_t> GitRepo::getObjectSize(const ObjId& id) {
    char path[8 + 2 + 1 + 38 + 1];
    std::memcpy(path, "objects/", 8);
    std::memcpy(path + 8, id.id.data(), 2);
    path[10] = '/';
    std::memcpy(path + 11, id.id.data() + 2, 38);
    path[49] = '\0';
    FileDesc fd(::openat(dir_, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) {
        unsigned char head[4096];
        ssize_t n;
        do n = ::pread(fd.get(), head, sizeof head, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) return lastErrno();
        unsigned char out[64];
        auto got = inflatePrefix({head, static_cast<size_t>(n)}, out);
        if (got) {
            std::string_view text(reinterpret_cast<const char*>(out), *got);
            const size_t nul = text.find('\0');
            const size_t space = text.substr(0, nul).find(' ');
            if (nul != std::string_view::npos && space != std::string_view::npos) {
                auto size = parseDigitsU64(text.substr(space + 1, nul - space - 1));
                if (size && *size <= kMaxObjectSize) return *size;
            }
        }
    } else if (errno != ENOENT) {
        return lastErrno();
    } else {
        if (packIndexes_.empty()) TRY(loadPackIndexes());
        auto where = TRY(getObjectPackIndex(id));
        if (!where) return Error::MissingGitObject;
        std::span<const uint8_t> bytes = TRY(packBytes(where->pack));
        EntryStart s = TRY(readEntryStart(bytes, where->offset));
        if (!isDelta(s.header.type)) return s.header.size;
        // The delta begins with the base's size and then the result's.
        unsigned char out[32];
        auto got = inflatePrefix(bytes.subspan(s.at), out);
        if (got) {
            size_t at = 0;
            std::span<const unsigned char> d(out, *got);
            if (deltaVarint(d, at)) {
                if (auto result = deltaVarint(d, at); result && *result <= kMaxObjectSize) return *result;
            }
        }
    }
    auto obj = TRY(findOwned(id, 0));
    if (!obj) return Error::MissingGitObject;
    return static_cast<uint64_t>(obj->data.size());
}

}  // namespace mk::git
