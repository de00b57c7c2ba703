// What a push stopped midway leaves, removed at start-up: only that.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "repo/push_leftovers.h"
#include "support/fd.h"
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

}  // namespace
}  // namespace mk
