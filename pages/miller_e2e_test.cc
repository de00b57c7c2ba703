// The column browser from outside: a real server over a repository whose
// content git made. The columns are walked as a browser walks them, by the
// addresses the answers carry, and compared with `git ls-tree`; every file
// link must reach its file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/ulid.h"
#include "templates/lib/escape.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

std::string escaped(std::string_view text) {
    std::pmr::string out;
    EXPECT_TRUE(vimo::appendEscaped(text, out).ok());
    return std::string(out);
}

// An attribute value as a browser reads it back (the escaper's entities of
// the bytes an address may hold).
std::string attrValue(std::string s) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&AMP;", "&"}, {"&QUOT;", "\""},
                                   {"&LT;", "<"}, {"&GT;", ">"}}) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    return s;
}

struct ColumnRow {
    std::string kind, href, hxGet, text;
};

std::vector<ColumnRow> columnRows(const std::string& column) {
    std::vector<ColumnRow> rows;
    static const std::regex row(
        R"re(<tr><td><img [^>]*></td><td class="(obj\w+)">(?:<a class="usa-link" (?:href="([^"]*)"|hx-trigger="click" hx-get="([^"]*)" hx-swap="innerHTML" hx-target="next \.target")>)?(.*?)(?:</a>)?</td></tr>)re");
    for (std::sregex_iterator it(column.begin(), column.end(), row), end; it != end; ++it)
        rows.push_back({(*it)[1], attrValue((*it)[2]), attrValue((*it)[3]), (*it)[4]});
    return rows;
}

const std::string kHx = "hx-request: true\r\n";

class MillerE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const std::string data = dir_->sub("data"), owned = dir_->sub("owned"), mirrors = dir_->sub("mirrors");
        for (const std::string& d : {data, owned, mirrors}) ::mkdir(d.c_str(), 0755);

        work_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("work")));
        const test::FixtureRepo& w = *work_;
        w.write("README", "readme\n");
        w.write("0", "zero\n");
        // Equal over the shorter name: the tree's order stays, "a" first.
        w.write("ab", "ab\n");
        w.write("a", "a\n");
        w.write("docs/a.txt", "a\n");
        w.write("docs/api/x.c", "int x;\n");
        w.write("foo-bar/f", "f\n");
        w.write("foo/g", "g\n");
        test::writeAwkwardFiles(w, "names/");
        // Folders whose names a query or an address would otherwise change.
        for (const std::string folder : {"d%41ir", "p+lus", "a&b", "h#sh", "sp ace", "<lt>", "\xc3\xbcml", "pct%"})
            w.write("odd/" + folder + "/in " + folder + ".txt", folder + "\n");
        w.write("odd/d%41ir/deeper/%2541.txt", "deep\n");
        w.link("link", "README");
        commit_ = w.commit("root");
        w.gitlink("module", commit_);
        commit_ = w.commit("module");

        // Columns taller than the page holds, each with a folder first:
        // the layout is measured on them.
        test::FixtureRepo tall = test::FixtureRepo::init(dir_->sub("tall"));
        for (int i = 0; i < 60; ++i) {
            const std::string n = std::to_string(100 + i);
            for (const std::string folder : {"", "Documentation/", "Documentation/technical/"}) {
                std::filesystem::create_directories(tall.path() + "/" + folder);
                test::writeFile(tall.path() + "/" + folder + "a-rather-long-file-name-" + n + ".txt", n + "\n");
            }
        }
        // A name wider than a phone: its row must not squeeze the icon.
        test::writeFile(tall.path() + "/a-name-longer-than-a-phone-is-wide-so-its-row-needs-the-room.txt", "long\n");
        tall.git({"add", "-A"});
        tall.commit("tall");

        ASSERT_TRUE(openDatabase(data).ok());
        ASSERT_TRUE(createAllTables().ok());
        auto user = createUser("test", "1", "alice");
        ASSERT_TRUE(user.ok());
        for (const auto& [name, level, from] :
             {std::tuple{"open", AccessLevel::Public, w.path()}, std::tuple{"closed", AccessLevel::Private, w.path()},
              std::tuple{"tall", AccessLevel::Public, tall.path()}}) {
            Repository fields;
            fields.owner = user->id;
            fields.name = name;
            fields.access_git_webui = level;
            fields.access_readme = level;
            auto row = createRepository(fields);
            ASSERT_TRUE(row.ok());
            auto uuid = formatUlid(row->uuid);
            test::runCommand({"git", "clone", "-q", "--bare", from, owned + "/" + std::string(uuid.data(), 26)});
        }
        closeDatabase();

        test::ServerConfig config;
        config.addDirs = false;
        config.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
        server_ = new test::Server(config);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete work_;
        delete dir_;
    }
    static uint16_t port() { return server_->port(); }
    static std::string treeId(const std::string& path) {
        return trimmed(work_->git({"rev-parse", "HEAD:" + path}));
    }

    // Checks the column at `address` against git's listing of `path` and
    // walks on into every folder and file it links.
    void walk(const std::string& address, const std::string& path, const std::string& title, int& columns,
              int& files) {
        SCOPED_TRACE(address);
        test::HttpReply r = test::httpGet(port(), address, kHx);
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        ++columns;
        EXPECT_EQ(r.header("x-page"), "miller_hx");
        EXPECT_EQ(r.header("vary"), "hx-request");
        EXPECT_TRUE(r.header("etag"));
        EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>\n<div class=\"mcolumn\">")) << r.body;
        EXPECT_TRUE(r.body.ends_with("<div class=\"target\"></div></div>")) << r.body;
        EXPECT_NE(r.body.find("<span>" + escaped(title) + "</span>"), std::string::npos) << r.body;

        std::vector<test::LsTreeEntry> entries = test::lsTree(*work_, path.empty() ? "HEAD" : "HEAD:" + path);
        std::vector<ColumnRow> rows = columnRows(r.body);
        ASSERT_EQ(rows.size(), entries.size()) << r.body;
        // git's order, folders and submodules moved ahead of files and links.
        std::vector<const test::LsTreeEntry*> want;
        for (int pass = 0; pass < 2; ++pass)
            for (const test::LsTreeEntry& e : entries)
                if ((e.type != "blob") == (pass == 0)) want.push_back(&e);
        for (size_t i = 0; i < rows.size(); ++i) {
            const test::LsTreeEntry& e = *want[i];
            const ColumnRow& row = rows[i];
            const std::string full = path.empty() ? e.name : path + "/" + e.name;
            SCOPED_TRACE(full);
            if (e.type == "tree") {
                EXPECT_EQ(row.kind, "objtree");
                EXPECT_EQ(row.text, escaped(e.name));
                ASSERT_TRUE(row.hxGet.starts_with("./" + e.id + "?")) << row.hxGet;
                walk("/open/miller/-/" + row.hxGet.substr(2), full, e.name, columns, files);
            } else if (e.type == "commit") {
                EXPECT_EQ(row.kind, "objcommit");
                EXPECT_EQ(row.text, escaped(e.name) + " @ " + e.id);
            } else if (e.mode == "120000") {
                EXPECT_EQ(row.kind, "objblob");
                EXPECT_TRUE(row.href.empty());
                EXPECT_EQ(row.text, escaped(e.name));
            } else {
                EXPECT_EQ(row.kind, "objblob");
                EXPECT_EQ(row.text, escaped(e.name));
                EXPECT_EQ(row.href, "/open/tree/-/" + test::percentEncodePath(full));
                test::HttpReply file = test::httpGet(port(), row.href);
                EXPECT_EQ(file.status, 200) << file.head;
                EXPECT_EQ(file.header("x-page"), "blob");
                EXPECT_NE(file.body.find(escaped(trimmed(work_->git({"cat-file", "-p", e.id})))), std::string::npos);
                ++files;
            }
        }
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* work_ = nullptr;
    static inline test::Server* server_ = nullptr;
    static inline std::string commit_;
};

TEST_F(MillerE2E, ThePageLoadsTheRootColumn) {
    test::HttpReply r = test::httpGet(port(), "/open/miller/-/");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("x-page"), "miller");
    EXPECT_EQ(r.header("vary"), "hx-request");
    EXPECT_FALSE(r.header("etag"));
    EXPECT_NE(r.body.find("<title>Miller at HEAD | open | "), std::string::npos);
    EXPECT_NE(r.body.find("<center hx-trigger=\"intersect\" hx-get=\"./" + treeId("") +
                          "?name=open&AMP;prefix=\" hx-swap=\"outerHTML\"><img class=\"htmx-indicator\" "
                          "width=\"60\" src=\"/-/bars.svg\" alt=\"Loading...\"></center>"),
              std::string::npos)
        << r.body;
    // At a branch the title names it.
    test::HttpReply atMain = test::httpGet(port(), "/open/miller/main/");
    ASSERT_EQ(atMain.status, 200);
    EXPECT_NE(atMain.body.find("<title>Miller at main | open | "), std::string::npos);
}

TEST_F(MillerE2E, EveryColumnAndFileReachedByItsLinksAgreesWithGit) {
    int columns = 0, files = 0;
    walk("/open/miller/-/" + treeId("") + "?name=open&prefix=", "", "open", columns, files);
    // The root, docs, docs/api, foo, foo-bar, names, odd, its eight
    // folders and d%41ir/deeper.
    EXPECT_EQ(columns, 16);
    EXPECT_EQ(files, 4 + 1 + 1 + 2 + 10 + 8 + 1);
}

TEST_F(MillerE2E, BadColumnRequests) {
    const std::string root = treeId("");
    const std::string base = "/open/miller/-/";
    // A malformed or missing id, or a missing field: the plain 404.
    for (const std::string& target :
         {base + root.substr(0, 39) + "?name=a&prefix=", base + root + "0?name=a&prefix=",
          base + "g" + root.substr(1) + "?name=a&prefix=", base + "?name=a&prefix=", base + root + "?name=a",
          base + root + "?prefix=", base + root}) {
        SCOPED_TRACE(target);
        test::HttpReply r = test::httpGet(port(), target, kHx);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 Not Found\n\n");
        EXPECT_EQ(r.header("vary"), "hx-request");
        EXPECT_FALSE(r.header("etag"));
    }
    // A blob's id, or upper-case digits: no such tree, the 404 page.
    std::string upper = root;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& id : {treeId("README"), upper}) {
        test::HttpReply r = test::httpGet(port(), base + id + "?name=a&prefix=", kHx);
        EXPECT_EQ(r.status, 404);
        EXPECT_NE(r.body.find("<!DOCTYPE html>"), std::string::npos);
    }
    // Present but empty fields are a column.
    test::HttpReply empty = test::httpGet(port(), base + root + "?name=&prefix=", kHx);
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("<span></span>"), std::string::npos);
}

TEST_F(MillerE2E, OnlyHxRequestTrueGetsAColumn) {
    const std::string column = "/open/miller/-/" + treeId("") + "?name=open&prefix=";
    // Any other value is the page, which takes no query.
    test::HttpReply one = test::httpGet(port(), "/open/miller/-/", "hx-request: 1\r\n");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.header("x-page"), "miller");
    test::HttpReply withQuery = test::httpGet(port(), column, "hx-request: 1\r\n");
    EXPECT_EQ(withQuery.status, 404);
    EXPECT_EQ(withQuery.body, "404 Not Found\n\n");
    EXPECT_EQ(withQuery.header("vary"), "hx-request");
}

TEST_F(MillerE2E, ARepeatedColumnIsNotModified) {
    const std::string column = "/open/miller/-/" + treeId("docs") + "?name=docs&prefix=%2fdocs";
    test::HttpReply first = test::httpGet(port(), column, kHx);
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.header("etag"));
    test::HttpReply again = test::httpGet(port(), column, kHx + "if-none-match: " + *first.header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304);
    // Another prefix is another answer.
    test::HttpReply other = test::httpGet(port(), "/open/miller/-/" + treeId("docs") + "?name=docs&prefix=%2fx",
                                          kHx + "if-none-match: " + *first.header("etag") + "\r\n");
    EXPECT_EQ(other.status, 200);
}

TEST_F(MillerE2E, AccessAndMissingRefs) {
    test::HttpReply closed = test::httpGet(port(), "/closed/miller/-/");
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(closed.body, "403 Forbidden\naccess denied\n");
    test::HttpReply column = test::httpGet(port(), "/closed/miller/-/" + treeId("") + "?name=a&prefix=", kHx);
    EXPECT_EQ(column.status, 403);
    test::HttpReply noRef = test::httpGet(port(), "/open/miller/nothing/");
    EXPECT_EQ(noRef.status, 404);
}

// The page, and columns with hostile names put where the browser puts
// them (in place of the loader): valid HTML for the Nu checker.
TEST_F(MillerE2E, PageAndColumnsPassTheHtmlChecker) {
    const std::string out = std::string(MK_BINARY_DIR) + "/miller_e2e_pages";
    std::filesystem::create_directories(out);
    test::HttpReply page = test::httpGet(port(), "/open/miller/-/");
    ASSERT_EQ(page.status, 200);
    const size_t from = page.body.find("<center"), to = page.body.find("</center>");
    ASSERT_NE(to, std::string::npos);
    std::vector<std::string> files = {out + "/page.html"};
    test::writeFile(files.back(), page.body);
    for (const std::string path : {"", "names", "odd", "odd/<lt>", "odd/h#sh"}) {
        const std::string name = path.empty() ? "open" : path.substr(path.rfind('/') + 1);
        test::HttpReply col = test::httpGet(
            port(), "/open/miller/-/" + treeId(path) + "?name=" + test::percentEncodePath(name) + "&prefix=%2f" +
                        test::percentEncodePath(path),
            kHx);
        ASSERT_EQ(col.status, 200) << path;
        const std::string fragment = col.body.substr(std::string_view("<!DOCTYPE html>\n").size());
        std::string shown = page.body;
        shown.replace(from, to + std::string_view("</center>").size() - from, fragment);
        files.push_back(out + "/column-" + std::to_string(files.size()) + ".html");
        test::writeFile(files.back(), shown);
    }
    const test::NuResult nu = test::nuCheck(files);
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    // The loader's obsolete "center" is the page's own design, shared with
    // the log page; nothing else may be found.
    std::string left;
    for (size_t at = 0; at < nu.avoidable.size();) {
        size_t end = nu.avoidable.find('\n', at);
        if (end == std::string::npos) end = nu.avoidable.size();
        const std::string line = nu.avoidable.substr(at, end - at);
        if (line.find("\xe2\x80\x9c" "center\xe2\x80\x9d") == std::string::npos) left += line + "\n";
        at = end + 1;
    }
    EXPECT_EQ(left, "");
    EXPECT_EQ(nu.avoidable.find("column-"), std::string::npos) << nu.avoidable;
}

// A text as a JSON string (the names here are valid UTF-8).
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Headless Chromium walks the columns by clicks, as a visitor does: the
// root column loads by itself, each folder opens its column inside the one
// before, another folder of a column takes the place of the one open, and
// each file link leads to the file's page at the address the tree page has
// for it, for names a query or an address would change.
TEST_F(MillerE2E, ABrowserOpensColumnsAndFilesByClicks) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    const std::string out = std::string(MK_BINARY_DIR) + "/miller_e2e_browser";
    std::filesystem::create_directories(out);
    struct File {
        std::vector<std::string> folders;
        std::string name;
    };
    // Two page loads; the last file of each is followed by a click.
    std::vector<std::vector<File>> visits(2);
    visits[0] = {{{}, "README"}, {{"odd", "d%41ir", "deeper"}, "%2541.txt"}};
    for (const std::string folder : {"d%41ir", "p+lus", "a&b", "h#sh", "sp ace", "<lt>", "\xc3\xbcml", "pct%"})
        visits[0].push_back({{"odd", folder}, "in " + folder + ".txt"});
    for (const std::string file : {"sp ace.txt", "q?uery.txt", "pc%41.txt", "a&b.txt", "lt<gt>.txt", "quo\"te'.txt"})
        visits[1].push_back({{"names"}, file});
    std::string json = "[";
    for (const std::vector<File>& visit : visits) {
        json += std::string(json.size() > 1 ? ",\n" : "") + "{\"start\":\"/open/miller/-/\",\"files\":[";
        for (size_t i = 0; i < visit.size(); ++i) {
            std::string path, folders;
            for (const std::string& f : visit[i].folders) {
                path += f + "/";
                folders += (folders.empty() ? "" : ",") + jsonString(f);
            }
            json += std::string(i ? ",\n" : "") + "{\"folders\":[" + folders + "],\"file\":" + jsonString(visit[i].name) +
                    ",\"expect\":" + jsonString("/open/tree/-/" + test::percentEncodePath(path + visit[i].name)) + "}";
        }
        json += "]}";
    }
    json += "]\n";
    test::writeFile(out + "/visits.json", json);
    test::CommandResult run =
        test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/pages/test/miller_browser.mjs",
                          "http://127.0.0.1:" + std::to_string(port()), out, out + "/visits.json"},
                         MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "ok 0\nok 1\ndone\n") << run.err;
    EXPECT_TRUE(std::filesystem::exists(out + "/miller-1.png"));
}

// The columns laid out in headless Chromium at 1280 and at 390 px, three
// of them open, each listing more rows than the page holds: each column
// stands right of the one it was opened from, level with it, every tree
// scrolls on its own within the page's limit, and at the phone's width the
// row scrolls sideways in its own box while the page keeps to the window;
// the icons keep their 16 px.
TEST_F(MillerE2E, ColumnsStandSideBySideAndScrollInTheirBox) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    const std::string out = std::string(MK_BINARY_DIR) + "/miller_e2e_layout";
    std::filesystem::create_directories(out);
    test::CommandResult run =
        test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/pages/test/miller_layout.mjs",
                          "http://127.0.0.1:" + std::to_string(port()), out, "/tall/miller/-/", "Documentation",
                          "technical"},
                         MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "ok 1280\nok 390\ndone\n") << run.err;
}

}  // namespace
}  // namespace mk
