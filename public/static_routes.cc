// static_routes.cc: answers for the built-in files.
#include "public/static_routes.h"

#include "public/assets.h"
#include "support/error.h"
#include "support/url.h"

namespace mk {
namespace {


// The site's own files answered by content hash, in the router's order.
constexpr std::string_view kHashedPaths[] = {
    "/-/script.js",        "/-/style3.css",        "/-/bars.svg",
    "/-/count.goatcounter.js", "/-/theme.css",     "/-/gov.css/uswds.css",
    "/-/gov.css/system-tokens.css", "/-/gov.css/theme-tokens.css",
};

// A wrong or absent "h" costs only the cache header, never the file: status and `refused` keep
// their defaults. The body is a view of the asset's bytes.
StaticAnswer hashedAnswer(const StaticAsset& a, std::string_view query) {
    StaticAnswer ans;
    ans.traceRoute = a.route;
    ans.xRoute = a.route;
    ans.contentType = a.contentType;
    ans.immutable = queryHashMatches(query, a.hash);
    ans.body = a.bytes;
    return ans;
}

StaticAnswer refusal(uint16_t status) {
    StaticAnswer ans;
    ans.status = status;
    ans.refused = true;
    return ans;
}

}  // namespace

std::string formDecode(std::string_view value) {
    // "+" first, so that an escaped "%2B" stays a plus sign.
    std::string out(value);
    for (char& c : out)
        if (c == '+') c = ' ';
    return std::string(percentDecodeInPlace(std::span<char>(out.data(), out.size())));
}

// Walks the pairs from the left and returns at the first one named "h", so a later "h" is never
// looked at.
bool queryHashMatches(std::string_view query, std::string_view hashText) {
    if (query.starts_with('?')) query.remove_prefix(1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The case without "&" needs its own branch: npos + 1 wraps to 0, and the loop would start
        // over with the same query forever.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        size_t eq = pair.find('=');
        // A pair without "=" is all name, so a bare "h" counts as the first one, with an empty
        // value that fails the length check.
        std::string_view name = pair.substr(0, eq);
        if (name != "h") continue;
        // Only the first "h" counts, whatever it holds.
        std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Sixteen bytes take 16 characters when written plainly and 48 when each is escaped as
        // %XX, so no other length can decode to a hash.
        if (raw.size() < 16 || raw.size() > 48) return false;  // decoding only ever shrinks by 3 to 1
        return hashText.size() == 16 && formDecode(raw) == hashText;
    }
    return false;
}

bool isRootFileName(std::string_view segment) {
    for (std::string_view name : kRootFileNames)
        if (segment == name) return true;
    return false;
}

bool siteAnswersFirstSegment(std::string_view segment) { return segment == "-" || isRootFileName(segment); }

std::optional<StaticAnswer> answerBuiltinPath(std::string_view path, std::string_view query,
                                              bool methodIsGet) {
    if (path.starts_with('/') && path.substr(1) == kPlainSheetName) {
        // The plain sheet predates the content-hash links and keeps the
        // strict rules of an ordinary page.
        if (!methodIsGet) return refusal(405);
        // A length of 1 is the bare "?", which passes as no query.
        if (query.size() > 1) return refusal(404);
        const StaticAsset& a = plainThemeSheet();
        StaticAnswer ans;
        ans.traceRoute = a.route;
        ans.contentType = a.contentType;
        ans.body = a.bytes;
        return ans;
    }
    for (std::string_view p : kHashedPaths) {
        if (path != p) continue;
        // Each entry of kHashedPaths needs an asset with the same route; a path added only to the
        // list panics on its first request.
        const StaticAsset* a = findAssetByRoute(p);
        if (!a) panic("built-in file missing from public/assets.list");
        return hashedAnswer(*a, query);
    }
    return std::nullopt;
}

StaticAnswer answerNpm(std::string_view path, std::string_view query) {
    const StaticAsset* a = path.starts_with("/-/npm/") ? findAssetByRoute(path) : nullptr;
    // The asset table also holds the site's own files, so finding a route is not enough: it must
    // be marked as a package file.
    if (!a || !a->packageFile) return refusal(404);
    if (query.size() > 1) return refusal(404);
    StaticAnswer ans;
    ans.contentType = a->contentType;
    ans.immutable = true;
    ans.body = a->bytes;
    return ans;
}

}  // namespace mk
