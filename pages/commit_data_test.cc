// The commit page's kept diff outputs: the bound on their bytes, the order
// they leave in, and a repeat gather that runs no git; and where a
// commit's own texts are cut.
#include "pages/commit_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory_resource>

#include "pages/commit_text.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

std::shared_ptr<const CommitDiffTexts> text(size_t n, char c) {
    auto texts = std::make_shared<CommitDiffTexts>();
    texts->fromGit.text = std::string(n, c);
    return texts;
}

// A text is cut at its bound, never inside a UTF-8 sequence (which the page
// would show as a replacement character); a row counts what it writes, each
// character escaped ("é" is "&eacute;", "€" is "&euro;", a byte that starts
// no sequence the three of U+FFFD), and marks the cut.
TEST(CommitText, CutsAtTheBoundBetweenSequences) {
    const std::string e2 = "\xC3\xA9", e3 = "\xE2\x82\xAC", e4 = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        size_t bytes;
        std::string shown, row;
    } const cases[] = {
        {"within", "abc", 3, "abc", "abc"},
        {"past", "abcd", 3, "abc", "abc…"},
        {"empty bound", "abc", 0, "", "…"},
        {"a two-byte sequence cut", "ab" + e2, 3, "ab", "ab…"},
        {"a three-byte sequence cut after its lead", "a" + e3, 2, "a", "a…"},
        {"a three-byte sequence cut before its end", "a" + e3, 3, "a", "a…"},
        {"a four-byte sequence cut before its end", e4 + e4, 7, e4, e4 + "…"},
        {"a sequence that ends at the bound", e3 + "x", 3, e3, "…"},
        {"an entity that fills the bound", e3 + "x", 6, e3 + "x", e3 + "…"},
        // Bytes that start no sequence are cut where the bound falls.
        {"a run of continuation bytes", "a" + std::string(6, '\x80'), 5, "a" + std::string(4, '\x80'), "a\x80…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownPrefix(c.text, c.bytes), c.shown);
        std::pmr::monotonic_buffer_resource mem;
        const Result<std::string_view> row = rowText(mem, c.text, c.bytes);
        ASSERT_TRUE(row.ok());
        EXPECT_EQ(*row, c.row);
    }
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
    EXPECT_EQ(s.error(), Error::GitRunDeadline);
}

}  // namespace
}  // namespace mk
