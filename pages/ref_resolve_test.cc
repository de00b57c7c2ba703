// The {ref} segment of the repository pages: branches, tags, full ids and
// HEAD in its forms, names that look like refs but are not, and a branch
// whose commit is missing; seen through the plain files.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "pages/test/repo_serving.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::get;
using test::is404Page;
using test::served;
using test::Served;
using test::trimmed;

TEST(Refs, ResolveByBranchTagIdAndHead) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("r"));
    repo.write("v.txt", "1\n");
    const std::string c1 = repo.commit("one");
    repo.git({"branch", "old"});
    repo.git({"branch", "feature/x"});
    repo.git({"tag", "light"});
    repo.git({"tag", "-a", "-m", "annotated", "heavy"});
    repo.git({"tag", "same"});  // also a branch name below: the branch wins
    const std::string longName(40, 'b');
    repo.git({"branch", longName});
    repo.write("v.txt", "2\n");
    const std::string c2 = repo.commit("two");
    repo.git({"branch", "same"});
    const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
    repo.git({"tag", "treetag", tree});
    repo.git({"tag", "-a", "-m", "of a tag", "tagtag", "heavy"});
    served = Served{};
    served.gitDir = repo.path() + "/.git";

    std::string upper = c1;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string ref;
        std::string want;  // body of v.txt, or "" for the 404 page
    } cases[] = {
        {"-", "2\n"},           {"main", "2\n"},         {"old", "1\n"},       {"feature%2Fx", "1\n"},
        {"light", "1\n"},       {"heavy", "1\n"},        {"same", "2\n"},      {c1, "1\n"},
        {c2, "2\n"},            {upper, ""},             {longName, ""},       {"treetag", ""},
        {"tagtag", ""},         {"nothing", ""},         {std::string(40, 'a'), ""},
        {"..%2F..%2FHEAD", ""}, {"..", ""},              {"refs%2Fheads%2Fold", ""},
        {c1.substr(0, 39) + "g", ""},
    };
    for (const Case& c : cases) {
        test::HttpReply r = get("/grp/proj/plain/" + c.ref + "/v.txt");
        if (c.want.empty()) {
            EXPECT_TRUE(is404Page(r)) << c.ref << "\n" << r.head;
        } else {
            EXPECT_EQ(r.status, 200) << c.ref << "\n" << r.head;
            EXPECT_EQ(r.body, c.want) << c.ref;
        }
    }

    // HEAD detached on the first commit, then symbolic on another branch.
    test::writeFile(served.gitDir + "/HEAD", c1 + "\n");
    EXPECT_EQ(get("/grp/proj/plain/-/v.txt").body, "1\n");
    test::writeFile(served.gitDir + "/HEAD", "ref: refs/heads/old\n");
    EXPECT_EQ(get("/grp/proj/plain/-/v.txt").body, "1\n");
    test::writeFile(served.gitDir + "/HEAD", "ref: refs/heads/main\n");
    EXPECT_EQ(get("/grp/proj/plain/-/v.txt").body, "2\n");
    // A HEAD that names no commit yet: the 404 page.
    test::writeFile(served.gitDir + "/HEAD", "ref: refs/heads/unborn\n");
    EXPECT_TRUE(is404Page(get("/grp/proj/plain/main/v.txt")));
}

TEST(Refs, BranchWhoseCommitIsMissingIsAnError) {
    test::TempDir dir;
    auto repo = test::FixtureRepo::init(dir.sub("r"));
    repo.write("v.txt", "1\n");
    repo.commit("one");
    test::writeFile(repo.path() + "/.git/refs/heads/gone", std::string(40, 'c') + "\n");
    served = Served{};
    served.gitDir = repo.path() + "/.git";
    test::HttpReply r = get("/grp/proj/plain/gone/v.txt");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("HeadNotCommit"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace mk
