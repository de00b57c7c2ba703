// Refs, HEAD, ref lookup and the mailmap, read from files that git wrote
// and from damaged ones written by hand.
#include "repo/refs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory_resource>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test/costly_request.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

using test::trimmed;

FileDesc openDir(const std::string& path) {
    FileDesc fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

const std::string kA = "1111111111111111111111111111111111111111";
const std::string kB = "2222222222222222222222222222222222222222";
const std::string kC = "3333333333333333333333333333333333333333";

std::string refsSummary(const std::pmr::vector<Ref>& refs) {
    std::string out;
    for (const Ref& r : refs) {
        out += std::string(r.label) + "=" + std::string(r.id.text().substr(0, 1));
        if (r.peeled) out += "^" + std::string(r.peeled->text().substr(0, 1));
        out += " ";
    }
    return out;
}

TEST(Refs, HeadCases) {
    struct {
        const char* name;
        std::string head;  // empty: no HEAD file
        std::string looseMain;
        std::string packed;
        std::string want;  // id, "none", or an error name
    } cases[] = {
        {"symbolic, loose", "ref: refs/heads/main\n", kA + "\n", "", kA},
        {"symbolic, packed only", "ref: refs/heads/main\n", "", "# pack-refs with: peeled\n" + kB + " refs/heads/main\n", kB},
        {"loose wins over packed", "ref: refs/heads/main\n", kA + "\n", kB + " refs/heads/main\n", kA},
        {"unborn branch", "ref: refs/heads/main\n", "", "", "none"},
        {"not in packed-refs", "ref: refs/heads/main\n", "", kB + " refs/heads/other\n", "none"},
        {"detached", kC + "\n", "", "", kC},
        {"detached, newlines only trimmed", kC + "\n\n\n", "", "", kC},
        {"no HEAD file", "", "", "", "none"},
        // As git reads them: ids of either case, white space after an id
        // or around a name; a HEAD that is neither a ref below "refs/" nor
        // an id, a loose ref that is neither, or a packed-refs with a line
        // git dies on, is no HEAD that names nothing: InvalidFormat.
        {"upper-case id", "ABCDEF0123456789ABCDEF0123456789ABCDEF01\n", "", "", "abcdef0123456789abcdef0123456789abcdef01"},
        {"39 digits", kC.substr(1) + "\n", "", "", "InvalidFormat"},
        {"41 digits", kC + "3\n", "", "", "InvalidFormat"},
        {"id with trailing space", kC + " \n", "", "", kC},
        {"name with spaces around it", "ref:  refs/heads/main \t\n", kA + "\n", "", kA},
        {"x", "x", "", "", "InvalidFormat"},
        {"empty HEAD", "\n", "", "", "InvalidFormat"},
        {"bare ref:", "ref:", "", "", "InvalidFormat"},
        {"absolute", "ref: /etc/passwd\n", "", "", "InvalidFormat"},
        {"outside refs/", "ref: HEAD\n", "", "", "InvalidFormat"},
        {"escapes with ..", "ref: refs/../../../../etc/passwd\n", "", "", "none"},
        {"a lock file", "ref: refs/heads/main.lock\n", "", "", "none"},
        {"loose ref to an unborn one", "ref: refs/heads/main\n", "ref: refs/heads/other\n", "", "none"},
        {"loose ref to another", "ref: refs/heads/main\n", "ref: refs/heads/other\n",
         kB + " refs/heads/other\n", kB},
        {"loose ref of neither", "ref: refs/heads/main\n", "x\n", "", "InvalidFormat"},
        {"loose ref to itself", "ref: refs/heads/main\n", "ref: refs/heads/main\n", "", "none"},
        {"packed line not an id", "ref: refs/heads/main\n", "", "xyz refs/heads/main\n", "InvalidFormat"},
        {"packed file of another's lines", "ref: refs/heads/main\n", "", "root:x:0:0:root:/root:/bin/bash\n",
         "InvalidFormat"},
        {"packed peel after nothing", "ref: refs/heads/main\n", "", "^" + kB + "\n" + kB + " refs/heads/main\n",
         "InvalidFormat"},
        {"packed line with three fields", "ref: refs/heads/main\n", "", kB + " refs/heads/main extra\n", "none"},
        {"HEAD over 1024 bytes", std::string(1025, 'a'), "", "", "FileTooBig"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        ::mkdir(dir.sub("refs").c_str(), 0755);
        ::mkdir(dir.sub("refs/heads").c_str(), 0755);
        if (!c.head.empty()) test::writeFile(dir.sub("HEAD"), c.head);
        if (!c.looseMain.empty()) test::writeFile(dir.sub("refs/heads/main"), c.looseMain);
        if (!c.packed.empty()) test::writeFile(dir.sub("packed-refs"), c.packed);
        FileDesc fd = openDir(dir.path());
        auto got = getHEAD(std::pmr::get_default_resource(), fd.get());
        std::string result = !got ? std::string(errorName(got.error()))
                             : !*got ? "none"
                                     : std::string((*got)->text());
        EXPECT_EQ(result, c.want) << c.name;
    }
}

// HEAD as git leaves it in a work tree's repository: unborn, then a loose
// branch, then that branch packed, then detached. The repository map reads
// HEAD the same way.
TEST(Refs, HeadOfARepositoryGitWrote) {
    test::TempDir t;
    test::FixtureRepo repo = test::FixtureRepo::init(t.sub("r"));
    FileDesc gitDir = openDir(repo.path() + "/.git");
    auto head = [&] {
        auto got = getHEAD(std::pmr::get_default_resource(), gitDir.get());
        return !got ? std::string(errorName(got.error())) : !*got ? "none" : std::string((*got)->text());
    };
    EXPECT_EQ(head(), "none");  // unborn

    repo.write("a", "a\n");
    const std::string first = repo.commit("a");
    EXPECT_EQ(head(), first);

    repo.git({"pack-refs", "--all", "--prune"});
    struct stat st;
    ASSERT_NE(::stat((repo.path() + "/.git/refs/heads/main").c_str(), &st), 0);  // packed only
    EXPECT_EQ(head(), first);

    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(head(), first);
}

// HEAD, loose refs and packed-refs are kept between reads while their files
// stay as they were; each change git makes is seen by the next read. The
// files are dated ten seconds back first, old enough to be kept.
TEST(Refs, ChangedRefFilesAreSeenAtOnce) {
    test::TempDir t;
    test::FixtureRepo repo = test::FixtureRepo::init(t.sub("r"));
    const std::string gitPath = repo.path() + "/.git";
    FileDesc gitDir = openDir(gitPath);
    auto age = [&] {
        timespec past[2];
        ::clock_gettime(CLOCK_REALTIME, &past[0]);
        past[0].tv_sec -= 10;
        past[1] = past[0];
        for (const char* f : {"HEAD", "refs/heads/main", "refs/heads/topic", "packed-refs"})
            (void)::utimensat(AT_FDCWD, (gitPath + "/" + f).c_str(), past, 0);
    };
    auto head = [&] {
        auto got = getHEAD(std::pmr::get_default_resource(), gitDir.get());
        return !got ? std::string(errorName(got.error())) : !*got ? "none" : std::string((*got)->text());
    };
    auto heads = [&] {
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo store(&pool, gitDir.get());
        auto got = getHeads(store, &pool);
        if (!got) return std::string(errorName(got.error()));
        std::string out;
        for (const Ref& r : *got) out += std::string(r.label) + "=" + std::string(r.id.text()) + " ";
        return out;
    };
    repo.write("a", "a\n");
    const std::string first = repo.commit("first");
    repo.write("a", "b\n");
    const std::string second = repo.commit("second");

    age();
    EXPECT_EQ(head(), second);
    EXPECT_EQ(head(), second);  // from what was kept
    repo.git({"update-ref", "refs/heads/main", first});
    EXPECT_EQ(head(), first);

    // Rewritten in place: the same file and size, a new time.
    age();
    EXPECT_EQ(head(), first);
    test::writeFile(gitPath + "/refs/heads/main", second + "\n");
    EXPECT_EQ(head(), second);

    // Packed, then a branch added to packed-refs and HEAD moved onto it.
    repo.git({"pack-refs", "--all", "--prune"});
    age();
    EXPECT_EQ(heads(), "main=" + second + " ");
    EXPECT_EQ(head(), second);
    repo.git({"branch", "topic", first});
    repo.git({"pack-refs", "--all", "--prune"});
    age();
    EXPECT_EQ(heads(), "main=" + second + " topic=" + first + " ");
    repo.git({"symbolic-ref", "HEAD", "refs/heads/topic"});
    EXPECT_EQ(head(), first);
    repo.git({"update-ref", "refs/heads/topic", second});  // loose again, over the packed one
    EXPECT_EQ(head(), second);
    EXPECT_EQ(heads(), "main=" + second + " topic=" + second + " ");
}

TEST(Refs, ListsFromPackedAndLooseFiles) {
    test::TempDir dir;
    for (const char* d : {"refs", "refs/heads", "refs/heads/feature", "refs/tags"}) ::mkdir(dir.sub(d).c_str(), 0755);
    test::writeFile(dir.sub("packed-refs"),
                    "# pack-refs with: peeled fully-peeled sorted\n" +
                    kA + " refs/heads/main\n"
                    "^" + kC + "\n" +           // after a branch: not a tag's peel
                    kA + " refs/heads/stale\n" +
                    "ABCDEF0123456789ABCDEF0123456789ABCDEF01 refs/heads/upper\n" +  // as git reads it
                    kB + " refs/heads/a b\n" +                                       // a name git refuses: skipped
                    kB + " refs/tags/v1\n"
                    "^" + kC + "\n" +
                    kA + " refs/tags/light\n" +
                    kA + " refs/remotes/origin/main\n" +
                    "\n" +
                    kC + " refs/heads/after-empty-line\n");
    test::writeFile(dir.sub("refs/heads/stale"), kB + "\n");     // replaces the packed id in place
    test::writeFile(dir.sub("refs/heads/feature/x"), kC + "\n");
    test::writeFile(dir.sub("refs/heads/bad"), std::string(40, 'z'));  // skipped
    test::writeFile(dir.sub("refs/tags/v1"), kA + "\n");               // loose tag: no peel
    test::writeFile(dir.sub("refs/tags/loose"), kB);                    // exactly 40 bytes
    ASSERT_EQ(::symlink("main", dir.sub("refs/heads/link").c_str()), 0);  // not a file: skipped

    FileDesc fd = openDir(dir.path());
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    auto heads = getHeads(repo, &pool);
    ASSERT_TRUE(heads.ok()) << errorName(heads.error());
    // The packed ones first in file order; "feature/x" from its folder.
    EXPECT_EQ(refsSummary(*heads).substr(0, 26), "main=1^1 stale=2^2 upper=a") << refsSummary(*heads);
    EXPECT_NE(refsSummary(*heads).find("feature/x=3^3 "), std::string::npos) << refsSummary(*heads);
    EXPECT_EQ(heads->size(), 4u) << refsSummary(*heads);

    auto tags = getTags(repo, &pool);
    ASSERT_TRUE(tags.ok());
    std::string t = refsSummary(*tags);
    EXPECT_EQ(t.substr(0, 16), "v1=1 light=1 loo") << t;  // v1: the loose id, the peel dropped
    EXPECT_EQ(tags->size(), 3u) << t;

    // Packed only: the "^" line gives the peel.
    ::unlink(dir.sub("refs/tags/v1").c_str());
    tags = getTags(repo, &pool);
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(refsSummary(*tags).substr(0, 8), "v1=2^3 l");

    // A loose ref shorter than an id fails the list.
    test::writeFile(dir.sub("refs/tags/short"), "1234\n");
    tags = getTags(repo, &pool);
    ASSERT_FALSE(tags.ok());
    EXPECT_EQ(errorName(tags.error()), "EndOfStream");
}

// A listing of loose refs is caught by the CPU time its request spent, as
// an object lookup is: with the one place held elsewhere, a request that
// has spent nothing lists them, one past its bound is refused at the first
// ref file (NoCostlyPlace), and the place given back, it lists them again.
TEST(Refs, ALooseRefListingIsCaughtByItsCpuTime) {
    test::TempDir dir;
    for (const char* d : {"refs", "refs/heads", "refs/tags"}) ::mkdir(dir.sub(d).c_str(), 0755);
    for (const char* name : {"a", "b", "c"}) test::writeFile(dir.sub(std::string("refs/tags/") + name), kA + "\n");
    FileDesc fd = openDir(dir.path());
    // Spins this thread until it has used more CPU time than a request may
    // without a place: bounded, as the thread's clock runs while it spins.
    auto spendCpu = [] {
        const auto used = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        };
        const int64_t until = used() + std::chrono::nanoseconds(kCostlyCpuFree).count() * 3 / 2;
        volatile uint64_t sink = 0;
        while (used() < until) sink = sink + 1;
    };
    auto listed = [&](bool spent) -> std::string {
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        const test::AsRequest request;
        if (spent) spendCpu();
        auto tags = getTags(repo, &pool);
        return tags ? std::to_string(tags->size()) + " tags" : std::string(errorName(tags.error()));
    };
    const test::OnePlace onePlace;
    test::PlaceHeldElsewhere held;
    EXPECT_EQ(listed(false), "3 tags");
    EXPECT_EQ(listed(true), "NoCostlyPlace");
    held.letGo();
    EXPECT_EQ(listed(true), "3 tags");
}

TEST(Refs, MissingRefFoldersAreEmptyLists) {
    test::TempDir dir;
    FileDesc fd = openDir(dir.path());
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    auto heads = getHeads(repo, &pool);
    auto tags = getTags(repo, &pool);
    ASSERT_TRUE(heads.ok() && tags.ok());
    EXPECT_TRUE(heads->empty());
    EXPECT_TRUE(tags->empty());

    test::writeFile(dir.sub("packed-refs"), kA + " refs/heads/main\n");
    heads = getHeads(repo, &pool);
    ASSERT_TRUE(heads.ok());
    EXPECT_EQ(refsSummary(*heads), "main=1^1 ");
}

// After a push: which branch a HEAD naming no branch is pointed at, from
// the refs the push left (loose and packed alike), and every HEAD that is
// left as it is.
TEST(Refs, UnbornHeadAdoptsThePushedBranch) {
    struct {
        const char* name;
        std::string head;                // empty: no HEAD file
        std::vector<std::string> loose;  // branches under refs/heads
        std::string packed;
        std::string want;  // the branch, or "stays"
    } cases[] = {
        {"main pushed, HEAD names master", "ref: refs/heads/master\n", {"main"}, "", "main"},
        {"main among others", "ref: refs/heads/master\n", {"dev", "main", "zz"}, "", "main"},
        {"main packed", "ref: refs/heads/master\n", {"dev"}, kA + " refs/heads/main\n", "main"},
        {"master when HEAD names another default", "ref: refs/heads/trunk\n", {"dev", "master"}, "", "master"},
        {"main preferred to master", "ref: refs/heads/trunk\n", {"master", "main"}, "", "main"},
        {"the single branch", "ref: refs/heads/master\n", {"feat/x"}, "", "feat/x"},
        {"several others", "ref: refs/heads/master\n", {"a", "b"}, "", "stays"},
        {"nothing pushed", "ref: refs/heads/master\n", {}, "", "stays"},
        {"HEAD's branch exists", "ref: refs/heads/master\n", {"master", "main"}, "", "stays"},
        {"HEAD's branch packed", "ref: refs/heads/master\n", {"main"}, kB + " refs/heads/master\n", "stays"},
        {"detached", kC + "\n", {"main"}, "", "stays"},
        {"a symbolic ref outside the branches", "ref: refs/tags/v1\n", {"main"}, "", "stays"},
        {"no HEAD file", "", {"main"}, "", "stays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ::mkdir(dir.sub("refs").c_str(), 0755);
        ::mkdir(dir.sub("refs/heads").c_str(), 0755);
        ::mkdir(dir.sub("refs/heads/feat").c_str(), 0755);
        if (!c.head.empty()) test::writeFile(dir.sub("HEAD"), c.head);
        for (const std::string& b : c.loose) test::writeFile(dir.sub("refs/heads/" + b), kC + "\n");
        if (!c.packed.empty()) test::writeFile(dir.sub("packed-refs"), c.packed);
        FileDesc fd = openDir(dir.path());
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        auto got = headToAdopt(repo, &pool);
        ASSERT_TRUE(got.ok()) << errorName(got.error());
        EXPECT_EQ(*got ? std::string(**got) : "stays", c.want);
    }
}

TEST(Refs, RefPathsStayInsideTheRepository) {
    for (const char* bad : {"", "refs/", "HEAD", "/etc/passwd", "refs/../config", "refs/heads/..", "objects/x"})
        EXPECT_FALSE(isSafeRefPath(bad)) << bad;
    EXPECT_FALSE(isSafeRefPath(std::string_view("refs/heads/a\0b", 14)));
    for (const char* good : {"refs/heads/main", "refs/heads/feature/x", "refs/tags/v1.0"})
        EXPECT_TRUE(isSafeRefPath(good)) << good;
}

// Ref names as git takes them, each case told by the table and by git's own
// `check-ref-format` alike, so that the table cannot drift from git.
TEST(Refs, RefNamesAsGitTakesThem) {
    struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"refs/heads/main", true},
        {"refs/heads/feature/x", true},
        {"refs/tags/v1.0", true},
        {"refs/heads/x.lockx", true},
        {"refs/heads/ab.LOCK", true},
        {"refs/heads/lock", true},
        {"refs/heads/@", true},
        {"refs/heads/a@b", true},
        {"refs/heads/a{", true},
        {"refs/heads/-x", true},
        {"refs/heads/\xc3\xa9t\xc3\xa9", true},
        {"refs/heads/\xff", true},
        {"refs/heads/main.lock", false},
        {"refs/heads/.lock", false},
        {"refs/heads/a.lock.lock", false},
        {"refs/heads/a.lock/b", false},
        {"refs/heads/.x", false},
        {"refs/heads/a/./b", false},
        {"refs/heads/x.", false},
        {"refs/heads/a..b", false},
        {"refs/heads/a@{b", false},
        {"refs/heads/@{", false},
        {"@", false},
        {"main", false},
        {"refs/heads/x/", false},
        {"refs/heads//x", false},
        {"/refs/heads/x", false},
        {"refs/heads/a b", false},
        {"refs/heads/a\tb", false},
        {"refs/heads/a\x7f", false},
        {"refs/heads/a\x01", false},
        {"refs/heads/a~1", false},
        {"refs/heads/a^", false},
        {"refs/heads/a:b", false},
        {"refs/heads/a?", false},
        {"refs/heads/a*", false},
        {"refs/heads/a[", false},
        {"refs/heads/a\\b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRefNameValid(c.name), c.valid);
        const test::CommandResult git = test::runCommand({"git", "check-ref-format", c.name}, "", {}, false);
        EXPECT_EQ(git.status == 0, c.valid) << "git check-ref-format says otherwise";
    }
}

// The files git leaves beside its refs while it updates them ("main.lock",
// empty at first, then whole), and after a kill, are no branches or tags,
// nor is any name git refuses, loose or packed: the lists hold what
// `git for-each-ref` lists, and neither HEAD nor a lookup follows them.
TEST(Refs, LockFilesAndOtherNamesGitRefusesAreNoRefs) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a.txt", "a\n");
    const std::string id = g.commit("first");
    g.git({"branch", "packed"});
    g.git({"tag", "t1"});
    g.git({"pack-refs", "--all"});
    const std::string git = g.path() + "/.git";
    for (const char* d : {"refs/heads/dir.lock", "refs/heads/ok", "refs/heads/.tmpdir", "refs/tags/sub"})
        ASSERT_EQ(::mkdir((git + "/" + d).c_str(), 0755), 0) << d;
    test::writeFile(git + "/refs/heads/main.lock", "");  // as git opens it
    test::writeFile(git + "/refs/heads/whole.lock", id + "\n");
    test::writeFile(git + "/refs/heads/half.lock", id.substr(0, 20));
    test::writeFile(git + "/refs/heads/dir.lock/x", id + "\n");
    test::writeFile(git + "/refs/heads/.tmpdir/y", id + "\n");
    test::writeFile(git + "/refs/heads/.tmp", id + "\n");
    test::writeFile(git + "/refs/heads/a b", id + "\n");
    test::writeFile(git + "/refs/heads/ok/y", id + "\n");
    test::writeFile(git + "/refs/tags/v1.lock", id + "\n");
    test::writeFile(git + "/refs/tags/sub/t2.lock", "");
    // Sorted, as the header says: git looks names up by halves.
    test::writeFile(git + "/packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" +
                                              id + " refs/heads/main\n" +
                                              id + " refs/heads/packed\n" +
                                              id + " refs/heads/packed.lock\n^" + id + "\n" +
                                              id + " refs/heads/zz\n" +
                                              id + " refs/tags/p..q\n" +
                                              id + " refs/tags/t1\n");

    FileDesc fd = openDir(git);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    auto listed = [&](const char* prefix) {
        auto refs = std::string_view(prefix) == "refs/heads" ? getHeads(repo, &pool) : getTags(repo, &pool);
        EXPECT_TRUE(refs.ok()) << errorName(refs.error());
        std::vector<std::string> out;
        if (refs.ok())
            for (const Ref& r : *refs) out.push_back(std::string(r.label) + " " + std::string(r.id.text()));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto gitListed = [&](const char* prefix) {
        std::istringstream text(
            g.git({"for-each-ref", "--format=%(refname:strip=2) %(objectname)", std::string(prefix)}));
        std::vector<std::string> out;
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    };
    EXPECT_EQ(listed("refs/heads"), gitListed("refs/heads"));
    EXPECT_EQ(listed("refs/heads"),
              (std::vector<std::string>{"main " + id, "ok/y " + id, "packed " + id, "zz " + id}));
    EXPECT_EQ(listed("refs/tags"), gitListed("refs/tags"));
    EXPECT_EQ(listed("refs/tags"), (std::vector<std::string>{"t1 " + id}));

    for (const char* name : {"main.lock", "whole.lock", "dir.lock/x", "packed.lock", "a b", "v1.lock", "p..q"}) {
        auto r = lookupRef(repo, name);
        ASSERT_TRUE(r.ok()) << name << ": " << errorName(r.error());
        EXPECT_FALSE(r->has_value()) << name;
    }
    auto main = lookupRef(repo, "main");
    ASSERT_TRUE(main.ok() && main->has_value());
    EXPECT_EQ((*main)->id.text(), id);

    // HEAD naming a lock file, whole or not, names no ref.
    test::writeFile(git + "/HEAD", "ref: refs/heads/whole.lock\n");
    auto head = getHEAD(&pool, fd.get());
    ASSERT_TRUE(head.ok()) << errorName(head.error());
    EXPECT_FALSE(head->has_value());
    test::writeFile(git + "/HEAD", "ref: refs/heads/packed.lock\n");
    head = getHEAD(&pool, fd.get());
    ASSERT_TRUE(head.ok()) << errorName(head.error());
    EXPECT_FALSE(head->has_value());
}

// Refs as git writes them, and the lookup of a ref name over them.
TEST(Refs, LookupAgainstGit) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a.txt", "a\n");
    std::string first = g.commit("first");
    g.write("b.txt", "b\n");
    std::string second = g.commit("second");
    g.git({"branch", "feature/x", first});
    g.git({"tag", "light", first});
    g.git({"tag", "-a", "-m", "note", "annotated", first});
    g.git({"tag", "-a", "-m", "of a tree", "treetag", second + "^{tree}"});
    g.git({"tag", "-a", "-m", "of a tag", "tagtag", "annotated"});
    g.git({"branch", "both", second});
    g.git({"tag", "both", first});
    g.git({"branch", std::string(40, 'b'), first});  // 40 bytes: never read as a name
    g.git({"pack-refs", "--all"});
    g.git({"branch", "loose-after-pack", first});
    g.git({"branch", "-f", "feature/x", second});  // loose over packed

    FileDesc fd = openDir(g.path() + "/.git");
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());

    // The lists hold what git lists.
    auto heads = getHeads(repo, &pool);
    ASSERT_TRUE(heads.ok());
    std::string want = g.git({"for-each-ref", "--format=%(refname:strip=2) %(objectname)", "refs/heads"});
    std::vector<std::string> got;
    for (const Ref& r : *heads) got.push_back(std::string(r.label) + " " + std::string(r.id.text()));
    std::sort(got.begin(), got.end());
    std::string joined;
    for (auto& s : got) joined += s + "\n";
    EXPECT_EQ(joined, want);
    auto tags = getTags(repo, &pool);
    ASSERT_TRUE(tags.ok());
    for (const Ref& r : *tags) {
        EXPECT_EQ(r.id.text(), trimmed(g.git({"rev-parse", "refs/tags/" + std::string(r.label)}))) << r.label;
        if (r.label == "annotated") {
            ASSERT_TRUE(r.peeled.has_value());
            EXPECT_EQ(r.peeled->text(), first);
        }
        if (r.label == "light") {
            EXPECT_FALSE(r.peeled.has_value());
        }
    }

    auto head = getHEAD(&pool, fd.get());
    ASSERT_TRUE(head.ok() && head->has_value());
    EXPECT_EQ((*head)->text(), second);
    g.git({"checkout", "-q", "--detach", first});
    head = getHEAD(&pool, fd.get());
    ASSERT_TRUE(head.ok() && head->has_value());
    EXPECT_EQ((*head)->text(), first);

    struct {
        std::string name;
        std::string want;  // commit id, "none", or an error name
    } cases[] = {
        {"main", second},
        {"feature/x", second},
        {"loose-after-pack", first},
        {"light", first},
        {"annotated", first},
        {"both", second},  // the branch wins
        {first, first},
        {[&] { std::string up = first; for (char& c : up) c = static_cast<char>(toupper(c)); return up; }(), "none"},
        {std::string(40, 'b'), "none"},
        {"treetag", "none"},
        {"tagtag", "none"},
        {"nothing", "none"},
        {std::string(39, 'b'), "none"},
    };
    for (const auto& c : cases) {
        auto r = lookupRef(repo, c.name);
        std::string result = !r ? std::string(errorName(r.error())) : !*r ? "none" : std::string((*r)->id.text());
        EXPECT_EQ(result, c.want) << c.name;
        if (r.ok() && r->has_value()) {
            EXPECT_EQ((*r)->commit->tree.text().size(), 40u);
        }
    }

    // A branch whose commit is gone.
    test::writeFile(g.path() + "/.git/refs/heads/broken", "0123456789012345678901234567890123456789\n");
    auto broken = lookupRef(repo, "broken");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(errorName(broken.error()), "HeadNotCommit");
}

TEST(Mailmap, AppliedToEveryCommitRead) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write(".mailmap",
            "# Ignored Name <ada@example.org>\n"
            "Proper Ada <proper@example.org> <ada@example.org>\n"
            "<proper@example.org> <ADA2@example.org>\n"
            "Lone Name <lone@example.org>\n");
    std::string id = g.commit("one");

    FileDesc fd = openDir(g.path() + "/.git");
    std::pmr::unsynchronized_pool_resource pool;
    {
        GitRepo repo(&pool, fd.get());
        ASSERT_TRUE(repo.loadMailmap().ok());
        auto c = repo.getCommit(*ObjId::fromHex(id), true);
        ASSERT_TRUE(c.ok() && *c != nullptr);
        EXPECT_EQ((*c)->author.name, "Proper Ada");
        EXPECT_EQ((*c)->author.email, "proper@example.org");
        EXPECT_EQ((*c)->committer.name, "Proper Ada");
    }

    struct {
        const char* name;
        const char* email;
        const char* wantName;
        const char* wantEmail;
    } cases[] = {
        {"Anyone", "ada@example.org", "Proper Ada", "proper@example.org"},
        {"Anyone", "ADA2@example.org", "Proper Ada", "proper@example.org"},  // address, then name
        {"Anyone", "Ada@example.org", "Anyone", "Ada@example.org"},           // case matters
        {"Anyone", "lone@example.org", "Lone Name", "lone@example.org"},
        {"Anyone", "other@example.org", "Anyone", "other@example.org"},
    };
    const std::string text = test::readFile(g.path() + "/.mailmap");
    for (const auto& c : cases) {
        std::pmr::unordered_map<std::string_view, std::string_view> names(&pool), emails(&pool);
        parseMailmap(text, names, emails);
        std::string_view email = c.email, name = c.name;
        if (auto e = emails.find(email); e != emails.end()) email = e->second;
        if (auto n = names.find(email); n != names.end()) name = n->second;
        EXPECT_EQ(name, c.wantName) << c.email;
        EXPECT_EQ(email, c.wantEmail) << c.email;
    }
}

TEST(Mailmap, AbsentOrNotAFileLeavesNamesAlone) {
    test::TempDir dir;
    std::pmr::unsynchronized_pool_resource pool;
    // No HEAD at all.
    {
        FileDesc fd = openDir(dir.path());
        GitRepo repo(&pool, fd.get());
        EXPECT_TRUE(repo.loadMailmap().ok());
        EXPECT_TRUE(repo.mailmapText().empty());
    }
    // .mailmap is a folder.
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write(".mailmap/x", "Proper <ada@example.org>\n");
    std::string id = g.commit("one");
    FileDesc fd = openDir(g.path() + "/.git");
    GitRepo repo(&pool, fd.get());
    ASSERT_TRUE(repo.loadMailmap().ok());
    EXPECT_TRUE(repo.mailmapText().empty());
    auto c = repo.getCommit(*ObjId::fromHex(id), true);
    ASSERT_TRUE(c.ok() && *c != nullptr);
    EXPECT_EQ((*c)->author.name, "Ada Lovelace");
}

}  // namespace
}  // namespace mk::git
