// Repository dispatch, access, ref resolution and plain files, run through
// the real request frame on a socket pair with a repository entry made here
// the way the router makes it.
#include "pages/repo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/frame_testing.h"
#include "server/guards.h"
#include "storage/db.h"
#include "support/uri.h"
#include "testlib/collector.h"
#include "testlib/testlib.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using test::runCommand;
using test::trimmed;

// What the test handler serves: one repository at `name` in `gitDir`.
struct Served {
    // Two segments, so that the walk in testHandler goes round its loop more than once. The
    // targets in the tests spell this name out, so a change here has to be made there too.
    std::string name = "grp/proj";
    // Opened anew for each request, which lets a test commit or rewrite HEAD between two calls of
    // get and see the new state.
    std::string gitDir;
    // Without a row the repository is served as a mirror.
    std::optional<Repository> row;
    // Without a user the request comes from a visitor who is not signed in.
    std::optional<User> user;
    // Files served under "/control/" with the frame's policy alone: what a
    // repository file would do without the sandbox.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> control;
};
// The handler gets nothing from the test but the request, so the fixture reaches it through this
// global. It keeps its value from test to test, hence the `g = Served{}` at the start of each. In
// the browser test the connection threads read it, so it has to be complete before LoopbackServer
// starts and stay unchanged while the server lives.
Served g;

// Plays the router's part for one request. Control files are answered first. For other paths the
// name is matched segment by segment, the entry and the GitRepo are made afresh, and handler_repo
// gets the iterator positioned just after the name.
Status testHandler(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    std::string_view path = request.path();
    if (path.starts_with("/control/")) {
        // 9 is the length of "/control/", so "/control/page.html" looks up "page.html".
        auto it = g.control.find(path.substr(9));
        if (it == g.control.end()) return respond404(body, mem, response, nullptr);
        TRY(response.headers.addHeader("content-type", it->second.first));
        return body.write(it->second.second);
    }
    // The piece before the first name segment is dropped, so that the loop below starts at "grp".
    PathIterator it{path};
    (void)it.next();
    // Walk the name's segments as the router walks the map.
    std::string_view name = g.name;
    // With "grp/proj" the first round finds the slash at 3, compares "grp" and cuts 4 characters.
    // The second finds no slash, compares "proj" and leaves the loop. The iterator then stands
    // before the page's own segment, such as "plain".
    for (;;) {
        size_t slash = name.find('/');
        std::optional<std::string_view> seg = TRY(it.nextDecoded(mem));
        // Without a slash `slash` is npos, and substr(0, npos) is the whole rest, so the last
        // segment needs no case of its own. A path that ends too early gives no segment and is a
        // 404 as well.
        if (!seg || *seg != name.substr(0, slash)) return respond404(body, mem, response, nullptr);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    RepoEntry entry;
    entry.name = g.name;
    // The GitRepo below is given this descriptor by number, so the entry has to outlive it.
    // Declared first, the entry is destroyed last.
    entry.dir = FileDesc(::open(g.gitDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    MK_ASSERT(entry.dir.valid());
    git::GitRepo repo(&mem, entry.dir.get());
    TRY(repo.loadMailmap());
    return handler_repo(request, body, mem, response, entry, repo, it, g.user ? &*g.user : nullptr, g.row);
}

// The target is sent as it stands, so callers percent-encode it themselves. `extra` holds whole
// header lines, each with its own CRLF, because the blank line that ends the head follows it
// directly.
test::HttpReply get(const std::string& target, const std::string& extra = "") {
    return test::parseHttpReply(
        test::serveOnce(testHandler, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"));
}

// The status alone is not enough: a request with a query also gets a 404, but with a short text
// instead of the HTML page.
bool is404Page(const test::HttpReply& r) { return r.status == 404 && r.header("x-page") == "404"; }

// A work tree whose names need care in URLs, a folder, a symbolic link and
// a submodule entry, with history enough for deltas.
void buildFiles(const test::FixtureRepo& repo) {
    // 400 lines of 38 to 40 bytes, about 16 kB. The three commits differ here by one added line
    // each, so a repack has near-identical versions to store as deltas.
    std::string big;
    for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + " of a file long enough to delta\n";
    repo.write("README.md", "# proj\n");
    repo.write("with space.txt", "spaced\n");
    test::writeAwkwardFiles(repo, "");
    // "%41" is the escape for "A". A server that decoded the path twice would look for aA.txt,
    // which ContentTypesSandboxAndLinks asks for and must not find.
    repo.write("a%41.txt", "percent\n");
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "b"
    // of "byte" is one. The content is built with its length, since it starts with a NUL.
    repo.write("\xff" "byte.bin", std::string("\x00\x01\xff\xfe", 4));
    repo.write("sub dir/inner.md", "inner\n");
    repo.write("sub dir/deeper/x#y?z.txt", "deep\n");
    // The content does not match the name on purpose: the type expected later is application/gzip,
    // so it has to come from the name.
    repo.write("archive.tar.gz", "not really gzip");
    repo.write("Makefile", "all:\n");
    repo.write(".gitignore", "*.o\n");
    // Differs from README.md in the case of its extension, and is expected to get no content type
    // where README.md gets text/markdown.
    repo.write("README.MD", "upper\n");
    repo.write("big.txt", big);
    repo.commit("first");
    repo.write("big.txt", big + "one more line\n");
    // 14 bytes, the size that the listing test expects for inner.md.
    repo.write("sub dir/inner.md", "inner, second\n");
    repo.commit("second");
    repo.write("big.txt", big + "one more line\nand another\n");
    repo.link("link", "README.md");
    // The entry names the second commit of this same repository. The object can therefore be read
    // here, and the 404 expected for "module" comes from its kind, not from a missing object.
    repo.gitlink("module", repo.head());
    repo.commit("third");
}

// The parameter is the name of an object layout, compared as text in the test body. A name that
// matches no branch there leaves the objects loose, which is how "loose only" works, so a new
// layout needs the same spelling in both places.
class PlainLayouts : public ::testing::TestWithParam<const char*> {};

// Stores the same files in one of the layouts, then compares each file, fetched under four
// spellings of the same commit, with what git cat-file prints.
TEST_P(PlainLayouts, EveryFileAtEveryRefFormIsGitsBlob) {
    // Copied into a std::string so that == below compares the text and not the pointers.
    const std::string layout = GetParam();
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    buildFiles(repo);
    if (layout == "offset deltas") {
        // Packs everything into one pack and computes the deltas anew; a delta names its base by
        // its offset in the pack.
        repo.git({"repack", "-adf", "-q"});
    } else if (layout == "reference deltas") {
        // The same pack, but each delta names its base by object id, which the reader has to look
        // up in the index.
        repo.git({"-c", "repack.useDeltaBaseOffset=false", "repack", "-adf", "-q"});
    } else if (layout == "64-bit offsets") {
        repo.git({"repack", "-adf", "-q"});
        // Git uses the 64-bit offset table for offsets of 2 GiB and more, which no pack of this
        // size has, so the index is rewritten after the repack.
        test::writeIndexesWith64BitOffsets(repo.path() + "/.git/objects/pack");
    } else if (layout == "two packs and loose") {
        // This puts the first three commits in one pack. The later repack has no -a, so it packs
        // just the loose objects of the fourth commit into a second pack, and the fifth commit
        // stays loose.
        repo.git({"repack", "-adf", "-q"});
        repo.write("later.txt", "in the second pack\n");
        repo.commit("fourth");
        repo.git({"repack", "-d", "-q"});
        repo.write("loose one.txt", "loose\n");
        repo.commit("fifth");
    }
    // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps the command from
    // failing in the loose layout.
    std::string packs =
        runCommand({"sh", "-c", "ls '" + repo.path() + "/.git/objects/pack' | grep -c '\\.pack$' || true"}).out;
    if (layout == "loose only") {
        EXPECT_EQ(trimmed(packs), "0");
    }
    if (layout == "two packs and loose") {
        EXPECT_EQ(trimmed(packs), "2");
    }

    // Tagged after the repacking, so the tag object itself is loose in each layout. PlainTrace
    // tags before its repack and so reads a tag from a pack.
    repo.git({"tag", "-a", "-m", "tagged", "v1"});
    g = Served{};
    g.gitDir = repo.path() + "/.git";
    const std::string head = repo.head();

    int files = 0;
    // The submodule entry is of type commit and is skipped. The symbolic link is a blob and is
    // compared by the text of its target.
    for (const test::LsTreeEntry& e : test::lsTree(repo, "HEAD", {.recursive = true})) {
        if (e.type != "blob") continue;
        const std::string &id = e.id, &path = e.name;
        std::string want = repo.git({"cat-file", "blob", id});
        // HEAD, the branch, the annotated tag and the full id lead to the same commit, so they
        // must give the same bytes.
        for (const std::string& ref : {std::string("-"), std::string("main"), std::string("v1"), head}) {
            test::HttpReply r = get("/grp/proj/plain/" + ref + "/" + test::percentEncodePath(path));
            ASSERT_EQ(r.status, 200) << layout << " " << ref << " " << path << "\n" << r.head;
            EXPECT_EQ(r.body, want) << layout << " " << ref << " " << path;
            EXPECT_EQ(r.header("x-page"), "plain");
        }
        ++files;
    }
    // A lower bound, so that an empty or cut listing cannot pass without comparing anything.
    EXPECT_GE(files, 16);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlainLayouts,
                         ::testing::Values("loose only", "offset deltas", "reference deltas", "64-bit offsets",
                                           "two packs and loose"));

// One repository for the whole suite, built once because it takes many git commands. Tests must
// leave it unchanged; EntityTagsFollowTheCommitNotTheRefText, which commits, makes its own and
// points g.gitDir there.
class Plain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        repo_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("w")));
        buildFiles(*repo_);
    }
    static void TearDownTestSuite() {
        delete repo_;
        delete dir_;
    }
    // Each test starts as a visitor on a mirror, whatever row or user the test before it set.
    void SetUp() override {
        g = Served{};
        g.gitDir = repo_->path() + "/.git";
    }
    static test::TempDir* dir_;
    static test::FixtureRepo* repo_;
};
test::TempDir* Plain::dir_;
test::FixtureRepo* Plain::repo_;

TEST_F(Plain, FolderListingsHaveTheExactTextFormat) {
    const std::string inner = trimmed(repo_->git({"rev-parse", "HEAD:sub dir/inner.md"}));
    const std::string deeper = trimmed(repo_->git({"rev-parse", "HEAD:sub dir/deeper"}));
    test::HttpReply r = get("/grp/proj/plain/-/sub%20dir/");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-page"), "plain");
    // The 14 is the size of inner.md as of the second commit, not the 6 bytes of the first. The
    // folder has size 0, and its mode is padded to six digits, where a tree object stores 40000.
    EXPECT_EQ(r.body, "grp/proj\n/sub dir/\n040000 " + deeper + " 0\tdeeper\n100644 " + inner + " 14\tinner.md\n");

    // The root against git's own long listing: sizes of files and links,
    // 0 for folders and the submodule.
    test::HttpReply root = get("/grp/proj/plain/main/");
    ASSERT_EQ(root.status, 200) << root.head;
    std::string want = "grp/proj\n/\n";
    for (const test::LsTreeEntry& e : test::lsTree(*repo_, "HEAD", {.sizes = true}))
        want += e.mode + " " + e.id + " " + (e.size == "-" ? "0" : e.size) + "\t" + e.name + "\n";
    EXPECT_EQ(root.body, want);
    // The body already equals `want`; these two lines make sure that the listing really held a
    // symbolic link and a submodule, or the comparison would say nothing about them.
    EXPECT_NE(want.find("120000 "), std::string::npos);
    EXPECT_NE(want.find("160000 "), std::string::npos);
}

// A folder without its slash is redirected to the address with one. A query makes even an existing
// folder a 404, while a lone "?" counts as no query.
TEST_F(Plain, RedirectsQueriesAndMissingPaths) {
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
        // `location` means something for redirects alone; the other cases leave it empty and it is
        // not compared.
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
    struct Case {
        std::string path;
        // nullopt stands for a reply without a content-type header, as expected for names without
        // a known extension.
        std::optional<std::string> type;
    } cases[] = {
        {"README.md", "text/markdown"},     {"archive.tar.gz", "application/gzip"},
        {"Makefile", std::nullopt},         {".gitignore", std::nullopt},
        {"README.MD", std::nullopt},        {"with%20space.txt", "text/plain"},
    };
    for (const Case& c : cases) {
        test::HttpReply r = get("/grp/proj/plain/-/" + c.path);
        ASSERT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        // The sandbox joins the frame's own policy as a second policy of
        // the same header instead of replacing it.
        EXPECT_EQ(r.count("content-security-policy"), 1) << r.head;
        // Policies joined by a comma in one header each apply in the browser, so "sandbox" can add
        // limits but cannot loosen the frame's own policy.
        EXPECT_EQ(r.header("content-security-policy"), std::string(kContentSecurityPolicy) + ", sandbox");
    }
    // A link is served as its stored target and not followed; following it would give "# proj".
    EXPECT_EQ(get("/grp/proj/plain/-/link").body, "README.md");
    // "%25" decodes to "%", so one decoding gives the real name a%41.txt. A second one would give
    // aA.txt, which the next line asks for.
    EXPECT_EQ(get("/grp/proj/plain/-/a%2541.txt").body, "percent\n");
    EXPECT_TRUE(is404Page(get("/grp/proj/plain/-/aA.txt")));
}

TEST_F(Plain, EntityTagsFollowTheCommitNotTheRefText) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("e"));
    repo.write("f.txt", "one\n");
    repo.commit("one");
    // Just the directory is replaced; the missing row and user from SetUp stay, so the tag is
    // first taken as a visitor.
    g.gitDir = repo.path() + "/.git";

    test::HttpReply first = get("/grp/proj/plain/main/f.txt");
    ASSERT_EQ(first.status, 200);
    std::optional<std::string> etag = first.header("etag");
    ASSERT_TRUE(etag);
    EXPECT_EQ(first.header("cache-control"), "private, max-age=60");
    EXPECT_EQ(get("/grp/proj/plain/-/f.txt").header("etag"), etag);  // same commit
    test::HttpReply again = get("/grp/proj/plain/main/f.txt", "If-None-Match: " + *etag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // Another path, another user: other tags.
    EXPECT_NE(get("/grp/proj/plain/main/").header("etag"), etag);
    // Id and uuid are both set, so the check holds whichever of them enters the tag.
    User u;
    u.id = 7;
    u.uuid = Ulid{123, 456};
    g.user = u;
    EXPECT_NE(get("/grp/proj/plain/main/f.txt").header("etag"), etag);
    g.user.reset();

    repo.write("f.txt", "two\n");
    repo.commit("two");
    // The path and the ref text are as before but the branch has moved, so the old tag must no
    // longer give a 304.
    test::HttpReply after = get("/grp/proj/plain/main/f.txt", "If-None-Match: " + *etag + "\r\n");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "two\n");
    EXPECT_NE(after.header("etag"), etag);
}

// The file v.txt holds "1" in the first commit and "2" in the second, so the body tells which
// commit a ref led to. "old", "feature/x", "light" and "heavy" stay on the first; "main" moves to
// the second.
TEST(Refs, ResolveByBranchTagIdAndHead) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("r"));
    repo.write("v.txt", "1\n");
    const std::string c1 = repo.commit("one");
    repo.git({"branch", "old"});
    repo.git({"branch", "feature/x"});
    repo.git({"tag", "light"});
    repo.git({"tag", "-a", "-m", "annotated", "heavy"});
    repo.git({"tag", "same"});  // also a branch name below: the branch wins
    // 40 characters that are all hex digits, so the name has the form of an object id. It is
    // expected to be read as an id that names nothing, although a branch of that name exists.
    const std::string longName(40, 'b');
    repo.git({"branch", longName});
    repo.write("v.txt", "2\n");
    const std::string c2 = repo.commit("two");
    repo.git({"branch", "same"});
    const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
    // Two tags that do not lead straight to a commit: one names a tree, the other a tag object.
    // Both must give the 404 page, so an annotated tag is followed for one step and no further.
    repo.git({"tag", "treetag", tree});
    repo.git({"tag", "-a", "-m", "of a tag", "tagtag", "heavy"});
    g = Served{};
    g.gitDir = repo.path() + "/.git";

    // The same id in capitals must not be found: ids are matched in lower case.
    std::string upper = c1;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string ref;
        std::string want;  // body of v.txt, or "" for the 404 page
    } cases[] = {
        {"-", "2\n"},           {"main", "2\n"},         {"old", "1\n"},       {"feature%2Fx", "1\n"},
        {"light", "1\n"},       {"heavy", "1\n"},        {"same", "2\n"},      {c1, "1\n"},
        {c2, "2\n"},            {upper, ""},             {longName, ""},       {"treetag", ""},
        {"tagtag", ""},         {"nothing", ""},         {std::string(40, 'a'), ""},
        {"..%2F..%2FHEAD", ""}, {"..", ""},              {"refs%2Fheads%2Fold", ""},
        {c1.substr(0, 39) + "g", ""},
    };
    for (const Case& c : cases) {
        test::HttpReply r = get("/grp/proj/plain/" + c.ref + "/v.txt");
        // No version of v.txt is empty, so "" is free to stand for the 404 page.
        if (c.want.empty()) {
            EXPECT_TRUE(is404Page(r)) << c.ref << "\n" << r.head;
        } else {
            EXPECT_EQ(r.status, 200) << c.ref << "\n" << r.head;
            EXPECT_EQ(r.body, c.want) << c.ref;
        }
    }

    // HEAD detached on the first commit, then symbolic on another branch.
    test::writeFile(g.gitDir + "/HEAD", c1 + "\n");
    // The work tree still holds "2", but the pages read from .git alone, so the file HEAD decides.
    EXPECT_EQ(get("/grp/proj/plain/-/v.txt").body, "1\n");
    test::writeFile(g.gitDir + "/HEAD", "ref: refs/heads/old\n");
    EXPECT_EQ(get("/grp/proj/plain/-/v.txt").body, "1\n");
    test::writeFile(g.gitDir + "/HEAD", "ref: refs/heads/main\n");
    EXPECT_EQ(get("/grp/proj/plain/-/v.txt").body, "2\n");
    // A HEAD that names no commit yet: the 404 page.
    test::writeFile(g.gitDir + "/HEAD", "ref: refs/heads/unborn\n");
    // The branch "main" still exists and is asked for by name. The 404 shows that a HEAD without a
    // commit stops the request even when the ref itself could be resolved.
    EXPECT_TRUE(is404Page(get("/grp/proj/plain/main/v.txt")));
}

// The id is well formed but no object has it. A name that is not there is a 404; a ref that points
// to a missing object is damage in the repository and has to show as a 500.
TEST(Refs, BranchWhoseCommitIsMissingIsAnError) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("r"));
    repo.write("v.txt", "1\n");
    repo.commit("one");
    test::writeFile(repo.path() + "/.git/refs/heads/gone", std::string(40, 'c') + "\n");
    g = Served{};
    g.gitDir = repo.path() + "/.git";
    test::HttpReply r = get("/grp/proj/plain/gone/v.txt");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("HeadNotCommit"), std::string::npos) << r.body;
}

// Takes over the repository and SetUp of Plain. As a suite of its own it runs SetUpTestSuite
// again, which builds a new repository into the same static pointers.
class Access : public Plain {};

TEST_F(Access, LevelsUsersAndPages) {
    // 5 is the owner set in the row below. The other two users differ from each other in their id
    // alone, so it is the id 1 that makes `admin` an administrator.
    User owner;
    owner.id = 5;
    User admin;
    admin.id = 1;
    User other;
    other.id = 6;
    const std::string denied = "403 Forbidden\naccess denied\n";
    struct Case {
        std::optional<AccessLevel> level;  // none: a mirror
        const User* user;
        bool allowed;
    } cases[] = {
        {AccessLevel::Public, nullptr, true},      {AccessLevel::Unlisted, nullptr, true},
        {AccessLevel::Private, nullptr, false},    {AccessLevel::Private, &other, false},
        {AccessLevel::Private, &owner, true},      {AccessLevel::Private, &admin, true},
        {AccessLevel::Off, &owner, false},         {AccessLevel::Off, &admin, false},
        {AccessLevel::Off, nullptr, false},        {std::nullopt, nullptr, true},
    };
    // Private lets in the owner and the administrator; Off refuses even these two. Unlisted opens
    // to a visitor who knows the address, as Public does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? std::string(accessLevelName(*c.level)) : "mirror");
        SCOPED_TRACE(c.user ? c.user->id : 0);
        g.row.reset();
        if (c.level) {
            Repository row;
            row.owner = 5;
            // Both levels get the same value, so that one `allowed` holds for all three pages
            // asked for below.
            row.access_git_webui = *c.level;
            row.access_readme = *c.level;
            g.row = row;
        }
        g.user.reset();
        if (c.user) g.user = *c.user;

        // A mirror passes Off here and is still let in: the missing row decides before the level
        // does.
        EXPECT_EQ(can_access(c.level.value_or(AccessLevel::Off), c.user, g.row), c.allowed);
        test::HttpReply plain = get("/grp/proj/plain/-/README.md");
        test::HttpReply log = get("/grp/proj/log/");
        test::HttpReply home = get("/grp/proj/");
        if (c.allowed) {
            EXPECT_EQ(plain.status, 200);
            EXPECT_EQ(log.status, 200);
            EXPECT_EQ(log.header("x-page"), "log");
            EXPECT_EQ(home.status, 200);
            EXPECT_EQ(home.header("x-page"), "repository");
        } else {
            EXPECT_EQ(plain.status, 403);
            EXPECT_EQ(plain.body, denied);
            EXPECT_EQ(log.status, 403);
            EXPECT_EQ(log.body, denied);
            // A refused home page looks like no repository at all.
            EXPECT_EQ(home.status, 404);
            EXPECT_EQ(home.body, "404 Not Found\n\n");
        }
    }
    // No user must not count as the owner, even when the owner id is 0.
    EXPECT_FALSE(is_admin_or_repo_owner(nullptr, 0));
    EXPECT_TRUE(is_admin_or_repo_owner(&admin, 99));
    EXPECT_FALSE(is_admin_or_repo_owner(&other, 5));
}

TEST_F(Access, DispatchOfEverySegment) {
    Repository row;
    row.owner = 5;
    row.access_git_webui = AccessLevel::Public;
    row.access_readme = AccessLevel::Public;
    g.row = row;
    // Pages not built yet, tree paths that name nothing, unknown and
    // near-miss segments: the 404 page, never a 500.
    for (const char* seg : {"tags/nothing", "tree/nothing/", "tree/-/nothing", "miller/nothing/",
                            "blame/-/nothing", "history/-/nothing", "issues/",
                            "Heads/", "headsx/", "nothing", "plain%20/"}) {
        test::HttpReply r = get("/grp/proj/" + std::string(seg));
        EXPECT_TRUE(is404Page(r)) << seg << "\n" << r.head;
    }
    // The searches, the branches, the tags, the blame and the history
    // answer their own pages.
    EXPECT_EQ(get("/grp/proj/heads/").header("x-page"), "heads");
    EXPECT_EQ(get("/grp/proj/tags/").header("x-page"), "tags");
    EXPECT_EQ(get("/grp/proj/").header("x-page"), "repository");
    EXPECT_EQ(get("/grp/proj/filesearch/-/").header("x-page"), "filesearch");
    EXPECT_EQ(get("/grp/proj/miller/-/").header("x-page"), "miller");
    EXPECT_EQ(get("/grp/proj/search/-/").header("x-page"), "search");
    EXPECT_EQ(get("/grp/proj/blame/-/README.md").header("x-page"), "blame");
    EXPECT_EQ(get("/grp/proj/history/-/README.md").header("x-page"), "history");
    // The commit route reads its own {hash}: too short is a bad request.
    EXPECT_EQ(get("/grp/proj/commit/x").status, 400);
    // The home page: its slash, and any query but a lone "?".
    test::HttpReply bare = get("/grp/proj");
    EXPECT_EQ(bare.status, 303);
    EXPECT_EQ(bare.header("location"), "/grp/proj/");
    EXPECT_EQ(get("/grp/proj/?x").body, "404 Not Found\n\n");
    EXPECT_EQ(get("/grp/proj/?").header("x-page"), "repository");
    // The settings ask a visitor to sign in; the owner gets the form.
    test::HttpReply signIn = get("/grp/proj/settings");
    EXPECT_EQ(signIn.status, 303);
    EXPECT_EQ(signIn.header("location"), "/-/login");
    User owner;
    owner.id = 5;
    g.user = owner;
    EXPECT_EQ(get("/grp/proj/settings").header("x-page"), "repo_settings");

    // Mirrors: the issues page all the same, and no settings.
    g.row.reset();
    EXPECT_TRUE(is404Page(get("/grp/proj/issues/")));
    // The owner is still signed in here, so the 404 comes from the missing row and not from the
    // missing login that gave the 303 above.
    test::HttpReply settings = get("/grp/proj/settings");
    EXPECT_EQ(settings.status, 404);
    EXPECT_EQ(settings.body, "404 Not Found\nmirrors do not have settings\n");
    g.user.reset();

    // Git clients are handed to Git over HTTP at any path, before the page
    // is chosen; "git" must be followed by "/" and is case-sensitive.
    EXPECT_EQ(get("/grp/proj/plain/-/README.md", "User-Agent: Git/2.39\r\n").status, 200);
    EXPECT_EQ(get("/grp/proj/plain/-/README.md", "User-Agent: git\r\n").status, 200);
    // Checks no more than that the file was not served; what the Git side answers to such a path
    // is left open.
    test::HttpReply git = get("/grp/proj/plain/-/README.md", "User-Agent: git/2.39.2\r\n");
    EXPECT_NE(git.status, 200);
    EXPECT_NE(git.body, "# proj\n");
}

// The frame on a real loopback port, one thread per connection, for the
// browser.
class LoopbackServer {
  public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it
        // back.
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
        // Connections belong to a thread, and this one needed its own just to create the file.
        closeThreadConnection();
        acceptor_ = std::thread([this] {
            // Finished workers are kept until the destructor joins them, so the limit of 500
            // connections also bounds the number of threads held.
            for (int accepted = 0; !stop_ && accepted < 500;) {
                pollfd p{fd_, POLLIN, 0};
                // Waits at most 100 ms at a time, so that stop_ is noticed soon; a plain accept
                // could block for ever and the destructor with it.
                if (::poll(&p, 1, 100) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++accepted;
                // The socket is captured by value because `c` ends with this round of the loop.
                // Nothing but the acceptor thread adds to workers_, so no lock is needed.
                workers_.emplace_back([this, c] {
                    ConnectionTask task;
                    task.socket = c;
                    task.handler = testHandler;
                    test::serveConnection(task, data_.path());
                    // Like a pool worker, the thread closes its database
                    // connection when it ends.
                    closeThreadConnection();
                });
            }
        });
    }
    // The order matters. Once the acceptor has been joined, workers_ no longer grows and can be
    // walked, and the listening socket is closed when no thread polls it any more. A connection
    // still being served holds up the destructor until it ends.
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
    // Atomic because the test's thread sets it while the acceptor reads it.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// One PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data.
std::string pngChunk(const std::string& type, const std::string& data) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(data.size());
    // High byte first, as PNG wants: a length of 13 becomes 0, 0, 0, 13.
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 255);
    std::string body = type + data;
    out += body;
    uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 255);
    return out;
}

// A 3 x 2 RGB image.
std::string tinyPng() {
    std::string rows;
    // Each row is a filter byte, 0 for none, and 3 pixels of 3 bytes, so 10 bytes a row and 20 in
    // all.
    for (int y = 0; y < 2; ++y) rows += std::string(1, '\0') + std::string(9, '\x80');
    // The upper limit for the compressed size. compress replaces it by the real size, to which the
    // buffer is then cut.
    uLongf size = compressBound(rows.size());
    std::string z(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    z.resize(size);
    // Width 3 and height 2 as four bytes each, then 8 bits a channel, colour type 2 for RGB and
    // three zeros. The length is given because the literal is full of NULs.
    std::string ihdr("\0\0\0\3\0\0\0\2\x08\x02\0\0\0", 13);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", z) +
           pngChunk("IEND", "");
}

// Returns the document as it stands after its scripts have had their virtual five seconds. A
// browser that fails gives text without the page, so a check that something is absent needs
// another that something is present. The --no-sandbox switch concerns Chromium's own processes,
// not the sandbox policy under test.
std::string chromiumDom(const std::string& url, const std::string& profile) {
    auto r = runCommand({"timeout", "90", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                         "--no-first-run", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--user-data-dir=" + profile, "--virtual-time-budget=5000",
                         "--dump-dom", url},
                        "", {}, false);
    return r.out;
}

TEST(PlainInBrowser, FilesDisplayButTheirScriptsDoNotRun) {
    // A missing browser fails the test instead of skipping it.
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("b"));
    // The script sits in a file of its own, so the words "script ran" are not in the page's
    // source. They turn up in the dumped document just when the script has run.
    const std::string html =
        "<!doctype html><html><body><p id=\"s\">static</p>"
        "<script src=\"/grp/proj/plain/-/run.js\"></script></body></html>\n";
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
        "<text id=\"s\" y=\"15\">static</text><script href=\"/grp/proj/plain/-/run.js\"/></svg>\n";
    repo.write("page.html", html);
    repo.write("img.svg", svg);
    repo.write("run.js", "document.getElementById('s').textContent = 'script ran';\n");
    repo.write("note.txt", "plain text here\n");
    repo.write("pic.png", tinyPng());
    repo.commit("browser files");
    g = Served{};
    g.gitDir = repo.path() + "/.git";
    // The same bytes as the repository files, with the content type written by hand since no
    // repository page picks it here.
    g.control["page.html"] = {"text/html", html};
    g.control["img.svg"] = {"image/svg+xml", svg};
    g.control["probe.html"] = {"text/html",
                               "<!doctype html><html><body><p id=\"out\">waiting</p>"
                               "<script src=\"/control/probe.js\"></script></body></html>"};
    // The text is fetched once the image has loaded, so the final message needs both. Any failure
    // of the image shows as "image failed", and a failed fetch leaves "waiting".
    g.control["probe.js"] = {
        "application/javascript",
        "const out = document.getElementById('out');\n"
        "const img = new Image();\n"
        "img.onerror = () => { out.textContent = 'image failed'; };\n"
        "img.onload = () => fetch('/grp/proj/plain/-/note.txt').then(r => r.text()).then(t => {\n"
        "  out.textContent = 'image ' + img.naturalWidth + 'x' + img.naturalHeight + ' text ' + t.trim();\n"
        "});\n"
        "img.src = '/grp/proj/plain/-/pic.png';\n"};

    // Started after g is filled, because its threads read it, and destroyed before the repository
    // directory, which was declared earlier.
    LoopbackServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    // Each run gets its own profile folder, so nothing cached by one page can change the result of
    // the next.
    test::TempDir profile;
    // Without the sandbox the same bytes do run their script: the check
    // below is not passing for some other reason.
    EXPECT_NE(chromiumDom(base + "/control/page.html", profile.sub("1")).find("script ran"), std::string::npos);
    EXPECT_NE(chromiumDom(base + "/control/img.svg", profile.sub("2")).find("script ran"), std::string::npos);

    std::string page = chromiumDom(base + "/grp/proj/plain/-/page.html", profile.sub("3"));
    // "static" shows that the page was really loaded; without it an empty dump would pass the next
    // check.
    EXPECT_NE(page.find("static"), std::string::npos) << page;
    EXPECT_EQ(page.find("script ran"), std::string::npos) << page;
    std::string image = chromiumDom(base + "/grp/proj/plain/-/img.svg", profile.sub("4"));
    EXPECT_NE(image.find("static"), std::string::npos) << image;
    EXPECT_EQ(image.find("script ran"), std::string::npos) << image;

    // Text shows as text, and the site's own pages still use repository
    // images and texts.
    EXPECT_NE(chromiumDom(base + "/grp/proj/plain/-/note.txt", profile.sub("5")).find("plain text here"),
              std::string::npos);
    // The 3x2 is read from the decoded picture, so it proves more than that some bytes arrived.
    std::string probe = chromiumDom(base + "/control/probe.html", profile.sub("6"));
    EXPECT_NE(probe.find("image 3x2 text plain text here"), std::string::npos) << probe;
}

// The route each kind of answer records, and the spans of the reads behind
// a file served from a pack by a tag name.
TEST(PlainTrace, RoutesAndReadSpans) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("t"));
    buildFiles(repo);
    repo.git({"tag", "-a", "-m", "tagged", "v1"});
    // Run after the tag is made, so the tag object goes into the pack too.
    repo.git({"repack", "-adf", "-q"});
    // Moves the refs into the packed-refs file, without which the addPackedRefs span expected
    // below would have nothing to read.
    repo.git({"pack-refs", "--all"});
    g = Served{};
    g.gitDir = repo.path() + "/.git";
    Repository row;
    row.access_git_webui = AccessLevel::Public;
    g.row = row;
    const std::string readme = trimmed(repo.git({"rev-parse", "HEAD:README.md"}));

    test::Collector collector;
    auto uri = parseUri(collector.url("/v1/traces"));
    ASSERT_TRUE(uri.ok());
    // Set for the whole process, and not before the fixture is complete, so that the exports the
    // collector gets are those of the cases.
    process().traceEndpoint = std::move(*uri);
    // Once an object is found, its kind becomes part of the route, as in plain+blob or
    // tree+commit. A ref that names nothing stops at {ref}, and an unknown segment leaves
    // "/{repo}/".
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
    // The replies are ignored. The cases run one after another because the i-th export is matched
    // with the i-th case below.
    for (const Case& c : cases) (void)get(c.target);
    // Reset before the first check that can end the test, so that a failure does not leave later
    // tests exporting to a collector that is gone.
    process().traceEndpoint.reset();
    ASSERT_TRUE(collector.waitForRequests(std::size(cases), std::chrono::seconds(30)));
    auto requests = collector.requests();
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto e = test::decodeExport(requests[i].body);
        ASSERT_TRUE(e) << cases[i].target;
        std::optional<std::string> route;
        for (const auto& [k, v] : e->resource)
            if (k == "http.route") route = v;
        EXPECT_EQ(route, cases[i].route) << cases[i].target;
    }

    // The first case, README.md by way of the tag v1, takes the longest way: packed refs, tag,
    // commit, tree and blob.
    auto first = test::decodeExport(requests[0].body);
    ASSERT_TRUE(first);
    // Searches for a part of the name, because a span's name holds more than the function in
    // brackets.
    auto has = [&](const std::string& needle) {
        for (const auto& span : first->spans)
            if (span.name.find(needle) != std::string::npos) return true;
        return false;
    };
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
    // The span for reading the directory itself has the same function name and is left out of the
    // count.
    for (const auto& span : first->spans)
        if (span.name.find("(loadPackIndexes) ") != std::string::npos &&
            span.name.find("read objects/pack") == std::string::npos)
            ++entries;
    EXPECT_GE(entries, 2);  // the index and its pack, at least
}

}  // namespace
}  // namespace mk
