// The commit page's kept diff outputs: the bound on their bytes, the order
// they leave in, and a repeat gather that runs no git.
#include "pages/commit_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory_resource>

#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

std::shared_ptr<const CommitDiffTexts> text(size_t n, char c) {
    auto texts = std::make_shared<CommitDiffTexts>();
    texts->fromGit.text = std::string(n, c);
    return texts;
}

TEST(DiffOutputCache, KeepsTheMostRecentlyUsedWithinItsBound) {
    // Keys of one byte: each entry below costs 1 + its output.
    DiffOutputCache cache(40);
    cache.put("a", text(9, 'a'));
    cache.put("b", text(9, 'b'));
    cache.put("c", text(9, 'c'));
    EXPECT_EQ(cache.bytes(), 30u);
    ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the least recent
    cache.put("d", text(9, 'd'));
    cache.put("e", text(9, 'e'));
    EXPECT_EQ(cache.bytes(), 40u);
    EXPECT_EQ(cache.find("b"), nullptr);
    for (const char* kept : {"a", "c", "d", "e"}) {
        SCOPED_TRACE(kept);
        std::shared_ptr<const CommitDiffTexts> out = cache.find(kept);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->fromGit.text, std::string(9, kept[0]));
    }
    // More than a quarter of the bound is never kept, and nothing leaves
    // for it.
    cache.put("f", text(10, 'f'));
    EXPECT_EQ(cache.find("f"), nullptr);
    EXPECT_EQ(cache.bytes(), 40u);
    // A key kept already keeps its first output.
    cache.put("a", text(9, 'x'));
    EXPECT_EQ(cache.find("a")->fromGit.text, std::string(9, 'a'));
    EXPECT_EQ(cache.bytes(), 40u);
}

// The second gather of the same commit takes git's output from the cache:
// the store then blocks every git run (its alternates list a FIFO nobody
// writes), and the gather still succeeds with the same model. A path the
// cache does not hold still runs git, which the store stops.
TEST(GatherCommitPage, ARepeatRunsNoGit) {
    test::TempDir dir;
    test::FixtureRepo repo = test::FixtureRepo::init(dir.sub("work"));
    repo.write("a.txt", "one\n");
    repo.write("b.txt", "bee\n");
    const std::string root = repo.commit("root");
    repo.write("a.txt", "two\n");
    repo.write("b.txt", "B\n");
    const std::string next = repo.commit("next");
    FileDesc fd(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const git::ObjId id = *git::ObjId::fromHex(next);
    const std::optional<git::ObjId> parent = git::ObjId::fromHex(root);
    auto gather = [&](std::string_view filter, std::string& output, git::RunBound bound = {}) -> Status {
        std::pmr::monotonic_buffer_resource pool;
        git::GitRepo r(&pool, fd.get());
        const git::Commit* commit = TRY(r.getCommit(id, true));
        if (commit == nullptr) return Error::MissingGitObject;
        CommitPageData data(&pool);
        TRY(gatherCommitPage(data, r, id, *commit, parent, filter, bound));
        output = data.output->fromGit.text;
        EXPECT_EQ(data.diff.raw_entries.size(), filter.empty() ? 2u : 1u);
        return {};
    };
    std::string first, again, path;
    ASSERT_TRUE(gather("", first).ok());
    ASSERT_NE(first.find("+two"), std::string::npos);
    ASSERT_EQ(::mkfifo((repo.path() + "/.git/objects/info/alternates").c_str(), 0644), 0);
    Status s = gather("", again);
    ASSERT_TRUE(s.ok()) << errorName(s.error());
    EXPECT_EQ(again, first);
    // Short, for a run that cannot end.
    s = gather("b.txt", path, {std::chrono::milliseconds(200), -1});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::E_ETIMEDOUT);
}

}  // namespace
}  // namespace mk
