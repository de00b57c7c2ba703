// export_request.h: the body of one OTLP/HTTP trace export, an
// ExportTraceServiceRequest holding one request's spans:
//
//   ExportTraceServiceRequest
//     1 resource_spans: ResourceSpans
//         1 resource: Resource
//             1 attributes (repeated KeyValue), 2 dropped_attributes_count = 0
//         2 scope_spans: ScopeSpans
//             1 scope: InstrumentationScope
//                 1 name, 2 version, 4 dropped_attributes_count = 0
//             2 spans (repeated, already-encoded Span messages, in end order)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tracing/protobuf.h"

namespace mk::otlp {

// Names the tracing library in telemetry.sdk.name and the scope name.
inline constexpr std::string_view kTracerName = "morvane.kevra.tracer";
inline constexpr std::string_view kTracerVersion = "(hash)";

// The resource attribute values that vary between processes and requests.
struct ResourceValues {
    std::optional<std::string_view> service_version;
    std::optional<std::string_view> os_version;
    std::optional<std::string_view> os_name;
    std::optional<std::string_view> server_address;
    std::optional<uint16_t> server_port;
    std::optional<std::string_view> request_method;
    std::optional<uint16_t> response_status;
    std::optional<std::string_view> route;
};

Status writeSdkNameValue(ByteList& out);
Status writeSdkVersionValue(ByteList& out);
Status writeSdkLanguageValue(ByteList& out);
Status writeServiceNameValue(ByteList& out);
Status writeOsTypeValue(ByteList& out);

// The Resource's attribute entries (field 1), in their fixed order; the
// optional ones only when present.
Status writeResourceAttributes(ByteList& out, const ResourceValues& values,
                               std::pmr::memory_resource* mr);

// The whole export request. `spans` are encoded Span messages.
Result<ByteList> buildExportRequest(std::span<const std::string_view> spans,
                                    const ResourceValues& values,
                                    std::pmr::memory_resource* mr);

}  // namespace mk::otlp
