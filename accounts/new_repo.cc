/*
 * Checks a name in two passes: first its characters and the bans on the whole name, then each
 * segment between slashes.
 */
#include "accounts/new_repo.h"

#include "public/static_routes.h"

namespace mk {

bool repoNameAllowed(std::string_view name) {
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '/';
        if (!ok) return false;
    }
    if (name == "-" || name.starts_with(".well-known")) return false;
    std::string_view rest = name;
    bool first = true;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg == "." || seg == "..") return false;
        if (first && siteAnswersFirstSegment(seg)) return false;
        first = false;
        if (slash == std::string_view::npos) return true;
        // Steps past the slash, so "a/" leaves an empty last segment, which passes here and ends
        // the loop.
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace mk
