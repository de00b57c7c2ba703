// object_format.h: Git's object formats as bytes: object names, zlib
// streams, loose objects, version-2 pack indexes, pack entries and deltas.
// Pure functions over byte ranges; every read is bounds-checked and damaged
// input gives an error, never a read past the end.
//
// Loose object (after inflation):
//   "<type> <decimal size>\0<content>"      type: blob, tree, commit, tag
//
// Pack index, version 2 (integers big-endian):
//   OFFSET        SIZE   MEANING
//   0             4      magic FF 74 4F 63
//   4             4      version, 2
//   8             1024   fan-out, 256 x u32: entry b counts the names whose
//                        first byte is at most b; entry 255 is N, the count
//   1032          20N    object names, ascending
//   1032+20N      4N     CRC-32s (unused)
//   1032+24N      4N     offsets; bit 31 set: bits 0-30 index the 64-bit table
//   1032+28N      8M     64-bit offsets
//   end-40        40     trailer: the pack's and the index's SHA-1
//
// Pack file:
//   0  "PACK"   4  version (2; 3 is reserved)   8  object count
//   then entries: header (type in bits 4-6 of byte 0, size in 4+7k bits),
//   for ofs_delta a backwards distance, for ref_delta a 20-byte base name,
//   then one zlib stream.
//
// Delta (inflated): base size, result size (varints, skipped), then
//   1xxxxxxx  copy: bits 0-3 select offset bytes, 4-6 size bytes; size 0 is 65536
//   0nnnnnnn  insert the next n bytes (n = 1..127); 0 is skipped
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::git {

enum class ObjectType : uint8_t { blob = 0, tree = 1, commit = 2, tag = 3 };

std::string_view objectTypeName(ObjectType type);

// Whether `text` is an object name as written everywhere we accept one: 40
// lower-case hexadecimal digits. Checked before an id reaches a file path or
// a git argument.
bool isObjIdHex(std::string_view text);

// 20 raw bytes to 40 lower-case hex characters.
std::string objIdToHex(std::span<const uint8_t, 20> raw);
void objIdToHex(const uint8_t* raw, char* out40);

// Inflates one zlib stream from the start of `input` and appends it to
// `out`; bytes after the stream's end are ignored. `limit` caps the output:
// a stream that inflates to more is InvalidGitObject (a declared size, not
// the input, decides how much memory a read may take).
Status zlibInflate(std::span<const uint8_t> input, std::pmr::string& out, size_t limit);

// Inflates one zlib stream from the start of `input` to `out` a piece at a
// time, passing over its first `skip` bytes, so that an object of any size
// goes out in bounded memory. The stream must inflate to exactly `skip +
// size` bytes: a damaged or lying object is InvalidGitObject, never a short
// copy taken for the whole.
Status zlibInflateTo(std::span<const uint8_t> input, size_t skip, uint64_t size, Writer& out);

// Inflates only the start of a zlib stream, at most `out.size()` bytes, for
// the headers that say how large an object is without reading it.
struct InflatedPrefix {
    size_t size;  // bytes written to `out`
    bool ended;   // the stream ended within them
};
Result<InflatedPrefix> inflatePrefix(std::span<const uint8_t> input, std::span<uint8_t> out);

// The header of a loose object, "<type> <decimal size>\0".
struct LooseHeader {
    ObjectType type;
    uint64_t size;  // of the content, at most kMaxObjectSize
    size_t length;  // of the header with its NUL
};

// Parses the header at the start of inflated loose-object bytes. The size's
// own errors (InvalidCharacter, Overflow) are returned as they are; any
// other fault is InvalidGitObject.
Result<LooseHeader> parseLooseHeader(std::string_view data);

// The header read from the start of a loose object's compressed bytes,
// inflating no more than a header can take: Zlib_BUF_ERROR when the bytes
// end before the header does.
Result<LooseHeader> readLooseHeader(std::span<const uint8_t> compressed);

// Parses an inflated loose object in place: checks the header and leaves
// only the content in `data`.
Result<ObjectType> parseLooseObject(std::pmr::string& data);

// The largest size a loose header or a pack entry may declare: anything
// larger is taken for damage.
inline constexpr uint64_t kMaxObjectSize = 1ull << 31;

// The largest object read whole into memory. Larger ones are refused with
// ObjectTooLarge instead: a loose object or a pack entry that is no delta
// can still be streamed (GitRepo::writeBlob), a delta cannot. Rebuilding a
// delta holds its base, the delta and the result at once, each in a block
// of up to twice its size, so three times this, doubled, stays inside a
// request's memory budget (512 MiB by default) with room for the page. The
// price: a file between this and git's own big-file threshold (512 MiB,
// past which git stores no deltas) that is stored as a delta is refused by
// every page, the plain file included.
inline constexpr uint64_t kMaxWholeObject = uint64_t(64) << 20;

// ---- pack indexes ----

// A version-2 index whose shape was checked once, when it was mapped, so
// that a lookup reads only inside it.
class PackIndexTable {
  public:
    PackIndexTable() = default;

    // Checks the magic, the version, the fan-out (never decreasing, its last
    // entry the object count) and that names, CRCs, offsets, a whole number
    // of 64-bit offsets and the trailer fit: UnexpectedIdxVersion otherwise.
    static Result<PackIndexTable> check(std::span<const uint8_t> idx);

    // The pack offset of the object whose 20 raw name bytes are `raw`,
    // searched between the fan-out bounds of its first byte; nullopt when
    // absent. UnexpectedIdxVersion for an offset that points outside the
    // 64-bit table.
    Result<std::optional<uint64_t>> find(const uint8_t* raw) const;

    uint32_t count() const { return count_; }

    // The 20 raw name bytes of the object stored at `offset`, by a walk over
    // every entry: for naming an object in a message, never for a read.
    // nullptr when no entry is there.
    const uint8_t* nameAt(uint64_t offset) const;

  private:
    Result<uint64_t> offsetAt(uint64_t i) const;
    const uint8_t* idx_ = nullptr;
    uint32_t count_ = 0;
    uint64_t largeOffsets_ = 0;  // entries of the 64-bit table
};

// ---- pack entries ----

enum class PackEntryType : uint8_t { none = 0, commit = 1, tree = 2, blob = 3, tag = 4, reserved = 5, ofs_delta = 6, ref_delta = 7 };

std::string_view packEntryTypeName(PackEntryType type);

inline bool isDelta(PackEntryType t) { return t == PackEntryType::ofs_delta || t == PackEntryType::ref_delta; }

// The object type of an entry that is not a delta.
ObjectType packEntryObjectType(PackEntryType type);

// Checks "PACK" and the version: InvalidGitPack, or ReservedPackVersion for 3.
Status checkPackHeader(std::span<const uint8_t> pack);

struct PackEntryHeader {
    PackEntryType type;
    uint64_t size;        // inflated content, or inflated delta
    size_t dataOffset;    // where the zlib stream (or base reference) starts
};

Result<PackEntryHeader> readPackEntryHeader(std::span<const uint8_t> pack, uint64_t offset);

// For ofs_delta: the distance back to the base, read at `at`; `at` moves
// past it.
Result<uint64_t> readOfsDeltaDistance(std::span<const uint8_t> pack, size_t& at);

// Everything a pack entry says before its zlib stream: the pack's header is
// checked, the entry's header read (a size over kMaxObjectSize is
// InvalidGitPack) and, for a delta, where its base is.
struct PackEntry {
    PackEntryType type;
    uint64_t size;               // inflated content, or inflated delta
    size_t streamOffset;         // the zlib stream
    uint64_t baseOffset = 0;     // ofs_delta: the base's offset in the same pack
    const uint8_t* baseName = nullptr;  // ref_delta: the base's 20 raw name bytes
};

Result<PackEntry> readPackEntry(std::span<const uint8_t> pack, uint64_t offset);

// ---- deltas ----

// One of a delta's two leading sizes at `at` (7 bits a byte, least
// significant first); `at` moves past it.
Result<uint64_t> readDeltaSize(std::string_view delta, size_t& at);

// The result size a delta declares, from its first bytes.
Result<uint64_t> deltaResultSize(std::string_view delta);

// A copy instruction's place in the base, from the argument bytes at `at`
// that its opcode `op` announces; `at` moves past them. A size of 0 is
// 0x10000.
struct DeltaCopy {
    uint64_t offset;
    uint64_t size;
};
Result<DeltaCopy> readDeltaCopy(uint8_t op, std::string_view delta, size_t& at);

// Runs the delta's instructions against `base` into `out`. They must build
// exactly the result size the delta declares.
Status applyDeltaInstructions(std::string_view base, std::string_view delta, std::pmr::string& out);

// The same run for a delta that arrives a piece at a time (written to it,
// as zlibInflateTo does), its result going to `out` as it is built: neither
// the delta nor the result is ever held whole. Copies come from `base`;
// after every kReleaseStep bytes copied, `release` (when given) is called
// with `base`, so a caller whose base is a mapped file can let its pages go.
// finish() tells whether the delta ended whole, with exactly the declared
// result size written; any fault is InvalidGitPack.
class DeltaApplier final : public Writer {
  public:
    using Release = void (*)(std::string_view base);
    static constexpr uint64_t kReleaseStep = uint64_t(8) << 20;

    DeltaApplier(std::string_view base, Writer& out, Release release = nullptr)
        : base_(base), out_(out), release_(release) {}
    Status write(std::string_view bytes) override;
    Status finish() const;
    uint64_t resultSize() const { return resultSize_; }

  private:
    Status emit(std::string_view piece);

    std::string_view base_;
    Writer& out_;
    Release release_;
    char pending_[10];  // a size (10 bytes of 7 bits) or a copy (opcode and 7)
    size_t pendingSize_ = 0;
    int sizesRead_ = 0;
    uint8_t insertLeft_ = 0;
    uint64_t resultSize_ = 0;
    uint64_t written_ = 0;
    uint64_t copied_ = 0;
};

// Delta chains are followed at most this many levels below the entry read;
// a deeper one (or one that loops) is DeltaChainTooDeep.
inline constexpr int kMaxDeltaDepth = 1000;

struct Object {
    std::pmr::string data;
    ObjectType type;
};

}  // namespace mk::git
