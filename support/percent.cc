// percent.cc: percent-decoding of URL texts.
#include <new>

#include "support/url.h"

namespace mk {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Result<std::pmr::string> percentDecodeAlloc(std::pmr::memory_resource* mem, std::string_view input) {
    try {
        std::pmr::string out(mem);
        if (input.empty()) return out;
        out.reserve(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            if (input[i] == '%' && i + 2 < input.size()) {
                int hi = hexValue(input[i + 1]), lo = hexValue(input[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    out.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                    continue;
                }
            }
            out.push_back(input[i]);
        }
        return out;
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
}

}  // namespace mk
