// assets.cc: the built-in file table, with routes, content types and hashes
// worked out once.
#include "public/assets.h"

#include <memory>
#include <string>
#include <vector>

#include "public/assets_data.h"
#include "public/mime.h"
#include "support/error.h"
#include "support/wyhash.h"

namespace mk {
namespace {

constexpr std::string_view kPublic = "/public";

struct Table {
    std::vector<StaticAsset> assets;
    // Storage for the texts the assets point into; never resized after the
    // table is built.
    std::unique_ptr<std::array<char, 16>[]> hashes;
    std::vector<std::string> routes;
};

Table build() {
    Table t;
    auto files = embeddedFiles();
    t.hashes = std::make_unique<std::array<char, 16>[]>(files.size());
    t.routes.reserve(files.size());
    t.assets.reserve(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        const EmbeddedFile& f = files[i];
        t.hashes[i] = hashText(contentHash(f.bytes));
        bool underPublic = f.name.starts_with("/public/");
        t.routes.push_back(underPublic ? "/-" + std::string(f.name.substr(kPublic.size()))
                                       : std::string(f.name));
        StaticAsset a;
        a.name = f.name;
        a.route = t.routes.back();
        a.contentType = mediaTypeOfName(f.name).value_or(std::string_view{});
        a.bytes = f.bytes;
        a.hash = std::string_view(t.hashes[i].data(), 16);
        a.packageFile = f.name.starts_with("/public/npm/");
        t.assets.push_back(a);
    }
    return t;
}

const Table& table() {
    static const Table t = build();
    return t;
}

const StaticAsset* byName(std::string_view name) {
    for (const StaticAsset& a : table().assets) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// The first file whose name is "/public" followed by `rest`.
const StaticAsset* byPublicRest(std::string_view rest) {
    for (const StaticAsset& a : table().assets) {
        if (a.name.starts_with(kPublic) && a.name.substr(kPublic.size()) == rest) return &a;
    }
    return nullptr;
}

}  // namespace

std::span<const StaticAsset> allAssets() { return table().assets; }

const StaticAsset* findAssetByRoute(std::string_view routePath) {
    if (!routePath.starts_with("/-")) return nullptr;
    return byPublicRest(routePath.substr(2));
}

const StaticAsset* findAsset(std::string_view name) {
    if (!name.starts_with("-")) return nullptr;
    return byPublicRest(name.substr(1));
}

const StaticAsset& plainThemeSheet() {
    const StaticAsset* a = byName("/theme.css");
    if (!a) panic("built-in file /theme.css is missing from public/assets.list");
    return *a;
}

std::string_view robotsText() {
    const StaticAsset* a = byName("/public/robots.txt");
    if (!a) panic("built-in file /public/robots.txt is missing from public/assets.list");
    return a->bytes;
}

uint64_t contentHash(std::string_view bytes) { return wyhash(bytes, 0); }

std::array<char, 16> hashText(uint64_t hash) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 16> out;
    for (int i = 0; i < 8; i++) {
        unsigned byte = (hash >> (8 * i)) & 0xff;
        out[2 * i] = kHex[byte >> 4];
        out[2 * i + 1] = kHex[byte & 15];
    }
    return out;
}

}  // namespace mk
