// Refs and object stores that mirrors and pushes bring in odd shapes, seen
// from outside: a branch naming a tree, a tag or nothing, tags whose tagger
// line git cannot date, an index left behind by its pack, a repository
// without a pack folder. Each costs its own row at most, never the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::branchNames;
using test::trimmed;

// The labels of a tag list's rows, in the page's order.
std::vector<std::string> tagLabels(const std::string& page) {
    static const std::regex row(R"re(<td><a class="usa-link" href="/[^/"]*/tags/([^"]*)">[^<]*</a></td></tr>)re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// Tags whose tagger line git takes in a push but cannot date itself
// (`git fsck` reports them), all of the first commit.
struct OddTag {
    const char* name;
    const char* tagger;
};
constexpr OddTag kOddTags[] = {
    {"date-negative", "Tess Q <tess@example.org> -100 +0000"},
    {"date-absent", "Tess Q <tess@example.org>"},
    {"date-word", "Tess Q <tess@example.org> soon +0000"},
    {"zone-bad", "Tess Q <tess@example.org> 1704067200 +ab"},
};

// Branches that name no commit.
constexpr const char* kOddBranches[] = {"of-tree", "of-tag", "of-nothing"};

class OddRefsE2E : public test::OwnedServerSuite<OddRefsE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("a.txt", "0\n");
        first_ = w.commit("first");
        w.write("a.txt", "1\n");
        w.commit("second");
        w.git({"branch", "good", first_});
        w.git({"tag", "light", first_});
        w.git({"tag", "-a", "-m", "annotated", "ann", first_});
        const std::string tree = trimmed(w.git({"rev-parse", "HEAD^{tree}"}));
        const std::string annId = trimmed(w.git({"rev-parse", "ann"}));

        // Every ref as (name, id, the commit it peels to or "").
        struct RefLine {
            std::string name, id, peeled;
        };
        std::vector<RefLine> refs;
        for (const std::string& line :
             test::lines(w.git({"for-each-ref", "--format=%(refname) %(objectname) %(*objectname)"}))) {
            std::vector<std::string> f;
            std::istringstream words(line);
            for (std::string word; words >> word;) f.push_back(word);
            refs.push_back({f.at(0), f.at(1), f.size() > 2 ? f[2] : ""});
        }
        refs.push_back({"refs/heads/of-tree", tree, ""});
        refs.push_back({"refs/heads/of-tag", annId, first_});
        refs.push_back({"refs/heads/of-nothing", std::string(40, 'd'), ""});
        for (const OddTag& t : kOddTags) {
            const std::string file = w.path() + "/" + t.name + ".tag";
            test::writeFile(file, "object " + first_ + "\ntype commit\ntag " + t.name + "\ntagger " + t.tagger +
                                      "\n\nodd " + t.name + "\n");
            const std::string id = trimmed(w.git({"hash-object", "-t", "tag", "-w", "--literally", file}));
            std::filesystem::remove(file);
            refs.push_back({std::string("refs/tags/") + t.name, id, first_});
        }

        serve({{"loose", w.path() + "/.git"}, {"packed", w.path() + "/.git"}});

        // The same refs each way: as loose files, and as packed-refs alone
        // (with the peeled lines git writes), no loose file left.
        const std::string loose = server_->gitDir("loose"), packed = server_->gitDir("packed");
        std::sort(refs.begin(), refs.end(), [](const RefLine& a, const RefLine& b) { return a.name < b.name; });
        std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
        for (const RefLine& r : refs) {
            test::writeFile(loose + "/" + r.name, r.id + "\n");
            text += r.id + " " + r.name + "\n";
            if (!r.peeled.empty()) text += "^" + r.peeled + "\n";
        }
        std::filesystem::remove(loose + "/packed-refs");
        std::filesystem::remove_all(packed + "/refs/heads");
        std::filesystem::remove_all(packed + "/refs/tags");
        test::writeFile(packed + "/packed-refs", text);
    }

    static inline std::string first_;
};

TEST_F(OddRefsE2E, EveryPageThatListsRefsKeepsItsGoodRows) {
    for (const std::string repo : {"loose", "packed"}) {
        SCOPED_TRACE(repo);
        // The layout is what it is named for.
        const std::string dir = server_->gitDir(repo);
        EXPECT_EQ(std::filesystem::exists(dir + "/refs/tags/date-word"), repo == "loose");
        EXPECT_EQ(std::filesystem::exists(dir + "/packed-refs"), repo == "packed");

        const test::HttpReply heads = test::httpGet(port(), "/" + repo + "/heads/");
        ASSERT_EQ(heads.status, 200) << heads.head << heads.body;
        EXPECT_EQ(branchNames(heads.body), (std::set<std::string>{"good", "main"}));

        const test::HttpReply tags = test::httpGet(port(), "/" + repo + "/tags/");
        ASSERT_EQ(tags.status, 200) << tags.head << tags.body;
        const std::vector<std::string> labels = tagLabels(tags.body);
        ASSERT_EQ(labels.size(), 2u + std::size(kOddTags)) << tags.body;
        // The dated tags first; the undated after them, in any order.
        EXPECT_EQ(std::set<std::string>(labels.begin(), labels.begin() + 2),
                  (std::set<std::string>{"ann", "light"}));
        std::set<std::string> undated(labels.begin() + 2, labels.end());
        for (const OddTag& t : kOddTags) EXPECT_EQ(undated.count(t.name), 1u) << t.name;

        const test::HttpReply log = test::httpGet(port(), "/" + repo + "/log/");
        ASSERT_EQ(log.status, 200) << log.head << log.body;
        for (const char* label : {"main", "good"})
            EXPECT_NE(log.body.find(std::string("<span class=\"usa-tag branch\">") + label + "</span>"),
                      std::string::npos)
                << label;
        for (const char* label : {"light", "ann"})
            EXPECT_NE(log.body.find(std::string("<span class=\"usa-tag tag\">") + label + "</span>"),
                      std::string::npos)
                << label;
        // An undated tag still labels the commit it names.
        for (const OddTag& t : kOddTags)
            EXPECT_NE(log.body.find(std::string("<span class=\"usa-tag tag\">") + t.name + "</span>"),
                      std::string::npos)
                << t.name;
        for (const char* branch : kOddBranches) EXPECT_EQ(log.body.find(std::string(">") + branch + "<"), std::string::npos);

        for (const std::string path : {"/", "/history/-/a.txt", "/tree/date-word/", "/tree/good/"}) {
            const test::HttpReply r = test::httpGet(port(), "/" + repo + path);
            EXPECT_EQ(r.status, 200) << path << "\n" << r.head << r.body;
        }
    }
    // The rows left out are told of in the log.
    EXPECT_TRUE(server_->server().waitForLog("leaving out 'of-tree'", std::chrono::seconds(10)));
}

TEST_F(OddRefsE2E, AnUndatedTagShowsItsTaggerWithoutADate) {
    for (const std::string repo : {"loose", "packed"}) {
        for (const OddTag& t : kOddTags) {
            SCOPED_TRACE(repo + " " + t.name);
            const test::HttpReply r = test::httpGet(port(), "/" + repo + "/tags/" + t.name);
            ASSERT_EQ(r.status, 200) << r.head << r.body;
            EXPECT_EQ(r.header("x-page"), "tags");
            EXPECT_NE(r.body.find("<pre>commit " + first_ + "</pre>"), std::string::npos);
            EXPECT_NE(r.body.find("<span>Tess Q &LT;tess@example.org&GT;</span>"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find(std::string("<section><code>odd ") + t.name), std::string::npos);
        }
    }
}

// Objects that git reads from wherever they are, whatever the pack folder
// holds besides.
class OddStoresE2E : public test::OwnedServerSuite<OddStoresE2E> {
  protected:
    static void SetUpTestSuite() {
        // stale: the first commit's objects in a pack, the second's loose,
        // and all of them also in a second pack whose .pack is then deleted.
        const test::FixtureRepo& w = makeWork();
        w.write("a.txt", "first\n");
        w.write("dir/b.txt", "in a folder\n");
        w.commit("first");
        w.git({"tag", "-a", "-m", "annotated", "ann"});
        w.git({"repack", "-a", "-d", "-q"});
        w.write("c.txt", "second\n");
        w.commit("second");
        const std::string packDir = w.path() + "/.git/objects/pack";
        const std::set<std::string> before = idxFiles(packDir);
        w.git({"repack", "-a", "-q"});  // without -d: the first pack and the loose files stay
        std::string added;
        for (const std::string& idx : idxFiles(packDir))
            if (!before.count(idx)) added = idx;
        ASSERT_NE(added, "");
        ASSERT_EQ(::unlink((packDir + "/" + added.substr(0, added.size() - 4) + ".pack").c_str()), 0);

        // nopack: every object loose, no objects/pack at all, and a tag of
        // an object the store does not hold.
        test::FixtureRepo n = test::FixtureRepo::init(dir_->sub("nopack"));
        n.write("a.txt", "first\n");
        n.write("dir/b.txt", "in a folder\n");
        n.commit("first");
        n.git({"tag", "-a", "-m", "annotated", "ann"});
        n.write("c.txt", "second\n");
        n.commit("second");
        ASSERT_EQ(::rmdir((n.path() + "/.git/objects/pack").c_str()), 0);
        test::writeFile(n.path() + "/.git/refs/tags/ghost", std::string(40, 'e') + "\n");

        serve({{"stale", w.path() + "/.git"}, {"nopack", n.path() + "/.git"}});
        ASSERT_FALSE(std::filesystem::exists(server_->gitDir("nopack") + "/objects/pack"));
        ASSERT_TRUE(std::filesystem::exists(server_->gitDir("stale") + "/objects/pack/" + added));
    }

    static std::set<std::string> idxFiles(const std::string& packDir) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(packDir))
            if (e.path().extension() == ".idx") out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(OddStoresE2E, PagesAndFilesReadAsGitReadsThem) {
    for (const std::string repo : {"stale", "nopack"}) {
        SCOPED_TRACE(repo);
        for (const std::string path : {"/", "/heads/", "/tags/", "/tags/ann", "/log/", "/tree/-/", "/tree/-/dir/"}) {
            const test::HttpReply r = test::httpGet(port(), "/" + repo + path);
            EXPECT_EQ(r.status, 200) << path << "\n" << r.head << r.body;
        }
        // Every file of HEAD as git shows it, read twice (the second time
        // from what the first left behind).
        for (int round = 0; round < 2; ++round) {
            for (const std::string& name :
                 test::lines(server_->git(repo, {"ls-tree", "-r", "--name-only", "HEAD"}))) {
                const test::HttpReply r = test::httpGet(port(), "/" + repo + "/plain/-/" + name);
                EXPECT_EQ(r.status, 200) << name;
                EXPECT_EQ(r.body, server_->git(repo, {"cat-file", "-p", "HEAD:" + name})) << name;
            }
        }
    }
    // A tag of a missing object is left off, and its own path is the 404
    // page, as with a pack folder.
    const test::HttpReply tags = test::httpGet(port(), "/nopack/tags/");
    ASSERT_EQ(tags.status, 200);
    EXPECT_EQ(tagLabels(tags.body), std::vector<std::string>{"ann"});
    EXPECT_EQ(test::httpGet(port(), "/nopack/tags/ghost").status, 404);
    // The index left behind is told of once, not on every read.
    ASSERT_TRUE(server_->server().waitForLog("its pack file is missing", std::chrono::seconds(10)));
    EXPECT_EQ(test::count(server_->server().log(), "its pack file is missing"), 1u);
}

}  // namespace
}  // namespace mk
