// cdn.h: the one public npm CDN that pages load the web font and the syntax
// highlighter from. The page head names its origin (preconnect and preload
// links) and the response's content-security-policy must allow the same
// origin, so both take it from here.
//
// The same origin serves the npm packages ("/npm/...") and the fontsource
// fonts ("/fontsource/...").
#pragma once

#include <string_view>

// As a macro too, for the fixed markup runs that are put together from
// string literals at compile time.
#define MK_CDN_ORIGIN "https://cdn.jsdelivr.net"

namespace mk {

// Scheme and host, no path and no trailing "/".
inline constexpr std::string_view kCdnOrigin = MK_CDN_ORIGIN;

}  // namespace mk
