// env_bound.h: bounds read from the environment, where an operator (or a
// test, to meet a bound without a payload of its size) sets them.
//
//   const uint64_t bound = envNumber("MK_X_BOUND", kX, 1, UINT64_MAX, "BYTES", "an x holds ... at most");
//
// Each is read once, as the process starts: unset or empty, the variable
// leaves the built-in value; a value that does not read leaves it too, with
// the warning "<NAME> is not <FORM>: <what holds instead>".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/log.h"

namespace mk {

// The variable `name` read by `read` (a text in, nullopt when it does not
// read), else `fallback`.
template <class T, class Read>
T envValue(const char* name, const T& fallback, Read&& read, std::string_view form, std::string_view otherwise) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    if (std::optional<T> value = read(std::string_view(text))) return *value;
    log::warning(name, " is not ", form, ": ", otherwise);
    return fallback;
}

// A whole number from `least` to `most`, in decimal digits.
uint64_t envNumber(const char* name, uint64_t fallback, uint64_t least, uint64_t most, std::string_view form,
                   std::string_view otherwise);

}  // namespace mk
