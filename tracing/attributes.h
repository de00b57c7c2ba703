// attributes.h: OTLP attributes, each a KeyValue holding an AnyValue, for
// span and resource attributes alike.
//
//   AnyValue text:    0A len bytes        (field 1 string_value; ill-formed
//                                         UTF-8 becomes U+FFFD, valid text
//                                         is kept byte for byte)
//   AnyValue integer: 18 varint           (field 3 int_value, 16-bit values)
//   KeyValue:         0A len key  12 len AnyValue
#pragma once

#include <cstdint>
#include <string_view>

#include "tracing/protobuf.h"

namespace mk::otlp {

Status writeStringValue(ByteList& out, std::string_view text);
Status writeAnyValueString(ByteList& out, std::string_view text);
Status writeIntValue(ByteList& out, uint16_t value);

// Builds attribute entries of one message (a Span's field 9, a Resource's
// field 1) in two scratch lists that serve every attribute in turn.
class AttributeWriter {
  public:
    AttributeWriter(ByteList& message, uint64_t field, std::pmr::memory_resource* mr)
        : message_(message), field_(field), keyValue_(mr), anyValue_(mr) {}

    Status text(std::string_view key, std::string_view value);
    Status integer(std::string_view key, uint16_t value);
    // For writers of constant values: `write` fills the AnyValue list.
    template <class F>
    Status custom(std::string_view key, F&& write) {
        TRY(writeBytesField(keyValue_, 1, key));
        TRY(write(anyValue_));
        return finish();
    }

  private:
    Status finish();

    ByteList& message_;
    uint64_t field_;
    ByteList keyValue_;
    ByteList anyValue_;
};

}  // namespace mk::otlp
