// path.h: the request path as the router and every handler take it apart.
//
// Path segments are percent-decoded exactly once, where a handler takes
// them: the router compares and looks up the decoded first segment and the
// decoded folder and repository names; handlers take theirs with
// PathIterator::nextDecoded and never decode again.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "support/error.h"

namespace mk {

// The request path split on "/". Made at position 0, so the first next()
// yields the empty text before the leading "/" and the second the first
// segment. Segments may be empty; they come as they stand in the URL (still
// percent-encoded).
struct PathIterator {
    std::string_view path;
    std::optional<size_t> position = 0;  // none: exhausted
    char delimiter = '/';

    // The text from `position` to the next delimiter (or the end), and the
    // position just past that delimiter; none once exhausted.
    std::optional<std::string_view> next();
    // next(), percent-decoded once into `mem` (the one decoding a path
    // segment gets). OutOfMemory when the allocator gives out.
    Result<std::optional<std::string_view>> nextDecoded(std::pmr::memory_resource& mem);
    // The path from `position` on; empty when exhausted.
    std::string_view rest() const;
};

// Percent-decodes `segment` once into a copy in `mem`.
Result<std::string_view> decodeSegment(std::pmr::memory_resource& mem, std::string_view segment);

}  // namespace mk
