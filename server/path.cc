/*
 * Splits a path lazily into views of the caller's text, copying a segment only when it holds a
 * "%".
 */
#include "server/path.h"

#include <cstring>
#include <span>

#include "support/memory.h"
#include "support/url.h"

namespace mk {

std::optional<std::string_view> PathIterator::next() {
    if (!position) return std::nullopt;
    size_t start = *position;
    size_t end = path.find(delimiter, start);
    if (end == std::string_view::npos) {
        position.reset();
        return path.substr(start);
    }
    // May equal path.size(), which substr still accepts: "/a/" gives "", "a", "" and then none.
    position = end + 1;
    return path.substr(start, end - start);
}

std::string_view PathIterator::rest() const { return position ? path.substr(*position) : std::string_view(); }

Result<std::string_view> decodeSegment(std::pmr::memory_resource& mem, std::string_view segment) {
    // Without an escape the result points into the caller's text, not `mem`, so that text must
    // outlive it.
    if (segment.find('%') == std::string_view::npos) return segment;
    auto* copy = static_cast<char*>(tryAllocate(mem, segment.size(), 1));
    if (copy == nullptr) return Error::OutOfMemory;
    std::memcpy(copy, segment.data(), segment.size());
    return percentDecodeInPlace(std::span<char>(copy, segment.size()));
}

Result<std::optional<std::string_view>> PathIterator::nextDecoded(std::pmr::memory_resource& mem) {
    std::optional<std::string_view> s = next();
    // Exhaustion is a success holding none, distinct from an empty segment.
    if (!s) return std::optional<std::string_view>();
    return std::optional<std::string_view>(TRY(decodeSegment(mem, *s)));
}

}  // namespace mk
