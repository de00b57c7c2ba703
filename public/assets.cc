// The built-in files table.
//
// First cut: small stand-in files of the right kinds under the routes the
// router serves; the real files (and the packaged stylesheets) replace this
// table with files embedded at build time, behind the same interface.
#include "public/assets.h"

#include <array>
#include <string>

#include "support/wyhash.h"

namespace mk {

namespace {

constexpr std::string_view kThemeCss =
    "body { margin: 0 auto; max-width: 70rem; font-family: system-ui, sans-serif; }\n"
    "table { border-collapse: collapse; }\n";

constexpr std::string_view kScriptJs =
    "\"use strict\";\n"
    "document.addEventListener(\"DOMContentLoaded\", () => {\n"
    "  for (const form of document.querySelectorAll(\"form.confirm\")) {\n"
    "    form.addEventListener(\"submit\", (e) => { if (!confirm(\"Are you sure?\")) e.preventDefault(); });\n"
    "  }\n"
    "});\n";

constexpr std::string_view kStyle3Css = ".usa-logo { margin: 0; }\n";

constexpr std::string_view kBarsSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
    "<rect x=\"1\" y=\"4\" width=\"3\" height=\"8\"/><rect x=\"6.5\" y=\"4\" width=\"3\" height=\"8\"/>"
    "<rect x=\"12\" y=\"4\" width=\"3\" height=\"8\"/></svg>\n";

constexpr std::string_view kCountJs = "// GoatCounter is not bundled in this build.\n";

struct Source {
    std::string_view name;
    std::string_view contentType;
    std::string_view bytes;
};

constexpr Source kSources[] = {
    {"theme.css", "text/css", kThemeCss},
    {"-/script.js", "application/javascript", kScriptJs},
    {"-/style3.css", "text/css", kStyle3Css},
    {"-/bars.svg", "image/svg+xml", kBarsSvg},
    {"-/count.goatcounter.js", "application/javascript", kCountJs},
};
constexpr size_t kCount = sizeof kSources / sizeof kSources[0];

// The content hash text: wyhash's 8 bytes, least significant first, each as
// two lower-case hex digits.
std::string hashText(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    uint64_t h = wyhash(bytes, 0);
    std::string out;
    for (int i = 0; i < 8; ++i) {
        uint8_t b = static_cast<uint8_t>(h >> (8 * i));
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

struct Table {
    std::array<std::string, kCount> hashes;
    std::array<StaticAsset, kCount> assets;
    Table() {
        for (size_t i = 0; i < kCount; ++i) {
            hashes[i] = hashText(kSources[i].bytes);
            assets[i] = StaticAsset{kSources[i].name, kSources[i].contentType, kSources[i].bytes, hashes[i], false};
        }
    }
};

const Table& table() {
    static const Table t;
    return t;
}

}  // namespace

const StaticAsset* findAsset(std::string_view name) {
    for (const StaticAsset& a : table().assets) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

std::span<const StaticAsset> allAssets() { return table().assets; }

}  // namespace mk
