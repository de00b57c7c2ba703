#include "repo/object_format.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "support/costly.h"
#include "support/memory.h"
#include "support/parse.h"

namespace mk::git {

std::string_view objectTypeName(ObjectType type) {
    switch (type) {
        case ObjectType::blob: return "blob";
        case ObjectType::tree: return "tree";
        case ObjectType::commit: return "commit";
        case ObjectType::tag: return "tag";
    }
    return "blob";
}

bool isObjIdHex(std::string_view text) {
    // Every commit read checks its tree and parent ids: one table look-up a
    // digit, and no early exit to mispredict.
    static constexpr auto kHex = [] {
        std::array<bool, 256> t{};
        for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
        for (char c = 'a'; c <= 'f'; ++c) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    if (text.size() != 40) return false;
    bool all = true;
    for (char c : text) all &= kHex[static_cast<unsigned char>(c)];
    return all;
}

void objIdToHex(const uint8_t* raw, char* out40) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        out40[2 * i] = digits[raw[i] >> 4];
        out40[2 * i + 1] = digits[raw[i] & 15];
    }
}

std::string objIdToHex(std::span<const uint8_t, 20> raw) {
    std::string out(40, '0');
    objIdToHex(raw.data(), out.data());
    return out;
}

namespace {

// zlib's codes as errors. Z_BUF_ERROR means no progress was possible; the
// callers decide when that is the input ending before the stream does.
Error zlibError(int rc) {
    switch (rc) {
        case Z_NEED_DICT: return Error::Zlib_NEED_DICT;
        case Z_DATA_ERROR: return Error::Zlib_DATA_ERROR;
        case Z_MEM_ERROR: return Error::OutOfMemory;
        case Z_BUF_ERROR: return Error::Zlib_BUF_ERROR;
        default: return Error::Zlib_STREAM_ERROR;
    }
}

// One inflation: zlib's stream record over one input, ended on every way
// out.
class Inflater {
  public:
    explicit Inflater(std::span<const uint8_t> input) : input_(input) {
        std::memset(&zs_, 0, sizeof zs_);
        ready_ = inflateInit(&zs_) == Z_OK;
    }
    ~Inflater() {
        if (ready_) inflateEnd(&zs_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ready() const { return ready_; }

    // One call of inflate into `out`; returns zlib's code and sets
    // `produced`, and `progressed` when it took input or gave output.
    int step(unsigned char* out, size_t size, size_t& produced, int flush = Z_SYNC_FLUSH) {
        bool ignored = false;
        return step(out, size, produced, ignored, flush);
    }
    int step(unsigned char* out, size_t size, size_t& produced, bool& progressed, int flush) {
        if (zs_.avail_in == 0 && consumed_ < input_.size()) {
            // zlib counts input in 32 bits: offer it in slices.
            const size_t slice = std::min<size_t>(input_.size() - consumed_, 1u << 30);
            zs_.next_in = const_cast<Bytef*>(input_.data() + consumed_);
            zs_.avail_in = static_cast<uInt>(slice);
            consumed_ += slice;
        }
        const uInt before = zs_.avail_in;
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(size);
        const int rc = inflate(&zs_, flush);
        produced = size - zs_.avail_out;
        progressed = produced > 0 || zs_.avail_in != before;
        return rc;
    }

    bool inputUsed() const { return zs_.avail_in == 0 && consumed_ >= input_.size(); }

  private:
    std::span<const uint8_t> input_;
    size_t consumed_ = 0;
    z_stream zs_;
    bool ready_ = false;
};

}  // namespace

Status zlibInflate(std::span<const uint8_t> input, std::pmr::string& out, size_t limit) {
    Inflater inflater(input);
    if (!inflater.ready()) return Error::OutOfMemory;
    // Inflated straight into `out`, and an object of up to kOneCall bytes
    // in one call that finishes the stream: zlib then keeps no copy of
    // what it wrote in its window, and no bounce buffer is copied from.
    // Larger room is made as the output grows, so that a declared size
    // the stream does not fill costs no more than twice what it holds.
    constexpr size_t kOneCall = size_t{1} << 20;
    size_t at = out.size();
    if (at > limit) return Error::InvalidGitObject;
    auto grow = [&]() -> Status {
        const size_t room = std::min(limit - at, std::max(kOneCall, at));
        TRY(catchOutOfMemory([&] { out.resize(at + room); }));
        return {};
    };
    TRY(grow());
    for (bool first = true;; first = false) {
        // A large object is a long inflation, tens of milliseconds for a
        // few megabytes: each megabyte past the first asks for a place
        // once the request is past a cheap page's CPU (support/costly.h),
        // before it spends more.
        if (!first) TRY(costlyCheckpoint());
        size_t produced = 0;
        bool progressed = false;
        int rc;
        if (at < out.size()) {
            rc = inflater.step(reinterpret_cast<unsigned char*>(out.data()) + at, std::min(out.size() - at, kOneCall),
                               produced, progressed, Z_FINISH);
            at += produced;
        } else {
            // No room up to the limit: one byte more is a stream longer
            // than its declared size.
            unsigned char spare;
            rc = inflater.step(&spare, 1, produced, progressed, Z_FINISH);
            if (produced > 0) {
                out.resize(at);
                return Error::InvalidGitObject;
            }
        }
        if (rc == Z_STREAM_END) {
            out.resize(at);
            return {};
        }
        // With Z_FINISH an unfinished stream is Z_BUF_ERROR whether or not
        // the call got anywhere: it is an error only once nothing moves
        // and the input is used up (the stream ended early).
        if (rc == Z_OK || (rc == Z_BUF_ERROR && (progressed || !inflater.inputUsed()))) {
            if (at == out.size() && at < limit) TRY(grow());
            continue;
        }
        out.resize(at);
        return zlibError(rc);
    }
}

Status zlibInflateTo(std::span<const uint8_t> input, size_t skip, uint64_t size, Writer& out) {
    Inflater inflater(input);
    if (!inflater.ready()) return Error::OutOfMemory;
    const uint64_t total = skip + size;
    uint64_t seen = 0;
    // Asked to finish at every call: a stream that fits the buffer then
    // ends in one call, and zlib copies none of it into its window.
    constexpr size_t kChunk = 65536;
    unsigned char buf[kChunk];
    for (;;) {
        size_t produced = 0;
        bool progressed = false;
        const int rc = inflater.step(buf, kChunk, produced, progressed, Z_FINISH);
        if (produced > total - seen) return Error::InvalidGitObject;
        const uint64_t start = seen;
        seen += produced;
        if (seen > skip) {
            const size_t from = start >= skip ? 0 : static_cast<size_t>(skip - start);
            TRY(out.write(std::string_view(reinterpret_cast<const char*>(buf) + from, produced - from)));
        }
        if (rc == Z_STREAM_END) return seen == total ? Status{} : Status(Error::InvalidGitObject);
        if (rc == Z_OK || (rc == Z_BUF_ERROR && (progressed || !inflater.inputUsed()))) continue;
        return zlibError(rc);
    }
}

Result<InflatedPrefix> inflatePrefix(std::span<const uint8_t> input, std::span<uint8_t> out) {
    Inflater inflater(input);
    if (!inflater.ready()) return Error::OutOfMemory;
    size_t produced = 0;
    const int rc = inflater.step(out.data(), out.size(), produced);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return zlibError(rc);
    return InflatedPrefix{produced, rc == Z_STREAM_END};
}

Result<LooseHeader> parseLooseHeader(std::string_view data) {
    const size_t nul = data.find('\0');
    if (nul == std::string_view::npos) return Error::InvalidGitObject;
    const std::string_view header = data.substr(0, nul);
    const size_t space = header.find(' ');
    if (space == std::string_view::npos) return Error::InvalidGitObject;
    LooseHeader h{ObjectType::blob, TRY(parseDigitsU64(header.substr(space + 1))), nul + 1};
    if (h.size > kMaxObjectSize) return Error::InvalidGitObject;
    const std::string_view word = header.substr(0, space);
    if (word == "blob") h.type = ObjectType::blob;
    else if (word == "tree") h.type = ObjectType::tree;
    else if (word == "commit") h.type = ObjectType::commit;
    else if (word == "tag") h.type = ObjectType::tag;
    else return Error::InvalidGitObject;
    return h;
}

Result<LooseHeader> readLooseHeader(std::span<const uint8_t> compressed) {
    // The longest header is "commit 2147483648" and its NUL.
    uint8_t head[64];
    const InflatedPrefix got = TRY(inflatePrefix(compressed, head));
    const std::string_view text(reinterpret_cast<const char*>(head), got.size);
    if (text.find('\0') == std::string_view::npos) {
        // Cut short before the header ended, or a header no object has.
        if (!got.ended && got.size < sizeof head) return Error::Zlib_BUF_ERROR;
        return Error::InvalidGitObject;
    }
    return parseLooseHeader(text);
}

Result<ObjectType> parseLooseObject(std::pmr::string& data) {
    const LooseHeader h = TRY(parseLooseHeader(data));
    if (h.size != data.size() - h.length) return Error::InvalidGitObject;
    data.erase(0, h.length);
    return h.type;
}

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

constexpr size_t kIdxNames = 8 + 256 * 4;
constexpr size_t kIdxTrailer = 40;

}  // namespace

Result<PackIndexTable> PackIndexTable::check(std::span<const uint8_t> idx) {
    static constexpr uint8_t kMagic[4] = {0xff, 0x74, 0x4f, 0x63};
    if (idx.size() < kIdxNames || std::memcmp(idx.data(), kMagic, 4) != 0 || be32(idx.data() + 4) != 2)
        return Error::UnexpectedIdxVersion;
    // Each fan-out entry counts the names up to its first byte, so the
    // entries never decrease and a lookup may trust them as bounds.
    uint32_t previous = 0;
    for (size_t b = 0; b < 256; ++b) {
        const uint32_t upTo = be32(idx.data() + 8 + 4 * b);
        if (upTo < previous) return Error::UnexpectedIdxVersion;
        previous = upTo;
    }
    const uint64_t n = previous;
    // Names, CRCs and 32-bit offsets, then whole 8-byte entries of the
    // 64-bit table, then the trailer, which is never read as offsets.
    const uint64_t tableStart = kIdxNames + 28 * n;
    if (idx.size() < tableStart + kIdxTrailer || (idx.size() - tableStart - kIdxTrailer) % 8 != 0)
        return Error::UnexpectedIdxVersion;
    PackIndexTable t;
    t.idx_ = idx.data();
    t.count_ = static_cast<uint32_t>(n);
    t.largeOffsets_ = (idx.size() - tableStart - kIdxTrailer) / 8;
    return t;
}

Result<std::optional<uint64_t>> PackIndexTable::find(const uint8_t* raw) const {
    const uint8_t first = raw[0];
    uint64_t lo = first == 0 ? 0 : be32(idx_ + 8 + 4 * (first - 1));
    uint64_t hi = be32(idx_ + 8 + 4 * first);
    // Byte order of raw names is the order of their lower-case hex text.
    const uint8_t* names = idx_ + kIdxNames;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const int c = std::memcmp(raw, names + 20 * mid, 20);
        if (c > 0) {
            lo = mid + 1;
        } else if (c < 0) {
            hi = mid;
        } else {
            return std::optional<uint64_t>(TRY(offsetAt(mid)));
        }
    }
    return std::optional<uint64_t>{};
}

Result<uint64_t> PackIndexTable::offsetAt(uint64_t i) const {
    const uint64_t n = count_;
    const uint32_t off = be32(idx_ + kIdxNames + 24 * n + 4 * i);
    if ((off & 0x80000000u) == 0) return uint64_t(off);
    const uint64_t slot = off & 0x7fffffffu;
    if (slot >= largeOffsets_) return Error::UnexpectedIdxVersion;
    return be64(idx_ + kIdxNames + 28 * n + 8 * slot);
}

const uint8_t* PackIndexTable::nameAt(uint64_t offset) const {
    for (uint64_t i = 0; i < count_; ++i) {
        Result<uint64_t> at = offsetAt(i);
        if (at && *at == offset) return idx_ + kIdxNames + 20 * i;
    }
    return nullptr;
}

std::string_view packEntryTypeName(PackEntryType type) {
    static constexpr std::string_view names[] = {"none", "commit", "tree", "blob", "tag", "reserved", "ofs_delta", "ref_delta"};
    return names[static_cast<uint8_t>(type) & 7];
}

ObjectType packEntryObjectType(PackEntryType type) {
    switch (type) {
        case PackEntryType::commit: return ObjectType::commit;
        case PackEntryType::tree: return ObjectType::tree;
        case PackEntryType::tag: return ObjectType::tag;
        default: return ObjectType::blob;
    }
}

Status checkPackHeader(std::span<const uint8_t> pack) {
    if (pack.size() < 8 || std::memcmp(pack.data(), "PACK", 4) != 0) return Error::InvalidGitPack;
    uint32_t version = be32(pack.data() + 4);
    if (version == 3) return Error::ReservedPackVersion;
    if (version != 2) return Error::InvalidGitPack;
    return {};
}

Result<PackEntryHeader> readPackEntryHeader(std::span<const uint8_t> pack, uint64_t offset) {
    // The header starts after the 12-byte pack header and leaves room for
    // the 20-byte trailer.
    if (offset < 12 || offset >= pack.size()) return Error::InvalidGitPack;
    size_t at = static_cast<size_t>(offset);
    uint8_t c = pack[at++];
    PackEntryHeader h;
    h.type = static_cast<PackEntryType>((c >> 4) & 7);
    uint64_t size = c & 15;
    unsigned shift = 4;
    while (c & 0x80) {
        if (at >= pack.size() || shift > 63) return Error::InvalidGitPack;
        c = pack[at++];
        uint64_t bits = c & 0x7f;
        if (shift > 57 && (bits >> (64 - shift)) != 0) return Error::InvalidGitPack;
        size |= bits << shift;
        shift += 7;
    }
    h.size = size;
    h.dataOffset = at;
    return h;
}

Result<uint64_t> readOfsDeltaDistance(std::span<const uint8_t> pack, size_t& at) {
    if (at >= pack.size()) return Error::InvalidGitPack;
    uint8_t c = pack[at++];
    uint64_t value = c & 0x7f;
    while (c & 0x80) {
        if (at >= pack.size() || value >= (1ull << 56)) return Error::InvalidGitPack;
        c = pack[at++];
        value = ((value + 1) << 7) | (c & 0x7f);
    }
    return value;
}

Result<PackEntry> readPackEntry(std::span<const uint8_t> pack, uint64_t offset) {
    TRY(checkPackHeader(pack));
    const PackEntryHeader h = TRY(readPackEntryHeader(pack, offset));
    if (h.size > kMaxObjectSize) return Error::InvalidGitPack;
    PackEntry e{h.type, h.size, h.dataOffset};
    switch (h.type) {
        case PackEntryType::commit:
        case PackEntryType::tree:
        case PackEntryType::blob:
        case PackEntryType::tag:
            return e;
        case PackEntryType::ofs_delta: {
            const uint64_t distance = TRY(readOfsDeltaDistance(pack, e.streamOffset));
            // A distance of 0 names this very entry.
            if (distance == 0 || distance > offset) return Error::InvalidGitPack;
            e.baseOffset = offset - distance;
            return e;
        }
        case PackEntryType::ref_delta:
            if (pack.size() - e.streamOffset < 20) return Error::InvalidGitPack;
            e.baseName = pack.data() + e.streamOffset;
            e.streamOffset += 20;
            return e;
        case PackEntryType::none:
        case PackEntryType::reserved:
            break;
    }
    return Error::InvalidGitPack;
}

Result<uint64_t> readDeltaSize(std::string_view delta, size_t& at) {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at >= delta.size() || shift > 63) return Error::InvalidGitPack;
        const uint8_t c = static_cast<uint8_t>(delta[at++]);
        value |= static_cast<uint64_t>(c & 0x7f) << shift;
        if ((c & 0x80) == 0) return value;
    }
}

Result<uint64_t> deltaResultSize(std::string_view delta) {
    size_t at = 0;
    TRY(readDeltaSize(delta, at));  // the base's size
    return readDeltaSize(delta, at);
}

Result<DeltaCopy> readDeltaCopy(uint8_t op, std::string_view delta, size_t& at) {
    DeltaCopy copy{0, 0};
    for (int i = 0; i < 4; ++i) {
        if (op & (1 << i)) {
            if (at >= delta.size()) return Error::InvalidGitPack;
            copy.offset |= static_cast<uint64_t>(static_cast<uint8_t>(delta[at++])) << (8 * i);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (op & (0x10 << i)) {
            if (at >= delta.size()) return Error::InvalidGitPack;
            copy.size |= static_cast<uint64_t>(static_cast<uint8_t>(delta[at++])) << (8 * i);
        }
    }
    if (copy.size == 0) copy.size = 0x10000;
    return copy;
}

Status applyDeltaInstructions(std::string_view base, std::string_view delta, std::pmr::string& out) {
    size_t at = 0;
    TRY(readDeltaSize(delta, at));  // base size: the copies are checked against the real base instead
    uint64_t resultSize = TRY(readDeltaSize(delta, at));
    // The declared result size bounds what the instructions may build, so a
    // small delta cannot expand without limit.
    if (resultSize > kMaxObjectSize) return Error::InvalidGitPack;
    TRY(catchOutOfMemory([&]() -> Status {
        out.reserve(out.size() + static_cast<size_t>(resultSize));
        const size_t limit = out.size() + static_cast<size_t>(resultSize);
        while (at < delta.size()) {
            uint8_t op = static_cast<uint8_t>(delta[at++]);
            if (op & 0x80) {
                const DeltaCopy copy = TRY(readDeltaCopy(op, delta, at));
                if (copy.offset > base.size() || copy.size > base.size() - copy.offset) return Error::InvalidGitPack;
                if (out.size() + copy.size > limit) return Error::InvalidGitPack;
                out.append(base.substr(static_cast<size_t>(copy.offset), static_cast<size_t>(copy.size)));
            } else if (op != 0) {
                if (op > delta.size() - at) return Error::InvalidGitPack;
                if (out.size() + op > limit) return Error::InvalidGitPack;
                out.append(delta.substr(at, op));
                at += op;
            }
            // op == 0 is reserved; it carries nothing and is passed over.
        }
        // Fewer bytes than declared is a damaged delta, not a shorter
        // object: the size was already given out as the object's.
        if (out.size() != limit) return Error::InvalidGitPack;
        return {};
    }));
    return {};
}

Status DeltaApplier::write(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (insertLeft_ > 0) {
            const size_t n = std::min<size_t>(insertLeft_, bytes.size() - at);
            TRY(emit(bytes.substr(at, n)));
            insertLeft_ -= static_cast<uint8_t>(n);
            at += n;
            continue;
        }
        // An instruction, or one of the two leading sizes, is gathered a
        // byte at a time: it may be cut anywhere by the inflater's pieces.
        const uint8_t c = static_cast<uint8_t>(bytes[at++]);
        if (pendingSize_ == sizeof pending_) return Error::InvalidGitPack;
        pending_[pendingSize_++] = static_cast<char>(c);
        const std::string_view pending(pending_, pendingSize_);
        if (sizesRead_ < 2) {
            if (c & 0x80) continue;
            size_t used = 0;
            const uint64_t size = TRY(readDeltaSize(pending, used));
            pendingSize_ = 0;
            // The first is the base's size: the copies are checked against
            // the real base instead.
            if (++sizesRead_ == 2) {
                if (size > kMaxObjectSize) return Error::InvalidGitPack;
                resultSize_ = size;
            }
            continue;
        }
        const uint8_t op = static_cast<uint8_t>(pending_[0]);
        if (op & 0x80) {
            if (pendingSize_ < 1 + static_cast<size_t>(__builtin_popcount(op & 0x7f))) continue;
            size_t used = 1;
            const DeltaCopy copy = TRY(readDeltaCopy(op, pending, used));
            pendingSize_ = 0;
            if (copy.offset > base_.size() || copy.size > base_.size() - copy.offset) return Error::InvalidGitPack;
            TRY(emit(base_.substr(static_cast<size_t>(copy.offset), static_cast<size_t>(copy.size))));
            copied_ += copy.size;
            if (copied_ >= kReleaseStep && release_ != nullptr) {
                release_(base_);
                copied_ = 0;
            }
        } else {
            // 0 is reserved and carries nothing.
            pendingSize_ = 0;
            insertLeft_ = op;
        }
    }
    return {};
}

Status DeltaApplier::emit(std::string_view piece) {
    if (piece.size() > resultSize_ - written_) return Error::InvalidGitPack;
    written_ += piece.size();
    return out_.write(piece);
}

Status DeltaApplier::finish() const {
    if (sizesRead_ < 2 || pendingSize_ != 0 || insertLeft_ != 0 || written_ != resultSize_)
        return Error::InvalidGitPack;
    return {};
}

}  // namespace mk::git
