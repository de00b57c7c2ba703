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
//   8             1024   fan-out, 256 x u32; entry 255 is N, the object count
//   1032          20N    object names, ascending
//   1032+20N      4N     CRC-32s (unused)
//   1032+24N      4N     offsets; bit 31 set: bits 0-30 index the 64-bit table
//   1032+28N      8M     64-bit offsets, then the trailer (two 20-byte sums)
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

// Parses an inflated loose object in place: checks the header and leaves
// only the content in `data`.
Result<ObjectType> parseLooseObject(std::pmr::string& data);

// The largest object the server reads into memory.
inline constexpr uint64_t kMaxObjectSize = 1ull << 31;

// ---- pack indexes ----

// Finds `id` (40 lower-case hex digits) in a version-2 index. Returns the
// entry's pack offset, nullopt when absent, or UnexpectedIdxVersion for a
// damaged index.
Result<std::optional<uint64_t>> findInPackIndex(std::span<const uint8_t> idx, std::string_view id);

// ---- pack entries ----

enum class PackEntryType : uint8_t { none = 0, commit = 1, tree = 2, blob = 3, tag = 4, reserved = 5, ofs_delta = 6, ref_delta = 7 };

std::string_view packEntryTypeName(PackEntryType type);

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

// Runs the delta's instructions against `base` into `out`.
Status applyDeltaInstructions(std::string_view base, std::string_view delta, std::pmr::string& out);

// Reads whole pack entries, resolving delta chains of at most `kMaxDeltaDepth`
// levels. A ref_delta base is looked up through `findBase`, which may read
// from loose objects or any pack (and returns nullopt when it is absent).
inline constexpr int kMaxDeltaDepth = 1000;

struct Object {
    std::pmr::string data;
    ObjectType type;
};

class PackEntryReader {
  public:
    virtual ~PackEntryReader() = default;
    // The bytes of pack number `pack`.
    virtual std::span<const uint8_t> packBytes(size_t pack) = 0;
    // A base named by a ref_delta; depth is the chain depth so far.
    virtual Result<std::optional<Object>> refBase(std::string_view id, int depth) = 0;
    // A base at an offset of the same pack; the default reads it directly.
    virtual Result<Object> ofsBase(size_t pack, uint64_t offset, int depth) {
        return readPackEntry(pack, offset, depth);
    }

    Result<Object> readPackEntry(size_t pack, uint64_t offset, int depth = 0);

  protected:
    std::pmr::memory_resource* resource_ = std::pmr::get_default_resource();
};

}  // namespace mk::git
