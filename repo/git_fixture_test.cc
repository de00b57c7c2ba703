// The test fixture that every repository test builds on: repositories made
// by the real git must come out the same on every run and every machine.
#include <gtest/gtest.h>

#include "testlib/testlib.h"

namespace mk {
namespace {

TEST(GitFixture, RepeatableCommits) {
    test::TempDir dir;
    std::string heads[2];
    for (int i = 0; i < 2; ++i) {
        auto repo = test::FixtureRepo::init(dir.sub("r" + std::to_string(i)));
        repo.write("README.md", "# hello\n");
        repo.write("src/a b.txt", "spaces and folders\n");
        repo.commit("first");
        repo.write("src/a b.txt", "changed\n");
        heads[i] = repo.commit("second");
        EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2\n");
        EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae> %cI"}),
                  "Ada Lovelace <ada@example.org> 2024-01-01T00:02:00+00:00\n");
    }
    EXPECT_EQ(heads[0].size(), 40u);
    EXPECT_EQ(heads[0], heads[1]);

    auto bare = test::FixtureRepo::init(dir.sub("bare.git"), true);
    EXPECT_EQ(bare.git({"rev-parse", "--is-bare-repository"}), "true\n");
}

}  // namespace
}  // namespace mk
