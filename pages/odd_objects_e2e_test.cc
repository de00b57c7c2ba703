// Commits and trees that git's own commands never write but a push carries
// all the same (git takes them unless the server runs fsck, and mirrored
// histories hold them), seen from outside: each costs at most its own row.
// Every page that shows one answers, with what git shows of it: a person
// git cannot read left empty, a mode read as git reads it.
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

// Every page a visitor reaches a commit by: `id` on the branch `branch`,
// whose tree holds the file `file`.
std::vector<std::string> commitPaths(const std::string& id, const std::string& branch, const std::string& file) {
    return {"/commit/" + id,
            "/commit/" + id + ".json",
            "/commit/" + id + ".diff",
            "/commit/" + id + ".patch",
            "/commit/" + id + ".tar",
            "/tree/" + branch + "/",
            "/tree/" + branch + "/" + file,
            "/plain/" + branch + "/" + file,
            "/miller/" + branch + "/",
            "/log/?from=" + id,
            "/history/" + branch + "/" + file,
            "/blame/" + branch + "/" + file};
}

// The lines of the log that tell of a failure: the server blaming itself.
std::string failureLines(const std::string& log) {
    std::string out;
    for (const std::string& line : test::lines(log))
        if (line.find("caught error") != std::string::npos || line.find("assertion failure") != std::string::npos ||
            line.find("answered 5") != std::string::npos)
            out += line + "\n";
    return out;
}

// ---- commit headers ----

struct HeaderShape {
    const char* name;  // the branch
    // The commit's headers after its tree and parent, and what follows.
    const char* rest;
    bool author, committer;  // whether git shows each
    const char* subject;     // "" for no message
    bool patch = true;       // whether git format-patch writes it
};
// git takes each in a push; `git fsck` refuses the first four and passes
// the last three with no message at all. git's commit printer stops at the
// last one's late parent line, so format-patch cannot write it, though
// every other reader passes over that line.
const HeaderShape kShapes[] = {
    {"no-author", "committer Ada Lovelace <ada@example.org> 1704067200 +0000\n\nno author\n", false, true,
     "no author"},
    {"no-committer", "author Ada Lovelace <ada@example.org> 1704067200 +0000\n\nno committer\n", true, false,
     "no committer"},
    {"no-email",
     "author Ada Lovelace 1704067200 +0000\ncommitter Ada Lovelace <ada@example.org> 1704067200 +0000\n\nno e-mail\n",
     false, true, "no e-mail"},
    {"unclosed-email",
     "author Ada Lovelace <ada@example.org 1704067200 +0000\ncommitter Ada Lovelace <ada@example.org> 1704067200 "
     "+0000\n\nunclosed\n",
     false, true, "unclosed"},
    {"no-message",
     "author Ada Lovelace <ada@example.org> 1704067200 +0000\ncommitter Ada Lovelace <ada@example.org> 1704067200 "
     "+0000\n",
     true, true, ""},
    {"continued-key",
     "author Ada Lovelace <ada@example.org> 1704067200 +0000\ncommitter Ada Lovelace <ada@example.org> 1704067200 "
     "+0000\nnovalue\n continued\n\ncontinued key\n",
     true, true, "continued key"},
    {"late-parent",
     "author Ada Lovelace <ada@example.org> 1704067200 +0000\ncommitter Ada Lovelace <ada@example.org> 1704067200 "
     "+0000\nparent not-a-commit-id\n\nlate parent\n",
     true, true, "late parent", false},
};

class OddHeadersE2E : public test::OwnedServerSuite<OddHeadersE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("f.txt", "root\n");
        root_ = w.commit("root");
        // One after the other, each on a branch of its own; main ends with
        // a good child of the last.
        std::string parent = root_;
        for (const HeaderShape& shape : kShapes) {
            w.write("f.txt", std::string("changed by ") + shape.name + "\n");
            const std::string tree = trimmed(w.git({"write-tree"}));
            const std::string id =
                w.writeObject("commit", "tree " + tree + "\nparent " + parent + "\n" + std::string(shape.rest));
            w.git({"branch", shape.name, id});
            ids_.push_back(id);
            parent = id;
        }
        w.write("f.txt", "after them all\n");
        const std::string tree = trimmed(w.git({"write-tree"}));
        w.git({"update-ref", "refs/heads/main",
               w.writeObject("commit", "tree " + tree + "\nparent " + parent + "\nauthor " + std::string(kAda) +
                                           "\ncommitter " + kAda + "\n\ngood child\n")});
        // The last two pass git's own check; the others do not.
        const std::string fsck = w.gitResult({"fsck", "--no-dangling"}).err;
        for (size_t i = 0; i < std::size(kShapes); ++i)
            EXPECT_EQ(fsck.find(ids_[i]) != std::string::npos, i < 4) << kShapes[i].name << "\n" << fsck;
        serve({{"odd", w.path() + "/.git"}, {"headless", w.path() + "/.git"}});
        // A repository whose HEAD is one of them, for the lists.
        server_->git("headless", {"update-ref", "refs/heads/main", ids_[0]});
    }

    static inline std::string root_;
    static inline std::vector<std::string> ids_;  // in the order of kShapes
};

TEST_F(OddHeadersE2E, EveryPageOfEachShapeAnswersWithWhatGitShows) {
    const std::string ada = test::escaped("Ada Lovelace <ada@example.org>") + " 2024-01-01 00:00:00+00:00";
    const std::string nobodyJson = "{\"name\":\"\",\"email\":\"\",\"at\":null}";
    for (size_t i = 0; i < std::size(kShapes); ++i) {
        const HeaderShape& shape = kShapes[i];
        const std::string& id = ids_[i];
        SCOPED_TRACE(shape.name);
        // git's own view of the people, for the pages to match.
        const std::string shown = server_->git("odd", {"log", "-1", "--format=%an|%ae|%cn|%ce", id});
        EXPECT_EQ(shown, std::string(shape.author ? "Ada Lovelace|ada@example.org|" : "||") +
                             (shape.committer ? "Ada Lovelace|ada@example.org\n" : "|\n"));

        std::vector<std::string> bodies;
        for (const std::string& path : commitPaths(id, shape.name, "f.txt")) {
            if (!shape.patch && path.ends_with(".patch")) {
                // A clear refusal that names what holds the changes.
                EXPECT_NE(work_->gitResult({"format-patch", "--stdout", "-1", id}).status, 0);
                const test::HttpReply r = test::httpGet(port(), "/odd" + path);
                EXPECT_EQ(r.status, 422) << r.head;
                EXPECT_NE(r.body.find("Its .diff holds its changes."), std::string::npos) << r.body;
                bodies.push_back(r.body);
                continue;
            }
            bodies.push_back(test::get200(port(), "/odd" + path));
        }
        const std::string& page = bodies[0];
        EXPECT_EQ(test::count(page, ada), size_t(shape.author) + size_t(shape.committer));
        // A person git leaves out has no row, rather than an empty one.
        EXPECT_EQ(test::count(page, "<td>author</td>"), size_t(shape.author));
        EXPECT_EQ(test::count(page, "<td>committer</td>"), size_t(shape.committer));
        EXPECT_EQ(page.find(test::escaped(" <>")), std::string::npos);
        if (*shape.subject != '\0') {
            EXPECT_NE(page.find(shape.subject), std::string::npos);
        }
        const std::string& json = bodies[1];
        EXPECT_EQ(test::count(json, nobodyJson), size_t(!shape.author) + size_t(!shape.committer)) << json;
        EXPECT_EQ(test::count(json, "\"email\":\"ada@example.org\",\"at\":\"2024-01-01 00:00:00+00:00\""),
                  size_t(shape.author) + size_t(shape.committer));
        // The pages that list it link it.
        for (size_t k : {5, 9, 10, 11}) EXPECT_NE(bodies[k].find("/commit/" + id), std::string::npos) << k;
        // git's own forms of it.
        for (size_t k : {2, 3})
            if (k == 2 || shape.patch) {
                EXPECT_NE(bodies[k].find("+changed by " + std::string(shape.name)), std::string::npos) << k;
            }
    }

    // The lists that hold them all, and the history through them.
    const std::string heads = test::get200(port(), "/odd/heads/");
    const std::set<std::string> names = test::branchNames(heads);
    for (const HeaderShape& shape : kShapes) EXPECT_EQ(names.count(shape.name), 1u) << shape.name;
    const std::string log = test::get200(port(), "/odd/log/");
    for (const std::string& id : ids_) EXPECT_NE(log.find("/commit/" + id), std::string::npos) << id;
    for (const char* path : {"/", "/~alice", "/odd/", "/odd/tree/-/", "/odd/history/-/f.txt", "/odd/blame/-/f.txt",
                             "/headless/", "/headless/heads/", "/headless/log/", "/headless/tree/-/"})
        test::get200(port(), path);
    EXPECT_EQ(failureLines(server_->server().log()), "");
}

// ---- tree modes ----

struct ModeCase {
    const char* stored;  // as the tree holds it
    bool folder;         // the entry names a tree (else a blob)
};
// git warns of each and takes it: zero-padded modes (older tools wrote
// them), odd permissions, and modes of no kind git knows.
const ModeCase kModes[] = {
    {"0100644", false}, {"100664", false}, {"100775", false}, {"0100755", false}, {"0120000", false},
    {"120777", false},  {"040000", true},  {"40755", true},   {"777", false},     {"644", false},
    {"0", false},       {"160644", false},
};

class OddModesE2E : public test::OwnedServerSuite<OddModesE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("f.txt", "root\n");
        w.write("dir/g.txt", "in a folder\n");
        root_ = w.commit("root");
        const std::string blob = trimmed(w.git({"rev-parse", "HEAD:f.txt"}));
        const std::string folder = trimmed(w.git({"rev-parse", "HEAD:dir"}));
        const std::string dirEntry = test::storedTreeEntry("40000", "dir", folder);
        const std::string fileEntry = test::storedTreeEntry("100644", "f.txt", blob);
        for (const ModeCase& m : kModes) {
            // "dir" and "f.txt" as they are, "x" in the odd mode.
            const std::string tree =
                w.writeObject("tree", dirEntry + fileEntry + test::storedTreeEntry(m.stored, "x", m.folder ? folder : blob));
            const std::string id = commitOf(w, tree, std::string("mode ") + m.stored);
            w.git({"branch", std::string("mode-") + m.stored, id});
            ids_.push_back(id);
        }
        // A tree out of git's order ("x" before "f.txt"): git's own lookup
        // then misses "f.txt", which the tree lists.
        unsorted_ =
            commitOf(w, w.writeObject("tree", test::storedTreeEntry("100644", "x", blob) + fileEntry + dirEntry), "unsorted");
        w.git({"branch", "unsorted", unsorted_});
        const std::string fsck = w.gitResult({"fsck", "--no-dangling"}).err;
        EXPECT_NE(fsck.find("treeNotSorted"), std::string::npos) << fsck;
        EXPECT_NE(fsck.find("zeroPaddedFilemode"), std::string::npos) << fsck;
        serve({{"modes", w.path() + "/.git"}});
    }

    static std::string commitOf(const test::FixtureRepo& w, const std::string& tree, const std::string& message) {
        return w.writeObject("commit", "tree " + tree + "\nparent " + root_ + "\nauthor " + kAda + "\ncommitter " +
                                           kAda + "\n\n" + message + "\n");
    }

    static inline std::string root_, unsorted_;
    static inline std::vector<std::string> ids_;  // in the order of kModes
};

TEST_F(OddModesE2E, EveryPageShowsEachModeAsGitReadsIt) {
    for (size_t i = 0; i < std::size(kModes); ++i) {
        const ModeCase& m = kModes[i];
        const std::string& id = ids_[i];
        const std::string branch = std::string("mode-") + m.stored;
        SCOPED_TRACE(m.stored);
        // What git lists and what its log says changed.
        const std::vector<std::string> listed = test::lines(server_->git("modes", {"ls-tree", id, "x"}));
        ASSERT_EQ(listed.size(), 1u);
        const std::string mode = listed[0].substr(0, 6), type = listed[0].substr(7, listed[0].find(' ', 7) - 7);

        for (const std::string& path : commitPaths(id, branch, "f.txt")) test::get200(port(), "/modes" + path);
        // The tree page shows "x" as git's kind of it.
        const std::string tree = test::get200(port(), "/modes/tree/" + branch + "/");
        const std::string row = type == "blob"   ? "class=\"objblob\"><a class=\"usa-link\" href=\"./x\">x</a>"
                                : type == "tree" ? "class=\"objtree\"><a class=\"usa-link\" href=\"./x/\">x/</a>"
                                                 : "class=\"objcommit\">x @ " + trimmed(server_->git("modes", {"rev-parse", id + ":x"}));
        EXPECT_EQ(test::count(tree, row), 1u) << type << "\n" << tree.substr(tree.find("<tbody"), 2000);
        // The commit's changed files: "x" added with the mode git shows.
        const std::string json = test::get200(port(), "/modes/commit/" + id + ".json");
        EXPECT_NE(json.find("\"tree\":\"" + trimmed(server_->git("modes", {"rev-parse", id + "^{tree}"}))),
                  std::string::npos);
        const std::string page = test::get200(port(), "/modes/commit/" + id);
        EXPECT_NE(page.find(">x<"), std::string::npos);
        if (type == "blob") {
            EXPECT_EQ(test::get200(port(), "/modes/plain/" + branch + "/x"), "root\n");
            for (const char* kind : {"tree", "history", "blame"}) test::get200(port(), "/modes/" + std::string(kind) + "/" + branch + "/x");
        } else if (type == "tree") {
            test::get200(port(), "/modes/tree/" + branch + "/x/");
            EXPECT_EQ(test::get200(port(), "/modes/plain/" + branch + "/x/g.txt"), "in a folder\n");
        }
    }
    EXPECT_EQ(failureLines(server_->server().log()), "");
}

// A tree out of git's order: every page answers as for any other tree,
// save the blame of a name git's lookup misses, which says why there is
// none, and the log tells of the repository, not of the server.
TEST_F(OddModesE2E, AnUnsortedTreeGetsAClearBlame) {
    for (const std::string& path : commitPaths(unsorted_, "unsorted", "x")) test::get200(port(), "/modes" + path);
    for (const char* path : {"/tree/unsorted/f.txt", "/plain/unsorted/f.txt", "/history/unsorted/f.txt",
                             "/tree/unsorted/dir/", "/plain/unsorted/dir/g.txt"})
        test::get200(port(), "/modes" + std::string(path));
    // git itself finds no such path, though it lists it.
    EXPECT_NE(test::runCommand({"git", "--git-dir", server_->gitDir("modes"), "blame", "-p", unsorted_, "--", "f.txt"},
                               "", {}, false)
                  .status,
              0);
    EXPECT_NE(server_->git("modes", {"ls-tree", unsorted_}).find("\tf.txt\n"), std::string::npos);
    for (const char* path : {"f.txt", "dir/g.txt"}) {
        SCOPED_TRACE(path);
        const test::HttpReply blame = test::httpGet(port(), "/modes/blame/unsorted/" + std::string(path));
        EXPECT_EQ(blame.status, 404);
        EXPECT_EQ(blame.body,
                  "404 Not Found\ngit finds no such file in this commit: a folder on its path is stored out of git's "
                  "order (git fsck: treeNotSorted)\n");
    }
    const std::string log = server_->server().log();
    EXPECT_NE(log.find("warning: blame: commit " + unsorted_ + " has a folder stored out of git's order"),
              std::string::npos)
        << log;
    EXPECT_EQ(failureLines(log), "");
}

}  // namespace
}  // namespace mk
