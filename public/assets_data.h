// assets_data.h: the raw files that the build embeds (tools/embed_assets.mjs
// writes the definition from public/assets.list). Use assets.h instead: it
// adds each file's route, content type and content hash.
#pragma once

#include <span>
#include <string_view>

namespace mk {

struct EmbeddedFile {
    std::string_view name;   // "/public/style3.css", in the list's order
    std::string_view bytes;  // in the executable image, never freed
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace mk
