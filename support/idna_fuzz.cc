// idna_fuzz.cc: libFuzzer target for IDNA processing, NFC and Punycode.
//
// Built by the fuzz build (see CMakeLists.txt):
//   cmake --build build-fuzz --target idna_fuzz
//   build-fuzz/idna_fuzz -max_total_time=60 -max_len=4096
//
// Besides crashes and sanitizer reports it checks properties that hold for
// any input: an accepted domain's ASCII form is ASCII and converts to itself,
// NFC is idempotent, and Punycode decodes what it encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/idna.h"
#include "support/punycode.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto ascii = mk::idnaToAscii(input);
    auto unicode = mk::idnaProcess(input);
    if (ascii.ok()) {
        if (!unicode.ok()) abort();
        for (unsigned char c : *ascii) {
            if (c >= 0x80) abort();
        }
        auto again = mk::idnaToAscii(*ascii);
        if (!again.ok() || *again != *ascii) abort();
    }

    std::u32string cps;
    if (mk::decodeUtf8(input, cps)) {
        std::u32string once = cps;
        mk::normalizeToNfc(once);
        std::u32string twice = once;
        mk::normalizeToNfc(twice);
        if (once != twice) abort();
        std::u32string scratch;
        if (!mk::isNfc(once, scratch)) abort();

        std::string encoded;
        if (mk::punycodeEncode(cps, encoded)) {
            std::u32string decoded;
            if (!mk::punycodeDecode(encoded, decoded) || decoded != cps) abort();
        }
    }

    std::u32string out;
    (void)mk::punycodeDecode(input, out);
    return 0;
}
