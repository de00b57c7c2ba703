// libFuzzer target for the lenient UTF-8 iterator. Built by the fuzz build
// (see CMakeLists.txt):
//
//   cmake --build build-fuzz --target utf8_fuzz
//   build-fuzz/utf8_fuzz -max_total_time=60
//
// Any crash, sanitizer report or abort is a finding.
#include <cstdlib>
#include <string>

#include "support/utf8.h"

using namespace mk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Utf8Iterator it{text};
    std::string joined;
    size_t replaced = 0, kept = 0;
    while (true) {
        const size_t before = it.pos;
        auto piece = nextUtf8Sequence(it);
        if (!piece) break;
        if (piece->empty() || piece->size() > 4) std::abort();
        if (piece->data() == text.data() + before) {
            // A well-formed sequence, returned in place.
            if (it.pos != before + piece->size()) std::abort();
            (void)utf8CodePoint(*piece);
            kept += piece->size();
        } else {
            // A replacement stands for exactly one byte.
            if (*piece != kReplacementCharacter || it.pos != before + 1) std::abort();
            ++replaced;
        }
        joined.append(*piece);
    }
    // Every byte is accounted for; none is dropped at the end.
    if (it.pos != size || kept + replaced != size) std::abort();
    if (!isValidUtf8(joined)) std::abort();
    if (isValidUtf8(text) != (replaced == 0)) std::abort();
    if (replaced == 0 && joined != text) std::abort();
    return 0;
}
