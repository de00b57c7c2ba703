#include "tracing/attributes.h"

#include "support/utf8.h"

namespace mk::otlp {

// A string_value must be UTF-8, and a collector that checks rejects the whole
// export for one bad byte; values can hold client bytes, so ill-formed
// sequences become U+FFFD. The length is counted first: nothing is copied.
Status writeStringValue(ByteList& out, std::string_view text) {
    if (isValidUtf8(text)) return writeBytesField(out, 1, text);
    size_t length = 0;
    for (Utf8Iterator it{text}; auto piece = nextUtf8Sequence(it);) length += piece->size();
    TRY(writeLengthHeader(out, 1, length));
    for (Utf8Iterator it{text}; auto piece = nextUtf8Sequence(it);) TRY(appendBytes(out, *piece));
    return {};
}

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
