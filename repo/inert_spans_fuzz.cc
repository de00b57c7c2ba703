// inert_spans_fuzz.cc: the span calls of the object readers and the JSON
// parser, doing nothing, so the fuzz targets link them without the tracing
// subsystem (and the server and TLS code that exports traces). Outside a request spans are
// inert anyway; the fuzzer never runs inside one.
#include "tracing/trace.h"

namespace mk {

void beginSpan(Span&, const SourceLocation&) {}
void beginSpanDetail(Span&, const SourceLocation&, std::initializer_list<DetailPiece>) {}
void beginSpanObjectId(Span&, const SourceLocation&, std::string_view) {}
void beginSpanReadPack(Span&, const SourceLocation&) {}
void beginSpanGetObject(Span&, const SourceLocation&, std::string_view) {}
void beginSpanJsonValue(Span&, const SourceLocation&, uint64_t) {}
void beginSpanJsonNumber(Span&, const SourceLocation&, std::string_view) {}
void endSpan(Span&) {}

}  // namespace mk
