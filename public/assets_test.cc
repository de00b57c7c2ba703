// Tests of the built-in file table: every file's bytes against its source,
// content types, hashes and the integrity values the pages carry.
#include "public/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/wyhash.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// Checks the built-in file table from outside, by working out again from the source tree what it
// should hold. The helpers find files under MK_SOURCE_DIR and parse public/assets.list; the tests
// then compare the table's bytes, routes, types and hashes with what they read. Two tests run
// regular expressions over the design package's own token and settings files to derive the colour
// sheets' expected lines. The last test runs the embedding tool under node in a temporary
// directory, with a list of its own. The source tree, node_modules and node must therefore be
// there when the tests run.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is recorded as a failure but does not stop the test: the caller
    // goes on with an empty string, so a comparison may fail as well.
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string source(const std::string& rel) { return std::string(MK_SOURCE_DIR) + "/" + rel; }

// One entry of the list. The fourth column, the digest, is required when parsing but not kept
// here.
struct ListLine {
    std::string kind, name, source;
};

// Cuts each line at its first '#', then reads four columns separated by blanks. Lines with fewer
// than four, such as blank ones and pure comments, are skipped silently. A line without '#' stays
// whole, because find then gives npos and substr takes everything.
std::vector<ListLine> assetList() {
    std::vector<ListLine> out;
    std::istringstream in(readFile(source("public/assets.list")));
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream cols(line);
        ListLine l;
        std::string sha;
        if (cols >> l.kind >> l.name >> l.source >> sha) out.push_back(l);
    }
    return out;
}

// Replaces from left to right and resumes after the inserted text, so a replacement that itself
// contains `from` is not replaced again. `from` must not be empty: it would match at every
// position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Builds the text form that an integrity attribute uses. SHA-384 gives 48 bytes, which base64
// turns into exactly 64 characters without padding; EVP_EncodeBlock adds a NUL that its return
// value leaves out, so 65 of the 80 bytes are used.
std::string sha384Base64(std::string_view bytes) {
    unsigned char md[48];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha384(), nullptr);
    unsigned char b64[80];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "sha384-" + std::string(reinterpret_cast<char*>(b64), n);
}

const std::string kUswds = "node_modules/@uswds/uswds/";

// Walks the list rather than the table, picking the expected bytes by the prefix of the source
// column; the closing count then catches table entries that the list does not have.
TEST(Assets, EveryFileEqualsItsSource) {
    auto list = assetList();
    size_t files = 0;
    for (const ListLine& l : list) {
        if (l.kind != "file") continue;
        files++;
        const StaticAsset* a = nullptr;
        // Searches by name, since findAssetByRoute would not find a file whose name lies outside
        // "/public/".
        for (const StaticAsset& x : allAssets()) {
            if (x.name == l.name) a = &x;
        }
        ASSERT_NE(a, nullptr) << l.name;
        if (l.source.starts_with("npm:")) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the name and not two whole
            // files. substr(4) drops the "npm:" prefix.
            EXPECT_TRUE(a->bytes == readFile(source("node_modules/" + l.source.substr(4)))) << l.name;
        } else if (l.source.starts_with("src:")) {
            EXPECT_TRUE(a->bytes == readFile(source("public/" + l.source.substr(4)))) << l.name;
        } else if (l.source == "gen:uswds-css") {
            // The package's sheet with its relative asset paths pointed at
            // the package route; nothing else changed.
            std::string css = readFile(source(kUswds + "dist/css/uswds.css"));
            const std::string route = "/-/npm/@uswds/uswds@3.11.0/dist/";
            for (std::string q : {"", "\"", "'"}) {
                css = replaceAll(css, "url(" + q + "../fonts/", "url(" + q + route + "fonts/");
                css = replaceAll(css, "url(" + q + "../img/", "url(" + q + route + "img/");
            }
            EXPECT_TRUE(a->bytes == css);
            // A relative path into some other directory would be left alone by the replacements
            // above and would show up here.
            EXPECT_EQ(a->bytes.find("../"), std::string_view::npos);
        }
    }
    EXPECT_EQ(files, allAssets().size());
}

// The system tokens hold every colour of the package's token files, vivid
// grades with a "v" suffix, and nothing else.
TEST(Assets, SystemTokensFromTheTokenFiles) {
    const StaticAsset* sheet = findAssetByRoute("/-/gov.css/system-tokens.css");
    ASSERT_NE(sheet, nullptr);
    std::string css(sheet->bytes);
    // Matches one grade object: a name of digits only and a six-digit hex colour. Entries of any
    // other shape are passed over.
    std::regex grade(R"re(\{\s*"name":\s*"(\d+)",\s*"value":\s*"(#[0-9a-fA-F]{6})"\s*\})re");
    // The family is the name in the first object of a "props" array, for example "blue-cool";
    // regex_search takes the first such match in the file.
    std::regex family(R"re("props":\s*\[\s*\{\s*"name":\s*"([a-z-]+)")re");
    size_t expected = 0;
    for (const ListLine& l : assetList()) {
        if (l.source.find("/uswds-tokens/colors/") == std::string::npos) continue;
        std::string json = readFile(source("node_modules/" + l.source.substr(4)));
        std::smatch fam;
        ASSERT_TRUE(std::regex_search(json, fam, family)) << l.source;
        // Grades placed after the first "vivid" key count as vivid, so the test relies on the
        // plain grades coming first. A file without that key gives npos, and then none of its
        // grades are vivid.
        size_t vivid = json.find("\"vivid\"");
        for (auto it = std::sregex_iterator(json.begin(), json.end(), grade); it != std::sregex_iterator(); ++it) {
            bool isVivid = vivid != std::string::npos && size_t(it->position()) > vivid;
            // Family "blue-cool" with grade "60" gives "--blue-cool-60: " and the colour, or
            // "--blue-cool-60v: " when vivid. The colour is compared as written, so letter case
            // matters.
            std::string decl = "--" + fam[1].str() + "-" + (*it)[1].str() + (isVivid ? "v" : "") + ": " +
                               (*it)[2].str() + ";";
            EXPECT_NE(css.find(decl), std::string::npos) << decl;
            expected++;
        }
    }
    // A floor, so that the test cannot pass with nothing checked if the expressions stop matching
    // the token files.
    EXPECT_GT(expected, 400u);
    size_t declared = 0;
    // Counts declarations by their layout: a new line, two spaces, then "--". A sheet written with
    // another indent would count as zero.
    for (size_t at = css.find("\n  --"); at != std::string::npos; at = css.find("\n  --", at + 1)) declared++;
    EXPECT_EQ(declared, expected + 3);  // and black, white, transparent
    for (const char* used : {"--gray-cool-2:", "--blue-cool-60v:", "--gold-20v:", "--green-cool-40v:"}) {
        EXPECT_NE(css.find(used), std::string::npos) << used;
    }
}

// Every theme token names a system token that the system sheet defines.
TEST(Assets, ThemeTokensReferToSystemTokens) {
    std::string theme(findAssetByRoute("/-/gov.css/theme-tokens.css")->bytes);
    std::string system(findAssetByRoute("/-/gov.css/system-tokens.css")->bytes);
    std::string scss = readFile(source(kUswds + "packages/uswds-core/src/styles/settings/_settings-color.scss"));
    // Takes settings whose default is a quoted token. `$theme-color-base-lightest: "gray-5"
    // !default;` gives the name theme-color-base-lightest and the token gray-5; unquoted defaults
    // do not match.
    std::regex setting(R"re(\$(theme-color-[a-z0-9-]+):\s*"([a-z0-9-]+)"\s*!default;)re");
    size_t n = 0;
    for (auto it = std::sregex_iterator(scss.begin(), scss.end(), setting); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1].str(), token = (*it)[2].str();
        // A family setting names a whole colour family, not one grade, so no single system token
        // answers to it.
        if (name.ends_with("-family")) continue;
        EXPECT_NE(theme.find("--" + name + ": var(--" + token + ");"), std::string::npos) << name;
        // The colon and space after the name make this match a definition and not a use inside
        // var().
        EXPECT_NE(system.find("--" + token + ": "), std::string::npos) << token;
        n++;
    }
    EXPECT_GT(n, 40u);
    EXPECT_NE(theme.find("--theme-color-base-lightest: var(--gray-5);"), std::string::npos);
}

// Pins the set by exact counts and by samples of each kind, so adding or removing a built-in file
// means changing the numbers here too.
TEST(Assets, TheFileSet) {
    size_t lucide = 0, uswds = 0, htmx = 0, own = 0;
    std::set<std::string_view> routes;
    for (const StaticAsset& a : allAssets()) {
        // insert reports false for a route already seen, so two files cannot share one.
        EXPECT_TRUE(routes.insert(a.route).second) << a.route;
        EXPECT_EQ(a.packageFile, a.route.starts_with("/-/npm/")) << a.name;
        if (a.packageFile) {
            EXPECT_FALSE(a.contentType.empty()) << a.name;
            if (a.route.starts_with("/-/npm/lucide-static@0.577.0/icons/")) {
                lucide++;
                EXPECT_TRUE(a.bytes.starts_with("<!-- @license lucide-static v0.577.0 - ISC -->")) << a.name;
            }
            if (a.route.starts_with("/-/npm/@uswds/uswds@3.11.0/dist/")) uswds++;
            // Counts every package script, whichever package it comes from.
            if (a.route.ends_with(".js")) htmx++;
        } else if (a.name.starts_with("/public/")) {
            // The router's plain sheet is left out of this count, as its name does not begin
            // "/public/".
            own++;
        }
    }
    EXPECT_EQ(lucide, 37u);
    EXPECT_EQ(uswds, 11u);
    EXPECT_EQ(htmx, 3u);
    EXPECT_EQ(own, 9u);  // eight linked by hash, and the robots text

    struct Want {
        const char* route;
        const char* type;
    } wants[] = {
        {"/-/npm/lucide-static@0.577.0/icons/x.svg", "image/svg+xml"},
        {"/-/npm/@uswds/uswds@3.11.0/dist/fonts/source-sans-pro/sourcesanspro-bold-webfont.woff2", "font/woff2"},
        {"/-/npm/htmx.org@2.0.4/dist/htmx.js", "application/javascript"},
        {"/-/npm/htmx.org@2.0.4/dist/ext/preload.js", "application/javascript"},
        {"/-/npm/htmx-ext-preload@2.1.2/dist/preload.js", "application/javascript"},
        {"/-/gov.css/uswds.css", "text/css"},
        {"/-/gov.css/system-tokens.css", "text/css"},
        {"/-/gov.css/theme-tokens.css", "text/css"},
        {"/-/theme.css", "text/css"},
        {"/-/style3.css", "text/css"},
        {"/-/script.js", "application/javascript"},
        {"/-/bars.svg", "image/svg+xml"},
        {"/-/count.goatcounter.js", "application/javascript"},
        {"/-/robots.txt", "text/plain"},
    };
    for (const Want& w : wants) {
        const StaticAsset* a = findAssetByRoute(w.route);
        ASSERT_NE(a, nullptr) << w.route;
        EXPECT_EQ(a->contentType, w.type) << w.route;
        // substr(2) drops "/-" and keeps the next slash: "/-/style3.css" gives "/style3.css",
        // hence the name "/public/style3.css".
        EXPECT_EQ(a->name, "/public" + std::string(w.route).substr(2));
    }
    // This also fails when the banner is absent, since npos is far above 100.
    EXPECT_TRUE(findAssetByRoute("/-/gov.css/uswds.css")->bytes.find("/*! uswds v3.11.0 */") <
                100);
    EXPECT_TRUE(findAssetByRoute("/-/theme.css")->bytes.empty());
    EXPECT_EQ(robotsText(),
              "User-agent: *\nDisallow: /*/plain/\nDisallow: /*/blame/\nDisallow: /*/history/\n"
              "Disallow: /*/tree/\nAllow: /*/tree/-/\n");
    EXPECT_EQ(plainThemeSheet().route, "/theme.css");
    EXPECT_EQ(plainThemeSheet().contentType, "text/css");
    EXPECT_FALSE(plainThemeSheet().bytes.empty());
}

// The misses cover changed case, a trailing slash, a cut name, the internal name used as a route,
// bare directories and an unresolved "..". "/theme.css" is in the table, yet it must miss because
// route lookups leave it out.
TEST(Assets, LookupsAreExact) {
    EXPECT_NE(findAssetByRoute("/-/style3.css"), nullptr);
    // Compares pointers: both lookups must return the same table entry, not equal copies.
    EXPECT_EQ(findAsset("-/style3.css"), findAssetByRoute("/-/style3.css"));
    for (const char* miss : {"/-/Style3.css", "/-/style3.css/", "/-/style3.cs", "/public/style3.css", "/style3.css",
                             "/-/npm/lucide-static@0.577.0/icons/X.svg", "/-/npm/", "/-/npm", "/-", "",
                             "/theme.css", "/-/../theme.css"}) {
        EXPECT_EQ(findAssetByRoute(miss), nullptr) << miss;
    }
    EXPECT_EQ(findAsset("/-/style3.css"), nullptr);
}

TEST(Assets, HashTexts) {
    // The lowest byte, ef, is written first and the highest, 01, last. The array has no
    // terminating NUL, so the length of 16 has to be given.
    EXPECT_EQ(std::string(hashText(0x0123456789abcdefULL).data(), 16), "efcdab8967452301");
    EXPECT_EQ(std::string(hashText(contentHash("")).data(), 16), "59e4bde28e630904");
    EXPECT_EQ(findAssetByRoute("/-/theme.css")->hash, "59e4bde28e630904");
    for (const StaticAsset& a : allAssets()) {
        // Hashes the bytes directly with wyhash, so contentHash is not used to check itself.
        EXPECT_EQ(a.hash, std::string(hashText(wyhash(a.bytes, 0)).data(), 16)) << a.name;
        EXPECT_TRUE(std::all_of(a.hash.begin(), a.hash.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    }
}

// Page heads load the two htmx scripts with these integrity values; a
// browser refuses a script whose bytes do not match.
TEST(Assets, IntegrityOfLoadedScripts) {
    const StaticAsset* htmx = findAssetByRoute(kHtmxScriptRoute);
    const StaticAsset* preload = findAssetByRoute(kPreloadScriptRoute);
    ASSERT_NE(htmx, nullptr);
    ASSERT_NE(preload, nullptr);
    EXPECT_EQ(sha384Base64(htmx->bytes), kHtmxScriptIntegrity);
    EXPECT_EQ(sha384Base64(preload->bytes), kPreloadScriptIntegrity);
}

// Every built-in file that the site's sheets and script point at exists.
TEST(Assets, OwnFilesReferOnlyToBuiltInFiles) {
    // The character class stops at quotes, brackets, '?' and '#', so a reference followed by a
    // query or fragment still yields the bare route.
    std::regex ref(R"re(/-/npm/[A-Za-z0-9@._/-]+)re");
    for (const char* route : {"/-/style3.css", "/-/script.js", "/-/gov.css/uswds.css"}) {
        std::string text(findAssetByRoute(route)->bytes);
        size_t found = 0, missing = 0;
        std::set<std::string> missingNames;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
            found++;
            if (!findAssetByRoute(it->str())) {
                missing++;
                missingNames.insert(it->str());
            }
        }
        if (std::string_view(route) == "/-/gov.css/uswds.css") {
            // The design system's sheet names many files of its package that
            // no page shows; those that pages do use are here.
            EXPECT_GT(found, 0u);
            EXPECT_FALSE(missingNames.count("/-/npm/@uswds/uswds@3.11.0/dist/img/usa-icons/navigate_next.svg"));
            EXPECT_FALSE(missingNames.count(
                "/-/npm/@uswds/uswds@3.11.0/dist/fonts/source-sans-pro/sourcesanspro-regular-webfont.woff2"));
        } else {
            EXPECT_EQ(missing, 0u) << route << ": " << (missingNames.empty() ? "" : *missingNames.begin());
        }
    }
}

// The build refuses a package file whose bytes are not those recorded.
TEST(Assets, EmbeddingChecksPackageDigests) {
    test::TempDir dir;
    test::runCommand({"mkdir", "-p", dir.sub("public"), dir.sub("node_modules/pkg"), dir.sub("out")});
    test::writeFile(dir.sub("node_modules/pkg/a.js"), "console.log(1);\n");
    // The digest recorded here does not belong to the bytes of a.js, which is what makes the first
    // run fail.
    std::string good = "file /public/npm/pkg@1/a.js npm:pkg/a.js "
                       "0a1f4f2e8b0b4bb2bd1bfb4c4ad0b7b3f6dd6e1b3bd2d86e6c1f1f0d6d0a9e7d\n";
    test::writeFile(dir.sub("public/assets.list"), good);
    std::vector<std::string> embed = {"node", source("tools/embed_assets.mjs"), "--root", dir.path(),
                                      "--out", dir.sub("out")};
    auto bad = test::runCommand(embed, "", {}, false);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("pkg/a.js: sha256 "), std::string::npos) << bad.err;

    // Recording the digest makes the same list pass, and the embedded copy is
    // the file itself.
    test::runCommand({"node", source("tools/embed_assets.mjs"), "--root", dir.path(), "--record"});
    auto ok = test::runCommand(embed, "", {}, false);
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The list has one entry at this point, and its copy is written under index 0.
    EXPECT_EQ(test::readFile(dir.sub("out/files/0")), "console.log(1);\n");
    EXPECT_NE(test::readFile(dir.sub("out/assets_data.cc")).find(".incbin"), std::string::npos);

    // A package file that the list does not record is refused too.
    test::writeFile(dir.sub("public/assets.list"),
                    test::readFile(dir.sub("public/assets.list")) + "file /public/b.css gen:uswds-css -\n");
    // The new line is added to the list that has just passed, so the refusal comes from its "-" in
    // the digest column and not from a.js.
    auto unlisted = test::runCommand(embed, "", {}, false);
    EXPECT_NE(unlisted.status, 0);
    EXPECT_NE(unlisted.err.find("not listed with a sha256"), std::string::npos) << unlisted.err;
}

}  // namespace
}  // namespace mk
