// What a push stopped midway leaves, removed at start-up: only that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "repo/push_leftovers.h"
#include "support/fd.h"
#include "support/run.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PushLeftovers, RefLocksAloneAreRemoved) {
    test::TempDir dir;
    const std::string repo = dir.sub("repo"), outside = dir.sub("outside");
    for (const std::string& d : {repo + "/refs/heads/a/b", repo + "/refs/tags/d.lock", repo + "/objects/pack", outside})
        std::filesystem::create_directories(d);
    const std::vector<std::string> locks = {"HEAD.lock", "packed-refs.lock", "refs/heads/main.lock",
                                            "refs/heads/a/b/c.lock"};
    const std::vector<std::string> kept = {"HEAD", "config.lock", "refs/heads/main", "refs/heads/.lock",
                                           "objects/pack/x.lock", "refs/tags/d.lock/e"};
    for (const std::string& f : locks) test::writeFile(repo + "/" + f, "x");
    for (const std::string& f : kept) test::writeFile(repo + "/" + f, "x");
    test::writeFile(outside + "/far.lock", "x");
    std::filesystem::create_directory_symlink(outside, repo + "/refs/heads/link");
    std::filesystem::create_symlink(outside + "/far.lock", repo + "/refs/heads/linked.lock");

    FileDesc fd(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // What a start that may not sweep names is what a sweep removes.
    EXPECT_EQ(sorted(findLeftovers(fd.get())), sorted(locks));
    EXPECT_EQ(removeRefLocks(fd.get()), locks.size());
    for (const std::string& f : locks) EXPECT_FALSE(std::filesystem::exists(repo + "/" + f)) << f;
    for (const std::string& f : kept) EXPECT_TRUE(std::filesystem::exists(repo + "/" + f)) << f;
    EXPECT_TRUE(std::filesystem::exists(outside + "/far.lock"));
    EXPECT_TRUE(std::filesystem::is_symlink(repo + "/refs/heads/linked.lock"));
    EXPECT_EQ(removeRefLocks(fd.get()), 0u);
}

// The keeps receive-pack writes ("receive-pack PID on HOST\n") go once their
// receive-pack has: not while it runs, not one of another machine, not one
// whose text git would not have written as it stands (a process id no
// kernel here gives, a line feed missing or doubled), and nothing else that
// ends in ".keep".
TEST(PushLeftovers, OnlyTheKeepsOfGoneReceivePacksAreRemoved) {
    test::TempDir dir;
    const std::string repo = dir.sub("repo"), packs = repo + "/objects/pack/";
    std::filesystem::create_directories(packs);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string here = std::string(" on ") + host;
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    // A receive-pack at work: it waits for the commands of a push.
    test::FixtureRepo::init(dir.sub("bare"), true);
    ChildSpec spec;
    spec.argv = {"git", "receive-pack", dir.sub("bare")};
    auto running = spawnPiped(spec);
    ASSERT_TRUE(running.ok());
    // Its advertisement says it has started.
    char first[4];
    ASSERT_EQ(::read(running->out.get(), first, sizeof first), static_cast<ssize_t>(sizeof first));

    // The kernel hands out process ids below pid_max.
    const uint64_t pidMax = std::stoull(test::readFile("/proc/sys/kernel/pid_max"));
    const std::string gone = std::to_string(ended);
    const struct {
        std::string text;
        bool removed;
    } cases[] = {
        {"receive-pack " + gone + here + "\n", true},
        // Its process id taken since by a process that is no receive-pack.
        {"receive-pack " + std::to_string(::getpid()) + here + "\n", true},
        // The largest id the kernel gives (no process is likely to hold it).
        {"receive-pack " + std::to_string(pidMax - 1) + here + "\n", true},
        {"receive-pack " + std::to_string(running->pid) + here + "\n", false},
        {"receive-pack " + gone + " on another-" + host + "\n", false},
        {"receive-pack " + gone + here + ".example\n", false},
        {"receive-pack" + here + "\n", false},
        {"receive-pack " + gone + "x" + here + "\n", false},
        {"fetch-pack " + gone + here + "\n", false},
        {"kept by hand\n", false},
        {"", false},
        // Process ids git never prints: zero, leading zeros, a sign, and ids
        // no process here can have.
        {"receive-pack 0" + here + "\n", false},
        {"receive-pack 0" + gone + here + "\n", false},
        {"receive-pack 0004000000" + here + "\n", false},
        {"receive-pack +" + gone + here + "\n", false},
        {"receive-pack " + std::to_string(pidMax) + here + "\n", false},
        {"receive-pack 4294967297" + here + "\n", false},
        {"receive-pack 99999999999999999999999" + here + "\n", false},
        // Anything but the one line feed at the end.
        {"receive-pack " + gone + here, false},
        {"receive-pack " + gone + here + "\n\n", false},
        {"receive-pack " + gone + here + " \n", false},
        {"receive-pack " + gone + here + "\nmore\n", false},
        {"receive-pack " + gone + here + "\r\n", false},
        {"receive-pack  " + gone + here + "\n", false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) test::writeFile(packs + "pack-" + std::to_string(i) + ".keep", cases[i].text);
    const std::string orphan = "receive-pack " + gone + here + "\n";
    test::writeFile(packs + "other.keep", orphan);
    test::writeFile(dir.sub("outside"), orphan);
    std::filesystem::create_symlink(dir.sub("outside"), packs + "pack-link.keep");

    FileDesc fd(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    size_t orphans = 0;
    std::vector<std::string> named;
    for (size_t i = 0; i < std::size(cases); ++i) {
        orphans += cases[i].removed;
        if (cases[i].removed) named.push_back("objects/pack/pack-" + std::to_string(i) + ".keep");
    }
    EXPECT_EQ(sorted(findLeftovers(fd.get())), sorted(named));
    EXPECT_EQ(removeOrphanedPackKeeps(fd.get()), orphans);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(std::filesystem::exists(packs + "pack-" + std::to_string(i) + ".keep"), !cases[i].removed)
            << cases[i].text;
    EXPECT_TRUE(std::filesystem::exists(packs + "other.keep"));
    EXPECT_TRUE(std::filesystem::is_symlink(packs + "pack-link.keep"));
    killAndReap(running->pid);
}


// A repository directory's lock as another server on this machine holds
// it: its own open of the file, so that the kernel tells the two apart.
FileDesc lockAs(const std::string& dir, int op) {
    FileDesc fd(::open((dir + "/" + kServersLock).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid() || ::flock(fd.get(), op | LOCK_NB) != 0) return FileDesc();
    return fd;
}

// A start sweeps each repository directory (mirrors, owned, or one for
// both) only when no other server holds it, and holds every one shared
// afterwards, in handles closed on exec: a later start finds them held and
// leaves them alone, and may take them once this server has gone.
TEST(PushLeftovers, AStartSweepsOnlyTheDirectoriesNoOtherServerHolds) {
    const struct {
        const char* name;
        bool oneDir;        // mirrors and owned repositories in one directory
        bool otherMirrors;  // another server holds the mirror directory
        bool otherOwned;    // ... the owned one (in one directory: the same)
    } cases[] = {
        {"alone", false, false, false},
        {"mirrors held", false, true, false},
        {"owned held", false, false, true},
        {"both held", false, true, true},
        {"one directory, alone", true, false, false},
        {"one directory, held", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string mirrors = dir.sub("mirrors"), owned = c.oneDir ? mirrors : dir.sub("owned");
        const std::string mirrorRepo = mirrors + "/m.git", ownedRepo = owned + "/01ARZ3NDEKTSV4RRFFQ69G5FAV";
        std::vector<SweptRepo> repos;
        for (const std::string& repo : {mirrorRepo, ownedRepo}) {
            std::filesystem::create_directories(repo + "/objects/tmp_objdir-incoming-x");
            std::filesystem::create_directories(repo + "/refs/heads");
            test::writeFile(repo + "/refs/heads/main.lock", "x");
            SweptRepo r;
            r.name = repo == mirrorRepo ? "m" : "o";
            r.mirror = repo == mirrorRepo;
            r.path = repo;
            repos.push_back(std::move(r));
        }
        std::vector<FileDesc> others;
        if (c.otherMirrors) others.push_back(lockAs(mirrors, LOCK_SH));
        if (c.otherOwned && !c.oneDir) others.push_back(lockAs(owned, LOCK_SH));
        for (const FileDesc& o : others) ASSERT_TRUE(o.valid());

        auto holds = holdAndSweepRepoDirs(repos, mirrors, owned);
        ASSERT_TRUE(holds.ok()) << errorName(holds.error());
        EXPECT_EQ(holds->size(), c.oneDir ? 1u : 2u);
        for (const auto& [repo, held] : {std::pair{mirrorRepo, c.otherMirrors}, std::pair{ownedRepo, c.otherOwned}}) {
            SCOPED_TRACE(repo);
            EXPECT_EQ(std::filesystem::exists(repo + "/objects/tmp_objdir-incoming-x"), held);
            EXPECT_EQ(std::filesystem::exists(repo + "/refs/heads/main.lock"), held);
        }
        for (const FileDesc& h : *holds) EXPECT_NE(::fcntl(h.get(), F_GETFD) & FD_CLOEXEC, 0);
        // Held shared now: a later start cannot have it alone, while
        // another server shares it.
        others.clear();
        for (const std::string& d : {mirrors, owned}) {
            EXPECT_FALSE(lockAs(d, LOCK_EX).valid()) << d;
            EXPECT_TRUE(lockAs(d, LOCK_SH).valid()) << d;
        }
        holds->clear();
        for (const std::string& d : {mirrors, owned}) EXPECT_TRUE(lockAs(d, LOCK_EX).valid()) << d;
    }
}

}  // namespace
}  // namespace mk
