// The history walk against `git log --first-parent --format=%H -- path`,
// with and without the commit-graph: on a history with merges, renames, a
// mode change, an empty commit and a file that disappears and returns, the
// walk over a whole graph, a graph without filters, one older than the
// refs and a damaged one gives the ids the walk without any graph gives,
// and those are git's.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pages/history_data.h"
#include "repo/test/git_store.h"
#include "repo/commit_graph.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using git::ObjId;
using test::Store;
using test::trimmed;

void mergeNoFf(const test::FixtureRepo& g, const std::string& branch) {
    test::runCommand({"git", "-C", g.path(), "merge", "-q", "--no-ff", "-m", "merge " + branch, branch}, "",
                     test::FixtureRepo::gitEnv());
}

class HistoryWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        // Some 50 commits made a git run at a time: made once, copied for
        // each test process.
        g = test::cachedWork("HistoryWalk", dir.sub("fixture"), [](const test::FixtureRepo& g) {
            g.write("Makefile", "all:\n");
            g.write("src/lib/x.c", "x\n");
            g.write("src/a.c", "a\n");
            g.write("docs/guide.txt", "guide\n");
            g.write("gone.txt", "here\n");
            g.commit("initial");
            for (int i = 0; i < 40; ++i) {
                // Most commits leave each path alone, as in any long history.
                g.write("noise/n" + std::to_string(i % 7) + ".txt", std::to_string(i) + "\n");
                if (i % 5 == 0) g.write("Makefile", "all: " + std::to_string(i) + "\n");
                if (i % 9 == 0) g.write("src/lib/x.c", "x " + std::to_string(i) + "\n");
                g.commit("noise " + std::to_string(i));
            }
            g.git({"commit", "-q", "--allow-empty", "-m", "empty"});
            // The file disappears for a while, then returns with other bytes,
            // then with its first bytes again.
            g.git({"rm", "-q", "gone.txt"});
            g.commit("remove gone.txt");
            g.write("noise/n0.txt", "while gone\n");
            g.commit("while gone");
            g.write("gone.txt", "back\n");
            g.commit("gone.txt is back");
            g.write("gone.txt", "here\n");
            g.commit("gone.txt as it was");
            // A side branch renames a folder and changes the Makefile; main
            // changes it too; merged twice.
            g.git({"checkout", "-q", "-b", "side"});
            g.git({"mv", "src/lib", "src/core"});
            g.write("Makefile", "side\n");
            g.commit("side: rename lib, Makefile");
            g.write("src/core/x.c", "core\n");
            g.commit("side: core/x.c");
            g.git({"checkout", "-q", "main"});
            g.write("docs/guide.txt", "main's guide\n");
            g.commit("main: guide");
            mergeNoFf(g, "side");
            g.git({"checkout", "-q", "side"});
            g.write("src/core/x.c", "core again\n");
            g.commit("side: core/x.c again");
            g.git({"checkout", "-q", "main"});
            g.git({"mv", "src/a.c", "src/alpha.c"});
            g.commit("rename a.c");
            mergeNoFf(g, "side");
            // A mode alone, then the file named back.
            g.git({"update-index", "--chmod=+x", "Makefile"});
            g.commit("Makefile executable");
            g.git({"mv", "src/alpha.c", "src/a.c"});
            g.commit("a.c named back");
        });
        ASSERT_FALSE(g.path().empty());
        head = g.head();
    }

    // git's answer from the commits themselves: git trusts a damaged graph.
    std::string gitLog(const std::string& path) {
        return g.git({"-c", "core.commitGraph=false", "log", "--first-parent", "--format=%H", head, "--", path});
    }

    struct Walked {
        std::string ids;
        HistoryWalkCounts counts;
    };
    Walked walk(const std::string& path) {
        Store s(g);
        const std::vector<std::string_view> segments = historySegments(path);
        Walked out;
        auto r = revListAll(s.repo, *ObjId::fromHex(head), segments, &out.counts);
        EXPECT_TRUE(r.ok()) << path << ": " << errorName(r.error());
        if (r.ok()) out.ids.assign(r->data(), r->size());
        return out;
    }

    std::string graphFile() const { return g.path() + "/.git/objects/info/commit-graph"; }
    void writeGraph(bool filters) {
        std::vector<std::string> args = {"commit-graph", "write", "--reachable"};
        if (filters) args.push_back("--changed-paths");
        g.git(args);
    }

    // Files at the root and deeper, renamed, gone and back, and a path that
    // never names anything.
    const std::vector<std::string> paths = {"Makefile", "gone.txt",       "src/lib/x.c",  "src/core/x.c", "src/a.c",
                                            "src/alpha.c", "docs/guide.txt", "noise/n3.txt", "no/such.txt"};

    test::TempDir dir;
    test::FixtureRepo g{""};
    std::string head;
};

TEST_F(HistoryWalk, WithoutAGraphTheIdsAreGits) {
    for (const std::string& path : paths) {
        Walked w = walk(path);
        EXPECT_EQ(w.ids, gitLog(path)) << path;
        EXPECT_EQ(w.counts.commitsRead, w.counts.steps) << path;
        EXPECT_EQ(w.counts.filtered, 0u) << path;
    }
}

TEST_F(HistoryWalk, AWholeGraphGivesTheSameIdsReadingNoCommit) {
    writeGraph(true);
    uint64_t filtered = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        Walked w = walk(path);
        EXPECT_EQ(w.ids, gitLog(path));
        EXPECT_EQ(w.counts.commitsRead, 0u);
        filtered += w.counts.filtered;
        // Each folder read is a step the filters could not settle, and
        // most steps they settle.
        EXPECT_LT(w.counts.treesRead, w.counts.steps / 2 + historySegments(path).size() + 8);
    }
    EXPECT_GT(filtered, 0u);
}

TEST_F(HistoryWalk, AGraphWithoutFiltersGivesTheSameIds) {
    writeGraph(false);
    for (const std::string& path : paths) {
        Walked w = walk(path);
        EXPECT_EQ(w.ids, gitLog(path)) << path;
        EXPECT_EQ(w.counts.commitsRead, 0u) << path;
        EXPECT_EQ(w.counts.filtered, 0u) << path;
    }
}

// Commits made after the graph was written are read from the store until
// the walk reaches the graph's.
TEST_F(HistoryWalk, AGraphOlderThanTheRefsGivesTheSameIds) {
    writeGraph(true);
    g.write("Makefile", "after the graph\n");
    g.commit("after the graph");
    g.git({"rm", "-q", "gone.txt"});
    g.commit("gone again");
    g.write("noise/n1.txt", "later\n");
    g.commit("later");
    head = g.head();
    for (const std::string& path : paths) {
        Walked w = walk(path);
        EXPECT_EQ(w.ids, gitLog(path)) << path;
        EXPECT_EQ(w.counts.commitsRead, 3u) << path;
    }
}

// A graph damaged anywhere (its filters emptied, a parent changed, the
// file cut) is no graph: every commit is read and the ids stay git's, where
// trusting the bytes would lose or invent rows.
TEST_F(HistoryWalk, ADamagedGraphIsNoGraph) {
    writeGraph(true);
    const std::string whole = test::readFile(graphFile());
    auto parsed = git::CommitGraph::parse(whole);
    ASSERT_TRUE(parsed && parsed->hasBloom());
    // The chunk table: id and offset rows from byte 8.
    auto chunk = [&](const char* name) -> std::pair<size_t, size_t> {
        for (size_t at = 8; at + 24 <= whole.size(); at += 12) {
            auto be64 = [&](size_t p) {
                uint64_t v = 0;
                for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(whole[p + i]);
                return v;
            };
            if (std::memcmp(whole.data() + at, name, 4) == 0) return {be64(at + 4), be64(at + 16)};
        }
        return {0, 0};
    };
    const auto [bdat, bdatEnd] = chunk("BDAT");
    const auto [cdat, cdatEnd] = chunk("CDAT");
    ASSERT_GT(bdatEnd, bdat + 12);
    ASSERT_GT(cdatEnd, cdat + 36);
    std::string noFilters = whole;  // every filter says "no change"
    std::fill(noFilters.begin() + static_cast<long>(bdat + 12), noFilters.begin() + static_cast<long>(bdatEnd), '\0');
    std::string otherParent = whole;  // the first commit's first parent now the second commit
    otherParent[cdat + 20 + 3] = static_cast<char>(otherParent[cdat + 20 + 3] ^ 1);
    const std::string cut = whole.substr(0, whole.size() - 1);

    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"filters emptied", noFilters}, {"a parent changed", otherParent}, {"cut", cut}};
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(git::CommitGraph::parse(bytes));
        // Written beside and renamed over, as git replaces the file.
        const std::string next = graphFile() + ".new";
        {
            FileDesc fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        ASSERT_EQ(::rename(next.c_str(), graphFile().c_str()), 0);
        for (const std::string& path : paths) {
            Walked w = walk(path);
            EXPECT_EQ(w.ids, gitLog(path)) << path;
            EXPECT_EQ(w.counts.commitsRead, w.counts.steps) << path;
        }
    }
}

}  // namespace
}  // namespace mk
