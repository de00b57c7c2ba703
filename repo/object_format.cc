#include "repo/object_format.h"

#include <zlib.h>

#include <cstring>
#include <new>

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
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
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

Status zlibInflate(std::span<const uint8_t> input, std::pmr::string& out, size_t limit) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return Error::OutOfMemory;
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    size_t consumed = 0;
    constexpr size_t kChunk = 16384;
    unsigned char buf[kChunk];
    for (;;) {
        if (zs.avail_in == 0 && consumed < input.size()) {
            // zlib counts input in 32 bits: offer it in slices.
            size_t slice = std::min<size_t>(input.size() - consumed, 1u << 30);
            zs.next_in = const_cast<Bytef*>(input.data() + consumed);
            zs.avail_in = static_cast<uInt>(slice);
            consumed += slice;
        }
        zs.next_out = buf;
        zs.avail_out = kChunk;
        int rc = inflate(&zs, Z_SYNC_FLUSH);
        size_t produced = kChunk - zs.avail_out;
        if (produced > 0) {
            if (out.size() + produced > limit) return Error::InvalidGitObject;
            try {
                out.append(reinterpret_cast<const char*>(buf), produced);
            } catch (const std::bad_alloc&) {
                return Error::OutOfMemory;
            }
        }
        switch (rc) {
            case Z_STREAM_END: return {};
            case Z_OK: continue;
            case Z_NEED_DICT: return Error::Zlib_NEED_DICT;
            case Z_DATA_ERROR: return Error::Zlib_DATA_ERROR;
            case Z_MEM_ERROR: return Error::OutOfMemory;
            case Z_BUF_ERROR:
                // No progress possible: the input ended before the stream did.
                if (zs.avail_in == 0 && consumed >= input.size()) return Error::Zlib_BUF_ERROR;
                continue;
            default: return Error::Zlib_STREAM_ERROR;
        }
    }
}

Result<ObjectType> parseLooseObject(std::pmr::string& data) {
    size_t nul = data.find('\0');
    if (nul == std::string::npos) return Error::InvalidGitObject;
    std::string_view header(data.data(), nul);
    size_t space = header.find(' ');
    if (space == std::string_view::npos) return Error::InvalidGitObject;
    std::string_view word = header.substr(0, space);
    ObjectType type;
    if (word == "blob") type = ObjectType::blob;
    else if (word == "tree") type = ObjectType::tree;
    else if (word == "commit") type = ObjectType::commit;
    else if (word == "tag") type = ObjectType::tag;
    else return Error::InvalidGitObject;
    uint64_t size = TRY(parseDigitsU64(header.substr(space + 1)));
    if (size != data.size() - nul - 1) return Error::InvalidGitObject;
    data.erase(0, nul + 1);
    return type;
}

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

Result<std::optional<uint64_t>> findInPackIndex(std::span<const uint8_t> idx, std::string_view id) {
    static constexpr uint8_t kMagic[4] = {0xff, 0x74, 0x4f, 0x63};
    if (idx.size() < 8 || std::memcmp(idx.data(), kMagic, 4) != 0 || be32(idx.data() + 4) != 2)
        return Error::UnexpectedIdxVersion;
    if (!isObjIdHex(id)) return std::optional<uint64_t>{};
    if (idx.size() < 1032) return Error::UnexpectedIdxVersion;
    const uint64_t n = be32(idx.data() + 1028);
    // Names, CRCs and 32-bit offsets must all fit, and what follows them is
    // a table of 8-byte values.
    if (idx.size() < 1032 + 28 * n || (idx.size() - 1032 - 28 * n) % 8 != 0)
        return Error::UnexpectedIdxVersion;
    uint8_t raw[20];
    for (int i = 0; i < 20; ++i) raw[i] = static_cast<uint8_t>(hexValue(id[2 * i]) << 4 | hexValue(id[2 * i + 1]));

    // Byte order of raw names is the order of their lower-case hex text.
    const uint8_t* names = idx.data() + 1032;
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        int c = std::memcmp(raw, names + 20 * mid, 20);
        if (c == 0) {
            uint32_t off = be32(idx.data() + 1032 + 24 * n + 4 * mid);
            if ((off & 0x80000000u) == 0) return std::optional<uint64_t>(off);
            uint64_t slot = off & 0x7fffffffu;
            uint64_t tableStart = 1032 + 28 * n;
            uint64_t tableLen = (idx.size() - tableStart) / 8;
            if (slot >= tableLen) return Error::UnexpectedIdxVersion;
            return std::optional<uint64_t>(be64(idx.data() + tableStart + 8 * slot));
        }
        if (c > 0) lo = mid + 1;
        else hi = mid;
    }
    return std::optional<uint64_t>{};
}

std::string_view packEntryTypeName(PackEntryType type) {
    static constexpr std::string_view names[] = {"none", "commit", "tree", "blob", "tag", "reserved", "ofs_delta", "ref_delta"};
    return names[static_cast<uint8_t>(type) & 7];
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

namespace {

// A delta's size header: 7 bits a byte, least significant first.
Result<uint64_t> deltaVarint(std::string_view d, size_t& at) {
    uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
        if (at >= d.size() || shift > 63) return Error::InvalidGitPack;
        uint8_t c = static_cast<uint8_t>(d[at++]);
        value |= static_cast<uint64_t>(c & 0x7f) << shift;
        shift += 7;
        if ((c & 0x80) == 0) return value;
    }
}

}  // namespace

Status applyDeltaInstructions(std::string_view base, std::string_view delta, std::pmr::string& out) {
    size_t at = 0;
    TRY(deltaVarint(delta, at));  // base size: the copies are checked against the real base instead
    uint64_t resultSize = TRY(deltaVarint(delta, at));
    // The declared result size bounds what the instructions may build, so a
    // small delta cannot expand without limit.
    if (resultSize > kMaxObjectSize) return Error::InvalidGitPack;
    try {
        out.reserve(out.size() + static_cast<size_t>(resultSize));
        const size_t limit = out.size() + static_cast<size_t>(resultSize);
        while (at < delta.size()) {
            uint8_t op = static_cast<uint8_t>(delta[at++]);
            if (op & 0x80) {
                uint64_t offset = 0, size = 0;
                for (int i = 0; i < 4; ++i) {
                    if (op & (1 << i)) {
                        if (at >= delta.size()) return Error::InvalidGitPack;
                        offset |= static_cast<uint64_t>(static_cast<uint8_t>(delta[at++])) << (8 * i);
                    }
                }
                for (int i = 0; i < 3; ++i) {
                    if (op & (0x10 << i)) {
                        if (at >= delta.size()) return Error::InvalidGitPack;
                        size |= static_cast<uint64_t>(static_cast<uint8_t>(delta[at++])) << (8 * i);
                    }
                }
                if (size == 0) size = 0x10000;
                if (offset > base.size() || size > base.size() - offset) return Error::InvalidGitPack;
                if (out.size() + size > limit) return Error::InvalidGitPack;
                out.append(base.substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
            } else if (op != 0) {
                if (op > delta.size() - at) return Error::InvalidGitPack;
                if (out.size() + op > limit) return Error::InvalidGitPack;
                out.append(delta.substr(at, op));
                at += op;
            }
            // op == 0 is reserved; it carries nothing and is passed over.
        }
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
    return {};
}

Result<Object> PackEntryReader::readPackEntry(size_t packNo, uint64_t offset, int depth) {
    if (depth > kMaxDeltaDepth) return Error::DeltaChainTooDeep;
    std::span<const uint8_t> pack = packBytes(packNo);
    TRY(checkPackHeader(pack));
    PackEntryHeader h = TRY(readPackEntryHeader(pack, offset));
    if (h.size > kMaxObjectSize) return Error::InvalidGitPack;
    size_t at = h.dataOffset;

    auto inflateRest = [&](std::pmr::string& out) -> Status {
        return zlibInflate(pack.subspan(at), out, static_cast<size_t>(h.size));
    };

    switch (h.type) {
        case PackEntryType::commit:
        case PackEntryType::tree:
        case PackEntryType::blob:
        case PackEntryType::tag: {
            static constexpr ObjectType kTypes[] = {ObjectType::blob, ObjectType::commit, ObjectType::tree,
                                                    ObjectType::blob, ObjectType::tag};
            Object obj{std::pmr::string(resource_), kTypes[static_cast<int>(h.type)]};
            TRY(inflateRest(obj.data));
            return obj;
        }
        case PackEntryType::ofs_delta:
        case PackEntryType::ref_delta: {
            Object base{std::pmr::string(resource_), ObjectType::blob};
            if (h.type == PackEntryType::ofs_delta) {
                uint64_t distance = TRY(readOfsDeltaDistance(pack, at));
                // A distance of 0 would name this very entry.
                if (distance == 0 || distance > offset) return Error::InvalidGitPack;
                base = TRY(ofsBase(packNo, offset - distance, depth + 1));
            } else {
                if (pack.size() - at < 20) return Error::InvalidGitPack;
                char id[40];
                objIdToHex(pack.data() + at, id);
                at += 20;
                auto found = TRY(refBase(std::string_view(id, 40), depth + 1));
                if (!found) return Error::MissingDeltaBase;
                base = std::move(*found);
            }
            std::pmr::string delta(resource_);
            TRY(inflateRest(delta));
            if (delta.size() != h.size) return Error::InvalidGitPack;
            Object result{std::pmr::string(resource_), base.type};
            TRY(applyDeltaInstructions(base.data, delta, result.data));
            return result;
        }
        case PackEntryType::none:
        case PackEntryType::reserved:
            break;
    }
    return Error::InvalidGitPack;
}

}  // namespace mk::git
