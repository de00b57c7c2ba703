// What a push stopped midway leaves, removed at start-up: only that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "repo/push_leftovers.h"
#include "support/fd.h"
#include "support/run.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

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
    EXPECT_EQ(removeRefLocks(fd.get()), locks.size());
    for (const std::string& f : locks) EXPECT_FALSE(std::filesystem::exists(repo + "/" + f)) << f;
    for (const std::string& f : kept) EXPECT_TRUE(std::filesystem::exists(repo + "/" + f)) << f;
    EXPECT_TRUE(std::filesystem::exists(outside + "/far.lock"));
    EXPECT_TRUE(std::filesystem::is_symlink(repo + "/refs/heads/linked.lock"));
    EXPECT_EQ(removeRefLocks(fd.get()), 0u);
}

// The keeps receive-pack writes ("receive-pack PID on HOST") go once their
// receive-pack has: not while it runs, not one of another machine, and
// nothing else that ends in ".keep".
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

    const struct {
        std::string text;
        bool removed;
    } cases[] = {
        {"receive-pack " + std::to_string(ended) + here + "\n", true},
        {"receive-pack " + std::to_string(ended) + here, true},
        // Its process id taken since by a process that is no receive-pack.
        {"receive-pack " + std::to_string(::getpid()) + here + "\n", true},
        {"receive-pack " + std::to_string(running->pid) + here + "\n", false},
        {"receive-pack " + std::to_string(ended) + " on another-" + host + "\n", false},
        {"receive-pack " + std::to_string(ended) + here + ".example\n", false},
        {"receive-pack 0" + here + "\n", false},
        {"receive-pack" + here + "\n", false},
        {"receive-pack " + std::to_string(ended) + "x" + here + "\n", false},
        {"fetch-pack " + std::to_string(ended) + here + "\n", false},
        {"kept by hand\n", false},
        {"", false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) test::writeFile(packs + "pack-" + std::to_string(i) + ".keep", cases[i].text);
    const std::string orphan = "receive-pack " + std::to_string(ended) + here + "\n";
    test::writeFile(packs + "other.keep", orphan);
    test::writeFile(dir.sub("outside"), orphan);
    std::filesystem::create_symlink(dir.sub("outside"), packs + "pack-link.keep");

    FileDesc fd(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(removeOrphanedPackKeeps(fd.get()), 3u);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(std::filesystem::exists(packs + "pack-" + std::to_string(i) + ".keep"), !cases[i].removed)
            << cases[i].text;
    EXPECT_TRUE(std::filesystem::exists(packs + "other.keep"));
    EXPECT_TRUE(std::filesystem::is_symlink(packs + "pack-link.keep"));
    killAndReap(running->pid);
}

}  // namespace
}  // namespace mk
