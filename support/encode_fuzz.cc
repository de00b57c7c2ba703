// libFuzzer target for the Base64 decoder (it reads the "authorization"
// header) and the percent-encoder. Built by the fuzz build (see
// CMakeLists.txt):
//
//   cmake --build build-fuzz --target encode_fuzz
//   build-fuzz/encode_fuzz -max_total_time=60
//
// Any crash, sanitizer report or abort is a finding.
#include <cstdlib>
#include <string>

#include "support/encode.h"

using namespace mk;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::abort();  // the encoder writes upper-case digits only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Decoding is strict, so whatever decodes is the one canonical spelling
    // of its bytes: encoding them again gives the text back.
    for (Base64Padding p : {Base64Padding::Padded, Base64Padding::Unpadded}) {
        auto bytes = base64Decode(text, p);
        if (bytes && base64Encode(*bytes, p) != text) std::abort();
    }

    // Percent-encoding: only passing bytes and escapes come out, and
    // undoing the escapes gives the input back.
    std::string encoded;
    appendUrlencodedComponent(encoded, text);
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(encoded[i]);
        if (b == '%') {
            if (i + 2 >= encoded.size()) std::abort();
            decoded += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
        } else {
            if (isUrlReserved(b)) std::abort();
            decoded += static_cast<char>(b);
        }
    }
    if (decoded != text) std::abort();
    return 0;
}
