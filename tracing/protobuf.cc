/*
 * Builds protobuf fields by passing bytes through one append helper, which turns an exhausted
 * allocator into a Status. The field writers put the tag out first and stop at the first failure,
 * so a failed call can leave a tag or length without its payload. Callers that get an error must
 * therefore treat the list as incomplete.
 */
#include "tracing/protobuf.h"

#include <new>

#include "support/memory.h"

namespace mk::otlp {

namespace {

// The list's allocator reports exhaustion by throwing; nothing above this
// line sees an exception.
Status append(ByteList& out, const uint8_t* data, size_t len) {
    return catchOutOfMemory([&] { out.insert(out.end(), data, data + len); });
}

}  // namespace

Status writeVarint(ByteList& out, uint64_t value) {
    // Ten groups of seven bits hold 70 bits, enough for a whole uint64_t.
    uint8_t buf[10];
    size_t n = 0;
    do {
        uint8_t group = value & 0x7f;
        value >>= 7;
        // The high bit says more groups follow: 300 gives AC, then 02. Zero still writes one byte,
        // since the loop tests at its end.
        buf[n++] = value != 0 ? (group | 0x80) : group;
    } while (value != 0);
    return append(out, buf, n);
}

Status writeTag(ByteList& out, uint64_t field, uint8_t wireType) {
    return writeVarint(out, (field << 3) | (wireType & 7));
}

Status writeVarintField(ByteList& out, uint64_t field, uint64_t value) {
    TRY(writeTag(out, field, kVarint));
    return writeVarint(out, value);
}

Status writeFixed64Field(ByteList& out, uint64_t field, uint64_t value) {
    TRY(writeTag(out, field, kFixed64));
    uint8_t buf[8];
    // Shifting fixes the byte order whatever the host's own.
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(value >> (8 * i));
    return append(out, buf, 8);
}

Status writeBytesField(ByteList& out, uint64_t field, std::string_view bytes) {
    TRY(writeTag(out, field, kLengthDelimited));
    TRY(writeVarint(out, bytes.size()));
    return append(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Status writeFixedBytesField(ByteList& out, uint64_t field, std::span<const uint8_t> id) {
    return writeBytesField(out, field, {reinterpret_cast<const char*>(id.data()), id.size()});
}

Status writeLengthHeader(ByteList& out, uint64_t field, uint64_t length) {
    TRY(writeTag(out, field, kLengthDelimited));
    return writeVarint(out, length);
}

Status appendBytes(ByteList& out, std::string_view bytes) {
    return append(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Status appendNested(ByteList& out, uint64_t field, ByteList& nested) {
    TRY(writeLengthHeader(out, field, nested.size()));
    TRY(append(out, nested.data(), nested.size()));
    // Reached only on success; after a failure nested still holds its message.
    nested.clear();
    return {};
}

}  // namespace mk::otlp
