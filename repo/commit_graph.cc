// commit_graph.cc: reading the commit-graph file and its Bloom filters.
#include "repo/commit_graph.h"

#include "repo/parts.h"

#include <fcntl.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "support/digest.h"
#include "support/files.h"
#include "support/parse.h"

namespace mk::git {

namespace {

constexpr uint32_t kParentNone = 0x70000000;
constexpr uint32_t kParentEdges = 0x80000000;
constexpr size_t kCommitData = 36;  // tree, two parents, generation and time

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const unsigned char* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// r must be 1 to 31: at 0 the right shift would be by 32, which is undefined.
uint32_t rotl(uint32_t v, int r) { return v << r | v >> (32 - r); }

// Takes only 0-9 and lowercase a-f; an uppercase 'A' would come out as -22.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

void rawOf(const ObjId& id, unsigned char out[20]) {
    for (int i = 0; i < 20; ++i) out[i] = uint8_t(hexValue(id.id[2 * i]) << 4 | hexValue(id.id[2 * i + 1]));
}

}  // namespace

// Must match the writer's hash bit for bit, or the filters would answer "no" for paths that did
// change.
uint32_t bloomMurmur3(uint32_t seed, std::string_view data, int version) {
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    // Version 1 read each byte through a signed char.
    auto byte = [version](char c) -> uint32_t {
        // Under version 1 the byte 0xc3 becomes 0xffffffc3, so its high bits also spill over the
        // later bytes of the same word.
        return version == 1 ? uint32_t(int32_t(static_cast<signed char>(c))) : uint32_t(static_cast<unsigned char>(c));
    };
    const size_t len = data.size();
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t k = byte(data[i]) | byte(data[i + 1]) << 8 | byte(data[i + 2]) << 16 | byte(data[i + 3]) << 24;
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        seed ^= k;
        seed = rotl(seed, 13) * 5 + 0xe6546b64;
    }
    uint32_t k1 = 0;
    // The one to three bytes left over, lowest first: "abc" gives k1 = 0x636261. A length
    // divisible by four has no tail to mix.
    switch (len & 3) {
        case 3: k1 ^= byte(data[i + 2]) << 16; [[fallthrough]];
        case 2: k1 ^= byte(data[i + 1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= byte(data[i]);
            k1 *= c1;
            k1 = rotl(k1, 15);
            k1 *= c2;
            seed ^= k1;
            break;
        default: break;
    }
    // Without the length, an empty input and a single zero byte would hash alike, as a zero k1
    // leaves seed unchanged.
    seed ^= uint32_t(len);
    seed ^= seed >> 16;
    seed *= 0x85ebca6b;
    seed ^= seed >> 13;
    seed *= 0xc2b2ae35;
    seed ^= seed >> 16;
    return seed;
}

std::shared_ptr<const CommitGraph> CommitGraph::open(int dirFd) {
    Result<FileDesc> fd = openPart(dirFd, "objects/info/commit-graph", PartKind::File);
    if (!fd) return nullptr;
    auto mapped = mapFileReadOnly(fd->get());
    if (!mapped.ok()) return nullptr;
    Mapping mapping = std::move(*mapped);
    const std::string_view bytes = mapping.text();
    auto graph = parse(bytes);
    if (!graph) return nullptr;
    // `parse` gave a graph over `bytes`; it now owns them.
    auto owned = std::const_pointer_cast<CommitGraph>(graph);
    // The graph's pointers already point into these bytes, so moving the mapping must not change
    // their address. Casting const away is allowed because parse created the object non-const.
    owned->mapping_ = std::move(mapping);
    return graph;
}

std::shared_ptr<const CommitGraph> CommitGraph::shared(int dirFd) {
    // By the repository's directory; a damaged file is remembered too, so
    // that it is not parsed again until it changes.
    struct Kept {
        FileIdentity file;
        std::shared_ptr<const CommitGraph> graph;
    };
    static constexpr size_t kMaxRepositories = 1024;
    static std::mutex lock;
    static auto* kept = new std::unordered_map<InodeKey, Kept, InodeKeyHash>;  // workers may outlive main's statics

    struct stat dir {}, file {};
    // Without an identity for the directory there is no key to keep the graph under, so it is read
    // uncached.
    if (::fstat(dirFd, &dir) != 0) return open(dirFd);
    const InodeKey repo = InodeKey::of(dir);
    if (::fstatat(dirFd, "objects/info/commit-graph", &file, 0) != 0 || !S_ISREG(file.st_mode)) {
        std::lock_guard hold(lock);
        // Drops the graph of a file that has gone; callers still holding it keep it alive through
        // their shared_ptr.
        kept->erase(repo);
        return nullptr;
    }
    const FileIdentity identity = FileIdentity::of(file);
    {
        std::lock_guard hold(lock);
        if (auto it = kept->find(repo); it != kept->end() && it->second.file == identity) return it->second.graph;
    }
    // Read outside the lock: other repositories' walks need not wait. The
    // file opened may be newer than the one looked at; then the next call
    // sees another identity and reads it again.
    std::shared_ptr<const CommitGraph> graph = open(dirFd);
    std::lock_guard hold(lock);
    // Emptying the whole map keeps it bounded without tracking use. Graphs in use survive with
    // their holders, and the rest are read again when asked for.
    if (kept->size() >= kMaxRepositories) kept->clear();
    (*kept)[repo] = Kept{identity, graph};
    return graph;
}

std::shared_ptr<const CommitGraph> CommitGraph::parse(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 8 || std::memcmp(p, "CGPH", 4) != 0 || p[4] != 1 || p[5] != 1 || p[7] != 0) return nullptr;
    const size_t chunks = p[6];
    // The header, the chunk rows with their closing row, and the checksum must fit: 3 chunks need
    // 8 + 48 + 20 = 76 bytes. This also keeps the checksum's size - 20 from wrapping.
    if (8 + 12 * (chunks + 1) + 20 > size) return nullptr;
    // The file ends with the SHA-1 of all before it. A walk trusts what the
    // graph says (a filter's "no" skips a commit unread), so a file damaged
    // anywhere is no graph at all, rather than wrong history rows.
    auto sum = sha1(bytes.substr(0, size - 20));
    if (!sum.ok() || std::memcmp(sum->data(), p + size - 20, 20) != 0) return nullptr;
    std::shared_ptr<CommitGraph> g(new CommitGraph());
    g->bytes_ = bytes;
    uint64_t oidl = 0, oidlEnd = 0, cdat = 0, cdatEnd = 0, bidx = 0, bidxEnd = 0, bdat = 0, bdatEnd = 0, oidf = 0,
             oidfEnd = 0;
    for (size_t c = 0; c < chunks; ++c) {
        const unsigned char* row = p + 8 + 12 * c;
        const uint32_t id = be32(row);
        // A chunk ends where the next row's offset says, 12 bytes further on. The closing row
        // supplies the end of the last chunk.
        const uint64_t from = be64(row + 4), to = be64(row + 16);
        if (from > to || to > size) return nullptr;
        switch (id) {
            case 0x4f494446: oidf = from, oidfEnd = to; break;  // OIDF
            case 0x4f49444c: oidl = from, oidlEnd = to; break;  // OIDL
            case 0x43444154: cdat = from, cdatEnd = to; break;  // CDAT
            case 0x42494458: bidx = from, bidxEnd = to; break;  // BIDX
            case 0x42444154: bdat = from, bdatEnd = to; break;  // BDAT
            default: break;
        }
    }
    // A chunk missing from the table leaves its offsets at 0, so the fan-out fails the size test
    // and the other two the zero test.
    if (oidfEnd - oidf != 256 * 4 || oidl == 0 || cdat == 0) return nullptr;
    g->fanout_ = p + oidf;
    // The last fan-out entry counts the ids whose first byte is at most 255, which is the number
    // of commits.
    const uint32_t n = be32(g->fanout_ + 255 * 4);
    uint32_t last = 0;
    for (int i = 0; i < 256; ++i) {
        const uint32_t v = be32(g->fanout_ + 4 * i);
        // With entries that never fall and end at n, each range find searches stays inside the id
        // table.
        if (v < last) return nullptr;
        last = v;
    }
    // The 64-bit products cannot wrap for any 32-bit n. Exact sizes are what let the accessors
    // index by position without further checks.
    if (oidlEnd - oidl != uint64_t(n) * 20 || cdatEnd - cdat != uint64_t(n) * kCommitData) return nullptr;
    g->count_ = n;
    g->oids_ = p + oidl;
    g->data_ = p + cdat;
    // Filters only when both chunks are whole and their settings usable;
    // without them the graph still gives parents and trees.
    if (bidx != 0 && bdat != 0 && bidxEnd - bidx == uint64_t(n) * 4 && bdatEnd - bdat >= 12) {
        const unsigned char* head = p + bdat;
        const uint32_t version = be32(head), hashes = be32(head + 4);
        const uint64_t dataSize = bdatEnd - bdat - 12;
        // hashes must be above zero because hasBloom tests for that, and the upper limit bounds
        // the loop in mayHaveChanged.
        bool sound = (version == 1 || version == 2) && hashes > 0 && hashes <= 32;
        uint32_t end = 0;
        for (uint32_t i = 0; sound && i < n; ++i) {
            const uint32_t e = be32(p + bidx + 4 * uint64_t(i));
            // Ends that never fall and stay within the data make every filter a valid, possibly
            // empty, range for mayHaveChanged.
            sound = e >= end && e <= dataSize;
            end = e;
        }
        if (sound) {
            g->bloomIndex_ = p + bidx;
            g->bloomData_ = head + 12;
            g->bloomDataSize_ = dataSize;
            g->bloomVersion_ = version;
            g->bloomHashes_ = hashes;
        }
    }
    return g;
}

uint32_t CommitGraph::find(const ObjId& id) const {
    unsigned char raw[20];
    rawOf(id, raw);
    // For an id starting with 4f the search runs from entry 4e up to entry 4f. First byte 00 has
    // no entry before it and starts at 0.
    uint32_t lo = raw[0] == 0 ? 0 : be32(fanout_ + 4 * (raw[0] - 1));
    uint32_t hi = be32(fanout_ + 4 * raw[0]);
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        // Comparing raw bytes gives the table's sort order. The range is half open, so an empty
        // one falls straight through to kNone.
        const int c = std::memcmp(oids_ + 20 * uint64_t(mid), raw, 20);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return kNone;
}

ObjId CommitGraph::id(uint32_t pos) const { return ObjId::fromRaw(oids_ + 20 * uint64_t(pos)); }

// The tree id opens the commit's row, and pos must be below size(), since it is not checked here.
ObjId CommitGraph::rootTree(uint32_t pos) const { return ObjId::fromRaw(data_ + kCommitData * uint64_t(pos)); }

uint32_t CommitGraph::firstParent(uint32_t pos, bool& damaged) const {
    const uint32_t parent = be32(data_ + kCommitData * uint64_t(pos) + 20);
    damaged = false;
    if (parent == kParentNone) return kNone;
    // A first parent may not refer to the edge list, and one past the table would send the next
    // step outside it. Callers must look at damaged to tell this kNone from a root commit.
    if ((parent & kParentEdges) != 0 || parent >= count_) {
        damaged = true;
        return kNone;
    }
    return parent;
}

BloomKey CommitGraph::bloomKey(std::string_view path) const {
    // The key depends on this graph's hash version, so it must not be used with another graph's
    // filters.
    return {bloomMurmur3(0x293ae76f, path, int(bloomVersion_)), bloomMurmur3(0x7e646e2c, path, int(bloomVersion_))};
}

bool CommitGraph::mayHaveChanged(uint32_t pos, const BloomKey& key) const {
    if (!hasBloom()) return true;
    // The index holds only ends, so a filter starts where the one before it stopped: ends 10 and
    // 25 give position 1 the bytes 10 to 24, or 120 bits.
    const uint64_t from = pos == 0 ? 0 : be32(bloomIndex_ + 4 * uint64_t(pos - 1));
    const uint64_t to = be32(bloomIndex_ + 4 * uint64_t(pos));
    const uint64_t bits = (to - from) * 8;
    // This also keeps the modulo below from dividing by zero.
    if (bits == 0) return true;
    const unsigned char* filter = bloomData_ + from;
    for (uint32_t i = 0; i < bloomHashes_; ++i) {
        // The sum wraps at 32 bits before the modulo, as it must to match the writer: h0 =
        // 0xffffffff and h1 = 2 give 1 for i = 1.
        const uint64_t bit = uint32_t(key.h0 + i * key.h1) % bits;
        // One clear bit proves the path absent, while all set may be chance. Bit 13 is tested in
        // byte 1 with mask 0x20.
        if ((filter[bit / 8] & (1u << (bit % 8))) == 0) return false;
    }
    return true;
}

}  // namespace mk::git
