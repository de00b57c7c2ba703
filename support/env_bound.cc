// env_bound.cc: whole numbers read from the environment as bounds.
#include "support/env_bound.h"

#include "support/parse.h"

namespace mk {

uint64_t envNumber(const char* name, uint64_t fallback, uint64_t least, uint64_t most, std::string_view form,
                   std::string_view otherwise) {
    // The fallback is returned as given, without a check against the range.
    return envValue<uint64_t>(
        name, fallback,
        [least, most](std::string_view text) -> std::optional<uint64_t> {
            Result<uint64_t> n = parseDigitsU64(text);
            // Both ends count: with 1 to 86400, "86400" is accepted, while "86401" gives nullopt
            // and leaves the fallback.
            if (n && *n >= least && *n <= most) return *n;
            return std::nullopt;
        },
        form, otherwise);
}

}  // namespace mk
