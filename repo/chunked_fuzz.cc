// libFuzzer target for the chunked body decoder (it reads what a client
// sends as a push). Built by the fuzz build (see CMakeLists.txt):
//
//   cmake --build build-fuzz --target chunked_fuzz
//   build-fuzz/chunked_fuzz -max_total_time=60
//
// The first input byte picks where the rest is split: feeding it in two
// pieces must give the same outcome as feeding it whole, and the data never
// outgrows the input. Any crash, sanitizer report or abort is a finding.
#include <cstdlib>
#include <string>

#include "repo/chunked.h"

using namespace mk;

namespace {

struct Outcome {
    bool ok;
    bool done;
    std::string out;
};

Outcome decode(std::string_view a, std::string_view b) {
    ChunkedDecoder d;
    Outcome o{true, false, {}};
    for (std::string_view piece : {a, b}) {
        if (!o.ok) break;
        if (Status s = d.feed(piece, o.out); !s) o.ok = false;
    }
    o.done = d.done();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    Outcome whole = decode(text, {});
    Outcome split = decode(text.substr(0, cut), text.substr(cut));
    if (whole.ok != split.ok) std::abort();
    if (whole.ok && (whole.out != split.out || whole.done != split.done)) std::abort();
    if (whole.out.size() > text.size()) std::abort();
    return 0;
}
