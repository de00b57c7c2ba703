// The home and tag pages' data against repositories that git made: which
// README is chosen, and the order and times of the tags.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pages/home_data.h"
#include "pages/tags_data.h"
#include "repo/test/git_store.h"
#include "repo/refs.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

// Each case a root tree made by git, and the README the page shows.
TEST(Readme, TheCandidatesInTheirOrder) {
    // The HTML is compared whole, so the wrapper and the last newline count: plain text sits in
    // "pre" with its newline kept, and rendered Markdown sits in a "div".
    struct Case {
        std::string name;
        std::function<void(const test::FixtureRepo&)> make;
        std::string html;  // the README's HTML
    } cases[] = {
        {"a bare name beats Markdown whatever the order",
         [](const test::FixtureRepo& g) {
             // Git sorts a tree by bytes, so "README.md" comes before "ReadMe" ('E' is less than
             // 'e'). Taking the first match in tree order would pick the Markdown file and fail
             // here.
             g.write("README.md", "# md\n");
             g.write("ReadMe", "plain <b>&\n");
         },
         "<pre>plain &LT;b&GT;&AMP;\n</pre>"},
        {"a folder of the name is passed over",
         [](const test::FixtureRepo& g) {
             // Git records no empty folder, so a file inside is what puts "readme" in the tree as
             // a folder.
             g.write("readme/x", "x\n");
             g.write("README.TXT", "text\n");
         },
         "<pre>text\n</pre>"},
        {"a folder and a file of one name in two cases",
         [](const test::FixtureRepo& g) {
             // "README" sorts first and is a folder, so the search has to go on to the file whose
             // name differs only in case. The work tree must lie on a file system that tells the
             // two apart.
             g.write("README/x", "x\n");
             g.write("readme", "file\n");
         },
         "<pre>file\n</pre>"},
        {"a submodule is passed over",
         [](const test::FixtureRepo& g) {
             // The id names no object in this repository, so an attempt to read the entry as a
             // file would fail. "Readme.Md" also shows that the extension is matched in any case.
             g.gitlink("readme", std::string(40, '1'));
             g.write("Readme.Md", "*hi*\n");
         },
         "<div class=\"markdown\"><p><em>hi</em></p>\n</div>"},
        {"a symbolic link shows its target", [](const test::FixtureRepo& g) { g.link("README", "docs/x <y>"); },
         "<pre>docs/x &LT;y&GT;</pre>"},
        {"an empty file is still a README", [](const test::FixtureRepo& g) { g.write("readme.txt", ""); },
         "<pre></pre>"},
        {"an empty Markdown file", [](const test::FixtureRepo& g) { g.write("README.md", ""); },
         "<div class=\"markdown\"></div>"},
        {"other names match nothing",
         [](const test::FixtureRepo& g) {
             // Near misses on either side of the accepted names: other extensions, more text after
             // ".md", and a letter in front. The whole name has to match, not a part of it.
             g.write("readme.markdown", "x\n");
             g.write("README.rst", "x\n");
             g.write("readme.md.txt", "x\n");
             g.write("xreadme", "x\n");
         },
         "<p>Huh that's odd, no supported README found.</p>"},
    };
    test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FixtureRepo g = test::FixtureRepo::init(dir.sub(std::to_string(n++)));
        c.make(g);
        g.commit("tree");
        test::Store store(g);
        // The largest bound switches the size limit off, so these cases test the choice of file
        // alone.
        Result<HomeReadme> readme = gatherReadme(store.repo, *git::ObjId::fromHex(g.head()), UINT64_MAX);
        ASSERT_TRUE(readme.ok()) << errorName(readme.error());
        EXPECT_EQ(readme->html, c.html);
        EXPECT_EQ(readme->tooLarge, "");
    }
}

// Past the byte bound the chosen README is not read: the page gets its name
// to link. At the bound it is shown; the bound decides for the chosen file
// only, and for either kind.
TEST(Readme, PastTheBoundOnlyItsNameIsGiven) {
    // In each case just one of html and tooLarge is filled. "*ab*\n" is 5 bytes, so a bound of 5
    // shows it and 4 gives only the name; an empty file passes even a bound of 0. The name comes
    // back in the tree's own spelling.
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        uint64_t maxBytes;
        std::string html;
        std::string tooLarge;
    } cases[] = {
        {"Markdown at the bound", {{"Readme.md", "*ab*\n"}}, 5, "<div class=\"markdown\"><p><em>ab</em></p>\n</div>", ""},
        {"Markdown past the bound", {{"Readme.md", "*ab*\n"}}, 4, "", "Readme.md"},
        {"plain past the bound", {{"README", "1234"}}, 3, "", "README"},
        {"an empty README and no bound at all", {{"readme.md", ""}}, 0, "<div class=\"markdown\"></div>", ""},
        {"a large file that is not chosen", {{"README", "x"}, {"readme.md", std::string(100, 'y')}}, 1, "<pre>x</pre>",
         ""},
    };
    test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FixtureRepo g = test::FixtureRepo::init(dir.sub(std::to_string(n++)));
        for (const auto& [path, content] : c.files) g.write(path, content);
        g.commit("tree");
        test::Store store(g);
        Result<HomeReadme> readme = gatherReadme(store.repo, *git::ObjId::fromHex(g.head()), c.maxBytes);
        ASSERT_TRUE(readme.ok()) << errorName(readme.error());
        EXPECT_EQ(readme->html, c.html);
        EXPECT_EQ(readme->tooLarge, c.tooLarge);
    }
}

// Forty 'c's are a well-formed id, so fromHex succeeds and the failure comes from looking the
// commit up.
TEST(Readme, AMissingHeadCommitIsAnError) {
    test::TempDir dir;
    test::FixtureRepo g = test::FixtureRepo::init(dir.sub("r"));
    g.write("README", "x\n");
    g.commit("one");
    test::Store store(g);
    Result<HomeReadme> html = gatherReadme(store.repo, *git::ObjId::fromHex(std::string(40, 'c')), UINT64_MAX);
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error(), Error::MissingGitObject);
}

// A tag object written as it is: git makes none without a tagger line, or
// with a time near 1970 in a zone west of Greenwich.
std::string writeTag(const test::FixtureRepo& g, const std::string& name, const std::string& object,
                     const std::string& type, const std::string& tagger) {
    // An empty tagger drops the whole line, not just its value. The blank line before the message
    // ends the headers and has to stay.
    std::string body = "object " + object + "\ntype " + type + "\ntag " + name + "\n";
    if (!tagger.empty()) body += "tagger " + tagger + "\n";
    body += "\nmessage\n";
    const std::string file = g.path() + "/.git/" + name + ".tag";
    test::writeFile(file, body);
    // "--literally" lets git store an object its format check would refuse, and "-w" writes it
    // rather than only printing the id. The file lies under .git, outside the work tree.
    const std::string id = trimmed(g.git({"hash-object", "-t", "tag", "-w", "--literally", file}));
    g.git({"update-ref", "refs/tags/" + name, id});
    return id;
}

TEST(TagList, NewestFirstStableAndNeverWrapping) {
    test::TempDir dir;
    test::FixtureRepo g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a", "a\n");
    const std::string c1 = g.commit("one");     // 2024-01-01 00:01
    const std::string c2 = g.commit("two");     // 00:02
    const std::string tree = trimmed(g.git({"rev-parse", "HEAD^{tree}"}));
    g.git({"tag", "b-light", c2});
    g.git({"tag", "a-light", c2});  // same time as b-light
    g.git({"tag", "old", c1});
    writeTag(g, "epoch-west", c1, "commit", "T <t@x> 0 -0100");       // 1969 in its own zone, instant 0
    writeTag(g, "epoch-plus", c1, "commit", "T <t@x> 1 +0000");
    writeTag(g, "later", c1, "commit", "T <t@x> 1893456000 +0500");  // 2030
    writeTag(g, "untagged", c1, "commit", "");
    g.git({"tag", "of-tree", tree});
    // Written by hand because git refuses to point a ref at an object it does not hold.
    test::writeFile(g.path() + "/.git/refs/tags/ghost", std::string(40, 'e') + "\n");

    test::Store store(g);
    std::pmr::vector<git::Ref> tags = *git::getTags(store.repo, &store.mem);
    // Every time as the list takes it; the missing object has none.
    std::map<std::string, std::optional<int64_t>> times;
    // tagTime gets this counter by reference. A missing object shows as an absent time and leaves
    // the counter at zero.
    size_t refused = 0;
    for (const git::Ref& t : tags) times[std::string(t.label)] = *tagTime(store.repo, t, refused);
    // The zone never shifts a time: "later" stays 1893456000 despite +0500, and "epoch-west" is 0,
    // not an hour below it. A tag without a date of its own counts as 0, which is not the same as
    // the ghost's absent time.
    const std::map<std::string, std::optional<int64_t>> wantTimes = {
        {"a-light", 1704067320}, {"b-light", 1704067320}, {"old", 1704067260}, {"epoch-west", 0},
        {"epoch-plus", 1},       {"later", 1893456000},   {"untagged", 0},     {"of-tree", 0},
        {"ghost", std::nullopt}};
    EXPECT_EQ(times, wantTimes);
    EXPECT_EQ(refused, 0u);

    // The labels are copied now because the vector is moved into gatherTagsPage just below.
    std::vector<std::string> readerOrder;
    for (const git::Ref& t : tags) readerOrder.push_back(std::string(t.label));
    Result<TagsPageData> data = gatherTagsPage(store.repo, std::move(tags));
    ASSERT_TRUE(data.ok());
    std::vector<std::string> labels;
    for (const Tags3Entry& e : data->entries) labels.push_back(std::string(e.label));
    // Nine tags went in and the ghost is left out, which leaves eight.
    ASSERT_EQ(labels.size(), 8u);
    // Tags of one time keep the readers' order among themselves.
    auto inReaderOrder = [&](const std::set<std::string>& some) {
        // The set only says which labels to take; their order comes from readerOrder.
        std::vector<std::string> out;
        for (const std::string& l : readerOrder)
            if (some.count(l)) out.push_back(l);
        return out;
    };
    std::vector<std::string> want = {"later"};
    for (const std::string& l : inReaderOrder({"a-light", "b-light"})) want.push_back(l);
    want.push_back("old");
    want.push_back("epoch-plus");
    // These three tie at 0 for different reasons: a real time of 0, no tagger line, and a tree,
    // which has no date. A time that wrapped below zero to a huge value would have put
    // "epoch-west" first.
    for (const std::string& l : inReaderOrder({"epoch-west", "untagged", "of-tree"})) want.push_back(l);
    EXPECT_EQ(labels, want);
}

}  // namespace
}  // namespace mk
