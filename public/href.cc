// href.cc: content-hash links.
#include "public/href.h"

#include "public/assets.h"
#include "support/log.h"

namespace mk {

// Turns a route into a link by finding its file in the asset table and handing the stored hash to
// the writing helper; both checks come before the first write, so a failed lookup leaves no
// partial link.
Status vimo__href(Writer& w, std::string_view path) {
    if (path.size() < 2 || !path.starts_with("/-")) {
        logHrefMissingDash(path);
        return Error::vimo__href;
    }
    const StaticAsset* a = findAssetByRoute(path);
    if (!a) {
        logHrefMissing(path);
        return Error::vimo__href;
    }
    return writeHashedHref(w, path, a->hash);
}

Status writeHashedHref(Writer& w, std::string_view path, std::string_view hashText) {
    TRY(w.write(path));
    // A write that fails here leaves the path already written.
    TRY(w.write("?h="));
    return w.write(hashText.substr(0, 16));
}

void logHrefMissingDash(std::string_view path) { log::error("vimo__href: missing /-: ", path); }

void logHrefMissing(std::string_view path) { log::error("vimo__href: missing: ", path); }

}  // namespace mk
