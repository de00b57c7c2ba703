// slip_context.h: the context of the test source whose paths step through
// an optional and a pointer without testing them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mk::test {

struct SlipOwner {
    std::string name;
};

struct SlipRow {
    const SlipOwner* owner = nullptr;
};

struct SlipContext {
    std::optional<std::string> note;
    std::vector<SlipRow> rows;
    std::string after;
};

}  // namespace mk::test
