// Tests of the answers for built-in files: package files, content-hash
// routes and the router's plain sheet.
#include "public/static_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "public/assets.h"

namespace mk {
namespace {

const char* kIcon = "/-/npm/lucide-static@0.577.0/icons/x.svg";

TEST(NpmRoute, AnswersPackageFiles) {
    StaticAnswer a = answerNpm(kIcon, "");
    EXPECT_FALSE(a.refused);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "image/svg+xml");
    EXPECT_TRUE(a.immutable);
    EXPECT_TRUE(a.xRoute.empty());
    EXPECT_EQ(a.body, findAssetByRoute(kIcon)->bytes);
    EXPECT_TRUE(a.body.starts_with("<!-- @license lucide-static v0.577.0 - ISC -->"));

    StaticAnswer font = answerNpm(
        "/-/npm/@uswds/uswds@3.11.0/dist/fonts/source-sans-pro/sourcesanspro-bold-webfont.woff2", "");
    EXPECT_FALSE(font.refused);
    EXPECT_EQ(font.contentType, "font/woff2");

    // A bare "?" is no query.
    EXPECT_FALSE(answerNpm(kIcon, "?").refused);
}

// Only an exact route without a query is answered: even the file's own hash as "h" is refused,
// since these files do not use the content-hash scheme.
TEST(NpmRoute, Refusals) {
    struct Case {
        std::string path, query;
    } cases[] = {
        {kIcon, "?h=1"},
        {kIcon, "?v=2"},
        {kIcon, "?h=" + std::string(findAssetByRoute(kIcon)->hash)},
        {"/-/npm/lucide-static@0.577.0/icons/X.svg", ""},
        {"/-/npm/lucide-static@0.577.0/icons/nope.svg", ""},
        {"/-/npm/", ""},
        {"/-/npm", ""},
        {"/-/npm/../style3.css", ""},
        // The site's own files are not package files.
        {"/-/style3.css", ""},
        {"/-/npm/style3.css", ""},
    };
    for (const Case& c : cases) {
        StaticAnswer a = answerNpm(c.path, c.query);
        EXPECT_TRUE(a.refused) << c.path << c.query;
        EXPECT_EQ(a.status, 404) << c.path << c.query;
        // A refusal carries no text of its own; the caller writes it from the status.
        EXPECT_TRUE(a.body.empty());
    }
}

// Every package file is answered immutable, with a type, and refuses queries.
TEST(NpmRoute, EveryPackageFile) {
    size_t n = 0;
    for (const StaticAsset& f : allAssets()) {
        if (!f.packageFile) continue;
        n++;
        StaticAnswer a = answerNpm(f.route, "");
        EXPECT_FALSE(a.refused) << f.route;
        EXPECT_TRUE(a.immutable);
        EXPECT_FALSE(a.contentType.empty());
        EXPECT_EQ(a.body.data(), f.bytes.data());  // served from the image, not copied
        EXPECT_TRUE(answerNpm(f.route, "?x").refused) << f.route;
    }
    // The count shows that the loop really met the package files, as it would also pass on a table
    // without any. Adding or removing a package file means changing it.
    EXPECT_EQ(n, 51u);
}

std::string upper(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Repeats the paths by hand because kHashedPaths is private to static_routes.cc; a path added
// there must be added here as well to be tested.
TEST(HashRoutes, EveryOwnFile) {
    const char* paths[] = {"/-/script.js",        "/-/style3.css",        "/-/bars.svg",
                           "/-/count.goatcounter.js", "/-/theme.css",     "/-/gov.css/uswds.css",
                           "/-/gov.css/system-tokens.css", "/-/gov.css/theme-tokens.css"};
    for (const char* p : paths) {
        const StaticAsset* f = findAssetByRoute(p);
        ASSERT_NE(f, nullptr) << p;
        std::string h(f->hash);
        auto a = answerBuiltinPath(p, "", true);
        ASSERT_TRUE(a.has_value()) << p;
        EXPECT_FALSE(a->refused);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->xRoute, p);
        EXPECT_EQ(a->traceRoute, p);
        EXPECT_EQ(a->contentType, f->contentType);
        EXPECT_FALSE(a->immutable) << p;
        EXPECT_EQ(a->body, f->bytes);

        // Some expectations depend on the hash itself. One without letters equals its upper-case
        // form and still matches. For "59e4bde28e630904", "%59" decodes to the single byte "Y",
        // which leaves 15 bytes and no match, while "%35" decodes to "5" and restores the hash.
        // With a first digit of "a", "%3a" would give ":" and fail.
        struct Q {
            std::string query;
            bool immutable;
        } queries[] = {
            {"?h=" + h, true},
            {"?x=1&h=" + h, true},
            {"?h=" + h + "&h=0000000000000000", true},
            {"?h=0000000000000000&h=" + h, false},  // the first "h" counts
            {"?h=" + upper(h), h == upper(h)},
            {"?h=" + h.substr(0, 15), false},
            {"?h=" + h + "0", false},
            {"?h=", false},
            {"?h", false},
            {"?H=" + h, false},
            {"?hh=" + h, false},
            {"?", false},
            {"h=" + h, true},  // the query's "?" is optional here
            {"?h=%" + h.substr(0, 2) + h.substr(2), false},
            {"?h=%3" + h.substr(0, 1) + h.substr(1), h[0] >= '0' && h[0] <= '9'},  // percent-decoded first
        };
        for (const Q& q : queries) {
            // The call above passed true for the method and this one passes false, so both are
            // covered for each path.
            auto b = answerBuiltinPath(p, q.query, false);  // the method never matters
            ASSERT_TRUE(b.has_value());
            EXPECT_FALSE(b->refused) << p << q.query;
            EXPECT_EQ(b->immutable, q.immutable) << p << q.query;
            EXPECT_EQ(b->body, f->bytes);
        }
        // Another file's hash is not this file's.
        auto other = answerBuiltinPath(p, "?h=" + std::string(findAssetByRoute("/-/bars.svg")->hash), true);
        // The icon is itself one of the paths in the loop, and there the hash is its own and must
        // match.
        EXPECT_EQ(other->immutable, std::string_view(p) == "/-/bars.svg");
    }
}

// A file without bytes is still a full answer, with a type and the immutable header; an empty body
// must not be taken for a missing file. The hash is written out here, so it has to change together
// with the sheet's hash in the asset table.
TEST(HashRoutes, EmptyThemeSheet) {
    auto a = answerBuiltinPath("/-/theme.css", "?h=59e4bde28e630904", true);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->immutable);
    EXPECT_EQ(a->contentType, "text/css");
    EXPECT_TRUE(a->body.empty());
}

// The sheet has a trace route but no "x-route", unlike the content-hash files, where both are set.
TEST(BuiltinPaths, PlainSheet) {
    auto a = answerBuiltinPath("/theme.css", "", true);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->refused);
    EXPECT_EQ(a->traceRoute, "/theme.css");
    EXPECT_TRUE(a->xRoute.empty());
    EXPECT_EQ(a->contentType, "text/css");
    EXPECT_FALSE(a->immutable);
    EXPECT_EQ(a->body, plainThemeSheet().bytes);

    // The limit lies between one and two bytes: "?" is answered, "?a" is refused with 404.
    EXPECT_FALSE(answerBuiltinPath("/theme.css", "?", true)->refused);
    auto q = answerBuiltinPath("/theme.css", "?a", true);
    EXPECT_TRUE(q->refused);
    EXPECT_EQ(q->status, 404);
    auto m = answerBuiltinPath("/theme.css", "", false);
    EXPECT_TRUE(m->refused);
    EXPECT_EQ(m->status, 405);
    // Its hash does not make it immutable: it is not a content-hash route.
    auto h = answerBuiltinPath("/theme.css", "", true);
    EXPECT_FALSE(h->immutable);
}

// Paths are compared whole and with case, so a capital, a trailing slash or a longer name is
// enough to miss. "/robots.txt" is a reserved root name but gets no answer here, and package files
// belong to answerNpm() even when the route exists.
TEST(BuiltinPaths, OtherPathsAreNotAnswered) {
    for (const char* p : {"/", "/robots.txt", "/-/robots.txt", "/-/Script.js", "/-/script.js/", "/-/npm/x",
                          "/-/gov.css/", "/-/gov.css/uswds.CSS", "/theme.css/", "/-/style3.css.map",
                          kIcon}) {
        EXPECT_FALSE(answerBuiltinPath(p, "", true).has_value()) << p;
    }
}

// The name rules of repositories and mirrors read kRootFileNames: every
// file the table serves outside "/-/" must be in it, or a repository of
// that name would be accepted and never reached.
TEST(BuiltinPaths, EveryFileServedAtTheRootIsARootFileName) {
    size_t atRoot = 0;
    for (const StaticAsset& a : allAssets()) {
        // Routes under "/-/" cannot clash with a repository name, because
        // siteAnswersFirstSegment() already takes the first segment "-".
        if (a.route.starts_with("/-/")) continue;
        ++atRoot;
        // substr(1) drops the leading "/", as kRootFileNames holds bare names.
        EXPECT_TRUE(isRootFileName(a.route.substr(1))) << a.route;
        EXPECT_TRUE(answerBuiltinPath(a.route, "", true).has_value()) << a.route;
    }
    EXPECT_EQ(atRoot, 1u);  // the plain sheet; the robots text is the router's
    EXPECT_TRUE(isRootFileName("robots.txt"));
    // Near misses that must stay free. "-" is taken too, but through siteAnswersFirstSegment() and
    // not as a root file name.
    for (const char* other : {"theme", "Theme.css", "theme.css.git", "theme.css/", "robots", "style3.css", "-", ""})
        EXPECT_FALSE(isRootFileName(other)) << other;
}

TEST(FormDecode, Values) {
    EXPECT_EQ(formDecode("a+b%20c"), "a b c");
    // Hex digits count in either case, and a plus sign that comes out of an escape is not turned
    // into a space afterwards.
    EXPECT_EQ(formDecode("%2B%2b"), "++");
    // "%zz" has no hex digits and "%4" has only one, so both are kept as they stand.
    EXPECT_EQ(formDecode("%zz%4"), "%zz%4");
    EXPECT_EQ(formDecode("%"), "%");
    // The last "%" has nothing after it; decoding must stop at the end of the value and keep it.
    EXPECT_EQ(formDecode("%41%"), "A%");
    EXPECT_EQ(formDecode(""), "");
}

}  // namespace
}  // namespace mk
