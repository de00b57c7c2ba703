// libFuzzer target for the request-head parser and the cookies of its
// "cookie" field: any bytes in, a Request or an error out, never a crash,
// an over-read or a leak; the cookie map holds each name once, in order,
// each found by its name.
//
// Built by the fuzz build (see CMakeLists.txt; ASan and UBSan on the whole
// library), and run:
//   cmake --build build-fuzz -j3 --target request_head_fuzz
//   mkdir -p build-fuzz/corpus
//   build-fuzz/request_head_fuzz -max_total_time=60 -max_len=20000 build-fuzz/corpus
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/bit_allocator.h"
#include "server/forms.h"
#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mk::BitAllocator alloc(mk::systemPageSize());
    mk::TextByteSource in(std::string_view(reinterpret_cast<const char*>(data), size));
    static char line[mk::kHeadPieceMax];
    mk::Result<mk::Request> r = mk::readRequestHead(in, nullptr, line, alloc);
    if (r) {
        // Touch what handlers read, so the views are checked against their
        // buffers.
        std::string_view path = r->path();
        std::string_view query = r->query();
        if (path.empty() || path[0] != '/') __builtin_trap();
        if (!query.empty() && query[0] != '?') __builtin_trap();
        for (size_t i = 0; i < r->headers.fieldCount(); ++i) {
            if (!mk::isHeaderNameLower(r->headers.name(i))) __builtin_trap();
            (void)r->headers.getHeader(r->headers.name(i));
        }
        if (r->headers.fieldCount() > mk::kHeaderFieldsMax) __builtin_trap();
        mk::Result<mk::CookieMap> cookies = mk::parseCookies(alloc, r->headers.getHeader("cookie"));
        if (cookies) {
            for (size_t i = 0; i < cookies->size(); ++i) {
                const auto& [name, value] = (*cookies)[i];
                if (i > 0 && !((*cookies)[i - 1].first < name)) __builtin_trap();
                std::optional<std::string_view> found = mk::findCookie(*cookies, name);
                if (!found || found->data() != value.data() || found->size() != value.size()) __builtin_trap();
            }
        }
        mk::deinitRequest(*r);
    }
    return 0;
}
