#include "tracing/attributes.h"

namespace mk::otlp {

Status writeStringValue(ByteList& out, std::string_view text) { return writeBytesField(out, 1, text); }

Status writeAnyValueString(ByteList& out, std::string_view text) { return writeStringValue(out, text); }

Status writeIntValue(ByteList& out, uint16_t value) { return writeVarintField(out, 3, value); }

Status AttributeWriter::text(std::string_view key, std::string_view value) {
    return custom(key, [&](ByteList& any) { return writeAnyValueString(any, value); });
}

Status AttributeWriter::integer(std::string_view key, uint16_t value) {
    return custom(key, [&](ByteList& any) { return writeIntValue(any, value); });
}

Status AttributeWriter::finish() {
    TRY(appendNested(keyValue_, 2, anyValue_));
    return appendNested(message_, field_, keyValue_);
}

}  // namespace mk::otlp
