// The plain files of a repository (/{repo}/plain/{ref}/{path}) through the
// real request frame: every file at every form of ref and in every object
// layout, folder listings, redirects, content types under the sandbox,
// entity tags, what a browser makes of them, and the routes and spans a
// plain request records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pages/repo.h"
#include "pages/test/repo_serving.h"
#include "server/frame_testing.h"
#include "storage/db.h"
#include "support/uri.h"
#include "testlib/collector.h"
#include "testlib/testlib.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using test::get;
using test::is404Page;
using test::runCommand;
using test::served;
using test::Served;
using test::trimmed;
using test::buildFiles;
using test::Plain;

// The parameter is the name of an object layout. The test body turns it into git commands and
// prints it in failure messages, and the fixture holds no state of its own.
class PlainLayouts : public ::testing::TestWithParam<const char*> {};

// Git itself is the reference. The same files are stored in the layout under test, and each blob
// is then fetched over HTTP and compared byte for byte with what git cat-file prints. "loose only"
// matches no branch below, so its objects stay as the commits left them.
TEST_P(PlainLayouts, EveryFileAtEveryRefFormIsGitsBlob) {
    const std::string layout = GetParam();
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    buildFiles(repo);
    if (layout == "offset deltas") {
        repo.git({"repack", "-adf", "-q"});
    } else if (layout == "reference deltas") {
        // With this setting off, git names a delta's base by object id instead of by its distance
        // back in the pack, so the reader has to look the base up.
        repo.git({"-c", "repack.useDeltaBaseOffset=false", "repack", "-adf", "-q"});
    } else if (layout == "64-bit offsets") {
        repo.git({"repack", "-adf", "-q"});
        // This rewrites indexes that already exist, so it has to follow the repack. A fixture this
        // small would not get 64-bit offsets from git, which needs them only for packs beyond 2
        // GiB.
        test::writeIndexesWith64BitOffsets(repo.path() + "/.git/objects/pack");
    } else if (layout == "two packs and loose") {
        repo.git({"repack", "-adf", "-q"});
        // The first repack gathered everything into one pack. Without -a, the next one packs just
        // the objects that are still loose, which gives a second pack, and the fifth commit is
        // left loose beside both.
        repo.write("later.txt", "in the second pack\n");
        repo.commit("fourth");
        repo.git({"repack", "-d", "-q"});
        repo.write("loose one.txt", "loose\n");
        repo.commit("fifth");
    }
    // grep -c prints 0 but exits with 1 when nothing matches, which is the case for the loose
    // layout. "|| true" keeps that from counting as a failed command.
    std::string packs =
        runCommand({"sh", "-c", "ls '" + repo.path() + "/.git/objects/pack' | grep -c '\\.pack$' || true"}).out;
    // The pack counts check that the repository really has the layout it is named for. Otherwise
    // the comparisons could pass without reading objects the intended way.
    if (layout == "loose only") {
        EXPECT_EQ(trimmed(packs), "0");
    }
    if (layout == "two packs and loose") {
        EXPECT_EQ(trimmed(packs), "2");
    }

    // Tagging after the repacks leaves the tag object loose in every layout. As an annotated tag,
    // v1 names a tag object, so a request at v1 has to go through it to reach the commit.
    repo.git({"tag", "-a", "-m", "tagged", "v1"});
    // `served` is shared by the tests of this file. Replacing it whole drops any user, row or
    // control file that an earlier test set.
    served = Served{};
    served.gitDir = repo.path() + "/.git";
    const std::string head = repo.head();

    int files = 0;
    for (const test::LsTreeEntry& e : test::lsTree(repo, "HEAD", {.recursive = true})) {
        // A recursive listing still contains the submodule, whose type is commit. It has no blob
        // to compare and is answered with 404.
        if (e.type != "blob") continue;
        const std::string &id = e.id, &path = e.name;
        std::string want = repo.git({"cat-file", "blob", id});
        // All four forms lead to the same commit here, so one expected body serves for all: the
        // "-" shorthand, the branch, the annotated tag and the full commit id.
        for (const std::string& ref : {std::string("-"), std::string("main"), std::string("v1"), head}) {
            test::HttpReply r = get("/grp/proj/plain/" + ref + "/" + test::percentEncodePath(path));
            ASSERT_EQ(r.status, 200) << layout << " " << ref << " " << path << "\n" << r.head;
            EXPECT_EQ(r.body, want) << layout << " " << ref << " " << path;
            EXPECT_EQ(r.header("x-page"), "plain");
        }
        ++files;
    }
    // A lower bound, so that an empty or shortened listing cannot pass by comparing nothing.
    EXPECT_GE(files, 16);
}

// These strings must match the ones compared in the test body. A misspelt name would take no
// branch there and run unnoticed as one more loose repository.
INSTANTIATE_TEST_SUITE_P(Layouts, PlainLayouts,
                         ::testing::Values("loose only", "offset deltas", "reference deltas", "64-bit offsets",
                                           "two packs and loose"));

TEST_F(Plain, FolderListingsHaveTheExactTextFormat) {
    const std::string inner = trimmed(repo_->git({"rev-parse", "HEAD:sub dir/inner.md"}));
    const std::string deeper = trimmed(repo_->git({"rev-parse", "HEAD:sub dir/deeper"}));
    test::HttpReply r = get("/grp/proj/plain/-/sub%20dir/");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-page"), "plain");
    // Each mode is three digits of type and three of permissions: type 40 gives "040" plus "000",
    // type 100 gives "100" plus "644". The folder's size is 0, while inner.md shows its 14 bytes.
    // The entries stand in tree order, with a tab before the name.
    EXPECT_EQ(r.body, "grp/proj\n/sub dir/\n040000 " + deeper + " 0\tdeeper\n100644 " + inner + " 14\tinner.md\n");

    // The root against git's own long listing: sizes of files and links,
    // 0 for folders and the submodule.
    test::HttpReply root = get("/grp/proj/plain/main/");
    ASSERT_EQ(root.status, 200) << root.head;
    // The root's path is empty, so the second line is the slash alone.
    std::string want = "grp/proj\n/\n";
    // Git prints "-" as the size of folders and submodules, where the listing writes 0. The other
    // columns are taken over unchanged.
    for (const test::LsTreeEntry& e : test::lsTree(*repo_, "HEAD", {.sizes = true}))
        want += e.mode + " " + e.id + " " + (e.size == "-" ? "0" : e.size) + "\t" + e.name + "\n";
    EXPECT_EQ(root.body, want);
    // These two checks are on the fixture: without a link and a submodule in the root, the
    // comparison above would not cover their modes and sizes.
    EXPECT_NE(want.find("120000 "), std::string::npos);
    EXPECT_NE(want.find("160000 "), std::string::npos);
}

TEST_F(Plain, RedirectsQueriesAndMissingPaths) {
    // `location` is compared just for the 303 rows, so an empty one on another row claims nothing.
    // The redirects add a slash or the "-" ref and keep the path's percent-encoding as the request
    // wrote it.
    struct Case {
        std::string target;
        int status;
        std::string location;
    } cases[] = {
        {"/grp/proj/plain", 303, "/grp/proj/plain/-/"},
        {"/grp/proj/plain//-/README.md", 404, ""},
        {"/grp/proj/plain/", 303, "./-/"},
        {"/grp/proj/plain/-", 303, "/grp/proj/plain/-/"},
        {"/grp/proj/plain/-/sub%20dir", 303, "/grp/proj/plain/-/sub%20dir/"},
        {"/grp/proj/plain/-/sub%20dir?x=1", 404, ""},
        {"/grp/proj/plain/-/README.md?", 200, ""},
        {"/grp/proj/plain/-/README.md/", 200, ""},  // a file is served without a slash rule
        {"/grp/proj/plain/-/nothing", 404, ""},
        {"/grp/proj/plain/-/README.md/below", 404, ""},
        {"/grp/proj/plain/-/sub%2Fdir/inner.md", 404, ""},  // "/" inside one segment names nothing
        {"/grp/proj/plain/-/module", 404, ""},
        {"/grp/proj/plain/-/module/x", 404, ""},
    };
    for (const Case& c : cases) {
        test::HttpReply r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.head;
        if (c.status == 303) {
            EXPECT_EQ(r.header("location"), c.location) << c.target;
            EXPECT_EQ(r.body, "") << c.target;
        }
    }
    // A query gets the short not-found text; a path that names nothing the
    // HTML page.
    EXPECT_EQ(get("/grp/proj/plain/-/?a").body, "404 Not Found\n\n");
    EXPECT_TRUE(is404Page(get("/grp/proj/plain/-/nothing")));
    EXPECT_TRUE(is404Page(get("/grp/proj/plain/-/module")));
}

TEST_F(Plain, ContentTypesSandboxAndLinks) {
    // `path` is already percent-encoded. No `type` means the header must be absent, since the
    // handler adds one just for names that mediaTypeOfName knows. README.MD beside README.md shows
    // that the lookup heeds case.
    struct Case {
        std::string path;
        std::optional<std::string> type;
    } cases[] = {
        {"README.md", "text/markdown"},     {"archive.tar.gz", "application/gzip"},
        {"Makefile", std::nullopt},         {".gitignore", std::nullopt},
        {"README.MD", std::nullopt},        {"with%20space.txt", "text/plain"},
    };
    // The policy the frame gives every answer, as a file outside the
    // repository gets it.
    served.control["outside.txt"] = {"text/plain", "outside\n"};
    const std::optional<std::string> framePolicy = get("/control/outside.txt").header("content-security-policy");
    // The baseline has to exist, be non-empty and lack "sandbox" itself. Otherwise the comparison
    // in the loop could not show that the plain handler added it.
    ASSERT_TRUE(framePolicy);
    ASSERT_FALSE(framePolicy->empty());
    ASSERT_EQ(framePolicy->find("sandbox"), std::string::npos);
    for (const Case& c : cases) {
        test::HttpReply r = get("/grp/proj/plain/-/" + c.path);
        ASSERT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        // The sandbox joins the frame's own policy as a second policy of
        // the same header instead of replacing it.
        EXPECT_EQ(r.count("content-security-policy"), 1) << r.head;
        EXPECT_EQ(r.header("content-security-policy"), *framePolicy + ", sandbox") << c.path;
    }
    // A symbolic link is served as its own blob, the text of its target, and is not followed to
    // the README's contents.
    EXPECT_EQ(get("/grp/proj/plain/-/link").body, "README.md");
    // The path is decoded exactly once: "a%2541.txt" becomes "a%41.txt", the file's real name.
    // Decoding again would give "aA.txt", which the next line requires to be missing.
    EXPECT_EQ(get("/grp/proj/plain/-/a%2541.txt").body, "percent\n");
    EXPECT_TRUE(is404Page(get("/grp/proj/plain/-/aA.txt")));
}

// The handler builds the tag from the build version, the user, the resolved id, the object type
// and the path, so the ref as typed has no part in it. The test commits to a repository of its own
// because it has to move the branch.
TEST_F(Plain, EntityTagsFollowTheCommitNotTheRefText) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("e"));
    repo.write("f.txt", "one\n");
    repo.commit("one");
    served.gitDir = repo.path() + "/.git";

    test::HttpReply first = get("/grp/proj/plain/main/f.txt");
    ASSERT_EQ(first.status, 200);
    std::optional<std::string> etag = first.header("etag");
    ASSERT_TRUE(etag);
    EXPECT_EQ(first.header("cache-control"), "private, max-age=60");
    EXPECT_EQ(get("/grp/proj/plain/-/f.txt").header("etag"), etag);  // same commit
    // notModified ends the request before the object type is looked at, so a matching tag yields
    // 304 with no body.
    test::HttpReply again = get("/grp/proj/plain/main/f.txt", "If-None-Match: " + *etag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // Another path, another user: other tags.
    EXPECT_NE(get("/grp/proj/plain/main/").header("etag"), etag);
    User u;
    u.id = 7;
    u.uuid = Ulid{123, 456};
    served.user = &u;
    EXPECT_NE(get("/grp/proj/plain/main/f.txt").header("etag"), etag);
    // `served` points at the local `u`, so it must be cleared before `u` goes out of scope. It
    // also makes the requests below anonymous again, so that the new commit alone explains their
    // new tag.
    served.user = nullptr;

    repo.write("f.txt", "two\n");
    repo.commit("two");
    test::HttpReply after = get("/grp/proj/plain/main/f.txt", "If-None-Match: " + *etag + "\r\n");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "two\n");
    EXPECT_NE(after.header("etag"), etag);
}

// The frame on a real loopback port, one thread per connection, for the
// browser.
class LoopbackServer {
  public:
    // By the time the constructor returns, `port` is set and the socket is listening, so a client
    // may connect at once even if the acceptor thread has not run yet.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves the port at 0, which lets the kernel pick a free one.
        // getsockname then reads back which it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The database made first, as start-up makes it before any worker
        // runs: connections opened together on a file that does not exist
        // yet may find it busy.
        EXPECT_TRUE(openDatabase(data_.path()));
        closeThreadConnection();
        acceptor_ = std::thread([this] {
            // The threads are joined only in the destructor, so the cap of 500 connections also
            // bounds how many pile up. Accepting ends for good once it is reached.
            for (int accepted = 0; !stop_ && accepted < 500;) {
                pollfd p{fd_, POLLIN, 0};
                // Waiting at most 100 ms at a time lets the loop notice `stop_` soon after it is
                // set, where a blocking accept could hold up the destructor's join. Timeouts and
                // interrupted waits both just go round again.
                if (::poll(&p, 1, 100) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++accepted;
                // The descriptor is captured by value, because `c` belongs to a loop pass that may
                // be over before the thread starts.
                workers_.emplace_back([this, c] {
                    ConnectionTask task;
                    task.socket = c;
                    task.handler = test::serveRepository;
                    test::serveConnection(task, data_.path());
                    // Like a pool worker, the thread closes its database
                    // connection when it ends.
                    closeThreadConnection();
                });
            }
        });
    }
    // The order matters. The acceptor is joined first because it is the one that adds to
    // `workers_`, and the list must not grow while it is walked. The socket is closed once nothing
    // polls it, and the data directory goes last, after every worker has ended.
    ~LoopbackServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& w : workers_) w.join();
        ::close(fd_);
    }
    uint16_t port = 0;

  private:
    test::TempDir data_;
    int fd_ = -1;
    // Atomic because the destroying thread sets it while the acceptor reads it.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, so the
// empty IEND chunk has length 0 yet takes 12 bytes.
std::string pngChunk(const std::string& type, const std::string& data) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(data.size());
    // PNG numbers go most significant byte first, so a length of 13 is written as 0, 0, 0, 13.
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 255);
    std::string body = type + data;
    out += body;
    // The checksum covers the type and the data but not the length, which is why those two are
    // joined first.
    uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 255);
    return out;
}

// A 3 x 2 RGB image.
std::string tinyPng() {
    std::string rows;
    // Each row is one filter byte, 0 for none, and three pixels of three bytes: 10 bytes a row, 20
    // in all.
    for (int y = 0; y < 2; ++y) rows += std::string(1, '\0') + std::string(9, '\x80');
    // compressBound gives the largest size the output can have. compress then sets `size` to the
    // length it really used, and the resize below cuts the buffer to that.
    uLongf size = compressBound(rows.size());
    std::string z(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    z.resize(size);
    // The length is given because the literal holds zero bytes and would otherwise end at the
    // first. Width 3 and height 2 take four bytes each, and five single-byte fields make up the
    // 13.
    std::string ihdr("\0\0\0\3\0\0\0\2\x08\x02\0\0\0", 13);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", z) +
           pngChunk("IEND", "");
}

// The documents of `addresses` as Chromium holds them once loaded, in
// order, each loaded in a context of its own; an address may end in
// "|SELECTOR|TEXT", to be taken once that element's text is no longer TEXT.
std::vector<std::string> chromiumDoms(const std::vector<std::string>& addresses, const std::string& out) {
    std::vector<std::string> args = {"node", std::string(MK_SOURCE_DIR) + "/pages/test/dom_dump_browser.mjs", out};
    args.insert(args.end(), addresses.begin(), addresses.end());
    const auto r = runCommand(args, MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> doms;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const std::string path = out + "/" + std::to_string(i) + ".html";
        // A missing dump becomes an empty string, which keeps each result at the index of its
        // address and lets the caller's checks report it.
        doms.push_back(std::filesystem::exists(path) ? test::readFile(path) : std::string());
    }
    return doms;
}

// The same HTML and SVG are served twice, once from /control/ without the sandbox and once as
// repository files. Their script replaces "static" with "script ran", so the loaded document shows
// whether it ran.
TEST(PlainInBrowser, FilesDisplayButTheirScriptsDoNotRun) {
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("b"));
    const std::string html =
        "<!doctype html><html><body><p id=\"s\">static</p>"
        "<script src=\"/grp/proj/plain/-/run.js\"></script></body></html>\n";
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
        "<text id=\"s\" y=\"15\">static</text><script href=\"/grp/proj/plain/-/run.js\"/></svg>\n";
    repo.write("page.html", html);
    repo.write("img.svg", svg);
    // Both copies load this one repository file. The sandbox applies to a document opened from the
    // repository, not to a script that another page loads from there, so the control pages can
    // still run it.
    repo.write("run.js", "document.getElementById('s').textContent = 'script ran';\n");
    repo.write("note.txt", "plain text here\n");
    repo.write("pic.png", tinyPng());
    repo.commit("browser files");
    served = Served{};
    served.gitDir = repo.path() + "/.git";
    served.control["page.html"] = {"text/html", html};
    served.control["img.svg"] = {"image/svg+xml", svg};
    served.control["probe.html"] = {"text/html",
                               "<!doctype html><html><body><p id=\"out\">waiting</p>"
                               "<script src=\"/control/probe.js\"></script></body></html>"};
    // The probe writes its result once, after the image has loaded and the text has arrived. A
    // failed image changes the text too, so the wait for "waiting" to go away ends in that case as
    // well.
    served.control["probe.js"] = {
        "application/javascript",
        "const out = document.getElementById('out');\n"
        "const img = new Image();\n"
        "img.onerror = () => { out.textContent = 'image failed'; };\n"
        "img.onload = () => fetch('/grp/proj/plain/-/note.txt').then(r => r.text()).then(t => {\n"
        "  out.textContent = 'image ' + img.naturalWidth + 'x' + img.naturalHeight + ' text ' + t.trim();\n"
        "});\n"
        "img.src = '/grp/proj/plain/-/pic.png';\n"};

    // Started once `served` is filled, because from here on other threads answer from it.
    LoopbackServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    test::TempDir out;
    // The results keep this order: 0 and 1 are the controls, 2 and 3 the sandboxed copies, 4 the
    // text file and 5 the probe.
    const std::vector<std::string> doms =
        chromiumDoms({base + "/control/page.html", base + "/control/img.svg", base + "/grp/proj/plain/-/page.html",
                      base + "/grp/proj/plain/-/img.svg", base + "/grp/proj/plain/-/note.txt",
                      base + "/control/probe.html|#out|waiting"},
                     out.path());
    // Without the sandbox the same bytes do run their script: the check
    // below is not passing for some other reason.
    EXPECT_NE(doms[0].find("script ran"), std::string::npos) << doms[0];
    EXPECT_NE(doms[1].find("script ran"), std::string::npos) << doms[1];

    const std::string& page = doms[2];
    // "static" has to be found as well, since an empty or failed page would also lack "script
    // ran".
    EXPECT_NE(page.find("static"), std::string::npos) << page;
    EXPECT_EQ(page.find("script ran"), std::string::npos) << page;
    const std::string& image = doms[3];
    EXPECT_NE(image.find("static"), std::string::npos) << image;
    EXPECT_EQ(image.find("script ran"), std::string::npos) << image;

    // Text shows as text, and the site's own pages still use repository
    // images and texts.
    EXPECT_NE(doms[4].find("plain text here"), std::string::npos) << doms[4];
    const std::string& probe = doms[5];
    EXPECT_NE(probe.find("image 3x2 text plain text here"), std::string::npos) << probe;
}

// The route each kind of answer records, and the spans of the reads behind
// a file served from a pack by a tag name.
TEST(PlainTrace, RoutesAndReadSpans) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("t"));
    buildFiles(repo);
    repo.git({"tag", "-a", "-m", "tagged", "v1"});
    // Packing comes after the tag so that the tag object goes into the pack too. pack-refs then
    // moves the refs into the packed-refs file, which the expected addPackedRefs span depends on.
    repo.git({"repack", "-adf", "-q"});
    repo.git({"pack-refs", "--all"});
    served = Served{};
    served.gitDir = repo.path() + "/.git";
    Repository row;
    row.access_git_webui = AccessLevel::Public;
    served.row = row;
    const std::string readme = trimmed(repo.git({"rev-parse", "HEAD:README.md"}));

    test::Collector collector;
    auto uri = parseUri(collector.url("/v1/traces"));
    ASSERT_TRUE(uri.ok());
    process().traceEndpoint = std::move(*uri);
    // A plain request gets the "+blob", "+tree" or "+commit" part from the handler once the path
    // has resolved. An unknown ref such as "nothing" does not get that far and keeps the general
    // route.
    struct Case {
        std::string target, route;
    } cases[] = {
        {"/grp/proj/plain/v1/README.md", "/{repo}/plain+blob/{ref}/{path}"},
        {"/grp/proj/plain/-/sub%20dir/", "/{repo}/plain+tree/{ref}/{path}"},
        {"/grp/proj/plain/-/module", "/{repo}/plain+commit/{ref}/{path}"},
        {"/grp/proj/plain/nothing/", "/{repo}/plain/{ref}/"},
        {"/grp/proj/issues/", "/{repo}/issues/"},
        {"/grp/proj/unknown", "/{repo}/"},
        {"/grp/proj/tree/-/", "/{repo}/tree+tree/{ref}/{path}"},
        {"/grp/proj/tree/v1/README.md", "/{repo}/tree+blob/{ref}/{path}"},
        {"/grp/proj/tree/-/module", "/{repo}/tree+commit/{ref}/{path}"},
        {"/grp/proj/tree/nothing/", "/{repo}/tree/{ref}/"},
    };
    // The checks below pair export i with case i, so the requests go out one after another in
    // table order.
    for (const Case& c : cases) (void)get(c.target);
    // The endpoint belongs to the whole process, so it is cleared before later requests can add
    // exports. Those already under way may arrive after their answers, hence the wait that
    // follows.
    process().traceEndpoint.reset();
    ASSERT_TRUE(collector.waitForRequests(std::size(cases), std::chrono::seconds(30)));
    auto requests = collector.requests();
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto e = test::decodeExport(requests[i].body);
        ASSERT_TRUE(e) << cases[i].target;
        // Left unset when the export carries no route, so that a missing attribute fails
        // differently from an empty one.
        std::optional<std::string> route;
        for (const auto& [k, v] : e->resource)
            if (k == "http.route") route = v;
        EXPECT_EQ(route, cases[i].route) << cases[i].target;
    }

    auto first = test::decodeExport(requests[0].body);
    ASSERT_TRUE(first);
    // Matches part of a name, because span names carry details such as object ids after the
    // function.
    auto has = [&](const std::string& needle) {
        for (const auto& span : first->spans)
            if (span.name.find(needle) != std::string::npos) return true;
        return false;
    };
    // All of these belong to the first case, README.md at v1. Where the blob's id is part of the
    // text, the span must be for that very object and not just for some read.
    for (const std::string& want :
         {std::string("(handler_repo)"), std::string("(handler_repo_plain)"), std::string("(resolveRef)"),
          std::string("(can_access)"), std::string("(getHEAD)"), std::string("(getHeads)"),
          std::string("(getTags)"), std::string("(getRefs)"), std::string("(addPackedRefs)"),
          std::string("(parseCommit)"), std::string("(parseTag)"), std::string("(getObject) ") + readme,
          std::string("(getObjectPackIndex) ") + readme, std::string("(getTag) "), std::string("(getCommit) "),
          std::string("(getTree) "), std::string("(loadPackIndexes) read objects/pack"),
          std::string("(getPackedObject) 0 "), std::string("(getPackedObject) blob ")})
        EXPECT_TRUE(has(want)) << want;
    // One span per entry of the pack directory, whatever its kind.
    int entries = 0;
    // The span for reading the directory itself has the same prefix, so it is left out of the
    // count.
    for (const auto& span : first->spans)
        if (span.name.find("(loadPackIndexes) ") != std::string::npos &&
            span.name.find("read objects/pack") == std::string::npos)
            ++entries;
    EXPECT_GE(entries, 2);  // the index and its pack, at least
}

}  // namespace
}  // namespace mk
