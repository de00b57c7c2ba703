// otlp_testing.h: a small reader of the wire format for the tracing tests,
// so that an export can be checked field by field (ids, parents, order)
// independently of the writer. protoc is used beside it for the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mk::test {

// One field as read from the wire. The wire type tells which member was filled: value for 0 and 1,
// bytes for 2, the other keeping its default. A nested message stays undecoded in bytes until a
// caller passes it to decodeFields again.
struct PbField {
    uint64_t number = 0;
    int wireType = 0;
    uint64_t value = 0;  // varint and fixed64
    std::string bytes;   // length-delimited
};

// Every field of one message in order; nothing when the bytes are not
// well-formed wire format.
inline std::optional<std::vector<PbField>> decodeFields(std::string_view b) {
    std::vector<PbField> out;
    size_t at = 0;
    // Reads seven bits per byte, lowest group first, and moves the shared position on. C0 3E gives
    // 64 + (62 << 7) = 8000. It fails when the input ends early or when a tenth byte still asks
    // for another.
    auto varint = [&](uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= b.size()) return false;
            uint8_t byte = uint8_t(b[at++]);
            v |= uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    };
    while (at < b.size()) {
        uint64_t key;
        if (!varint(key)) return std::nullopt;
        PbField f;
        // The low three bits are the wire type and the rest the number: 12 hex is field 2,
        // length-delimited.
        f.number = key >> 3;
        f.wireType = int(key & 7);
        if (f.wireType == 0) {
            if (!varint(f.value)) return std::nullopt;
        } else if (f.wireType == 1) {
            if (b.size() - at < 8) return std::nullopt;
            // Fixed64 is little-endian. The cast to uint8_t keeps a byte of 80 hex or more from
            // being sign-extended over the higher ones.
            for (int i = 0; i < 8; ++i) f.value |= uint64_t(uint8_t(b[at + i])) << (8 * i);
            at += 8;
        } else if (f.wireType == 2) {
            uint64_t len;
            // Compared with the bytes left, not added to the position, so a huge length cannot
            // wrap around and pass.
            if (!varint(len) || len > b.size() - at) return std::nullopt;
            f.bytes = std::string(b.substr(at, len));
            at += len;
        } else {
            // Groups and fixed32 end here too, so one such field rejects the whole message.
            return std::nullopt;
        }
        out.push_back(std::move(f));
    }
    // Empty input is a valid message without fields: an empty vector, not nullopt.
    return out;
}

// The ids are raw bytes; hexOf makes them readable. hasParent tells a missing parent field from
// one that is present but empty.
struct DecodedSpan {
    std::string traceId, spanId, parentId, name;
    bool hasParent = false;
    uint64_t start = 0, end = 0;
    std::vector<std::pair<std::string, std::string>> attributes;
};

struct DecodedExport {
    // Resource attributes in order; integers as decimal text.
    std::vector<std::pair<std::string, std::string>> resource;
    std::string scopeName, scopeVersion;
    std::vector<DecodedSpan> spans;
};

// Stricter than protobuf: exactly a key and then a value, and the value must hold a single text or
// integer.
inline std::optional<std::pair<std::string, std::string>> decodeKeyValue(std::string_view b) {
    auto kv = decodeFields(b);
    if (!kv || kv->size() != 2 || (*kv)[0].number != 1 || (*kv)[1].number != 2) return std::nullopt;
    auto any = decodeFields((*kv)[1].bytes);
    if (!any || any->size() != 1) return std::nullopt;
    const PbField& v = (*any)[0];
    if (v.number == 1 && v.wireType == 2) return std::make_pair((*kv)[0].bytes, v.bytes);
    // An integer 200 becomes the text "200", so callers cannot tell it from a string attribute
    // with that content.
    if (v.number == 3 && v.wireType == 0) return std::make_pair((*kv)[0].bytes, std::to_string(v.value));
    return std::nullopt;
}

inline std::optional<DecodedSpan> decodeSpan(std::string_view b) {
    auto fields = decodeFields(b);
    if (!fields) return std::nullopt;
    DecodedSpan s;
    // Unknown numbers are skipped. A repeated single field keeps its last value, while attributes
    // add up in order; one bad attribute rejects the span.
    for (const PbField& f : *fields) {
        switch (f.number) {
            case 1: s.traceId = f.bytes; break;
            case 2: s.spanId = f.bytes; break;
            case 4: s.parentId = f.bytes; s.hasParent = true; break;
            case 5: s.name = f.bytes; break;
            case 7: s.start = f.value; break;
            case 8: s.end = f.value; break;
            case 9: {
                auto kv = decodeKeyValue(f.bytes);
                if (!kv) return std::nullopt;
                s.attributes.push_back(*kv);
                break;
            }
            default: break;
        }
    }
    return s;
}

// Accepts just the layout that buildExportRequest writes: one resource entry, with the resource
// before the scope spans. Other orders that protobuf allows give nullopt.
inline std::optional<DecodedExport> decodeExport(std::string_view body) {
    auto top = decodeFields(body);
    if (!top || top->size() != 1 || (*top)[0].number != 1) return std::nullopt;
    auto rs = decodeFields((*top)[0].bytes);
    if (!rs || rs->size() != 2 || (*rs)[0].number != 1 || (*rs)[1].number != 2) return std::nullopt;
    DecodedExport out;
    auto resource = decodeFields((*rs)[0].bytes);
    if (!resource) return std::nullopt;
    for (const PbField& f : *resource) {
        // Passes over the dropped count, which is field 2.
        if (f.number != 1) continue;
        auto kv = decodeKeyValue(f.bytes);
        if (!kv) return std::nullopt;
        out.resource.push_back(*kv);
    }
    auto ss = decodeFields((*rs)[1].bytes);
    if (!ss || ss->empty() || (*ss)[0].number != 1) return std::nullopt;
    auto scope = decodeFields((*ss)[0].bytes);
    if (!scope) return std::nullopt;
    for (const PbField& f : *scope) {
        if (f.number == 1) out.scopeName = f.bytes;
        if (f.number == 2) out.scopeVersion = f.bytes;
    }
    // Entry 0 is the scope, so spans start at 1. Any other field among them fails the decode, and
    // the order of the spans is kept.
    for (size_t i = 1; i < ss->size(); ++i) {
        if ((*ss)[i].number != 2) return std::nullopt;
        auto span = decodeSpan((*ss)[i].bytes);
        if (!span) return std::nullopt;
        out.spans.push_back(std::move(*span));
    }
    return out;
}

inline std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so the shift gives an index from 0 to 15 for bytes above 7F as well; 3E becomes
    // "3e".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace mk::test
