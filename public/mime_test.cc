// Tests of the media-type table and its lookups.
#include "public/mime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mk {
namespace {

TEST(Mime, MediaTypesOfNames) {
    struct Case {
        const char* name;
        const char* type;  // nullptr: none
    } cases[] = {
        {"style.css", "text/css"},
        {"a/b/app.js", "application/javascript"},
        {"mod.mjs", "application/javascript"},
        {"x.svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"font.woff", "font/woff"},
        {"font.ttf", "font/ttf"},
        {"notes.txt", "text/plain"},
        {"main.c", "text/plain"},
        {"main.h", "text/plain"},
        {"main.cc", "text/plain"},
        {"nginx.conf", "text/plain"},
        {"server.log", "text/plain"},
        {"key.asc", "text/plain"},
        {"README.md", "text/markdown"},
        {"doc.markdown", "text/markdown"},
        {"index.html", "text/html"},
        {"old.htm", "text/html"},
        {"data.json", "application/json"},
        {"pom.xml", "application/xml"},
        {"t.csv", "text/csv"},
        {"run.sh", "application/x-sh"},
        {"q.sql", "application/sql"},
        {"i.php", "application/x-httpd-php"},
        {"s.pl", "application/x-perl"},
        {"p.png", "image/png"},
        {"p.jpg", "image/jpeg"},
        {"p.jpeg", "image/jpeg"},
        {"p.gif", "image/gif"},
        {"p.webp", "image/webp"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"d.pdf", "application/pdf"},
        {"z.zip", "application/zip"},
        {"archive.tar.gz", "application/gzip"},
        {"a.tar", "application/x-tar"},
        {"m.wasm", "application/wasm"},
        {"f.bin", "application/octet-stream"},
        {"f.exe", "application/octet-stream"},
        {"f.dll", "application/octet-stream"},
        {"libx.so", "application/octet-stream"},
        {"A.class", "application/octet-stream"},
        {"lib.rs", "application/rls-services+xml"},
        {"index.ts", "video/mp2t"},
        {"f.m", "application/vnd.wolfram.mathematica.package"},
        {"go.mod", "audio/x-mod"},
        {"todo.org", "application/vnd.lotus-organizer"},
        {"doc.rst", "text/prs.fallenstein.rst"},
        {"lib.a", "text/vnd.a"},
        {"song.opus", "audio/opus"},
        // No type: unknown extensions, capitals, no extension, dot files.
        {"README.MD", nullptr},
        {"Makefile", nullptr},
        {".bashrc", nullptr},
        {"dir.d/.bashrc", nullptr},
        {"dir.css/Makefile", nullptr},
        {"trailing.", nullptr},
        {"", nullptr},
        {"main.go", nullptr},
        {"x.py", nullptr},
        {"x.yml", nullptr},
        {"x.yaml", nullptr},
        {"x.toml", nullptr},
        {"x.kt", nullptr},
        {"x.rb", nullptr},
        {"x.lua", nullptr},
        {"x.diff", nullptr},
        {"x.patch", nullptr},
        {"x.ini", nullptr},
        {"x.cfg", nullptr},
        {"Cargo.lock", nullptr},
        {"x.tsx", nullptr},
        {"x.jsx", nullptr},
        {"x.abcdefghijklmnopqrstuvwxyzabcdefg", nullptr},  // key longer than 31
    };
    for (const Case& c : cases) {
        auto got = mediaTypeOfName(c.name);
        if (c.type) {
            EXPECT_EQ(got.value_or("<none>"), c.type) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name << " -> " << *got;
        }
    }
}

TEST(Mime, Extensions) {
    EXPECT_EQ(fileExtension("archive.tar.gz"), ".gz");
    EXPECT_EQ(fileExtension("a/b.c/d"), "");
    EXPECT_EQ(fileExtension(".bashrc"), "");
    EXPECT_EQ(fileExtension("x/.a.b"), ".b");
    EXPECT_EQ(fileExtension("name."), ".");
    // A bare "." is one byte, too short a key to look up.
    EXPECT_FALSE(contentTypeByExtension(".").has_value());
    EXPECT_FALSE(contentTypeByExtension("css").has_value());
}

// The upper-case keys are the four whose extension only exists in capitals;
// extensions of the newer lists, and the capital twins of lower-case rows,
// have no row (their files get no type, as any unknown one).
TEST(Mime, CapitalKeysAndLeftOutExtensions) {
    std::set<std::string> capitals;
    for (const MimeRow& r : mimeTypes()) {
        // Every key is an extension: one ".", at its start.
        EXPECT_EQ(r.extension.find('.', 1), std::string_view::npos) << r.extension;
        for (char c : r.extension) {
            if (c >= 'A' && c <= 'Z') {
                capitals.insert(std::string(r.extension));
                break;
            }
        }
    }
    EXPECT_EQ(capitals, (std::set<std::string>{".CQL", ".SAR", ".VES", ".teiCorpus"}));
    for (const char* left : {".ELN", ".VFK", ".AMR", ".AWB", ".QCP", ".PGB", ".wgsl", ".ebuild", ".eclass",
                             ".gpkg.tar", ".tm.json", ".apex", ".dpx", ".jt", ".usda", ".ml2", ".sy2"})
        EXPECT_FALSE(contentTypeByExtension(left).has_value()) << left;
    // Their lower-case twins, and extensions that only changed type, stay.
    for (const char* kept : {".amr", ".awb", ".qcp", ".pgb", ".dl", ".odb", ".apng", ".mol2"})
        EXPECT_TRUE(contentTypeByExtension(kept).has_value()) << kept;
}

// The lookup relies on the table's order and on the start positions; a row
// out of place would silently become unreachable.
TEST(Mime, TableShape) {
    auto rows = mimeTypes();
    auto starts = mimeTypeStarts();
    ASSERT_GT(rows.size(), 1000u);
    std::set<std::string> firstKeys;
    for (size_t i = 0; i < rows.size(); i++) {
        const MimeRow& r = rows[i];
        ASSERT_GE(r.extension.size(), 2u);
        ASSERT_LE(r.extension.size(), 31u);
        EXPECT_EQ(r.extension[0], '.');
        EXPECT_EQ(r.mediaType.find(';'), std::string_view::npos) << r.extension;
        EXPECT_NE(r.mediaType.find('/'), std::string_view::npos) << r.extension;
        if (i > 0) {
            EXPECT_LE(rows[i - 1].extension.size(), r.extension.size());
        }
        size_t n = r.extension.size();
        if (i == 0 || rows[i - 1].extension.size() < n) {
            EXPECT_EQ(starts[n], i) << n;
        }
        // Every row with a key of its own is found, with its own type.
        if (firstKeys.insert(std::string(r.extension)).second) {
            EXPECT_EQ(contentTypeByExtension(r.extension).value_or(""), r.mediaType);
        }
    }
    for (size_t n = 1; n < 32; n++) EXPECT_LE(starts[n - 1], starts[n]);
}

}  // namespace
}  // namespace mk
