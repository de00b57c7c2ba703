/*
 * Builds an export body from the inside out: each message is encoded into its own list first,
 * since its length has to stand ahead of its bytes in the parent. The scope and the ready-encoded
 * spans are joined in one list, the resource is filled from constants and the caller's values, and
 * both go into a single entry of the request. Every write passes through TRY, so a failed one ends
 * the build with its error.
 */
#include "tracing/export_request.h"

#include <new>

#include "support/memory.h"
#include "tracing/attributes.h"

namespace mk::otlp {

// Writes the string field directly, past the UTF-8 check in writeStringValue, so this way suits
// only constants known to be well-formed.
Status writeSdkNameValue(ByteList& out) { return writeBytesField(out, 1, kTracerName); }
Status writeSdkVersionValue(ByteList& out) { return writeBytesField(out, 1, kTracerVersion); }
Status writeSdkLanguageValue(ByteList& out) { return writeBytesField(out, 1, "cpp"); }
Status writeServiceNameValue(ByteList& out) { return writeBytesField(out, 1, "morvane.kevra"); }
Status writeOsTypeValue(ByteList& out) { return writeBytesField(out, 1, "linux"); }

Status writeResourceAttributes(ByteList& out, const ResourceValues& v, std::pmr::memory_resource* mr) {
    AttributeWriter attrs(out, 1, mr);
    TRY(attrs.custom("telemetry.sdk.name", writeSdkNameValue));
    TRY(attrs.custom("telemetry.sdk.version", writeSdkVersionValue));
    TRY(attrs.custom("telemetry.sdk.language", writeSdkLanguageValue));
    TRY(attrs.custom("service.name", writeServiceNameValue));
    // Presence decides, not content: an empty string that is set still gets an entry.
    if (v.service_version) TRY(attrs.text("service.version", *v.service_version));
    TRY(attrs.custom("os.type", writeOsTypeValue));
    if (v.os_version) TRY(attrs.text("os.version", *v.os_version));
    if (v.os_name) TRY(attrs.text("os.name", *v.os_name));
    if (v.server_address) TRY(attrs.text("server.address", *v.server_address));
    if (v.server_port) TRY(attrs.integer("server.port", *v.server_port));
    if (v.request_method) TRY(attrs.text("http.request.method", *v.request_method));
    if (v.response_status) TRY(attrs.integer("http.response.status_code", *v.response_status));
    if (v.route) TRY(attrs.text("http.route", *v.route));
    return {};
}

namespace {

// Growing the list can throw; the wrapper turns that into a Status like the other writes return.
Status appendRaw(ByteList& out, std::string_view bytes) {
    return catchOutOfMemory([&] { out.insert(out.end(), bytes.begin(), bytes.end()); });
}

}  // namespace

Result<ByteList> buildExportRequest(std::span<const std::string_view> spans, const ResourceValues& values,
                                    std::pmr::memory_resource* mr) {
    // An empty attribute list would be written as "1A 00", which a decoder
    // reads as one attribute with an empty key; the scope has none, so the
    // field is left out.
    ByteList scope(mr);
    TRY(writeBytesField(scope, 1, kTracerName));
    TRY(writeBytesField(scope, 2, kTracerVersion));
    TRY(writeVarintField(scope, 4, 0));

    ByteList scopeSpans(mr);
    TRY(appendNested(scopeSpans, 1, scope));
    for (std::string_view span : spans) {
        // Each span repeats field 2 with its own length, in the caller's order.
        TRY(writeLengthHeader(scopeSpans, 2, span.size()));
        TRY(appendRaw(scopeSpans, span));
    }

    ByteList resource(mr);
    TRY(writeResourceAttributes(resource, values, mr));
    // The zero is written out, as the bytes 10 00, after the last attribute.
    TRY(writeVarintField(resource, 2, 0));

    ByteList resourceSpans(mr);
    TRY(appendNested(resourceSpans, 1, resource));
    TRY(appendNested(resourceSpans, 2, scopeSpans));

    ByteList request(mr);
    TRY(appendNested(request, 1, resourceSpans));
    return request;
}

}  // namespace mk::otlp
