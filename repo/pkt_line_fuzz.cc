// libFuzzer target for the pkt-line check of request bodies (it reads what a
// client sends to the Git backend). Built by the fuzz build (see
// CMakeLists.txt):
//
//   cmake --build build-fuzz --target pkt_line_fuzz
//   build-fuzz/pkt_line_fuzz -max_total_time=60
//
// The first input byte picks the extent and where the rest is split:
// feeding it in two pieces must give the same verdict as feeding it whole.
// Any crash, sanitizer report or abort is a finding.
#include <cstdlib>
#include <string_view>

#include "repo/pkt_line.h"

using namespace mk;

namespace {

struct Verdict {
    bool ok;
    bool mayEnd;
    bool endsWithFlush;
};

Verdict check(PktLineCheck::Extent extent, std::string_view a, std::string_view b) {
    PktLineCheck c(extent);
    bool ok = c.feed(a);
    ok = c.feed(b) && ok;
    return {ok, c.mayEnd(), c.endsWithFlush()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto extent = data[0] & 1 ? PktLineCheck::Extent::UntilFlush : PktLineCheck::Extent::Whole;
    const size_t cut = text.empty() ? 0 : (data[0] >> 1) % (text.size() + 1);
    const Verdict whole = check(extent, text, {});
    const Verdict split = check(extent, text.substr(0, cut), text.substr(cut));
    if (whole.ok != split.ok || whole.mayEnd != split.mayEnd || whole.endsWithFlush != split.endsWithFlush)
        std::abort();
    if (!whole.ok && whole.mayEnd) std::abort();
    // An answer that ends on a flush is whole lines that may end there.
    if (whole.endsWithFlush && !whole.mayEnd) std::abort();
    return 0;
}
