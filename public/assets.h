// assets.h: the static files built into the executable and their content
// hashes.
//
// Each file has a name beginning "/public/" and is served at its route path:
// "/-" followed by the name without "/public" ("/public/style3.css" is served
// at "/-/style3.css"). Package files ("/-/npm/...") are always immutable; the
// site's own files are immutable only for a link that carries their content
// hash (see static_routes.h and href.h). Lookups are exact and case-sensitive.
//
// Everything here is constant for the life of the process and shared by all
// threads without locks; the table (hashes included) is built once, on first
// use.
//
//   const StaticAsset* a = findAssetByRoute("/-/style3.css");
//   a->contentType == "text/css"; a->hash is 16 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mk {

struct StaticAsset {
    std::string_view name;         // "/public/npm/..."; the router's plain sheet is "/theme.css"
    std::string_view route;        // "/-/..." for names under "/public/", else the name itself
    std::string_view contentType;  // from the name's extension; empty when the table has none
    std::string_view bytes;
    std::string_view hash;         // hashText(contentHash(bytes)), 16 lower-case hex digits
    bool packageFile;              // another project's file under "/-/npm/": always immutable
};

// The cache header of an immutable answer.
inline constexpr std::string_view kImmutableCacheControl =
    "public, max-age=31536000, s-maxage=31536000, immutable";

// The scripts that page heads load by path, with the integrity values they
// write beside them (sha384 of the served bytes).
inline constexpr std::string_view kHtmxScriptRoute = "/-/npm/htmx.org@2.0.4/dist/htmx.js";
inline constexpr std::string_view kHtmxScriptIntegrity =
    "sha384-oeUn82QNXPuVkGCkcrInrS1twIxKhkZiFfr2TdiuObZ3n3yIeMiqcRzkIcguaof1";
inline constexpr std::string_view kPreloadScriptRoute = "/-/npm/htmx-ext-preload@2.1.2/dist/preload.js";
inline constexpr std::string_view kPreloadScriptIntegrity =
    "sha384-SLqel/pyyaU7coDOuaKSlNonkG9cv55D1hlaTIZCnrEIDljcJRCwtP9VY3yl4tRS";

// Every built-in file, in the build list's order.
std::span<const StaticAsset> allAssets();

// The file served at `routePath` ("/-/style3.css"), or null. Only names under
// "/public/" take part.
const StaticAsset* findAssetByRoute(std::string_view routePath);

// The same, for a route path given without its leading "/" ("-/style3.css").
const StaticAsset* findAsset(std::string_view name);

// The router's plain sheet served at "/theme.css".
const StaticAsset& plainThemeSheet();

// The robots text that the router answers at "/robots.txt".
std::string_view robotsText();

// wyhash of the bytes with seed 0.
uint64_t contentHash(std::string_view bytes);

// The 8 bytes of `hash`, least significant first, each as two lower-case hex
// digits: 16 characters. The empty file's text is "59e4bde28e630904".
std::array<char, 16> hashText(uint64_t hash);

}  // namespace mk
