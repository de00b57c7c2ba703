// The tree page's data from repositories made by the real git: every entry
// listed in the page's order, sizes, and the last commit of each entry
// against `git log --first-parent`; searches cut short; and the highlight
// language.
#include <gtest/gtest.h>


#include <cstring>
#include <map>
#include <memory_resource>
#include <string>
#include <vector>

#include "pages/blob_data.h"
#include "pages/highlight.h"
#include "pages/tree_data.h"
#include "repo/git_repo.h"
#include "repo/test/git_store.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using git::ObjId;

using test::trimmed;

using test::Store;

ObjId idOf(const std::string& hex) { return *ObjId::fromHex(hex); }

// git ls-tree -z: the names and kinds of a folder, in stored order.
std::vector<std::string> lsTreeNames(const test::FixtureRepo& g, const std::string& rev, const std::string& path) {
    std::vector<std::string> names;
    for (const test::LsTreeEntry& e : test::lsTree(g, path.empty() ? rev : rev + ":" + path)) names.push_back(e.name);
    return names;
}

bool groupFirst(const Tree3Entry& e) { return e.is_folder || e.is_module; }

// Checks a gathered folder against git: the same entries, in the page's
// order, with git's sizes and, when the search completed, git's last commit.
void checkAgainstGit(const test::FixtureRepo& g, const std::string& path) {
    Store s(g);
    const std::string head = g.head();
    const ObjId folder = idOf(trimmed(g.git({"rev-parse", head + ":" + path})));
    auto data = gatherTreePage(s.repo, idOf(head), folder, path.empty() ? "" : path + "/");
    ASSERT_TRUE(data.ok()) << errorName(data.error());
    ASSERT_TRUE(data->complete);
    ASSERT_EQ(data->files.size(), data->commits.size());

    std::vector<std::string> want = lsTreeNames(g, head, path);
    std::vector<std::string> got;
    for (const auto& f : data->files) got.emplace_back(f.name);
    std::vector<std::string> a = want, b = got;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << path;

    for (size_t i = 0; i < data->files.size(); ++i) {
        const Tree3Entry& f = data->files[i];
        const std::string full = path.empty() ? std::string(f.name) : path + "/" + std::string(f.name);
        if (i > 0) {
            const Tree3Entry& p = data->files[i - 1];
            // Folders and submodules first; within a group, never a name
            // that sorts before its predecessor over the shorter length.
            EXPECT_FALSE(!groupFirst(p) && groupFirst(f)) << full;
            if (groupFirst(p) == groupFirst(f)) {
                const size_t len = std::min(p.name.size(), f.name.size());
                EXPECT_LE(std::memcmp(p.name.data(), f.name.data(), len), 0) << full;
            }
        }
        const std::string id(f.id.data(), 40);
        if (f.is_module) {
            EXPECT_EQ(f.size, 0u) << full;
        } else {
            EXPECT_EQ(std::to_string(f.size), trimmed(g.git({"cat-file", "-s", id}))) << full;
        }
        const std::string last = trimmed(g.git({"log", "--first-parent", "-1", "--format=%H", head, "--", full}));
        EXPECT_EQ(std::string(std::get<0>(data->commits[i]).id.data(), 40), last) << full;
        const std::string subject = trimmed(g.git({"log", "-1", "--format=%s", last}));
        EXPECT_EQ(std::get<1>(data->commits[i]), subject) << full;
    }
}

class TreeHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        // Some 50 commits made a git run at a time: made once, copied for
        // each test process.
        g = test::cachedWork("TreeHistory", dir.sub("fixture"), [](const test::FixtureRepo& g) {
            // Folders that stay as they are for many commits, names that sort
            // differently as folders and as bytes, a symbolic link, a submodule.
            g.write("keep/k.txt", "kept\n");
            g.write("keep/deeper/k2.txt", "kept too\n");
            g.write("sub/deep/x.txt", "x0\n");
            g.write("sub/y.txt", "y0\n");
            g.write("a/in.txt", "in a\n");
            g.write("a-b/in.txt", "in a-b\n");
            g.write("a.txt", "a0\n");
            g.write("we #1 ?&<%.txt", "odd\n");
            g.write("caf\xc3\xa9.md", "# caf\xc3\xa9\n");
            g.commit("initial");
            g.link("link", "a.txt");
            g.gitlink("mod", std::string(40, '7'));
            g.commit("link and submodule");
            for (int i = 0; i < 40; ++i) {
                g.write(i % 2 ? "a.txt" : "b.txt", "rev " + std::to_string(i) + "\n");
                g.commit("change " + std::to_string(i) + "\n\nbody");
                if (i == 10) {
                    // A side branch changes sub/ and comes back in a merge.
                    g.git({"checkout", "-q", "-b", "side"});
                    g.write("sub/deep/x.txt", "x on side\n");
                    g.commit("side change");
                    g.write("sub/new.txt", "new on side\n");
                    g.commit("side adds");
                    g.git({"checkout", "-q", "main"});
                    g.write("a.txt", "main while side\n");
                    g.commit("main while side");
                    g.merge("side", "1704100000 +0000");
                }
                if (i == 20) {
                    g.git({"update-index", "--chmod=+x", "sub/y.txt"});
                    g.commit("sub/y.txt executable");
                }
                if (i == 30) {
                    g.write("late/l.txt", "late\n");
                    g.commit("late folder");
                }
            }
        });
        ASSERT_FALSE(g.path().empty());
    }

    test::TempDir dir;
    test::FixtureRepo g{""};
};

TEST_F(TreeHistory, RootFolderMatchesGit) { checkAgainstGit(g, ""); }

TEST_F(TreeHistory, SubFoldersMatchGit) {
    checkAgainstGit(g, "sub");
    checkAgainstGit(g, "sub/deep");
    checkAgainstGit(g, "keep");
    checkAgainstGit(g, "late");
}

TEST_F(TreeHistory, OrderAndKinds) {
    Store s(g);
    const std::string head = g.head();
    auto data = gatherTreePage(s.repo, idOf(head), idOf(trimmed(g.git({"rev-parse", head + "^{tree}"}))), "");
    ASSERT_TRUE(data.ok());
    std::vector<std::string> names, icons;
    for (const auto& f : data->files) {
        names.emplace_back(f.name);
        icons.emplace_back(f.icon);
        EXPECT_EQ(f.is_file + f.is_folder + f.is_module + f.is_symlink, 1) << f.name;
    }
    // "a-b" before "a": equal over the shorter name, so the stored order
    // (where the folder "a" sorts as "a/") stands.
    EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a", "keep", "late", "mod", "sub", "a.txt", "b.txt",
                                               "caf\xc3\xa9.md", "link", "we #1 ?&<%.txt"}));
    EXPECT_EQ(icons, (std::vector<std::string>{"folder", "folder", "folder", "folder", "book-marked", "folder",
                                               "file", "file", "file", "file-symlink", "file"}));
}

TEST_F(TreeHistory, ACutShortSearchSaysSo) {
    Store s(g);
    const std::string head = g.head();
    const ObjId root = idOf(trimmed(g.git({"rev-parse", head + "^{tree}"})));
    auto data = gatherTreePage(s.repo, idOf(head), root, "", TreeCommitsLimit::commits(3));
    ASSERT_TRUE(data.ok());
    EXPECT_FALSE(data->complete);
    size_t missing = 0;
    for (size_t i = 0; i < data->files.size(); ++i) {
        const auto& c = data->commits[i];
        if (std::get<2>(c) == DateTime{}) {
            ++missing;
            EXPECT_EQ(std::get<1>(c), "");
            continue;
        }
        // What it did find is right.
        const std::string last = trimmed(
            g.git({"log", "--first-parent", "-1", "--format=%H", head, "--", std::string(data->files[i].name)}));
        EXPECT_EQ(std::string(std::get<0>(c).id.data(), 40), last);
    }
    EXPECT_GT(missing, 0u);

    // A deadline already past stops before the second commit as well.
    TreeCommitsLimit none{TreeCommitsLimit::Clock::time_point::min()};
    auto timed = gatherTreePage(s.repo, idOf(head), root, "", none);
    ASSERT_TRUE(timed.ok());
    EXPECT_FALSE(timed->complete);

    auto full = gatherTreePage(s.repo, idOf(head), root, "", TreeCommitsLimit::commits(UINT64_MAX));
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full->complete);
}

// Once a folder's search is complete its rows' sizes, titles and times are
// kept with it (and counted in the cache's bytes): pages from the kept cells
// are the pages read from the objects.
TEST_F(TreeHistory, KeptCellsGiveTheSameRows) {
    TreeCommitsCache cache;
    const std::string head = g.head();
    for (const std::string path : {"", "sub", "sub/deep", "keep", "late"}) {
        SCOPED_TRACE(path);
        const ObjId folder = idOf(trimmed(g.git({"rev-parse", head + ":" + path})));
        auto rows = [&](TreeCommitsCache* with) {
            Store s(g);
            auto r = gatherTreePage(s.repo, idOf(head), folder, path, TreeCommitsLimit::commits(UINT64_MAX), with);
            EXPECT_TRUE(r.ok());
            std::vector<std::string> out;
            if (!r.ok()) return out;
            EXPECT_TRUE(r->complete);
            for (size_t i = 0; i < r->commits.size(); ++i) {
                const Tree3Commit& c = r->commits[i];
                const DateTime at = std::get<2>(c).value_or(DateTime{});
                out.push_back(std::string(r->files[i].name) + " " + std::to_string(r->files[i].size) + " " +
                              std::string(std::get<0>(c).id.data(), 40) + " " + std::string(std::get<1>(c)) + " " +
                              std::to_string(at.year) + "-" + std::to_string(at.month) + "-" + std::to_string(at.day) +
                              " " + std::to_string(at.hour) + ":" + std::to_string(at.minute) + ":" +
                              std::to_string(at.second) + " " + std::to_string(at.zone));
            }
            return out;
        };
        const std::vector<std::string> read = rows(nullptr);
        ASSERT_FALSE(read.empty());
        const size_t before = cache.bytes();
        EXPECT_EQ(rows(&cache), read);  // completes the search and keeps the cells
        const size_t kept = cache.bytes();
        EXPECT_GT(kept, before);
        EXPECT_EQ(rows(&cache), read);  // from the kept cells
        EXPECT_EQ(cache.bytes(), kept);
    }
}

// A listing bounded to fewer rows than the folder holds shows the first
// ones in the page's order, folders and submodules first, each with the
// size and last commit the whole listing gives it, and counts the rest;
// at exactly the folder's size it is the whole listing. The same from the
// cache, whose cells then hold the rows listed.
TEST_F(TreeHistory, ABoundedListingShowsItsFirstRows) {
    const std::string head = g.head();
    const ObjId root = idOf(trimmed(g.git({"rev-parse", head + "^{tree}"})));
    auto rowsOf = [](const TreePageData& d) {
        std::vector<std::string> out;
        for (size_t i = 0; i < d.files.size(); ++i)
            out.push_back(std::string(d.files[i].name) + " " + std::to_string(d.files[i].size) + " " +
                          std::string(std::get<0>(d.commits[i]).id.data(), 40) + " " +
                          std::string(std::get<1>(d.commits[i])));
        return out;
    };
    Store whole(g);
    auto all = gatherTreePage(whole.repo, idOf(head), root, "", TreeCommitsLimit::commits(UINT64_MAX));
    ASSERT_TRUE(all.ok());
    const std::vector<std::string> every = rowsOf(*all);
    ASSERT_EQ(every.size(), 11u);
    EXPECT_EQ(all->notShown, 0u);
    struct Case {
        size_t bound;
        size_t shown;  // the first rows of the whole listing
    } const cases[] = {{11, 11}, {12, 11}, {8, 8}, {6, 6}, {4, 4}, {1, 1}};
    for (const Case& c : cases) {
        for (const bool cached : {false, true}) {
            SCOPED_TRACE(std::to_string(c.bound) + (cached ? " cached" : ""));
            TreeCommitsCache cache;
            for (int visit = 0; visit < (cached ? 2 : 1); ++visit) {
                Store s(g);
                auto data = gatherTreePage(s.repo, idOf(head), root, "", TreeCommitsLimit::commits(UINT64_MAX),
                                           cached ? &cache : nullptr, c.bound);
                ASSERT_TRUE(data.ok()) << errorName(data.error());
                EXPECT_TRUE(data->complete);
                EXPECT_EQ(rowsOf(*data), std::vector<std::string>(every.begin(), every.begin() + c.shown));
                EXPECT_EQ(data->notShown, every.size() - c.shown);
            }
        }
    }
}

TEST(TreeCommits, RootCommitAndNewFolder) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("a", "a\n");
    const std::string first = g.commit("first");
    g.write("b", "b\n");
    g.write("f/x", "x\n");
    g.write("f/y", "y\n");
    const std::string second = g.commit("second");
    g.write("c", "c\n");
    g.commit("third");

    Store s(g);
    const std::string head = g.head();
    auto data = gatherTreePage(s.repo, idOf(head), idOf(trimmed(g.git({"rev-parse", head + "^{tree}"}))), "");
    ASSERT_TRUE(data.ok());
    std::map<std::string, std::string> last;
    for (size_t i = 0; i < data->files.size(); ++i)
        last[std::string(data->files[i].name)] = std::string(std::get<0>(data->commits[i]).id.data(), 40);
    EXPECT_EQ(last["a"], first);
    EXPECT_EQ(last["b"], second);
    EXPECT_EQ(last["f"], second);
    EXPECT_EQ(last["c"], head);

    // Inside a folder that came into being in `second`: all its entries.
    auto inF = gatherTreePage(s.repo, idOf(head), idOf(trimmed(g.git({"rev-parse", head + ":f"}))), "f/");
    ASSERT_TRUE(inF.ok());
    ASSERT_EQ(inF->commits.size(), 2u);
    for (const auto& c : inF->commits) EXPECT_EQ(std::string(std::get<0>(c).id.data(), 40), second);
    EXPECT_EQ(std::get<1>(inF->commits[0]), "second");
}

TEST(TreeCommits, EmptyFolderAndOneCommit) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("only", "1\n");
    const std::string only = g.commit("only one");
    Store s(g);
    auto data = gatherTreePage(s.repo, idOf(only), idOf(trimmed(g.git({"rev-parse", only + "^{tree}"}))), "");
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data->commits.size(), 1u);
    EXPECT_TRUE(data->complete);
    EXPECT_EQ(std::string(std::get<0>(data->commits[0]).id.data(), 40), only);
    EXPECT_EQ(std::get<1>(data->commits[0]), "only one");
}

TEST(TreeCommits, CommitTimesBeforeTheEpochInTheirZone) {
    // A commit made at the epoch from a zone west of Greenwich: its local
    // time is in 1969. The listing must still be made and show it.
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("a", "a\n");
    auto env = test::FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "@0 -0100";
    test::runCommand({"git", "-C", g.path(), "commit", "-q", "-m", "at the epoch"}, "", env);
    const std::string head = g.head();
    ASSERT_NE(g.git({"cat-file", "-p", head}).find("> 0 -0100\n"), std::string::npos);
    Store s(g);
    auto data = gatherTreePage(s.repo, idOf(head), idOf(trimmed(g.git({"rev-parse", head + "^{tree}"}))), "");
    ASSERT_TRUE(data.ok()) << errorName(data.error());
    ASSERT_EQ(data->commits.size(), 1u);
    ASSERT_TRUE(std::get<2>(data->commits[0]));
    const DateTime t = *std::get<2>(data->commits[0]);
    EXPECT_EQ(t.year, 1969);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.zone, -60);
}

TEST(TreeRows, OrderMovesCommitsInStep) {
    auto row = [](const char* name, int kind) {
        Tree3Entry e;
        e.name = name;
        e.is_file = kind == 0;
        e.is_folder = kind == 1;
        e.is_module = kind == 2;
        e.is_symlink = kind == 3;
        return e;
    };
    std::vector<Tree3Entry> files = {row("ab", 0), row("a", 1), row("b", 3), row("aa", 2), row("Z", 0),
                                     row("a", 0), row("x", 1)};
    std::vector<Tree3Commit> commits(files.size());
    for (size_t i = 0; i < files.size(); ++i) std::get<1>(commits[i]) = files[i].name;
    sortTreeRows(files, commits);
    std::vector<std::string> names;
    for (size_t i = 0; i < files.size(); ++i) {
        names.emplace_back(files[i].name);
        EXPECT_EQ(std::get<1>(commits[i]), files[i].name) << i;
    }
    // Folders and submodules first; "a" and "aa" are equal over the shorter
    // name and keep their order, as do the file "a" and "ab"; "Z" sorts
    // before lower case.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "aa", "x", "Z", "ab", "a", "b"}));
}

TEST(HighlightLanguage, Rules) {
    struct Case {
        const char* path;
        const char* language;  // "" for none
    } cases[] = {
        {"src/Main.PY", "python"}, {"a/b/.bash", "bash"},     {".sh", "bash"},
        {"makefile", ""},          {"Makefile", "make"},      {"x.make", "make"},
        {"JUSTFILE", "just"},      {"justfile", "just"},      {"Kconfig.debug", "kconfig"},
        {"Kconfig", "kconfig"},    {"kconfig", ""},           {"x.tar.gz", ""},
        {"README", ""},            {"dir/", ""},              {"docs.md/readme", ""},
        {"a.JSONC", "json"},       {"x.ps", "postscript"},    {"x.ps1", "powershell"},
        {"a.tsx", "tsx"},          {"a.jsx", "tsx"},          {"a.ts", "typescript"},
        {"a.h", "c"},              {"a.cc", "cpp"},           {"a.svg", "xml"},
        {"d/Dockerfile", "dockerfile"}, {"x.dockerfile", "dockerfile"}, {"CMakeLists.txt", "cmake"},
        {"cmakelists.txt", ""},    {"meson.build", "meson"},  {"Caddyfile", "caddy"},
        {"nginx.conf", "nginx"},   {".gitattributes", "gitattributes"}, {"x.R", "r"},
        {"a.d", "d"},              {"a.mm", "objc"},          {"x.patch", "diff"},
        {"", ""},                  {"a.", ""},                {"x.Proto", "proto"},
    };
    for (const Case& c : cases) EXPECT_EQ(highlightLanguageOrEmpty(c.path), c.language) << c.path;
}

}  // namespace
}  // namespace mk
