// The commit-graph reader against graphs the real git wrote: every commit's
// tree and first parent, and Bloom filters that hold every path (and folder)
// each commit changed, names with bytes above 0x7f among them.
#include "repo/commit_graph.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fd.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

using test::trimmed;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

class CommitGraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Some 30 commits made a git run at a time: made once, copied for
        // each test process.
        g = test::cachedWork("CommitGraphTest", dir.sub("fixture"), [](const test::FixtureRepo& g) {
            g.write("README", "r\n");
            g.write("caf\xc3\xa9/\xc3\xbc.txt", "u\n");
            g.write("src/deep/a.c", "a\n");
            g.write("src/b.c", "b\n");
            g.write("x\xff", "odd byte\n");
            g.commit("first");
            for (int i = 0; i < 30; ++i) {
                const char* paths[] = {"src/deep/a.c", "src/b.c", "caf\xc3\xa9/\xc3\xbc.txt", "README", "abc1",
                                       "caf\xc3\xa9/n\xc3\xa9w"};
                g.write(paths[i % 6], "rev " + std::to_string(i) + "\n");
                g.commit("change " + std::to_string(i));
                if (i == 12) {
                    g.git({"checkout", "-q", "-b", "side"});
                    g.write("side/s.txt", "s\n");
                    g.commit("side");
                    g.git({"checkout", "-q", "main"});
                    test::runCommand({"git", "-C", g.path(), "merge", "-q", "--no-ff", "-m", "merge", "side"}, "",
                                     test::FixtureRepo::gitEnv());
                }
            }
            g.git({"commit-graph", "write", "--reachable", "--changed-paths"});
        });
        ASSERT_FALSE(g.path().empty());
    }

    std::shared_ptr<const CommitGraph> open() {
        FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return CommitGraph::open(fd.get());
    }

    test::TempDir dir;
    test::FixtureRepo g{""};
};

TEST_F(CommitGraphTest, TreesAndFirstParentsAsGitHasThem) {
    auto graph = open();
    ASSERT_TRUE(graph);
    const std::vector<std::string> all = lines(g.git({"rev-list", "--all"}));
    EXPECT_EQ(graph->size(), all.size());
    for (const std::string& c : all) {
        const uint32_t pos = graph->find(*ObjId::fromHex(c));
        ASSERT_NE(pos, CommitGraph::kNone) << c;
        EXPECT_EQ(graph->id(pos).text(), c);
        EXPECT_EQ(graph->rootTree(pos).text(), trimmed(g.git({"rev-parse", c + "^{tree}"})));
        bool damaged = true;
        const uint32_t parent = graph->firstParent(pos, damaged);
        EXPECT_FALSE(damaged);
        const auto parents = lines(g.git({"rev-list", "--parents", "-n", "1", c}));
        std::istringstream words(parents.at(0));
        std::string self, first;
        words >> self >> first;
        if (first.empty()) {
            EXPECT_EQ(parent, CommitGraph::kNone) << c;
        } else {
            ASSERT_NE(parent, CommitGraph::kNone) << c;
            EXPECT_EQ(graph->id(parent).text(), first) << c;
        }
    }
    EXPECT_EQ(graph->find(*ObjId::fromHex(std::string(40, '0'))), CommitGraph::kNone);
    EXPECT_EQ(graph->find(*ObjId::fromHex(std::string(40, 'f'))), CommitGraph::kNone);
}

TEST_F(CommitGraphTest, FiltersHoldEveryChangedPathAndRuleOutMost) {
    auto graph = open();
    ASSERT_TRUE(graph);
    ASSERT_TRUE(graph->hasBloom());
    // Every path any commit has, files and folders.
    std::set<std::string> everyPath;
    for (const std::string& c : lines(g.git({"rev-list", "--all"})))
        for (const std::string& p : lines(g.git({"-c", "core.quotePath=false", "ls-tree", "-r", "-t", "--name-only", c})))
            everyPath.insert(p);
    size_t ruledOut = 0, asked = 0;
    for (const std::string& c : lines(g.git({"rev-list", "--first-parent", "HEAD"}))) {
        const uint32_t pos = graph->find(*ObjId::fromHex(c));
        ASSERT_NE(pos, CommitGraph::kNone);
        // The first-parent diff, as git made the filter from (the first
        // commit's against nothing), with every folder above each path.
        std::set<std::string> changed;
        for (const std::string& p : lines(g.git({"-c", "core.quotePath=false", "diff-tree", "--root", "-r",
                                                 "--no-commit-id", "--name-only", "-m", "--first-parent", c}))) {
            for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
                changed.insert(p.substr(0, slash));
            changed.insert(p);
        }
        for (const std::string& p : everyPath) {
            const bool maybe = graph->mayHaveChanged(pos, graph->bloomKey(p));
            if (changed.count(p)) {
                EXPECT_TRUE(maybe) << c << " " << p;
            } else {
                ++asked;
                ruledOut += !maybe;
            }
        }
    }
    // Ten bits a path and seven hashes: false "maybe"s are rare.
    EXPECT_GT(ruledOut, asked * 9 / 10) << ruledOut << " of " << asked;
}

TEST(CommitGraph, AbsentOrDamagedGivesNone) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("a", "a\n");
    g.commit("one");
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(CommitGraph::open(fd.get()));
    g.git({"commit-graph", "write", "--reachable"});
    const std::string file = test::readFile(g.path() + "/.git/objects/info/commit-graph");
    auto whole = CommitGraph::parse(file);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->hasBloom());
    // Cut anywhere, or with a wrong signature: no graph, never a read past
    // the end.
    for (size_t cut : {size_t(0), size_t(7), size_t(20), size_t(100), file.size() / 2, file.size() - 21})
        EXPECT_FALSE(CommitGraph::parse(std::string_view(file).substr(0, cut))) << cut;
    std::string bad = file;
    bad[0] = 'X';
    EXPECT_FALSE(CommitGraph::parse(bad));
}

// The shared graph is read once per file: the same file gives the same
// graph; a rewritten one (git renames a new file over it) is read afresh
// while the old stays whole for those holding it; a removed one gives none.
TEST(CommitGraph, SharedFollowsTheFile) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("a", "a\n");
    const std::string first = g.commit("one");
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(CommitGraph::shared(fd.get()));
    g.git({"commit-graph", "write", "--reachable", "--changed-paths"});
    auto a = CommitGraph::shared(fd.get());
    ASSERT_TRUE(a);
    EXPECT_EQ(CommitGraph::shared(fd.get()).get(), a.get());

    g.write("b", "b\n");
    const std::string second = g.commit("two");
    g.git({"commit-graph", "write", "--reachable", "--changed-paths"});
    auto b = CommitGraph::shared(fd.get());
    ASSERT_TRUE(b);
    EXPECT_NE(b.get(), a.get());
    EXPECT_NE(b->find(*ObjId::fromHex(second)), CommitGraph::kNone);
    EXPECT_EQ(a->find(*ObjId::fromHex(second)), CommitGraph::kNone);
    EXPECT_EQ(a->id(a->find(*ObjId::fromHex(first))).text(), first);

    ASSERT_EQ(::unlink((g.path() + "/.git/objects/info/commit-graph").c_str()), 0);
    EXPECT_FALSE(CommitGraph::shared(fd.get()));
}

TEST(CommitGraph, MurmurVersionsDifferOnlyAboveAscii) {
    // Version 1's signed bytes change nothing for ASCII.
    for (std::string_view s : {"", "a", "ab", "abc", "abcd", "src/deep/a.c"})
        EXPECT_EQ(bloomMurmur3(0x293ae76f, s, 1), bloomMurmur3(0x293ae76f, s, 2)) << s;
    EXPECT_NE(bloomMurmur3(0x293ae76f, "caf\xc3\xa9", 1), bloomMurmur3(0x293ae76f, "caf\xc3\xa9", 2));
    // Murmur3's own reference value: the empty input under seed 0 is 0,
    // "abc" under seed 0 is 0xb3dd93fa.
    EXPECT_EQ(bloomMurmur3(0, "", 2), 0u);
    EXPECT_EQ(bloomMurmur3(0, "abc", 2), 0xb3dd93fau);
}

}  // namespace
}  // namespace mk::git
