// fragment_context.h: the context of the test fragment (a `tbody` root, as
// the log page's htmx answer has).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mk::test {

struct Row {
    std::string name;
    uint64_t size;
};

struct FragmentContext {
    std::vector<Row> rows;
};

}  // namespace mk::test
