// protobuf.h: the Protocol Buffers wire primitives that encode OTLP trace
// messages, without a protobuf library or generated code.
//
// Each primitive appends one piece of the wire format to a byte list and
// never reads, patches or shortens it. Nested messages are built whole in a
// list of their own, then appended after writeLengthHeader: there is no
// sizing pass. The only failure is the list failing to grow (OutOfMemory);
// what earlier appends of the same call added stays.
//
//   Wire types written: 0 varint, 1 fixed64 (little-endian), 2 length-delimited.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk::otlp {

using ByteList = std::pmr::vector<uint8_t>;

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Base-128, least significant group first; values below 2^63 only.
Status writeVarint(ByteList& out, uint64_t value);
Status writeTag(ByteList& out, uint64_t field, uint8_t wireType);
Status writeVarintField(ByteList& out, uint64_t field, uint64_t value);
Status writeFixed64Field(ByteList& out, uint64_t field, uint64_t value);
Status writeBytesField(ByteList& out, uint64_t field, std::string_view bytes);
// Trace and span ids, kept in fixed-size arrays; always the whole array.
Status writeFixedBytesField(ByteList& out, uint64_t field, std::span<const uint8_t> id);
// The key and length of a nested message; the caller appends its bytes next.
Status writeLengthHeader(ByteList& out, uint64_t field, uint64_t length);

// Appends bytes as they are: the payload after a header the caller wrote.
Status appendBytes(ByteList& out, std::string_view bytes);

// Appends a nested message built in `nested` as field `field` of `out`,
// then empties `nested` (keeping its storage) for the next sibling.
Status appendNested(ByteList& out, uint64_t field, ByteList& nested);

}  // namespace mk::otlp
