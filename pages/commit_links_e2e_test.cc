// Commit headers and people as a push may carry them, seen from outside:
// the links and the people every form shows are the ones git shows for the
// same objects, and a commit with a great many parent lines costs its page
// and its log no more than its rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

constexpr const char* kAda = "Ada Lovelace <ada@example.org> 1704067200 +0000";
constexpr size_t kManyParents = 100000;

struct HeaderShape {
    const char* name;  // the branch
    const char* rest;  // after "tree <files>\n"; PARENT stands for the root commit
};
const HeaderShape kHeaderShapes[] = {
    {"late-parent", "author AUTHOR\ncommitter AUTHOR\nparent PARENT\n\nlate parent\n"},
    {"two-trees", "tree EMPTY\nparent PARENT\nauthor AUTHOR\ncommitter AUTHOR\n\ntwo trees\n"},
    {"late-bad-parent", "parent PARENT\nauthor AUTHOR\ncommitter AUTHOR\nparent not-a-commit-id\n\nbad parent\n"},
    {"late-bad-tree", "parent PARENT\nauthor AUTHOR\ncommitter AUTHOR\ntree not-a-tree-id\n\nbad tree\n"},
};

// Person lines git reads otherwise than a split on spaces would.
const char* const kPeople[] = {
    "A<a@u.example> 1700000000 +0000",
    "A <a@u.example>1700000000 +0000",
    "A <a@u.example>  1700000000  +0100",
    "A <a@u.example> 1700000000 +0000 trailing",
    "A   <a@u.example> 1700000000 -0130",
    "A <a>b@c> 1700000000 +0000",
    "A <a@u> <b@v> 1700000000 +0000",
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class CommitLinksE2E : public test::OwnedServerSuite<CommitLinksE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("f.txt", "root\n");
        root_ = w.commit("root");
        w.write("g.txt", "second\n");
        files_ = trimmed(w.git({"write-tree"}));
        const std::string empty = trimmed(w.writeObject("tree", ""));
        for (const HeaderShape& shape : kHeaderShapes) {
            std::string rest = replaced(replaced(replaced(shape.rest, "PARENT", root_), "AUTHOR", kAda), "EMPTY", empty);
            const std::string id = w.writeObject("commit", "tree " + files_ + "\n" + rest);
            w.git({"branch", shape.name, id});
            shapes_.push_back(id);
        }
        for (const char* person : kPeople) {
            const std::string p = person;
            people_.push_back(w.writeObject("commit", "tree " + files_ + "\nparent " + root_ + "\nauthor " + p +
                                                          "\ncommitter " + p + "\n\nodd person\n"));
            w.git({"branch", "person-" + std::to_string(people_.size()), people_.back()});
        }
        // The same parent a great many times, and a commit of the same size
        // whose bytes are its message instead.
        std::string many = "tree " + files_ + "\n";
        many.reserve(many.size() + kManyParents * 48 + 200);
        for (size_t i = 0; i < kManyParents; ++i) many += "parent " + root_ + "\n";
        many += "author " + std::string(kAda) + "\ncommitter " + kAda + "\n\nmany parents\n";
        many_ = w.writeObject("commit", many);
        std::string large = "tree " + files_ + "\nparent " + root_ + "\nauthor " + kAda + "\ncommitter " + kAda +
                            "\n\nlarge message\n\n";
        while (large.size() < many.size()) large += "a line of the body of a long message, forty-eight\n";
        large_ = w.writeObject("commit", large);
        w.git({"branch", "many", many_});
        w.git({"branch", "large", large_});
        serve({{"links", w.path() + "/.git"}});
    }

    static std::string gitShows(const std::string& format, const std::string& id) {
        return server_->git("links", {"show", "-s", "--format=" + format, id});
    }

    static inline std::string root_, files_, many_, large_;
    static inline std::vector<std::string> shapes_, people_;
};

TEST_F(CommitLinksE2E, EveryFormReadsTheLinksGitReads) {
    for (size_t i = 0; i < std::size(kHeaderShapes); ++i) {
        const std::string& id = shapes_[i];
        SCOPED_TRACE(kHeaderShapes[i].name);
        const std::string tree = trimmed(gitShows("%T", id));
        const std::vector<std::string> parents = test::lines(replaced(gitShows("%P", id), " ", "\n"));
        std::string listed;
        for (const std::string& p : parents) listed += (listed.empty() ? "\"" : ",\"") + p + "\"";
        const std::string json = test::get200(port(), "/links/commit/" + id + ".json");
        EXPECT_NE(json.find("{\"tree\":\"" + tree + "\",\"parents\":[" + listed + "],"), std::string::npos) << json;
        // The tree git reads, whose files the tree page lists.
        EXPECT_EQ(tree, files_);
        const std::string page = test::get200(port(), "/links/tree/" + std::string(kHeaderShapes[i].name) + "/");
        EXPECT_NE(page.find("g.txt"), std::string::npos);
        // The log lists the commit, and below it what git lists.
        const std::string log = test::get200(port(), "/links/log/?from=" + id);
        EXPECT_EQ(test::count(log, "/commit/" + root_ + "\""), parents.size()) << log.substr(0, 2000);
        test::get200(port(), "/links/commit/" + id);
    }
    // The branches, every shape among them.
    const std::set<std::string> names = test::branchNames(test::get200(port(), "/links/heads/"));
    for (const HeaderShape& shape : kHeaderShapes) EXPECT_EQ(names.count(shape.name), 1u) << shape.name;
}

TEST_F(CommitLinksE2E, PeopleReadAsGitShowsThem) {
    for (size_t i = 0; i < people_.size(); ++i) {
        const std::string& id = people_[i];
        SCOPED_TRACE(kPeople[i]);
        const std::vector<std::string> git = test::lines(replaced(gitShows("%an%n%ae%n%ai", id), "\n\n", "\n-\n"));
        ASSERT_EQ(git.size(), 3u);
        // "2023-11-14 22:13:20 +0000" as the pages write it: "+00:00".
        const std::string at = git[2].substr(0, 19) + git[2].substr(20, 3) + ":" + git[2].substr(23);
        const std::string who = "{\"name\":\"" + git[0] + "\",\"email\":\"" + git[1] + "\",\"at\":\"" + at + "\"}";
        const std::string json = test::get200(port(), "/links/commit/" + id + ".json");
        EXPECT_NE(json.find("\"author\":" + who + ",\"committer\":" + who), std::string::npos) << json;
        const std::string page = test::get200(port(), "/links/commit/" + id);
        EXPECT_EQ(test::count(page, test::escaped(git[0] + " <" + git[1] + ">") + " " + at), 2u);
        const std::string log = test::get200(port(), "/links/log/?from=" + id);
        EXPECT_NE(log.find(test::escaped(git[1])), std::string::npos);
    }
}

TEST_F(CommitLinksE2E, AGreatManyParentsCostTheirRowsAlone) {
    ASSERT_GE(std::stoull(server_->git("links", {"cat-file", "-s", large_})),
              std::stoull(server_->git("links", {"cat-file", "-s", many_})));
    // The page lists the first parents and links the forms that hold all.
    const std::string page = test::get200(port(), "/links/commit/" + many_);
    const size_t rows = test::count(page, "<td>parent</td>");
    EXPECT_GT(rows, 1u);
    EXPECT_LT(rows, 100u);
    EXPECT_NE(page.find("and " + std::to_string(kManyParents - (rows - 1)) + " more"), std::string::npos);
    EXPECT_NE(page.find("href=\"/links/commit/" + many_ + ".json\""), std::string::npos);
    EXPECT_LT(page.size(), size_t(200) << 10);
    // The raw forms stay whole.
    const std::string json = test::get200(port(), "/links/commit/" + many_ + ".json");
    EXPECT_EQ(test::count(json, "\"" + root_ + "\""), kManyParents);

    // Its log against that of a commit of the same size whose bytes are a
    // message: both read and inflate as much, so the parents may cost the
    // walk little more than that. Measured in the server's own processor
    // ticks over a number of views, so that a tick's grain is small beside
    // the sum.
    const pid_t pid = server_->server().pid();
    auto ticksOf = [&](const std::string& id) {
        const uint64_t before = test::processTicks(pid).own;
        for (int i = 0; i < 20; ++i) test::get200(port(), "/links/log/?from=" + id);
        return test::processTicks(pid).own - before;
    };
    uint64_t manyTicks = 0, largeTicks = 0;
    for (int round = 0; round < 2; ++round) {
        largeTicks += ticksOf(large_);
        manyTicks += ticksOf(many_);
    }
    const std::string log = test::get200(port(), "/links/log/?from=" + many_);
    EXPECT_EQ(test::count(log, "/commit/" + root_ + "\""), 1u);
    RecordProperty("many_parents_log_ticks", std::to_string(manyTicks));
    RecordProperty("large_message_log_ticks", std::to_string(largeTicks));
    // Under the sanitizers a row per parent pays for the checks of its
    // allocations, and the ratio is theirs (kOwnTicksCompared).
    if (test::kOwnTicksCompared) {
        EXPECT_LE(manyTicks, 2 * largeTicks + 20) << "many " << manyTicks << " large " << largeTicks;
    }
}

}  // namespace
}  // namespace mk
