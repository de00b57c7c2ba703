// The last-commit search and the cache that keeps it between requests: a
// search cut short goes on where it stopped and ends where a search in one
// go ends; the cache keeps its bound; requests for one folder share one
// walk; on a history with merges and renames every entry of every folder
// gets the commit `git log --first-parent -1 -- path` names; and the walk's
// memory does not grow with the history.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "repo/git_repo.h"
#include "repo/last_commit.h"
#include "repo/test/git_store.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using git::ObjId;
using test::Store;
using test::trimmed;

ObjId idOf(const std::string& hex) { return *ObjId::fromHex(hex); }

// A history with renames of files and folders, a side branch merged twice
// and changes on both sides, and folders that stay still for long.
class RenamesAndMerges : public ::testing::Test {
  protected:
    void SetUp() override {
        g = test::FixtureRepo::init(dir.sub("w"));
        g.write("README", "read me\n");
        g.write("still/s.txt", "never changes\n");
        g.write("src/a.c", "a\n");
        g.write("src/b.c", "b\n");
        g.write("src/lib/x.c", "x\n");
        g.write("docs/guide.txt", "guide\n");
        g.commit("initial");
        for (int i = 0; i < 12; ++i) {
            g.write("src/b.c", "b " + std::to_string(i) + "\n");
            g.commit("b " + std::to_string(i));
        }
        // A file renamed: same blob under a new name.
        g.git({"mv", "src/a.c", "src/alpha.c"});
        g.commit("rename a.c");
        // A side branch renames a folder and changes a file, while main
        // changes another; merged back, then both go on and merge again.
        g.git({"checkout", "-q", "-b", "side"});
        g.git({"mv", "src/lib", "src/core"});
        g.commit("rename lib to core");
        g.write("docs/guide.txt", "guide on side\n");
        g.commit("guide on side");
        g.git({"checkout", "-q", "main"});
        g.write("README", "read me on main\n");
        g.commit("readme on main");
        g.merge("side", "1704100000 +0000");
        g.git({"checkout", "-q", "side"});
        g.write("src/core/x.c", "x on side\n");
        g.commit("x on side");
        g.git({"checkout", "-q", "main"});
        for (int i = 0; i < 6; ++i) {
            g.write("src/b.c", "b again " + std::to_string(i) + "\n");
            g.commit("b again " + std::to_string(i));
        }
        g.merge("side", "1704200000 +0000");
        // A whole folder renamed with nothing else changed.
        g.git({"mv", "docs", "manual"});
        g.commit("docs to manual");
        g.write("src/b.c", "last\n");
        g.commit("last");
        head = g.head();
    }

    // Every folder of the head commit, "" for the root.
    std::vector<std::string> folders() const {
        std::vector<std::string> out{""};
        for (const auto& e : test::lsTree(g, head, {.recursive = true}))
            for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1))
                if (std::find(out.begin(), out.end(), e.name.substr(0, slash)) == out.end())
                    out.push_back(e.name.substr(0, slash));
        return out;
    }

    ObjId folderTree(const std::string& path) const {
        return idOf(trimmed(g.git({"rev-parse", head + ":" + path})));
    }

    test::TempDir dir;
    test::FixtureRepo g{""};
    std::string head;
};

std::vector<std::string> hexes(const std::pmr::vector<std::optional<ObjId>>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id ? std::string(id->text()) : "none");
    return out;
}

// Each entry of `folder` (at `path` in `head`) has the commit
// `git log --first-parent -1 -- <entry>` names.
void expectGitsAnswers(const test::FixtureRepo& g, const std::string& head, const std::string& path,
                       const git::Tree& folder, const std::pmr::vector<std::optional<ObjId>>& ids) {
    ASSERT_EQ(ids.size(), folder.entries.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string name(folder.entries[i].name);
        const std::string full = path.empty() ? name : path + "/" + name;
        ASSERT_TRUE(ids[i]) << full;
        EXPECT_EQ(ids[i]->text(), trimmed(g.git({"log", "--first-parent", "-1", "--format=%H", head, "--", full})))
            << full;
    }
}

TEST_F(RenamesAndMerges, EveryEntryAsGitLogNamesIt) {
    TreeCommitsCache cache;
    const std::vector<std::string> all = folders();
    ASSERT_EQ(all.size(), 5u);  // "", still, src, src/core, manual
    for (const std::string& path : all) {
        // Once in one go, once from the cache in steps of two commits.
        for (bool stepwise : {false, true}) {
            SCOPED_TRACE(path + (stepwise ? " stepwise" : " in one go"));
            Store s(g);
            const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(path), true);
            std::optional<TreeCommits> found;
            for (int visits = 0;; ++visits) {
                ASSERT_LT(visits, 40);
                auto r = stepwise ? cache.find(s.repo, idOf(head), path, *folder, TreeCommitsLimit::commits(2))
                                  : getTreeCommits(s.repo, idOf(head), path, *folder,
                                                   TreeCommitsLimit::commits(UINT64_MAX));
                ASSERT_TRUE(r.ok()) << errorName(r.error());
                found.emplace(std::move(*r));
                if (found->complete) break;
            }
            expectGitsAnswers(g, head, path, *folder, found->ids);
        }
    }
}

TEST_F(RenamesAndMerges, AResumedSearchEndsAsOneInOneGo) {
    for (const std::string& path : folders()) {
        Store s(g);
        const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(path), true);
        auto whole = getTreeCommits(s.repo, idOf(head), path, *folder, TreeCommitsLimit::commits(UINT64_MAX));
        ASSERT_TRUE(whole.ok());
        ASSERT_TRUE(whole->complete);
        for (uint64_t step : {1u, 2u, 3u, 7u}) {
            TreeCommitsSearch search(idOf(head), path, folder->raw);
            uint64_t visited = 0;
            int calls = 0;
            for (bool done = false; !done; ++calls) {
                ASSERT_LT(calls, 100);
                // A fresh handle each time, as a later request has.
                Store later(g);
                const uint64_t before = visited;
                auto r = search.resume(later.repo, TreeCommitsLimit::commits(step), visited);
                ASSERT_TRUE(r.ok()) << errorName(r.error());
                done = *r;
                // The first commit is looked at whatever the limit.
                EXPECT_LE(visited - before, step + (done ? 1 : 0));
            }
            // Each commit was looked at once over all the calls.
            EXPECT_EQ(visited, whole->visited) << path << " step " << step;
            std::pmr::vector<std::optional<ObjId>> ids(&s.mem);
            search.copyIds(ids);
            EXPECT_EQ(hexes(ids), hexes(whole->ids)) << path << " step " << step;
            if (whole->visited > step) {
                EXPECT_GT(calls, 1) << path;
            }
        }
    }
}

TEST_F(RenamesAndMerges, TheSecondVisitCompletesAndTheThirdWalksNothing) {
    TreeCommitsCache cache;
    Store s(g);
    const git::Tree* root = *s.repo.getTreeUnwrap(folderTree(""), true);
    const auto oneGo = getTreeCommits(s.repo, idOf(head), "", *root, TreeCommitsLimit::commits(UINT64_MAX));
    ASSERT_TRUE(oneGo.ok());
    EXPECT_FALSE(oneGo->cells);  // a search alone keeps nothing
    // "still" is as the first commit made it: its commit is found only at
    // the end of the history.
    const uint64_t half = oneGo->visited / 2 + 1;

    auto first = cache.find(s.repo, idOf(head), "", *root, TreeCommitsLimit::commits(half));
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first->complete);
    EXPECT_EQ(first->visited, half);
    EXPECT_FALSE(first->cells);

    auto second = cache.find(s.repo, idOf(head), "", *root, TreeCommitsLimit::commits(half));
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->complete);
    EXPECT_EQ(first->visited + second->visited, oneGo->visited);

    // A deadline already past: the kept answer, whole, with no walk.
    auto third = cache.find(s.repo, idOf(head), "", *root,
                            TreeCommitsLimit{TreeCommitsLimit::Clock::time_point::min()});
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->complete);
    EXPECT_EQ(third->visited, 0u);
    for (const auto* d : {&*second, &*third}) {
        EXPECT_EQ(hexes(d->ids), hexes(oneGo->ids));
        // A complete answer carries its rows' cells: the titles git gives.
        ASSERT_TRUE(d->cells);
        ASSERT_EQ(d->cells->cells.size(), d->ids.size());
        for (size_t i = 0; i < d->ids.size(); ++i) {
            const TreeCommitCells::Cell& c = d->cells->cells[i];
            EXPECT_EQ(d->cells->titles.substr(c.from, c.length),
                      trimmed(g.git({"log", "-1", "--format=%s", std::string(d->ids[i]->text())})));
        }
    }

    // Another commit is another search.
    const std::string parent = trimmed(g.git({"rev-parse", head + "^"}));
    const git::Tree* parentRoot = *s.repo.getTreeUnwrap(idOf(trimmed(g.git({"rev-parse", parent + "^{tree}"}))), true);
    auto other = cache.find(s.repo, idOf(parent), "", *parentRoot, TreeCommitsLimit::commits(1));
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->complete);
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(RenamesAndMerges, TheCacheKeepsItsBound) {
    const std::vector<std::string> all = folders();
    // Room for about two of these small folders.
    size_t one = 0;
    {
        Store s(g);
        TreeCommitsCache probe;
        const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(""), true);
        ASSERT_TRUE(probe.find(s.repo, idOf(head), "", *folder, TreeCommitsLimit::commits(0)).ok());
        one = probe.bytes();
        ASSERT_GT(one, 0u);
    }
    TreeCommitsCache cache(2 * one + one / 2);
    auto visit = [&](const std::string& path) {
        Store s(g);
        const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(path), true);
        auto r = cache.find(s.repo, idOf(head), path, *folder, TreeCommitsLimit::commits(UINT64_MAX));
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(r->complete);
        return r->visited;
    };
    for (const std::string& path : all) {
        EXPECT_GT(visit(path), 0u) << path;
        EXPECT_LE(cache.bytes(), 2 * one + one / 2);
        EXPECT_LE(cache.size(), 3u);
    }
    // The last one stays; the first went and is walked again.
    EXPECT_EQ(visit(all.back()), 0u);
    EXPECT_GT(visit(all.front()), 0u);
    // A folder bigger than the whole bound is still answered, and kept
    // alone until the next.
    TreeCommitsCache tiny(1);
    Store s(g);
    const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(""), true);
    ASSERT_TRUE(tiny.find(s.repo, idOf(head), "", *folder, TreeCommitsLimit::commits(UINT64_MAX))->complete);
    EXPECT_EQ(tiny.size(), 1u);
    EXPECT_EQ(tiny.find(s.repo, idOf(head), "", *folder, TreeCommitsLimit::commits(0))->visited, 0u);
}

// A cache whose first walk is held at its start until `release`; `walking`
// opens when it is, `waiting` once `waiters` requests wait for it.
struct HeldCache {
    explicit HeldCache(ptrdiff_t waiters) : waiting(waiters), cache(kTreeCommitsCacheBytes, hooks()) {}
    std::latch walking{1}, waiting, release{1};
    std::atomic<int> walks{0};
    TreeCommitsCache cache;

  private:
    TreeCommitsCache::Hooks hooks() {
        TreeCommitsCache::Hooks h;
        h.walking = [this] {
            if (walks++ == 0) {
                walking.count_down();
                release.wait();
            }
        };
        h.waiting = [this] { waiting.count_down(); };
        return h;
    }
};

// What one request for the root folder got from `cache`, on its own handle.
struct Answer {
    std::vector<std::string> ids;
    bool complete = false;
    uint64_t visited = 0;
};
Answer ask(TreeCommitsCache& cache, const test::FixtureRepo& g, const ObjId& head, const ObjId& root,
           TreeCommitsLimit limit) {
    Store s(g);
    const git::Tree* folder = *s.repo.getTreeUnwrap(root, true);
    auto r = cache.find(s.repo, head, "", *folder, limit);
    EXPECT_TRUE(r.ok()) << errorName(r.error());
    if (!r.ok()) return {};
    return {hexes(r->ids), r->complete, r->visited};
}

TEST_F(RenamesAndMerges, ConcurrentRequestsShareOneWalk) {
    // Two requests wait while A walks: C, out of time at once, and B.
    HeldCache held(2);
    const ObjId root = folderTree("");
    const TreeCommitsLimit unbounded = TreeCommitsLimit::commits(UINT64_MAX);
    Answer a, b;
    std::thread ta([&] { a = ask(held.cache, g, idOf(head), root, unbounded); });
    held.walking.wait();
    // A request out of time while A walks answers at once with what A has
    // found so far (A has found nothing yet: it is held before its walk).
    const Answer c = ask(held.cache, g, idOf(head), root, TreeCommitsLimit{TreeCommitsLimit::Clock::time_point::min()});
    EXPECT_FALSE(c.complete);
    EXPECT_EQ(c.visited, 0u);
    EXPECT_EQ(c.ids, std::vector<std::string>(c.ids.size(), "none"));

    std::thread tb([&] { b = ask(held.cache, g, idOf(head), root, unbounded); });
    // B waits for A's walk rather than starting its own; then A goes on.
    held.waiting.wait();
    held.release.count_down();
    ta.join();
    tb.join();
    EXPECT_EQ(held.walks.load(), 1);
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(b.complete);
    EXPECT_GT(a.visited, 0u);
    EXPECT_EQ(b.visited, 0u);
    EXPECT_EQ(a.ids, b.ids);
    Store s(g);
    const git::Tree* folder = *s.repo.getTreeUnwrap(root, true);
    EXPECT_EQ(a.ids, hexes(getTreeCommits(s.repo, idOf(head), "", *folder, unbounded)->ids));
}

TEST_F(RenamesAndMerges, AWaiterGoesOnWhereACutShortWalkStopped) {
    // A walks a few commits and stops at its bound; B, waiting meanwhile,
    // then walks on from there instead of from the start.
    HeldCache held(1);
    const ObjId root = folderTree("");
    Answer a, b;
    std::thread ta([&] { a = ask(held.cache, g, idOf(head), root, TreeCommitsLimit::commits(3)); });
    held.walking.wait();
    std::thread tb([&] { b = ask(held.cache, g, idOf(head), root, TreeCommitsLimit::commits(UINT64_MAX)); });
    held.waiting.wait();
    held.release.count_down();
    ta.join();
    tb.join();
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.visited, 3u);
    EXPECT_TRUE(b.complete);
    Store s(g);
    const git::Tree* folder = *s.repo.getTreeUnwrap(root, true);
    EXPECT_EQ(a.visited + b.visited,
              getTreeCommits(s.repo, idOf(head), "", *folder, TreeCommitsLimit::commits(UINT64_MAX))->visited);
    EXPECT_EQ(held.walks.load(), 2);
}

// With a commit-graph and its changed-path filters the walk skips the
// commits that changed none of its entries; the answers stay git's, also
// for commits made after the graph was written (read the usual way until
// the walk reaches the graph's).
TEST_F(RenamesAndMerges, WithChangedPathFiltersTheAnswersStay) {
    for (bool stale : {false, true}) {
        g.git({"commit-graph", "write", "--reachable", "--changed-paths"});
        if (stale) {
            g.write("manual/guide.txt", "after the graph\n");
            g.commit("after the graph");
            g.write("still2/t.txt", "new\n");
            g.commit("another after");
            head = g.head();
        }
        for (const std::string& path : folders()) {
            Store s(g);
            const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(path), true);
            for (uint64_t step : {uint64_t(1), uint64_t(3), UINT64_MAX}) {
                TreeCommitsSearch search(idOf(head), path, folder->raw);
                uint64_t visited = 0;
                for (int calls = 0;; ++calls) {
                    ASSERT_LT(calls, 100);
                    auto r = search.resume(s.repo, TreeCommitsLimit::commits(step), visited);
                    ASSERT_TRUE(r.ok()) << errorName(r.error());
                    if (*r) break;
                }
                EXPECT_TRUE(search.usesFilters());
                std::pmr::vector<std::optional<ObjId>> ids(&s.mem);
                search.copyIds(ids);
                SCOPED_TRACE("step " + std::to_string(step) + (stale ? " stale" : ""));
                expectGitsAnswers(g, head, path, *folder, ids);
            }
        }
    }
}

// A search begun without a commit-graph takes up one written before it
// goes on (a mirror's upkeep after a fetch), and ends with git's answers.
TEST_F(RenamesAndMerges, AGraphWrittenMidwayServesTheRest) {
    Store s(g);
    const git::Tree* folder = *s.repo.getTreeUnwrap(folderTree(""), true);
    TreeCommitsSearch search(idOf(head), "", folder->raw);
    uint64_t visited = 0;
    auto r = search.resume(s.repo, TreeCommitsLimit::commits(2), visited);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(*r);
    EXPECT_FALSE(search.usesFilters());
    g.git({"commit-graph", "write", "--reachable", "--changed-paths"});
    r = search.resume(s.repo, TreeCommitsLimit::commits(UINT64_MAX), visited);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(*r);
    EXPECT_TRUE(search.usesFilters());
    std::pmr::vector<std::optional<ObjId>> ids(&s.mem);
    search.copyIds(ids);
    expectGitsAnswers(g, head, "", *folder, ids);
}

// The walk compares a folder with its parent's counterpart by the bytes
// both share at their start and end before it merges the rest: changes at
// either edge, entries that share their tails with others (a rename to a
// name that ends the old one, the same blob), a mode alone and a file
// becoming a folder each give the change's commit to that entry alone.
TEST(TreeCommitsEdges, ChangesAtTheEdgesOfTheSharedBytes) {
    struct Case {
        const char* what;
        std::vector<std::string> remove;                         // paths
        std::vector<std::pair<std::string, std::string>> write;  // path, content
        std::string chmod;                                       // a path made executable
    };
    const std::vector<Case> cases = {
        {"first entry changed", {}, {{"a0", "new\n"}}, ""},
        {"last entry changed", {}, {{"z9", "new\n"}}, ""},
        {"entry added first", {}, {{"0first", "x\n"}}, ""},
        {"entry added last", {}, {{"zz", "x\n"}}, ""},
        {"first and last removed", {"a0", "z9"}, {}, ""},
        {"renamed to the tail of its name", {"xm"}, {{"m", "m\n"}}, ""},
        {"renamed to a longer name with its tail", {"m5"}, {{"am5", "m5\n"}}, ""},
        {"two with the same blob, one removed", {"same2"}, {}, ""},
        {"mode alone", {}, {}, "m5"},
        {"a file becomes a folder", {"m3"}, {{"m3/inner", "i\n"}}, ""},
        {"middle and both edges", {}, {{"a0", "n\n"}, {"m4", "n\n"}, {"z9", "n\n"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        auto g = test::FixtureRepo::init(dir.sub("w"));
        test::FixtureRepo::Files first = {{"a0", "a0\n"}};
        for (int i = 0; i < 8; ++i) first.emplace_back("m" + std::to_string(i), "m" + std::to_string(i) + "\n");
        first.insert(first.end(), {{"xm", "m\n"}, {"same1", "same\n"}, {"same2", "same\n"}, {"sub/s", "s\n"}, {"z9", "z9\n"}});
        g.writeAll(first);
        g.commit("first");
        g.write("m1", "m1 again\n");  // a change the walk passes on its way
        g.commit("second");
        for (const std::string& path : c.remove) g.git({"rm", "-q", "-r", path});
        g.writeAll(c.write);
        if (!c.chmod.empty()) g.git({"update-index", "--chmod=+x", c.chmod});
        g.commit("third");
        const std::string head = g.head();
        Store s(g);
        const git::Tree* folder = *s.repo.getTreeUnwrap(idOf(trimmed(g.git({"rev-parse", "HEAD^{tree}"}))), true);
        auto r = getTreeCommits(s.repo, idOf(head), "", *folder, TreeCommitsLimit::commits(UINT64_MAX));
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        ASSERT_TRUE(r->complete);
        expectGitsAnswers(g, head, "", *folder, r->ids);
    }
}

TEST(TreeCommitsCacheKeys, RepositoriesAreKeptApart) {
    // The same commit in two repositories (same content, same dates): the
    // key holds the repository, so each is searched in its own.
    test::TempDir dir;
    auto one = test::FixtureRepo::init(dir.sub("one"));
    auto two = test::FixtureRepo::init(dir.sub("two"));
    for (auto* g : {&one, &two}) {
        g->write("f", "same\n");
        g->commit("same");
    }
    ASSERT_EQ(one.head(), two.head());
    TreeCommitsCache cache;
    for (auto* g : {&one, &two}) {
        Store s(*g);
        const git::Tree* folder = *s.repo.getTreeUnwrap(idOf(trimmed(g->git({"rev-parse", "HEAD^{tree}"}))), true);
        auto r = cache.find(s.repo, idOf(g->head()), "", *folder, TreeCommitsLimit::commits(UINT64_MAX));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->visited, 1u);  // walked in each, not taken from the other
    }
    EXPECT_EQ(cache.size(), 2u);
}

TEST(TreeCommits, MemoryDoesNotGrowWithTheHistoryWalked) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    // 121 commits in one git run, their objects loose as a commit at a
    // time leaves them.
    test::HistoryStream h;
    test::HistoryStream::Files first = {{"still", "unchanged since the first commit\n"}};
    for (int i = 0; i < 40; ++i) first.emplace_back("f" + std::to_string(i), std::string(200, 'x'));
    h.commit("main", "first", 1704067260, first);
    for (int i = 0; i < 120; ++i) {
        h.commit("main", "change " + std::to_string(i), 1704067260 + 60 * (i + 1),
                 {{"f" + std::to_string(i % 40), "revision " + std::to_string(i) + std::string(200, 'y')}});
    }
    h.run(g, true);
    ASSERT_NE(g.git({"count-objects", "-v"}).find("\nin-pack: 0\n"), std::string::npos);
    const std::string head = g.head();
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The growth of the peak over what reading the folder itself took.
    auto growth = [&](uint64_t maxCommits, bool& complete) {
        test::CountingResource mem;
        git::GitRepo repo(&mem, fd.get());
        const git::Tree* folder = *repo.getTreeUnwrap(idOf(trimmed(g.git({"rev-parse", head + "^{tree}"}))), true);
        const size_t before = mem.peak;
        auto r = getTreeCommits(repo, idOf(head), "", *folder, TreeCommitsLimit::commits(maxCommits));
        EXPECT_TRUE(r.ok());
        complete = r->complete;
        return mem.peak - before;
    };
    bool shortComplete = true, longComplete = false;
    const size_t shortWalk = growth(3, shortComplete);
    const size_t longWalk = growth(UINT64_MAX, longComplete);
    EXPECT_FALSE(shortComplete);
    EXPECT_TRUE(longComplete);
    // 121 commits and their root trees (about 2 KiB each) read in the long
    // walk; what it holds at once must not depend on how many.
    EXPECT_LT(longWalk, shortWalk + 4096) << shortWalk << " " << longWalk;
}

}  // namespace
}  // namespace mk
