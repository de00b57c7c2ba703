// A repository made by `git clone --shared`, seen from outside: its objects
// stay in the store it was cloned from, named in objects/info/alternates,
// and a push adds its own. Every page answers as for a plain clone of the
// same history.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

class SharedCloneE2E : public test::OwnedServerSuite<SharedCloneE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        std::string text;
        for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a file that grows\n";
        w.write("a.txt", text);
        w.write("dir/b.txt", "in a folder\n");
        w.commit("first");
        w.git({"tag", "-a", "-m", "the first", "v1"});
        w.write("a.txt", text + "one more line\n");
        w.commit("second");
        w.git({"repack", "-adq"});
        w.write("c.txt", "loose in the source\n");
        w.commit("third");
        // Both the same name length, so that their pages differ in nothing
        // but the name.
        test::OwnedRepoSpec shared = test::bareClone("shared", w.path());
        shared.shared = true;
        shared.pull = AccessLevel::Public;
        serve({test::bareClone("copied", w.path()), shared});
        ASSERT_TRUE(std::filesystem::exists(server_->gitDir("shared") + "/objects/info/alternates"));

        // A commit pushed to each from elsewhere: the shared one's own
        // objects beside those it borrows.
        test::FixtureRepo other(dir_->sub("other"));
        test::runCommand({"git", "clone", "-q", w.path(), other.path()}, "", test::FixtureRepo::gitEnv());
        other.write("a.txt", text + "one more line\nand one pushed\n");
        pushed_ = other.commit("pushed");
        for (const char* name : {"copied", "shared"})
            other.git({"push", "-q", server_->gitDir(name), "HEAD:refs/heads/main"});
        const std::string counts = server_->git("shared", {"count-objects", "-v"});
        ASSERT_EQ(counts.find("\ncount: 0\n"), std::string::npos) << "the push left no object of its own\n" << counts;
    }

    static inline std::string pushed_;
};

TEST_F(SharedCloneE2E, PagesAnswerAsForAPlainClone) {
    const std::string first = trimmed(server_->git("copied", {"rev-parse", "main~3"}));
    const std::string paths[] = {
        "/", "/heads/", "/tags/", "/tags/v1", "/log/", "/log/?from=" + first, "/tree/-/", "/tree/-/dir/",
        "/tree/-/a.txt", "/tree/v1/a.txt", "/blame/-/a.txt", "/history/-/a.txt", "/plain/-/a.txt",
        "/plain/-/c.txt", "/miller/-/", "/commit/" + pushed_, "/commit/" + pushed_ + ".json",
        "/commit/" + pushed_ + ".diff", "/commit/" + pushed_ + ".patch", "/commit/" + first,
        "/commit/" + first + ".tar", "/commit/" + first + ".tar.gz", "/commit/" + pushed_ + ".tar",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const test::HttpReply copied = test::httpGet(port(), "/copied" + path);
        const test::HttpReply shared = test::httpGet(port(), "/shared" + path);
        ASSERT_EQ(copied.status, 200) << copied.head << copied.body.substr(0, 300);
        EXPECT_EQ(shared.status, 200) << shared.head << shared.body.substr(0, 300);
        EXPECT_EQ(shared.header("x-page"), copied.header("x-page"));
        if (path.ends_with(".tar.gz")) continue;  // compressed over names that differ
        if (path.ends_with(".tar")) {
            // The repository's name is in every member's path (and the
            // checksums over them): the sizes tell.
            EXPECT_EQ(shared.body.size(), copied.body.size());
            continue;
        }
        // The footer says when and how fast the page was made, and an age
        // cell's key is counted to the millisecond of the request.
        auto comparable = [](const std::string& body) {
            static const std::regex age(R"re( data-int="-?[0-9]+")re");
            return std::regex_replace(body.substr(0, body.find("<footer")), age, " data-int=\"@\"");
        };
        std::string want = comparable(copied.body);
        for (size_t at = want.find("copied"); at != std::string::npos; at = want.find("copied", at + 6))
            want.replace(at, 6, "shared");
        const std::string got = comparable(shared.body);
        const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        EXPECT_TRUE(a == got.end() && b == want.end())
            << "from byte " << (a - got.begin()) << ":\n" << std::string(a, got.end()).substr(0, 300) << "\nwanted:\n"
            << std::string(b, want.end()).substr(0, 300);
    }
    // Clones through the server get every object.
    const std::string into = dir_->sub("cloned");
    test::runCommand({"git", "clone", "-q", "http://127.0.0.1:" + std::to_string(port()) + "/shared.git", into}, "",
                     test::FixtureRepo::gitEnv());
    EXPECT_EQ(trimmed(test::runCommand({"git", "-C", into, "rev-parse", "HEAD"}).out), pushed_);
    EXPECT_EQ(test::runCommand({"git", "-C", into, "fsck", "--strict"}, "", {}, false).status, 0);
}

}  // namespace
}  // namespace mk
