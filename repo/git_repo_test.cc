// The repository handle read against the real git: every object, every
// path and every commit of repositories in each storage layout must read
// back exactly as git shows them.
#include "repo/git_repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory_resource>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "repo/refs.h"
#include "support/test/costly_request.h"
#include "support/fd.h"
#include "support/stop.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

using test::trimmed;

ObjId oid(std::string_view text) {
    auto id = ObjId::fromHex(text);
    if (!id) ADD_FAILURE() << "not an id: " << text;
    return id.value_or(ObjId{});
}

FileDesc openGitDir(const test::FixtureRepo& repo) {
    FileDesc fd(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return fd;
}

// Commits with a chosen date and zone (the fixture's own commits are all
// at +0000).
std::string commitAt(const test::FixtureRepo& repo, const std::string& message, const std::string& date,
                     const std::string& author = "Ada Lovelace", const std::string& email = "ada@example.org") {
    auto env = test::FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = date;
    env["GIT_COMMITTER_DATE"] = date;
    env["GIT_AUTHOR_NAME"] = author;
    env["GIT_AUTHOR_EMAIL"] = email;
    test::runCommand({"git", "-C", repo.path(), "commit", "-q", "--allow-empty", "-m", message}, "", env);
    return repo.head();
}

// A history that touches every kind of entry: nested folders, names that
// sort around a subtree ("foo", "foo.c", "foo-bar"), a percent sign and a
// space in names, a symbolic link, an executable, an empty file, binary
// bytes, a submodule, a merge, zones east and west, tags of both kinds and
// a .mailmap.
void buildHistory(const test::FixtureRepo& repo, int round) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " of a file that changes a little\n";
    for (int c = 0; c < 6; ++c) {
        std::string tag = std::to_string(round) + "." + std::to_string(c);
        text.insert(text.size() / 2, "inserted in commit " + tag + "\n");
        repo.write("doc.txt", text);
        repo.write("dir/sub/f" + std::to_string(c % 3) + ".txt", text.substr(static_cast<size_t>(c) * 10));
        commitAt(repo, "commit " + tag + "\n\nbody of " + tag + "\nsecond line\n",
                 std::to_string(1704067200 + 3600 * (c + 10 * round)) + (c % 2 ? " +0530" : " -0700"));
    }
}

void buildFixture(const test::FixtureRepo& repo) {
    repo.write("foo.c", "int main;\n");
    repo.write("foo-bar", "dash\n");
    repo.write("foo/inner.txt", "inside foo\n");
    repo.write("a%41.txt", "percent\n");
    repo.write("with space/x y.txt", "spaced\n");
    repo.write("empty", "");
    repo.write("bin.dat", std::string("\0\x01\x02\xff\xfe binary\0", 14));
    repo.write("run.sh", "#!/bin/sh\necho hi\n");
    repo.git({"update-index", "--chmod=+x", "run.sh"});
    repo.link("link", "foo.c");
    repo.write(".mailmap",
               "# comment line <ignored@example.org>\n"
               "Proper Name <proper@example.org> <old@example.org>\n"
               "<new@example.org> <renamed@example.org>\n");
    commitAt(repo, "root commit\n", "1704067200 +0000", "Old Name", "old@example.org");
    repo.gitlink("sub", repo.head());
    commitAt(repo, "add a submodule\n", "1704067260 +0100", "Someone", "renamed@example.org");
    buildHistory(repo, 0);
    repo.git({"tag", "light"});
    // A side branch merged back: a commit with two parents.
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("side.txt", "side\n");
    commitAt(repo, "on the side\n", "1704200000 -0330");
    repo.git({"checkout", "-q", "main"});
    repo.write("main.txt", "main\n");
    commitAt(repo, "on main\n", "1704200100 +0000");
    repo.merge("side", "1704200200 +0000");
    auto env = test::FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = "1704200200 +0000";
    env["GIT_COMMITTER_DATE"] = "1704200300 +0200";
    test::runCommand({"git", "-C", repo.path(), "tag", "-a", "-m", "annotated\n\nwith body", "v1"}, "", env);
}

std::string packListing(const test::FixtureRepo& repo) {
    return test::runCommand({"sh", "-c", "git verify-pack -v '" + repo.path() + "'/.git/objects/pack/*.idx"}, "",
                            {}, false)
        .out;
}

// How many entries of each pack entry type (bits 4-6 of the first header
// byte) the packs hold, with offsets from git's own index listing.
std::map<int, int> deltaKinds(const std::string& packDir) {
    std::map<int, int> kinds;
    auto idxs = test::runCommand({"sh", "-c", "ls '" + packDir + "'/*.idx"}).out;
    for (size_t at = 0; at < idxs.size();) {
        size_t nl = idxs.find('\n', at);
        std::string idx = idxs.substr(at, nl - at);
        at = nl + 1;
        std::string pack = test::readFile(idx.substr(0, idx.size() - 4) + ".pack");
        std::string shown = test::runCommand({"sh", "-c", "git show-index < '" + idx + "'"}).out;
        for (size_t p = 0; p < shown.size();) {
            size_t e = shown.find('\n', p);
            uint64_t offset = std::stoull(shown.substr(p, shown.find(' ', p) - p));
            p = e + 1;
            ++kinds[(static_cast<uint8_t>(pack.at(offset)) >> 4) & 7];
        }
    }
    return kinds;
}

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        size_t slash = path.find('/', at);
        out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) return out;
        at = slash + 1;
    }
}

// The .idx file names of a pack folder.
std::set<std::string> idxFiles(const std::string& packDir) {
    std::set<std::string> out;
    DIR* d = ::opendir(packDir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).ends_with(".idx")) out.insert(e->d_name);
    ::closedir(d);
    return out;
}

std::string display(const DateTime& t) {
    auto f = formatDateTime(t);
    return std::string(f.data(), f.size());
}
std::string display(const std::optional<DateTime>& t) { return t ? display(*t) : "none"; }

class Layouts : public ::testing::TestWithParam<const char*> {};

TEST_P(Layouts, EveryObjectPathAndCommitReadsAsGitShowsIt) {
    const std::string layout = GetParam();
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("r"));
    buildFixture(repo);
    const std::string packDir = repo.path() + "/.git/objects/pack";
    if (layout == "offset deltas") {
        repo.git({"repack", "-adf", "-q"});
    } else if (layout == "reference deltas") {
        repo.git({"-c", "repack.useDeltaBaseOffset=false", "repack", "-adf", "-q"});
    } else if (layout == "64-bit offsets") {
        repo.git({"repack", "-adf", "-q"});
        test::writeIndexesWith64BitOffsets(packDir);
        std::string idx = test::runCommand({"sh", "-c", "cat '" + packDir + "'/*.idx"}).out;
        size_t n = static_cast<uint8_t>(idx[1028]) << 24 | static_cast<uint8_t>(idx[1029]) << 16 |
                   static_cast<uint8_t>(idx[1030]) << 8 | static_cast<uint8_t>(idx[1031]);
        EXPECT_GT(idx.size() - 1032 - 28 * n, 40u) << "no 64-bit offsets were written";
    } else if (layout == "two packs and loose") {
        repo.git({"repack", "-adf", "-q"});
        buildHistory(repo, 1);
        repo.git({"repack", "-d", "-q"});  // the new objects only: a second pack
        buildHistory(repo, 2);             // and these stay loose
    } else if (layout == "an index whose pack is gone") {
        // The old objects in a pack, the new ones loose, and all of them
        // also in a second pack whose .pack is then deleted: its index
        // names every object, and git reads each from the other places.
        repo.git({"repack", "-adf", "-q"});
        buildHistory(repo, 1);
        const std::set<std::string> before = idxFiles(packDir);
        repo.git({"repack", "-a", "-q"});  // without -d: the first pack and the loose files stay
        std::string added;
        for (const std::string& idx : idxFiles(packDir))
            if (!before.count(idx)) added = idx;
        ASSERT_NE(added, "");
        ASSERT_EQ(::unlink((packDir + "/" + added.substr(0, added.size() - 4) + ".pack").c_str()), 0);
    } else if (layout == "no pack folder") {
        ASSERT_EQ(::rmdir(packDir.c_str()), 0);
    } else if (layout == "a shared clone") {
        // The source packed and loose; the clone names its objects folder
        // (by an absolute path) and keeps only its own new commits.
        repo.git({"repack", "-adf", "-q"});
        buildHistory(repo, 1);
        test::runCommand({"git", "clone", "-q", "--shared", repo.path(), dir.sub("shared")}, "",
                         test::FixtureRepo::gitEnv());
        repo = test::FixtureRepo(dir.sub("shared"));
        repo.git({"checkout", "-q", "-b", "own"});
        buildHistory(repo, 2);
        ASSERT_EQ(test::readFile(repo.path() + "/.git/objects/info/alternates"),
                  dir.sub("r") + "/.git/objects\n");
    } else if (layout == "nested relative alternates") {
        // Packed objects two stores away, loose ones one away, new ones
        // the repository's own; each store named relative to the objects
        // folder that names it, with a comment, a quoted line, a store that
        // is not there and one that names the repository again.
        repo.git({"repack", "-adf", "-q"});
        buildHistory(repo, 1);
        const std::string objects = repo.path() + "/.git/objects";
        for (const char* d : {"near", "near/objects", "near/objects/info", "far", "far/objects"})
            ASSERT_EQ(::mkdir(dir.sub(d).c_str(), 0755), 0) << d;
        test::runCommand({"sh", "-c", "mv \"$0\"/pack \"$1\"/ && mkdir \"$0\"/pack && mv \"$0\"/[0-9a-f][0-9a-f] \"$2\"/",
                          objects, dir.sub("far/objects"), dir.sub("near/objects")});
        test::writeFile(objects + "/info/alternates", "# where the history went\n../../../near/objects\n");
        test::writeFile(dir.sub("near/objects/info/alternates"),
                        "../../gone/objects\n\"../../f\\141r/objects\"\n\n../../r/.git/objects\n");
        buildHistory(repo, 2);
    }
    if (layout == "an index whose pack is gone" || layout == "no pack folder" || layout == "a shared clone" ||
        layout == "nested relative alternates") {
        // Checked below: every object reads as git reads it.
    } else if (layout == "loose only") {
        EXPECT_EQ(test::runCommand({"ls", "-A", packDir}).out, "");
    } else {
        std::string listing = packListing(repo);
        // The layout must really hold what it is named for.
        EXPECT_NE(listing.find("chain length = 2"), std::string::npos) << listing;
        auto kinds = deltaKinds(packDir);
        if (layout == "reference deltas") {
            EXPECT_GT(kinds[7], 0) << "no ref_delta entries";
        } else {
            EXPECT_GT(kinds[6], 0) << "no ofs_delta entries";
        }
    }

    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    ASSERT_TRUE(store.loadMailmap().ok());

    auto objects = test::allObjects(repo);
    ASSERT_GT(objects.size(), 50u);
    if (layout == "a shared clone" || layout == "nested relative alternates") {
        // Most objects are in other stores: the repository's own folder
        // holds only what was made in it.
        const std::string counts = repo.git({"count-objects", "-v"});
        const size_t own = std::stoul(counts.substr(counts.find("count: ") + 7)) +
                           std::stoul(counts.substr(counts.find("in-pack: ") + 9));
        EXPECT_GT(own, 0u);
        EXPECT_LT(own * 2, objects.size()) << counts;
    }
    // Reads with caching off first, in a handle of their own, so that they
    // resolve their bases without the pack-entry cache.
    for (bool cache : {false, true}) {
        std::pmr::unsynchronized_pool_resource passPool;
        GitRepo pass(&passPool, gitDir.get());
        for (const auto& [id, want] : objects) {
            auto got = pass.getObject(oid(id), cache);
            ASSERT_TRUE(got.ok()) << layout << " " << id << ": " << errorName(got.error());
            ASSERT_TRUE(got->has_value()) << layout << " " << id;
            EXPECT_EQ(objectTypeName((*got)->type), want.type) << id;
            EXPECT_EQ((*got)->data, want.content) << id;
            auto size = pass.getObjectSize(oid(id));
            ASSERT_TRUE(size.ok());
            EXPECT_EQ(*size, want.content.size());
            // Written out piece by piece, a blob is the same bytes; any
            // other object is refused, not written.
            StringWriter written;
            Status wrote = pass.writeBlob(oid(id), written);
            if (want.type == "blob") {
                ASSERT_TRUE(wrote.ok()) << layout << " " << id << ": " << errorName(wrote.error());
                EXPECT_EQ(written.out, want.content) << id;
            } else {
                ASSERT_FALSE(wrote.ok()) << id;
                EXPECT_EQ(errorName(wrote.error()), "WrongGitObjectType") << id;
                EXPECT_EQ(written.out, "") << id;
            }
        }
        if (layout == "two packs and loose" && cache) {
            EXPECT_EQ(pass.packIndexCount(), 2u);
            EXPECT_GT(pass.objectCacheSize(), 10u);  // the loose ones
        }
        // Each store once: the one not there, and the repository named
        // again, are passed over.
        const size_t stores = layout == "a shared clone" ? 1 : layout == "nested relative alternates" ? 2 : 0;
        EXPECT_EQ(pass.alternateCount(), stores);
    }
    auto missing = store.getObject(oid("0123456789012345678901234567890123456789"), true);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    StringWriter none;
    Status missingBlob = store.writeBlob(oid("0123456789012345678901234567890123456789"), none);
    ASSERT_FALSE(missingBlob.ok());
    EXPECT_EQ(errorName(missingBlob.error()), "MissingGitObject");

    // Every path of HEAD's tree.
    const std::string head = repo.head();
    const Commit* headCommit = *store.getCommit(oid(head), true);
    ASSERT_NE(headCommit, nullptr);
    size_t paths = 0;
    for (const test::LsTreeEntry& e : test::lsTree(repo, "HEAD", {.recursive = true})) {
        const std::string &mode = e.mode, &type = e.type, &id = e.id, &path = e.name;
        auto segs = splitPath(path);
        auto target = walkTreePath(store, headCommit->tree, segs);
        ASSERT_TRUE(target.ok()) << path;
        ASSERT_TRUE(target->has_value()) << path;
        EXPECT_EQ((*target)->id.text(), id) << path;
        EXPECT_EQ(objectTypeName((*target)->type), type) << path;
        char modeText[16];
        snprintf(modeText, sizeof modeText, "%03u%u%u%u", (*target)->mode.type, (*target)->mode.perm[0],
                 (*target)->mode.perm[1], (*target)->mode.perm[2]);
        EXPECT_EQ(std::string(modeText), mode) << path;
        if (type == "blob") {
            auto blob = store.getBlob((*target)->id, true);
            ASSERT_TRUE(blob.ok()) << path;
            EXPECT_EQ(*blob, repo.git({"cat-file", "blob", id})) << path;
        }
        ++paths;
    }
    EXPECT_GT(paths, 10u);

    // Every commit, with the mailmap applied as git applies it.
    std::string log = repo.git({"log", "--all", "--format=%H%x00%T%x00%P%x00%aN%x00%aE%x00%aI%x00%cN%x00%cE%x00%cI%x00%B%x01"});
    size_t commits = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\x01', at);
        std::string rec = log.substr(at, end - at);
        at = end + 2;  // "\x01\n"
        std::vector<std::string> f;
        for (size_t p = 0;;) {
            size_t z = rec.find('\0', p);
            f.push_back(rec.substr(p, z == std::string::npos ? std::string::npos : z - p));
            if (z == std::string::npos) break;
            p = z + 1;
        }
        ASSERT_EQ(f.size(), 10u);
        const Commit* c = *store.getCommit(oid(f[0]), true);
        ASSERT_NE(c, nullptr) << f[0];
        EXPECT_EQ(c->tree.text(), f[1]);
        std::string parents;
        for (const ObjId& p : c->parents) parents += (parents.empty() ? "" : " ") + std::string(p.text());
        EXPECT_EQ(parents, f[2]);
        EXPECT_EQ(c->author.name, f[3]) << f[0];
        EXPECT_EQ(c->author.email, f[4]) << f[0];
        EXPECT_EQ(display(c->author.at), f[5]) << f[0];
        EXPECT_EQ(c->committer.name, f[6]);
        EXPECT_EQ(c->committer.email, f[7]);
        EXPECT_EQ(display(c->committer.at), f[8]);
        EXPECT_EQ(c->message, f[9]) << f[0];
        ++commits;
    }
    EXPECT_GT(commits, 10u);

    // The annotated tag.
    std::string tagId = trimmed(repo.git({"rev-parse", "v1"}));
    const Tag* tag = *store.getTag(oid(tagId), true);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->object.text(), trimmed(repo.git({"rev-parse", "v1^{commit}"})));
    EXPECT_EQ(tag->type, ObjectType::commit);
    ASSERT_TRUE(tag->tagger.has_value());
    EXPECT_EQ(tag->tagger->name, "Ada Lovelace");
    EXPECT_EQ(display(tag->tagger->at), "2024-01-02T14:58:20+02:00");
    EXPECT_EQ(tag->message, "annotated\n\nwith body\n");
}

INSTANTIATE_TEST_SUITE_P(Repo, Layouts,
                         ::testing::Values("loose only", "offset deltas", "reference deltas", "64-bit offsets",
                                           "two packs and loose", "an index whose pack is gone",
                                           "no pack folder", "a shared clone", "nested relative alternates"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == ' ' || ch == '-') ch = '_';
                             return name;
                         });

// A chain of stores, each naming the next by a relative path: git reads
// the alternates files of the repository and of five levels of stores
// below it, and ignores the next one. Every blob is found, or not, as git
// finds it, loose and packed alike.
TEST(Alternates, NestedAsDeepAsGitFollowsThem) {
    test::TempDir dir;
    constexpr int kStores = 9;
    std::vector<std::string> blobs;
    for (int i = 0; i < kStores; ++i) {
        const std::string at = dir.sub("s" + std::to_string(i));
        test::FixtureRepo::init(at, true);
        const std::string file = dir.sub("blob.txt");
        test::writeFile(file, "held by store " + std::to_string(i) + "\n");
        blobs.push_back(trimmed(test::runCommand({"git", "--git-dir", at, "hash-object", "-w", file}).out));
        if (i % 2 == 1) test::runCommand({"git", "--git-dir", at, "repack", "-adq"});
        if (i + 1 < kStores)
            test::writeFile(at + "/objects/info/alternates", "../../s" + std::to_string(i + 1) + "/objects\n");
    }
    FileDesc gitDir(::open(dir.sub("s0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(gitDir.valid());
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    for (int i = 0; i < kStores; ++i) {
        SCOPED_TRACE(i);
        const bool gitFinds =
            test::runCommand({"git", "--git-dir", dir.sub("s0"), "cat-file", "-e", blobs[i]}, "", {}, false).status == 0;
        EXPECT_EQ(gitFinds, i <= 6);
        auto got = store.getObject(oid(blobs[i]), false);
        ASSERT_TRUE(got.ok()) << errorName(got.error());
        EXPECT_EQ(got->has_value(), gitFinds);
        if (got->has_value()) {
            EXPECT_EQ((*got)->data, "held by store " + std::to_string(i) + "\n");
        }
    }
    EXPECT_EQ(store.alternateCount(), 6u);
}

// ---- what git takes in a push and shows, beyond what its commands write ----

using test::storedTreeEntry;

// Commit headers that git's commands never write: each commit reads, and
// shows the people, dates and message `git log` shows.
TEST(OddObjects, CommitHeadersReadAsGitLogShowsThem) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    repo.write("f.txt", "f\n");
    const std::string parent = repo.commit("root");
    const std::string head = "tree " + trimmed(repo.git({"rev-parse", "HEAD^{tree}"})) + "\nparent " + parent + "\n";
    const std::string author = "author Ada <ada@example.org> 1704067200 +0100\n";
    const std::string committer = "committer Bob <bob@example.org> 1704067260 -0230\n";
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"no author", head + committer + "\nno author\n"},
        {"no committer", head + author + "\nno committer\n"},
        {"an author without an e-mail", head + "author Ada 1704067200 +0000\n" + committer + "\nno e-mail\n"},
        {"an unclosed e-mail", head + "author Ada <ada@example.org 1704067200 +0000\n" + committer + "\nunclosed\n"},
        {"an author without a value", head + "author\n" + committer + "\nbare key\n"},
        {"no empty line and no message", head + author + committer},
        {"the last header without its line feed", head + author + committer.substr(0, committer.size() - 1)},
        {"a header without a value, continued", head + author + committer + "foo\n bar\n\ncontinued\n"},
        {"odd people and a signature cut short", head + "author A <a\ncommitter\ngpgsig x\n y"},
    };
    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    auto shown = [](const std::optional<DateTime>& at) { return at ? display(*at) : std::string(); };
    for (const auto& [name, raw] : shapes) {
        SCOPED_TRACE(name);
        const std::string id = repo.writeObject("commit", raw);
        const std::string log = repo.git({"log", "-1", "--format=%an%x00%ae%x00%aI%x00%cn%x00%ce%x00%cI%x00%B", id});
        std::vector<std::string> f;
        for (size_t p = 0;;) {
            const size_t z = log.find('\0', p);
            f.push_back(log.substr(p, z == std::string::npos ? std::string::npos : z - p));
            if (z == std::string::npos) break;
            p = z + 1;
        }
        ASSERT_EQ(f.size(), 7u);
        f[6].pop_back();  // the line feed --format ends a record with
        // For a person it cannot read, git writes the date's placeholder as
        // it stands, and the name and e-mail as nothing.
        for (size_t i : {2, 5})
            if (f[i] == "%aI" || f[i] == "%cI") f[i].clear();
        Result<const Commit*> c = store.getCommit(oid(id), true);
        ASSERT_TRUE(c.ok()) << errorName(c.error());
        ASSERT_NE(*c, nullptr);
        EXPECT_EQ((*c)->tree.text(), head.substr(5, 40));
        ASSERT_EQ((*c)->parents.size(), 1u);
        EXPECT_EQ((*c)->author.name, f[0]);
        EXPECT_EQ((*c)->author.email, f[1]);
        EXPECT_EQ(shown((*c)->author.at), f[2]);
        EXPECT_EQ((*c)->committer.name, f[3]);
        EXPECT_EQ((*c)->committer.email, f[4]);
        EXPECT_EQ(shown((*c)->committer.at), f[5]);
        EXPECT_EQ((*c)->message, f[6]);
    }
}

// Modes git warns of and takes: a tree of each reads as `git ls-tree`
// lists it, the same mode and kind.
TEST(OddObjects, TreeModesReadAsGitListsThem) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    repo.write("f.txt", "f\n");
    repo.commit("root");
    const std::string blob = trimmed(repo.git({"rev-parse", "HEAD:f.txt"}));
    const std::string folder = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    for (const char* mode : {"0100644", "100664", "100600", "100700", "100775", "0120000", "120777", "040000", "40755",
                             "777", "644", "0", "160644", "140000", "60000", "00000000100644", "1777777"}) {
        SCOPED_TRACE(mode);
        const bool isFolder = std::string_view(mode) == "040000" || std::string_view(mode) == "40755";
        const std::string tree = repo.writeObject("tree", storedTreeEntry(mode, "x", isFolder ? folder : blob));
        const std::vector<test::LsTreeEntry> listed = test::lsTree(repo, tree);
        ASSERT_EQ(listed.size(), 1u);
        Result<const Tree*> t = store.getTree(oid(tree), true);
        ASSERT_TRUE(t.ok()) << errorName(t.error());
        ASSERT_NE(*t, nullptr);
        ASSERT_EQ((*t)->entries.size(), 1u);
        const TreeEntry& e = (*t)->entries[0];
        char shownMode[16];
        snprintf(shownMode, sizeof shownMode, "%03u%u%u%u", e.mode.type, e.mode.perm[0], e.mode.perm[1], e.mode.perm[2]);
        EXPECT_EQ(shownMode, listed[0].mode);
        EXPECT_EQ(objectTypeName(e.type), listed[0].type);
    }
}

// A tree stored out of git's order (`git fsck`: treeNotSorted), which a
// push passes: git's own lookup stops at the first name past the one it
// seeks and so misses names the tree lists. gitFindsPath says which, as
// `git cat-file -e` finds them, at every depth.
TEST(OddObjects, GitFindsPathsInUnsortedTreesAsGitDoes) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    repo.write("f.txt", "f\n");
    repo.commit("root");
    const std::string blob = trimmed(repo.git({"rev-parse", "HEAD:f.txt"}));
    const std::string inner =
        repo.writeObject("tree", storedTreeEntry("100644", "z", blob) + storedTreeEntry("100644", "y", blob));
    const std::string root = repo.writeObject(
        "tree", storedTreeEntry("100644", "b", blob) + storedTreeEntry("100644", "a", blob) +
                    storedTreeEntry("40000", "d", inner) + storedTreeEntry("100644", "c", blob) +
                    storedTreeEntry("100644", "d.txt", blob) + storedTreeEntry("160000", "m", blob));
    const std::string commit = trimmed(repo.git({"commit-tree", "-m", "unsorted", root}));
    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    for (const char* path : {"a", "a/", "b", "c", "d", "d/", "d.txt", "d/y", "d/z", "d/x", "m", "m/x", "e", "b/x"}) {
        SCOPED_TRACE(path);
        const bool gitFinds =
            repo.gitResult({"cat-file", "-e", commit + ":" + path}).status == 0;
        Result<bool> finds = gitFindsPath(store, oid(root), path);
        ASSERT_TRUE(finds.ok()) << errorName(finds.error());
        EXPECT_EQ(*finds, gitFinds);
    }
    // Each listed name is found all the same by the pages' own lookup.
    const Tree* t = *store.getTree(oid(root), true);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->sorted);
    for (const char* name : {"a", "b", "c", "d", "d.txt", "m"}) EXPECT_NE(findTreeEntry(*t, name), nullptr) << name;
}

// Each store a folder with one loose object of its own, copied from a
// scratch repository: a store needs no more for git to read it.
struct StoreFolders {
    test::TempDir dir;
    std::vector<std::string> paths, blobs;

    explicit StoreFolders(int count, const std::string& namePrefix = "s") {
        auto scratch = test::FixtureRepo::init(dir.sub("scratch"), true);
        for (int i = 0; i < count; ++i) {
            const std::string at = dir.sub(namePrefix + std::to_string(i));
            const std::string file = dir.sub("blob.txt");
            test::writeFile(file, "held by store " + namePrefix + std::to_string(i) + "\n");
            const std::string id = trimmed(scratch.git({"hash-object", "-w", file}));
            std::filesystem::create_directories(at + "/" + id.substr(0, 2));
            std::filesystem::copy_file(scratch.path() + "/objects/" + id.substr(0, 2) + "/" + id.substr(2),
                                       at + "/" + id.substr(0, 2) + "/" + id.substr(2));
            paths.push_back(at);
            blobs.push_back(id);
        }
    }
};

// Which of `blobs` the repository at `gitDir` reads: "1" or "0" each, as
// git (`cat-file -e`) and as a handle read them.
std::pair<std::string, std::string> foundBy(const std::string& gitDir, const std::vector<std::string>& blobs,
                                            size_t* stores = nullptr) {
    std::string git, ours;
    FileDesc fd(::open(gitDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, fd.get());
    for (const std::string& id : blobs) {
        git += test::runCommand({"git", "--git-dir", gitDir, "cat-file", "-e", id}, "", {}, false).status == 0 ? "1" : "0";
        auto got = store.getObject(oid(id), false);
        EXPECT_TRUE(got.ok()) << errorName(got.error());
        ours += got.ok() && got->has_value() ? "1" : "0";
    }
    if (stores != nullptr) *stores = store.alternateCount();
    return {git, ours};
}

// Lines of an alternates file as git reads them: a path in double quotes
// up to its closing quote (whatever follows it, a space say, the byte after
// skipped and the rest read as another path), a quoting that does not
// close taken as it stands, comments and empty lines passed over.
TEST(Alternates, LinesReadAsGitReadsThem) {
    StoreFolders stores(4);
    // A store whose name begins with a double quote, for the quoting that
    // does not close.
    StoreFolders quoteNamed(1, "\"q");
    auto blobs = stores.blobs;
    blobs.push_back(quoteNamed.blobs[0]);
    const std::string repo = stores.dir.sub("r.git");
    test::FixtureRepo::init(repo, true);
    auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
    const std::string& s0 = stores.paths[0];
    const std::string& s1 = stores.paths[1];
    const std::string& s2 = stores.paths[2];
    const std::string& q = quoteNamed.paths[0];
    struct {
        const char* name;
        std::string text;
        const char* want;  // which of s0..s3 and "q" are read
    } cases[] = {
        {"plain lines", s0 + "\n" + s1 + "\n", "11000"},
        {"quoted, then a space", quoted(s0) + " \n", "10000"},
        {"quoted, then a space and a tab", quoted(s0) + " \t\n" + s1 + "\n", "11000"},
        {"quoted, then another path", quoted(s0) + " " + s2 + "\n", "10100"},
        {"quoted, then a byte and another path", quoted(s0) + "x" + s1 + "\n", "11000"},
        {"quoted, escapes", "\"" + s1.substr(0, s1.size() - 1) + "\\" + std::to_string(s1.back() / 64) +
                                std::to_string(s1.back() / 8 % 8) + std::to_string(s1.back() % 8) + "\"\n",
         "01000"},
        {"quoted over two lines, no line feed at the end", quoted(s2) + "\n" + quoted(s1), "01100"},
        {"a quoting that does not close", q + "\n" + s0 + "\n", "10001"},
        {"a bad escape", "\"" + s0 + "\\q\"\n" + s1 + "\n", "01000"},
        {"comments and empty lines", "# " + s0 + "\n\n\n" + s2 + "\n#\n", "00100"},
        {"a NUL ends the file", s0 + "\n" + std::string(1, '\0') + s1 + "\n", "10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(repo + "/objects/info/alternates", c.text);
        const auto [git, ours] = foundBy(repo, blobs);
        EXPECT_EQ(git, c.want);
        EXPECT_EQ(ours, git);
    }
}

// git has no bound on how many stores a file names: a file of a hundred
// is read whole, the objects of its last store found. Past our own bound
// the other stores are passed over, as missing ones are: what the earlier
// stores hold is still read.
TEST(Alternates, ManyStoresReadToTheBound) {
    constexpr size_t kBound = GitRepo::kMaxAlternates;
    StoreFolders stores(3);
    const std::string repo = stores.dir.sub("r.git");
    test::FixtureRepo::init(repo, true);
    // Empty folders between them: stores that hold nothing.
    auto emptyStores = [&](size_t n, size_t from) {
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            const std::string at = stores.dir.sub("empty" + std::to_string(from + i));
            std::filesystem::create_directories(at);
            text += at + "\n";
        }
        return text;
    };
    size_t count = 0;
    test::writeFile(repo + "/objects/info/alternates",
                    stores.paths[0] + "\n" + emptyStores(98, 0) + stores.paths[1] + "\n");
    auto [git, ours] = foundBy(repo, stores.blobs, &count);
    EXPECT_EQ(git, "110");
    EXPECT_EQ(ours, git);
    EXPECT_EQ(count, 100u);

    test::writeFile(repo + "/objects/info/alternates",
                    stores.paths[0] + "\n" + emptyStores(kBound - 2, 98) + stores.paths[1] + "\n" + stores.paths[2] + "\n");
    std::tie(git, ours) = foundBy(repo, stores.blobs, &count);
    EXPECT_EQ(git, "111");
    EXPECT_EQ(ours, "110");
    EXPECT_EQ(count, kBound);
}

TEST(ObjectSize, ReadFromHeadersNotContent) {
    // Sizes come from the object headers: an object whose content is cut
    // off after its header still has its size, while reading it fails.
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
    repo.write("big.txt", big);
    repo.commit("big");
    std::string id = repo.git({"rev-parse", "HEAD:big.txt"});
    id.resize(40);
    const std::string loose = repo.path() + "/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    ASSERT_EQ(::truncate(loose.c_str(), 300), 0);
    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    auto size = store.getObjectSize(*ObjId::fromHex(id));
    ASSERT_TRUE(size.ok()) << errorName(size.error());
    EXPECT_EQ(*size, big.size());
    EXPECT_FALSE(store.getObject(*ObjId::fromHex(id), false).ok());
}

// ---- the process-wide caches under the handles ----
//
// Packs mapped once and shared, packed-refs and the mailmap read once per
// change. Every change is made by the real git, and every check is on what a
// handle reads, never on timing.

// The bytes of a blob as read through `repo`, or the error's name.
std::string blobText(GitRepo& repo, const std::string& id) {
    auto got = repo.getBlob(oid(id), false);
    if (!got) return std::string(errorName(got.error()));
    return std::string(*got);
}

std::vector<std::string> packFiles(const test::FixtureRepo& repo) {
    std::vector<std::string> out;
    DIR* d = ::opendir((repo.path() + "/.git/objects/pack").c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).ends_with(".pack")) out.push_back(e->d_name);
    ::closedir(d);
    return out;
}

std::string blobOf(const test::FixtureRepo& repo, const std::string& path) {
    return trimmed(repo.git({"rev-parse", "HEAD:" + path}));
}

// The descriptors the process holds: a file left open shows here.
size_t openDescriptors() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Past the whole-object bound (set small here) nothing is read whole: a
// whole read refuses an object whose delta chain holds one past the bound.
// writeBlob gives every blob as git does: a loose object or a pack entry
// that is no delta streamed, a delta chain rebuilt in memory when all of it
// is within the bound and through private files when not, the chains here
// several deltas deep, and a small file stored as a delta of a large one.
// The sizes still come from the headers, and no file is left open.
TEST(WholeObjectBound, LargerObjectsAreRefusedWholeAndStreamedAlways) {
    constexpr uint64_t kBound = 64 * 1024;
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    std::vector<std::string> lines;
    for (int i = 0; lines.size() * 12 <= 3 * kBound; ++i) lines.push_back("line " + std::to_string(i * 7919 % 100003));
    auto joined = [&lines] {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    };
    repo.write("small.txt", "small\n");
    // A delta within the bound whose base is within it too, unlike the
    // large file so that git does not make one a delta of the other.
    std::string middle;
    for (int i = 0; middle.size() < kBound / 2; ++i) middle += "m" + std::to_string(i) + "\n";
    repo.write("middle.txt", middle);
    repo.write("big.txt", joined());
    // Its start, small, and much like every version of big.txt. Named so
    // that git, which orders objects by a hash of the name's end, meets it
    // after the large file and makes it a delta of that.
    repo.write("head.txt", joined().substr(0, kBound / 4));
    repo.commit("first");
    repo.write("middle.txt", middle + "more\n");
    // Each version rewrites a block of its own and grows by a line: each is
    // closest to its neighbours, so git chains them.
    constexpr int kVersions = 6;
    for (int v = 1; v <= kVersions; ++v) {
        const size_t at = lines.size() * v / (kVersions + 2);
        for (size_t k = 0; k < 400; ++k)
            lines[at + k] = "version " + std::to_string(v) + " rewrote line " + std::to_string(k);
        lines.push_back("added in version " + std::to_string(v));
        repo.write("big.txt", joined());
        repo.commit("version " + std::to_string(v));
    }
    std::vector<std::string> ids = {blobOf(repo, "small.txt"), blobOf(repo, "head.txt"),
                                    trimmed(repo.git({"rev-parse", "HEAD~" + std::to_string(kVersions) + ":middle.txt"})),
                                    blobOf(repo, "middle.txt")};
    for (int back = 0; back <= kVersions; ++back)
        ids.push_back(trimmed(repo.git({"rev-parse", "HEAD~" + std::to_string(back) + ":big.txt"})));
    std::map<std::string, std::string> content;
    for (const std::string& id : ids) content[id] = test::runCommand({"git", "-C", repo.path(), "cat-file", "blob", id}).out;
    const std::string head = ids[1];

    for (const std::string layout : {"loose", "packed"}) {
        // Each object's delta base and depth, as git lists the pack.
        std::map<std::string, std::string> baseOf;
        int deepest = 0;
        if (layout == "packed") {
            repo.git({"repack", "-adf", "-q", "--depth=10", "--window=10"});
            const std::vector<std::string> packs = packFiles(repo);
            ASSERT_EQ(packs.size(), 1u);
            const std::string listed =
                repo.git({"verify-pack", "-v", repo.path() + "/.git/objects/pack/" + packs[0]});
            std::istringstream in(listed);
            for (std::string line; std::getline(in, line);) {
                std::istringstream fields(line);
                std::string id, type, size, packed, offset, base;
                int depth = 0;
                if (fields >> id >> type >> size >> packed >> offset >> depth >> base && content.contains(id)) {
                    baseOf[id] = base;
                    deepest = std::max(deepest, depth);
                }
            }
            ASSERT_GE(deepest, 3) << "git made no chain of several deltas:\n" << listed;
        }
        // Whether a whole read meets an object past the bound on the way.
        auto chainPastBound = [&](std::string id) {
            for (;; id = baseOf[id]) {
                if (content[id].size() > kBound) return true;
                if (!baseOf.contains(id)) return false;
            }
        };
        if (layout == "packed") {
            ASSERT_TRUE(baseOf.contains(head) && chainPastBound(head))
                << "the small file is no delta of a large one";
            ASSERT_TRUE((baseOf.contains(ids[2]) && !chainPastBound(ids[2])) ||
                        (baseOf.contains(ids[3]) && !chainPastBound(ids[3])))
                << "no delta within the bound";
        }

        FileDesc gitDir = openGitDir(repo);
        for (const std::string& id : ids) {
            const std::string& want = content[id];
            const std::string what = layout + " " + id + " of " + std::to_string(want.size()) + " bytes" +
                                     (baseOf.contains(id) ? ", a delta" : "");
            const bool refused = chainPastBound(id);
            std::pmr::unsynchronized_pool_resource pool;
            GitRepo store(&pool, gitDir.get());
            store.setWholeObjectLimit(kBound);
            const size_t descriptors = openDescriptors();
            EXPECT_EQ(blobText(store, id), refused ? "ObjectTooLarge" : want) << what;
            auto withCache = store.getObject(oid(id), true);
            EXPECT_EQ(withCache.ok() ? "read" : errorName(withCache.error()), refused ? "ObjectTooLarge" : "read")
                << what;
            auto size = store.getObjectSize(oid(id));
            ASSERT_TRUE(size.ok()) << what;
            EXPECT_EQ(*size, want.size()) << what;
            StringWriter written;
            Status wrote = store.writeBlob(oid(id), written);
            ASSERT_TRUE(wrote.ok()) << what << ": " << errorName(wrote.error());
            EXPECT_TRUE(written.out == want) << what;
            // A body that fails half-way fails the write, and leaves no file.
            test::FailingWriter failing(want.size() / 2);
            Status cut = store.writeBlob(oid(id), failing);
            if (want.size() > 1) {
                ASSERT_FALSE(cut.ok()) << what;
                EXPECT_EQ(errorName(cut.error()), "ENOSPC") << what;
            }
            EXPECT_EQ(openDescriptors(), descriptors) << what;
            // The default bound reads all of them.
            std::pmr::unsynchronized_pool_resource widePool;
            GitRepo wide(&widePool, gitDir.get());
            EXPECT_TRUE(blobText(wide, id) == want) << what;
        }
    }
}

template <class T>
Status statusOf(const Result<T>& got) {
    if (got) return {};
    return got.error();
}

// Every reader of a large object asks for its request's costly place
// before it inflates or builds more than a cheap page does: with the one
// place of two workers held by another request, a whole read, a cached
// one and a streamed one of a file past kCostlyInflateBytes are refused
// (NoCostlyPlace), and so is a small file stored as a delta on such a file,
// whose whole read builds its base; the start of each, which the lists
// read, and its size, read from headers, cost what a cheap page does and
// are answered. An object past the whole-object bound is refused as too
// large without asking. The place given back, everything reads.
TEST(CostlyInflation, EveryReaderOfALargeObjectAsksForAPlaceFirst) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    std::string big;
    big.reserve(size_t(kCostlyInflateBytes) + (size_t(1) << 20));
    for (int i = 0; big.size() <= kCostlyInflateBytes; ++i) big += "line " + std::to_string(i) + "\n";
    // Its start, small, and named so that git meets it after the large
    // file and makes it a delta of that (git stores no delta on a base
    // more than 32 times its size).
    repo.writeAll({{"big.txt", big}, {"small.txt", "small\n"}, {"head.txt", big.substr(0, size_t(1) << 20)}});
    repo.commit("first");
    big.replace(big.size() / 2, 5, "LINE ");
    big += "one more line\n";
    repo.write("big.txt", big);
    repo.commit("second");
    const std::vector<std::string> ids = {blobOf(repo, "small.txt"), blobOf(repo, "head.txt"),
                                          trimmed(repo.git({"rev-parse", "HEAD~1:big.txt"})), blobOf(repo, "big.txt")};
    std::map<std::string, std::string> content;
    for (const std::string& id : ids) content[id] = test::runCommand({"git", "-C", repo.path(), "cat-file", "blob", id}).out;

    const test::OnePlace onePlace;
    test::PlaceHeldElsewhere held;

    struct Reader {
        const char* name;
        bool whole;  // reads the object whole, its delta chain built
        std::function<Status(GitRepo&, const ObjId&)> read;
    };
    const std::vector<Reader> readers = {
        {"whole", true, [](GitRepo& r, const ObjId& id) { return statusOf(r.getBlob(id, false)); }},
        {"cached", true, [](GitRepo& r, const ObjId& id) { return statusOf(r.getObject(id, true)); }},
        {"streamed", true,
         [](GitRepo& r, const ObjId& id) {
             StringWriter out;
             return r.writeBlob(id, out);
         }},
        {"start", false, [](GitRepo& r, const ObjId& id) { return statusOf(r.getObjectStart(id, 8193)); }},
        {"size", false, [](GitRepo& r, const ObjId& id) { return statusOf(r.getObjectSize(id)); }},
    };
    for (const std::string layout : {"loose", "packed"}) {
        std::string headBase;
        if (layout == "packed") {
            repo.git({"repack", "-adf", "-q", "--window=10"});
            const std::vector<std::string> packs = packFiles(repo);
            ASSERT_EQ(packs.size(), 1u);
            std::istringstream in(repo.git({"verify-pack", "-v", repo.path() + "/.git/objects/pack/" + packs[0]}));
            for (std::string line; std::getline(in, line);) {
                std::istringstream fields(line);
                std::string id, type, size, packed, offset, depth, base;
                if (fields >> id >> type >> size >> packed >> offset >> depth >> base && id == ids[1]) headBase = base;
            }
            ASSERT_TRUE(headBase == ids[2] || headBase == ids[3]) << "the small file is no delta of a large one";
        }
        FileDesc gitDir = openGitDir(repo);
        for (const std::string& id : ids) {
            const bool large = content[id].size() > kCostlyInflateBytes;
            for (const Reader& reader : readers) {
                const std::string what = layout + " " + reader.name + " " + id + " of " +
                                         std::to_string(content[id].size()) + " bytes";
                const bool refused = reader.whole && (large || (id == ids[1] && !headBase.empty()));
                std::pmr::unsynchronized_pool_resource pool;
                GitRepo store(&pool, gitDir.get());
                const test::AsRequest request;
                const Status got = reader.read(store, oid(id));
                EXPECT_EQ(got.ok() ? "read" : errorName(got.error()), refused ? "NoCostlyPlace" : "read") << what;
            }
            // Past the whole-object bound the whole read is refused as too
            // large, and the request goes on without a place.
            if (large) {
                std::pmr::unsynchronized_pool_resource pool;
                GitRepo store(&pool, gitDir.get());
                store.setWholeObjectLimit(uint64_t(1) << 20);
                const test::AsRequest request;
                EXPECT_EQ(blobText(store, id), "ObjectTooLarge") << layout << " " << id;
                EXPECT_EQ(blobText(store, ids[0]), "small\n") << layout;
            }
        }
    }

    held.letGo();
    // The place free, each read takes it and reads as git does.
    FileDesc gitDir = openGitDir(repo);
    for (const std::string& id : ids) {
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo store(&pool, gitDir.get());
        const test::AsRequest request;
        EXPECT_TRUE(blobText(store, id) == content[id]) << id;
        StringWriter streamed;
        ASSERT_TRUE(store.writeBlob(oid(id), streamed).ok()) << id;
        EXPECT_TRUE(streamed.out == content[id]) << id;
    }
}

TEST(SharedPacks, RepackSeenAndRemovedPackStillReadByItsHolder) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a.txt", "first file\n");
    g.write("b.txt", "second file\n");
    g.commit("one");
    g.git({"repack", "-a", "-d", "-q"});
    const std::string a = blobOf(g, "a.txt"), b = blobOf(g, "b.txt");
    const std::vector<std::string> before = packFiles(g);
    ASSERT_EQ(before.size(), 1u);

    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;
    // The holder reads one object, so it has the first pack mapped.
    GitRepo holder(&pool, fd.get());
    EXPECT_EQ(blobText(holder, a), "first file\n");
    EXPECT_EQ(holder.mappedPackCount(), 1u);

    // A second handle shares the index and the pack the holder mapped.
    const size_t shared = sharedPackCount();
    {
        GitRepo other(&pool, fd.get());
        EXPECT_EQ(blobText(other, b), "second file\n");
        EXPECT_EQ(sharedPackCount(), shared);
    }

    // A new commit, then a repack that replaces the pack and deletes the
    // old one while the holder still reads from it.
    g.write("c.txt", "third file\n");
    g.commit("two");
    g.git({"repack", "-a", "-d", "-q"});
    const std::string c = blobOf(g, "c.txt");
    const std::vector<std::string> after = packFiles(g);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_NE(after, before);
    ASSERT_NE(::access((g.path() + "/.git/objects/pack/" + before[0]).c_str(), F_OK), 0);

    // The holder reads an object of the removed pack it never read before.
    EXPECT_EQ(blobText(holder, b), "second file\n");
    // It sees the new object too: a miss lists the packs again.
    EXPECT_EQ(blobText(holder, c), "third file\n");
    EXPECT_EQ(holder.packIndexCount(), 2u);

    // A fresh handle sees only the new pack.
    GitRepo fresh(&pool, fd.get());
    EXPECT_EQ(blobText(fresh, c), "third file\n");
    EXPECT_EQ(blobText(fresh, a), "first file\n");
    EXPECT_EQ(fresh.packIndexCount(), 1u);
}

TEST(SharedPacks, ObjectsLooseThenPackedThenLooseAgain) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a.txt", "packed\n");
    g.commit("one");
    g.git({"repack", "-a", "-d", "-q"});
    g.write("b.txt", "loose\n");
    g.commit("two");
    const std::string a = blobOf(g, "a.txt"), b = blobOf(g, "b.txt");
    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    struct {
        const std::string& id;
        const char* want;
    } cases[] = {{a, "packed\n"}, {b, "loose\n"}};
    for (const auto& c : cases) {
        EXPECT_EQ(blobText(repo, c.id), c.want);
        auto size = repo.getObjectSize(oid(c.id));
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(*size, std::string(c.want).size());
    }
    auto missing = repo.getObject(oid(std::string(40, 'e')), true);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST(SharedPacks, ConcurrentReadersShareOneMapping) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    std::vector<std::pair<std::string, std::string>> files;
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "line " + std::to_string(i) + "\n";
        const std::string path = "f" + std::to_string(i % 7) + ".txt";
        g.write(path, text);
        g.commit("commit " + std::to_string(i));
    }
    g.git({"repack", "-a", "-d", "-q"});
    for (int i = 0; i < 7; ++i) {
        const std::string path = "f" + std::to_string(i) + ".txt";
        files.emplace_back(blobOf(g, path), test::readFile(g.path() + "/" + path));
    }
    std::vector<std::string> commits;
    std::istringstream revs(g.git({"rev-list", "HEAD"}));
    for (std::string line; std::getline(revs, line);) commits.push_back(line);
    ASSERT_EQ(commits.size(), 40u);

    FileDesc fd = openGitDir(g);
    const size_t sharedBefore = sharedPackCount();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                std::pmr::unsynchronized_pool_resource pool;
                GitRepo repo(&pool, fd.get());
                for (size_t k = 0; k < files.size(); ++k) {
                    const auto& [id, want] = files[(k + static_cast<size_t>(t)) % files.size()];
                    if (blobText(repo, id) != want) ++wrong;
                }
                for (const std::string& c : commits) {
                    auto commit = repo.getCommit(oid(c), t % 2 == 0);
                    if (!commit.ok() || *commit == nullptr) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Forty handles, one pack kept for the process.
    EXPECT_EQ(sharedPackCount(), sharedBefore + 1);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    EXPECT_EQ(blobText(repo, files[0].first), files[0].second);
    EXPECT_EQ(repo.packIndexCount(), 1u);
}

std::string headsSummary(GitRepo& repo) {
    auto heads = getHeads(repo, repo.resource());
    if (!heads) return std::string(errorName(heads.error()));
    std::string out;
    for (const Ref& r : *heads) out += std::string(r.label) + " ";
    return out;
}

TEST(SharedRefs, ChangedPackedRefsAndMailmapAreSeen) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write(".mailmap", "First Name <ada@example.org>\n");
    const std::string one = g.commit("one");
    g.git({"branch", "b1"});
    g.git({"pack-refs", "--all"});
    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;

    auto authorOf = [&](GitRepo& repo, const std::string& id) {
        auto c = repo.getCommit(oid(id), true);
        return c.ok() && *c != nullptr ? std::string((*c)->author.name) : std::string("?");
    };
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b1 main ");
        EXPECT_EQ(authorOf(repo, one), "First Name");
    }
    {
        // Read again with nothing changed: the same answers.
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b1 main ");
        EXPECT_EQ(authorOf(repo, one), "First Name");
    }

    // A branch added and packed: git writes a new packed-refs and renames
    // it over the old one. HEAD moves on with a changed .mailmap.
    g.write(".mailmap", "Second Name <ada@example.org>\n");
    const std::string two = g.commit("two");
    g.git({"branch", "b2"});
    g.git({"pack-refs", "--all"});
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b1 b2 main ");
        EXPECT_EQ(authorOf(repo, one), "Second Name");
        auto head = getHEAD(&pool, fd.get());
        ASSERT_TRUE(head.ok() && head->has_value());
        EXPECT_EQ((*head)->text(), two);
    }

    // A branch removed from packed-refs only (loose refs gone too).
    g.git({"branch", "-D", "b1"});
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b2 main ");
    }

    // HEAD back on the first commit: the first mailmap again.
    g.git({"update-ref", "refs/heads/main", one});
    g.git({"pack-refs", "--all"});
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(authorOf(repo, two), "First Name");
    }
}

TEST(SharedRefs, MailmapOnlyReadWhenACommitIs) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write(".mailmap", "Proper <ada@example.org>\n");
    g.write("a.txt", "a\n");
    const std::string one = g.commit("one");
    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    // A blob read needs no mailmap.
    EXPECT_EQ(blobText(repo, blobOf(g, "a.txt")), "a\n");
    EXPECT_TRUE(repo.mailmapText().empty());
    auto c = repo.getCommit(oid(one), false);
    ASSERT_TRUE(c.ok() && *c != nullptr);
    EXPECT_EQ((*c)->author.name, "Proper");
    EXPECT_EQ(repo.mailmapText(), "Proper <ada@example.org>\n");
}

// Versions of one file, each changing a line of the one before, packed so
// that their chains run deep: the blobs' ids in id order and what git gives
// for each.
struct FileVersions {
    std::vector<std::string> blobs;
    std::map<std::string, std::string> want;
};

FileVersions writeFileVersions(test::TempDir& dir, test::FixtureRepo& repo, int versions, int lineCount,
                               const std::string& filler) {
    std::vector<std::string> lines;
    for (int i = 0; i < lineCount; ++i) lines.push_back("line " + std::to_string(i) + filler);
    std::string stream;
    for (int v = 0; v < versions; ++v) {
        lines[static_cast<size_t>(v * 37 % lineCount)] = "line changed by version " + std::to_string(v);
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        const std::string msg = "version " + std::to_string(v);
        stream += "blob\nmark :" + std::to_string(v + 1) + "\ndata " + std::to_string(text.size()) + "\n" + text +
                  "\ncommit refs/heads/main\nmark :" + std::to_string(versions + 1 + v) +
                  "\ncommitter T <t@example.org> " + std::to_string(1700000000 + v) + " +0000\ndata " +
                  std::to_string(msg.size()) + "\n" + msg + "\n" +
                  (v > 0 ? "from :" + std::to_string(versions + v) + "\n" : std::string()) + "M 100644 :" +
                  std::to_string(v + 1) + " file.txt\n\n";
    }
    const std::string streamFile = dir.sub("stream");
    test::writeFile(streamFile, stream);
    test::runCommand({"sh", "-c", "git -C '" + repo.path() + "' fast-import --quiet < '" + streamFile + "'"});
    repo.git({"repack", "-adfq", "--depth=100", "--window=400"});
    const std::string ids = test::runCommand({"sh", "-c",
                                              "git -C '" + repo.path() +
                                                  "' cat-file --batch-all-objects --batch-check='%(objectname) "
                                                  "%(objecttype)' | sed -n 's/ blob$//p'"})
                                .out;
    FileVersions out;
    for (size_t at = 0; at < ids.size(); at = ids.find('\n', at) + 1) out.blobs.push_back(ids.substr(at, 40));
    EXPECT_EQ(out.blobs.size(), static_cast<size_t>(versions));

    // What git gives for each, in one run: "<id> blob <size>\n<bytes>\n".
    test::writeFile(dir.sub("ids"), ids);
    const std::string batch =
        test::runCommand({"sh", "-c", "git -C '" + repo.path() + "' cat-file --batch < '" + dir.sub("ids") + "'"}).out;
    for (size_t at = 0; at < batch.size();) {
        const size_t nl = batch.find('\n', at);
        const size_t size = std::stoul(batch.substr(batch.rfind(' ', nl) + 1, nl - batch.rfind(' ', nl) - 1));
        out.want[batch.substr(at, 40)] = batch.substr(nl + 1, size);
        at = nl + 1 + size + 1;
    }
    EXPECT_EQ(out.want.size(), out.blobs.size());
    return out;
}

// Reads with caching off keep delta bases in a cache that starts small, so
// that a request reading a chain or two does not set up room for thousands,
// and grows while a walk keeps bases. Every version of a file whose chains
// run deep is read on one handle, in the order of their ids, while the cache
// grows under the reads: each must come out as git gives it.
TEST(BaseCache, GrowsUnderAWalkAndEveryReadStaysRight) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    const FileVersions v = writeFileVersions(dir, repo, 400, 200, " as first written");
    ASSERT_EQ(v.blobs.size(), 400u);

    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    size_t firstSlots = 0;
    for (const std::string& id : v.blobs) {
        ASSERT_EQ(blobText(store, id), v.want.at(id)) << id;
        if (firstSlots == 0) firstSlots = store.baseCacheSlots();
    }
    EXPECT_EQ(firstSlots, 256u) << "a first read sets up a small cache";
    EXPECT_GT(store.baseCacheSlots(), 256u) << "a walk of many chains grows it";
    // Read again on the grown cache: the bases moved over still serve.
    for (size_t i = 0; i < v.blobs.size(); i += 7)
        EXPECT_EQ(blobText(store, v.blobs[i]), v.want.at(v.blobs[i])) << v.blobs[i];
}

// Versions of some 40 KiB each, far more than the cache's bytes hold: the
// bases used least recently are dropped to make room, while bases still
// held are found again. Read forwards, backwards and back and forth, every
// version must come out as git gives it, and the cache never holds more
// than its bytes.
TEST(BaseCache, DropsTheLeastRecentBasesPastItsBytesAndEveryReadStaysRight) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("w"));
    const std::string filler = " " + std::string(60, 'x');
    const FileVersions v = writeFileVersions(dir, repo, 240, 640, filler);
    ASSERT_EQ(v.blobs.size(), 240u);
    ASSERT_GT(v.want.begin()->second.size() * v.blobs.size(), 2 * GitRepo::kBaseCacheBytes)
        << "the versions must not all fit";

    FileDesc gitDir = openGitDir(repo);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo store(&pool, gitDir.get());
    std::vector<size_t> order;
    for (size_t i = 0; i < v.blobs.size(); ++i) order.push_back(i);
    for (size_t i = v.blobs.size(); i-- > 0;) order.push_back(i);
    for (size_t i = 0; i < v.blobs.size(); ++i) order.push_back(i % 2 == 0 ? i / 2 : v.blobs.size() - 1 - i / 2);
    size_t most = 0;
    for (size_t i : order) {
        const std::string& id = v.blobs[i];
        ASSERT_EQ(blobText(store, id), v.want.at(id)) << id;
        ASSERT_LE(store.baseCacheBytes(), GitRepo::kBaseCacheBytes) << id;
        most = std::max(most, store.baseCacheBytes());
    }
    // Within one version of full: bases were dropped to make room, not
    // merely never kept.
    EXPECT_GT(most + v.want.begin()->second.size(), GitRepo::kBaseCacheBytes);
}

// Past the stop's grace a page still gathering is cut at its next read of
// the store, before any file of it is opened, and its worker returns; the
// same read goes on once no stop is cutting.
TEST(StopCut, AReadOfTheStoreAfterTheCutEndsAtOnce) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("r"));
    repo.write("a", "a\n");
    const ObjId id = oid(repo.commit("a"));
    FileDesc fd(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::pmr::unsynchronized_pool_resource mem;
    GitRepo r(&mem, fd.get());
    setStopCut(true);
    ScopeExit back([] { setStopCut(false); });
    Result<std::optional<Object>> cut = r.getObjectOwned(id);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(Error(cut.error()), Error::E_ECONNRESET);
    setStopCut(false);
    Result<std::optional<Object>> read = r.getObjectOwned(id);
    ASSERT_TRUE(read.ok()) << errorName(read.error());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->type, ObjectType::commit);
}

}  // namespace
}  // namespace mk::git
