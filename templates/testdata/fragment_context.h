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

struct Group {
    std::string name;
    std::vector<std::string> items;
};

struct FragmentContext {
    std::vector<Row> rows;
    std::vector<Group> groups;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
};

}  // namespace mk::test
