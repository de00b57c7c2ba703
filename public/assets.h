// assets.h: the static files built into the executable, looked up by their
// exact route name (case-sensitive).
#pragma once

#include <span>
#include <string_view>

namespace mk {

struct StaticAsset {
    std::string_view name;         // route path without the leading "/"
    std::string_view contentType;
    std::string_view bytes;
    std::string_view hash;         // 16 lower-case hex digits of the content hash
    bool packageFile;              // from another project's package (always immutable)
};

const StaticAsset* findAsset(std::string_view name);
std::span<const StaticAsset> allAssets();

}  // namespace mk
