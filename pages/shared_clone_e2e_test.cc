// A repository made by `git clone --shared`, seen from outside: its objects
// stay in the store it was cloned from, named in objects/info/alternates,
// and a push adds its own. Every page answers as for a plain clone of the
// same history.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "pages/test/every_page.h"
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
        std::string want = test::comparablePage(copied.body);
        for (size_t at = want.find("copied"); at != std::string::npos; at = want.find("copied", at + 6))
            want.replace(at, 6, "shared");
        const std::string got = test::comparablePage(shared.body);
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

// Alternates files as git reads them, beyond what `git clone --shared`
// writes: a quoted path followed by a blank, and files of many stores.
// Each repository borrows every object of the same history.
class AlternatesE2E : public test::OwnedServerSuite<AlternatesE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("a.txt", "first\n");
        w.write("dir/b.txt", "in a folder\n");
        first_ = w.commit("first");
        w.write("a.txt", "first\nsecond\n");
        head_ = w.commit("second");
        const std::string store = w.path() + "/.git/objects";
        // Folders that hold no object: stores all the same.
        std::string empty;
        for (size_t i = 0; i < kPastTheBound; ++i) {
            const std::string at = dir_->sub("empty/" + std::to_string(i));
            std::filesystem::create_directories(at);
            empty += at + "\n";
        }
        auto lines = [&](size_t n) {
            size_t at = 0;
            for (size_t i = 0; i < n; ++i) at = empty.find('\n', at) + 1;
            return empty.substr(0, at);
        };
        const std::vector<std::pair<std::string, std::string>> files = {
            // git takes the path and skips the byte after its closing quote.
            {"quoted", "\"" + store + "\" \n"},
            // A hundred stores, the one that holds the objects last.
            {"hundred", lines(99) + store + "\n"},
            // More than we read: the store that holds them first, the rest
            // passed over with a warning.
            {"past", store + "\n" + empty},
        };
        std::vector<test::OwnedRepoSpec> repos;
        for (const auto& [name, text] : files) {
            const std::string at = dir_->sub(name + ".git");
            test::runCommand({"git", "clone", "-q", "--bare", "--shared", w.path(), at}, "", test::FixtureRepo::gitEnv());
            test::writeFile(at + "/objects/info/alternates", text);
            // git itself reads every object through it (its fsck takes
            // minutes over a thousand stores; the walk of every object does
            // not).
            const test::CommandResult walked =
                test::runCommand({"git", "--git-dir", at, "rev-list", "--objects", "--all"}, "", {}, false);
            EXPECT_EQ(walked.status, 0) << name << "\n" << walked.err;
            EXPECT_EQ(walked.out, w.git({"rev-list", "--objects", "--all"})) << name;
            repos.push_back({name, at});
        }
        serve(repos);
    }

    static constexpr size_t kPastTheBound = 1100;
    static inline std::string first_, head_;
};

TEST_F(AlternatesE2E, EveryRepositoryReadsItsObjectsAsGitDoes) {
    for (const char* name : {"quoted", "hundred", "past"}) {
        SCOPED_TRACE(name);
        const std::string repo = std::string("/") + name;
        for (const std::string& path :
             {std::string("/"), std::string("/heads/"), std::string("/log/"), "/log/?from=" + first_,
              std::string("/tree/-/"), std::string("/tree/-/dir/"), std::string("/blame/-/a.txt"),
              std::string("/history/-/a.txt"), "/commit/" + head_, "/commit/" + head_ + ".patch",
              "/commit/" + first_ + ".tar"})
            test::get200(port(), repo + path);
        EXPECT_EQ(test::get200(port(), repo + "/plain/-/a.txt"), "first\nsecond\n");
        EXPECT_EQ(test::get200(port(), repo + "/plain/" + first_ + "/dir/b.txt"), "in a folder\n");
    }
    const std::string log = server_->server().log();
    EXPECT_NE(log.find("warning: alternates: more than 1024 stores; the others are passed over"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("caught error"), std::string::npos) << log;
}

}  // namespace
}  // namespace mk
