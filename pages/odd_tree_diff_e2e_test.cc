// Trees git warns about but takes (stored out of its order, a mode of no
// kind it knows, a zero-padded folder mode), seen from a commit page: the
// page counts what git's own diff of the commit counts, pairs each of git's
// sections with the file git wrote it for, and the log tells of the
// repository's content, not of a failure of the server.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

constexpr const char* kAda = "Ada Lovelace <ada@example.org> 1704067200 +0000";

struct OddTree {
    const char* name;  // the branch
    const char* fsck;  // what git fsck says of it
    // Whether git's short stat counts the lines its patch shows: not for a
    // file that becomes a submodule, whose stat counts none.
    bool statCountsPatch;
};
// Each beside the parent's "a.txt" (31 lines) and "d/": the in-process list
// of the files and git's own part ways on each.
const OddTree kTrees[] = {
    // "z.txt" before "a.txt".
    {"unsorted", "treeNotSorted", true},
    // "a.txt" itself in mode 777, which git reads as a submodule's.
    {"mode-777", "badFilemode", false},
    // A zero-padded folder mode on "d", stored before "a.txt", beside a
    // symbolic link.
    {"padded-folder", "zeroPaddedFilemode", true},
};

class OddTreeDiffE2E : public test::OwnedServerSuite<OddTreeDiffE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        std::string lines;
        for (int i = 1; i <= 31; ++i) lines += "line " + std::to_string(i) + "\n";
        w.write("a.txt", lines);
        w.write("d/g.txt", "in a folder\n");
        root_ = w.commit("root");
        const std::string a = trimmed(w.git({"rev-parse", "HEAD:a.txt"}));
        const std::string d = trimmed(w.git({"rev-parse", "HEAD:d"}));
        const std::string link = w.writeObject("blob", "a.txt");
        auto entry = test::storedTreeEntry;
        const std::string trees[] = {
            // "z.txt" before "a.txt": git's walk of it meets "a.txt" late.
            entry("100644", "z.txt", a) + entry("100644", "a.txt", a) + entry("40000", "d", d),
            entry("777", "a.txt", a) + entry("40000", "d", d),
            entry("0040000", "d", d) + entry("100644", "a.txt", a) + entry("120000", "l", link),
        };
        for (size_t i = 0; i < std::size(kTrees); ++i) {
            const std::string id =
                w.writeObject("commit", "tree " + w.writeObject("tree", trees[i]) + "\nparent " + root_ + "\nauthor " +
                                            kAda + "\ncommitter " + kAda + "\n\n" + kTrees[i].name + "\n");
            w.git({"branch", kTrees[i].name, id});
            ids_.push_back(id);
        }
        const std::string fsck = w.gitResult({"fsck", "--no-dangling"}).err;
        for (const OddTree& t : kTrees) EXPECT_NE(fsck.find(t.fsck), std::string::npos) << t.name << "\n" << fsck;
        serve({{"odd", w.path() + "/.git"}});
    }

    static inline std::string root_;
    static inline std::vector<std::string> ids_;  // in the order of kTrees
};

// "N files changed, X insertions(+), Y deletions(-)" as the page writes its
// totals and git its short stat (which leaves out a count of none).
struct Totals {
    int files = 0, added = 0, removed = 0;
    bool operator==(const Totals&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Totals& t) {
    return o << t.files << " files, +" << t.added << ", -" << t.removed;
}
Totals totalsOf(const std::string& text) {
    static const std::regex files(R"((\d+) files? changed)"), added(R"((\d+) insertions?\(\+\))"),
        removed(R"((\d+) deletions?\(-\))");
    Totals t;
    std::smatch m;
    if (std::regex_search(text, m, files)) t.files = std::stoi(m[1]);
    if (std::regex_search(text, m, added)) t.added = std::stoi(m[1]);
    if (std::regex_search(text, m, removed)) t.removed = std::stoi(m[1]);
    return t;
}

// What git's own diff of the commit (diff-tree, which pairs no renames, as
// the page does not) shows: its files, sections and lines.
struct GitDiff {
    Totals totals;
    size_t sections = 0;
};
GitDiff gitDiffOf(const test::OwnedServer& server, const std::string& id) {
    GitDiff out;
    out.totals.files = int(test::lines(server.git("odd", {"diff-tree", "-r", id + "^", id})).size());
    for (const std::string& line : test::lines(server.git("odd", {"diff-tree", "-p", id + "^", id}))) {
        if (line.starts_with("diff --git ")) ++out.sections;
        else if (line.starts_with("+") && !line.starts_with("+++ ")) ++out.totals.added;
        else if (line.starts_with("-") && !line.starts_with("--- ")) ++out.totals.removed;
    }
    return out;
}

// The page lists the commit's files as git's diff does and pairs each of
// git's sections with its own file, however the tree is stored: its totals
// are those of git's patch (and of git's short stat where that counts the
// patch's lines), each section shows whole under its heading, and nothing
// is said to be past the page's bound.
TEST_F(OddTreeDiffE2E, ThePageCountsAsGitCountsAndLogsTheTreeOnce) {
    for (size_t i = 0; i < std::size(kTrees); ++i) {
        const std::string& id = ids_[i];
        SCOPED_TRACE(kTrees[i].name);
        const GitDiff git = gitDiffOf(*server_, id);
        ASSERT_GT(git.totals.files, 0);
        const Totals stat = totalsOf(server_->git("odd", {"show", "--no-renames", "--shortstat", "--format=", id}));
        EXPECT_EQ(stat.files, git.totals.files);
        if (kTrees[i].statCountsPatch) {
            EXPECT_EQ(stat, git.totals);
        }
        for (const char* style : {"unified", "split"}) {
            const std::string page = test::get200(port(), "/odd/commit/" + id + "?diff=" + style);
            const size_t at = page.find(" files changed, ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(totalsOf(page.substr(page.rfind("<p>", at), 200)), git.totals) << style;
            EXPECT_EQ(page.find("larger than one page shows"), std::string::npos) << style;
            EXPECT_EQ(test::count(page, "<details class=\"m-usa-accordion\""), git.sections) << style;
        }
    }
    const std::string log = server_->server().log();
    EXPECT_EQ(log.find("error: "), std::string::npos) << log;
    // Each tree is told of once, as the repository's content: the second
    // layout and the plain forms read what the first view found.
    for (size_t i = 0; i < std::size(kTrees); ++i) {
        const std::string tree = trimmed(server_->git("odd", {"rev-parse", ids_[i] + "^{tree}"}));
        EXPECT_EQ(test::count(log, "warning: repository odd: commit " + ids_[i] + " has a tree git warns of (" + tree),
                  1u)
            << kTrees[i].name << "\n"
            << log;
    }
}

}  // namespace
}  // namespace mk
