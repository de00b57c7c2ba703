// libFuzzer target for the HTML text escaper. Built by the fuzz build (see
// CMakeLists.txt):
//
//   cmake --build build-fuzz --target escape_fuzz
//   build-fuzz/escape_fuzz -max_total_time=60
//
// Any crash, sanitizer report or abort is a finding.
#include <cstdlib>
#include <memory_resource>
#include <string>

#include "markdown/entities.h"
#include "templates/lib/escape.h"

using namespace mk;

namespace {

// Escaped text is well-formed UTF-8 in which "<", ">", a double quote and a
// tab never appear, and every "&" begins a name of the table.
void checkSafe(std::string_view out) {
    size_t pos = 0;
    while (pos < out.size()) {
        vimo::Utf8Step step = vimo::utf8StepAt(out, pos);
        if (step.advance == 0 || step.bytes.data() != out.data() + pos) std::abort();
        const char c = out[pos];
        if (c == '<' || c == '>' || c == '"' || c == '\t') std::abort();
        if (c == '&') {
            const size_t semi = out.find(';', pos);
            if (semi == std::string_view::npos) std::abort();
            const std::string_view name = out.substr(pos, semi + 1 - pos);
            bool found = false;
            for (const Entity& e : entityTable()) found = found || e.name == name;
            if (!found) std::abort();
        }
        pos += step.advance;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    StringWriter w;
    if (!vimo::writeEscaped(w, text)) std::abort();
    checkSafe(w.out);
    std::pmr::string appended(std::pmr::new_delete_resource());
    if (!vimo::appendEscaped(text, appended)) std::abort();
    if (std::string_view(appended) != w.out) std::abort();
    // Text that needs no escaping comes out as it went in.
    bool plain = true;
    for (char c : text) plain = plain && vimo::utf8StepAt(std::string_view(&c, 1), 0).advance == 1 &&
                                isEscapePassThrough(static_cast<unsigned char>(c));
    if (plain && w.out != text) std::abort();
    return 0;
}
