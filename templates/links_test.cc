// The link builder: the address of every repository page, for awkward
// repository names, refs and paths, through the C++ functions and the
// template helpers alike.
#include "templates/lib/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "templates/lib/escape.h"
#include "templates/lib/url_path.h"
#include "testlib/failing_writer.h"

namespace mk::vimo {
namespace {

std::string link(const std::function<Status(Writer&)>& f) {
    StringWriter w;
    Status s = f(w);
    EXPECT_TRUE(s.ok()) << errorName(s.error());
    return w.out;
}

// A repository in a folder with "&" in its name, a branch with "/" and a
// blank (one {ref} segment: its "/" is encoded), and a file whose name holds
// "#", "?" and "%".
constexpr std::string_view kRepo = "team/r&d";
constexpr std::string_view kRef = "feature/a b";
constexpr std::string_view kFile = "src/we #1?%.c";
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef01234567";

TEST(Links, EveryPageOfARepository) {
    struct Case {
        std::function<Status(Writer&)> write;
        std::string_view want;
    } cases[] = {
        {[](Writer& w) { return repoLink(w, kRepo); }, "/team/r&AMP;d/"},
        {[](Writer& w) { return treeLink(w, kRepo); }, "/team/r&AMP;d/tree/"},
        {[](Writer& w) { return treeLink(w, kRepo, kRef); }, "/team/r&AMP;d/tree/feature%2Fa%20b/"},
        {[](Writer& w) { return treeLink(w, kRepo, "-", "docs/a b/"); }, "/team/r&AMP;d/tree/-/docs/a%20b/"},
        {[](Writer& w) { return blobLink(w, kRepo, kRef, kFile); },
         "/team/r&AMP;d/tree/feature%2Fa%20b/src/we%20%231%3F%25.c"},
        {[](Writer& w) { return blobLink(w, kRepo, "-", "a.c", 12); }, "/team/r&AMP;d/tree/-/a.c#L12"},
        {[](Writer& w) { return plainLink(w, kRepo, kId, kFile); },
         "/team/r&AMP;d/plain/0123456789abcdef0123456789abcdef01234567/src/we%20%231%3F%25.c"},
        {[](Writer& w) { return commitLink(w, kRepo, kId); },
         "/team/r&AMP;d/commit/0123456789abcdef0123456789abcdef01234567"},
        {[](Writer& w) { return commitLink(w, kRepo, kId, "a b/c"); },
         "/team/r&AMP;d/commit/0123456789abcdef0123456789abcdef01234567/a%20b/c"},
        {[](Writer& w) { return commitDiffLink(w, kRepo, kId, "split"); },
         "/team/r&AMP;d/commit/0123456789abcdef0123456789abcdef01234567?diff=split"},
        {[](Writer& w) { return rawLink(w, kRepo, kId, ".diffraw"); },
         "/team/r&AMP;d/commit/0123456789abcdef0123456789abcdef01234567.diffraw"},
        {[](Writer& w) { return rawLink(w, kRepo, kId, ".tar.gz"); },
         "/team/r&AMP;d/commit/0123456789abcdef0123456789abcdef01234567.tar.gz"},
        {[](Writer& w) { return logLink(w, kRepo); }, "/team/r&AMP;d/log/"},
        {[](Writer& w) { return logLink(w, kRepo, kId); },
         "/team/r&AMP;d/log/?from=0123456789abcdef0123456789abcdef01234567"},
        {[](Writer& w) { return headsLink(w, kRepo); }, "/team/r&AMP;d/heads/"},
        {[](Writer& w) { return tagsLink(w, kRepo); }, "/team/r&AMP;d/tags/"},
        {[](Writer& w) { return tagsLink(w, kRepo, "release/1.0 rc"); }, "/team/r&AMP;d/tags/release/1.0%20rc"},
        {[](Writer& w) { return blameLink(w, kRepo, kRef, kFile); },
         "/team/r&AMP;d/blame/feature%2Fa%20b/src/we%20%231%3F%25.c"},
        {[](Writer& w) { return blameLink(w, kRepo, kId, "old/name.txt", 7); },
         "/team/r&AMP;d/blame/0123456789abcdef0123456789abcdef01234567/old/name.txt#L7"},
        {[](Writer& w) { return historyLink(w, kRepo, kRef, kFile); },
         "/team/r&AMP;d/history/feature%2Fa%20b/src/we%20%231%3F%25.c"},
        {[](Writer& w) { return fileSearchLink(w, kRepo, "-"); }, "/team/r&AMP;d/filesearch/-/"},
        {[](Writer& w) { return searchLink(w, kRepo); }, "/team/r&AMP;d/search/"},
        {[](Writer& w) { return searchLink(w, kRepo, kRef); }, "/team/r&AMP;d/search/feature%2Fa%20b/"},
        {[](Writer& w) { return issuesLink(w, kRepo); }, "/team/r&AMP;d/issues/"},
        {[](Writer& w) { return settingsLink(w, kRepo); }, "/team/r&AMP;d/settings"},
        {[](Writer& w) { return childLink(w, "a/b #?.txt"); }, "./a%2Fb%20%23%3F.txt"},
        {[](Writer& w) { return childFolderLink(w, "docs&more"); }, "./docs%26more/"},
        {[](Writer& w) { return repoListLink(w, kRepo); }, "./team/r&AMP;d/"},
        {[](Writer& w) { return siblingLogLink(w, kId); }, "../log/?from=0123456789abcdef0123456789abcdef01234567"},
        {[](Writer& w) { return siblingCommitLink(w, kId); }, "../commit/0123456789abcdef0123456789abcdef01234567"},
        {[](Writer& w) { return lineAnchor(w, 0); }, "#L0"},
        {[](Writer& w) { return lineAnchor(w, 4294967295u); }, "#L4294967295"},
    };
    for (const Case& c : cases) EXPECT_EQ(link(c.write), c.want);
}

// A repository name is written as a text value: escaped, never encoded, its
// line feeds at the ends dropped like those of every value.
TEST(Links, RepositoryNamesAreWrittenAsTheyAre) {
    EXPECT_EQ(link([](Writer& w) { return repoLink(w, "a b/c%d\"<"); }), "/a b/c%d&QUOT;&LT;/");
    EXPECT_EQ(link([](Writer& w) { return repoLink(w, "\nr\n"); }), "/r/");
}

// Whatever the path or ref, the address stays inside its double-quoted
// attribute and keeps the shape its page gives it.
TEST(Links, EveryByteOfAPathStaysInsideTheAddress) {
    for (int b = 0; b < 256; ++b) {
        const std::string name = std::string("x") + static_cast<char>(b) + "y";
        for (const std::string& out :
             {link([&](Writer& w) { return blobLink(w, "r", name, name + "/" + name); }),
              link([&](Writer& w) { return childLink(w, name); })}) {
            EXPECT_EQ(out.find_first_of("\"<>&\r\n\t #?"), std::string::npos) << b << " " << out;
        }
        const std::string blob = link([&](Writer& w) { return blobLink(w, "r", name, name + "/" + name); });
        // "/r/tree/" + rev + "/" + dir + "/" + file: the rev is always one
        // segment; only the path's "/" stands for itself.
        EXPECT_EQ(std::count(blob.begin(), blob.end(), '/'), b == '/' ? 7 : 5) << b << " " << blob;
        const size_t revEnd = blob.find('/', 8);
        ASSERT_NE(revEnd, std::string::npos) << b;
        EXPECT_EQ(percentDecodeOnce(blob.substr(8, revEnd - 8)), name) << b << " " << blob;
    }
}

// The helpers the page sources call take the context's own kinds: commit
// ids as fixed arrays, line numbers of any width.
TEST(Links, TemplateHelpersTakeContextValues) {
    std::array<char, 40> id;
    id.fill('e');
    const std::string name = "demo";
    const uint32_t line = 42;
    EXPECT_EQ(link([&](Writer& w) { return commit_link(w, name, id); }),
              "/demo/commit/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    EXPECT_EQ(link([&](Writer& w) { return blob_link(w, std::string_view(name), id, std::string_view("a.c"), line); }),
              "/demo/tree/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee/a.c#L42");
    EXPECT_EQ(link([&](Writer& w) { return line_anchor(w, line); }), "#L42");
    EXPECT_EQ(link([&](Writer& w) { return tree_link(w, name, std::string_view("-")); }), "/demo/tree/-/");
}

// The column browser's addresses: the query values go on as the request
// carried them, names are encoded as one component, and a file link decodes
// the prefix once and encodes it as a path.
TEST(Links, MillerColumns) {
    struct Case {
        std::function<Status(Writer&)> write;
        std::string_view want;
    } cases[] = {
        {[](Writer& w) { return millerRootLink(w, kId, kRepo); },
         "./0123456789abcdef0123456789abcdef01234567?name=team%2Fr%26d&AMP;prefix="},
        {[](Writer& w) { return millerFolderLink(w, kId, "docs", ""); },
         "./0123456789abcdef0123456789abcdef01234567?name=docs&AMP;prefix=%2fdocs"},
        {[](Writer& w) { return millerFolderLink(w, kId, "api", "%2fdocs"); },
         "./0123456789abcdef0123456789abcdef01234567?name=api&AMP;prefix=%2fdocs%2fapi"},
        {[](Writer& w) { return millerFolderLink(w, kId, "a&b \"<#+%41", "%2fx%2520"); },
         "./0123456789abcdef0123456789abcdef01234567?name=a%26b%20%22%3C%23%2B%2541&AMP;prefix=%2fx%2520"
         "%2fa%26b%20%22%3C%23%2B%2541"},
        {[](Writer& w) { return millerFileLink(w, "demo", "main", "", "README"); }, "/demo/tree/main/README"},
        {[](Writer& w) { return millerFileLink(w, "demo", "main", "%2fdocs", "a.txt"); },
         "/demo/tree/main/docs/a.txt"},
        {[](Writer& w) { return millerFileLink(w, kRepo, kRef, "%2fa%2520b%2f%C3%A9", "x #?%41.c"); },
         "/team/r&AMP;d/tree/feature%2Fa%20b/a%2520b/%C3%A9/x%20%23%3F%2541.c"},
        {[](Writer& w) { return millerFileLink(w, "demo", "-", "%2f%3Cb%3E", "a\"b"); },
         "/demo/tree/-/%3Cb%3E/a%22b"},
    };
    for (const Case& c : cases) EXPECT_EQ(link(c.write), c.want);
}

// A failed write ends the address at once and is returned unchanged; what
// was written stays.
TEST(Links, PassTheWritersError) {
    const std::string whole = link([](Writer& w) { return blobLink(w, kRepo, kRef, kFile, 3); });
    for (size_t budget = 0; budget < whole.size(); ++budget) {
        test::FailingWriter w(budget);
        Status s = blobLink(w, kRepo, kRef, kFile, 3);
        ASSERT_FALSE(s.ok()) << budget;
        EXPECT_EQ(s.error(), Error::E_ENOSPC);
        EXPECT_EQ(w.out, whole.substr(0, budget));
        EXPECT_EQ(w.writesAfterFailure, 0) << budget;
    }
}

TEST(LinksDeathTest, AnUnknownCommitFormIsAFaultOfThePage) {
    StringWriter w;
    EXPECT_DEATH((void)rawLink(w, "r", kId, ".zip"), "raw link");
}

}  // namespace
}  // namespace mk::vimo
