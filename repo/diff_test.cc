// The diff model against git: parseTreeDiff on the shapes git writes, the
// quoting of names both ways, and the in-process raw and summary forms
// compared byte for byte with `git diff-tree` on a history that changes
// files in every way.
#include "repo/diff.h"
#include "repo/unquote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory_resource>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/fd.h"
#include "testlib/commit_fixture.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

// Tests the diff code in three stages: hand-written texts with known results, output compared with
// git's own over a fixture history, and runs limited by size, by sections or by time. The usual
// path is to obtain a diff text, parse it, and compare the raw entries, sections and totals. The
// comparison tests share one repository, built once and only read. The tests of limited runs each
// build their own, because they depend on exact files or make the store unusable.
const std::string kA = "1111111111111111111111111111111111111111";
const std::string kB = "2222222222222222222222222222222222222222";
// The null id stands for the side that does not exist, as in a created or deleted file.
const std::string kZ(nullObjIdText);

// What one parsed section must hold. A side that does not exist has the path "/dev/null", the mode
// 000000 and the null id, except in a type change, where both halves carry the values of the raw
// line.
struct SectionWant {
    std::string before, after, content;
    uint32_t adds, subs;
    std::string beforeMode, afterMode;  // six digits
    std::string beforeId, afterId;       // the section's index
};

// One input and its expected result. `added` and `removed` are totals over the whole text and
// equal the sums of the sections' counts, while `files` counts raw lines, so it can be smaller or
// larger than the number of sections.
struct ParseCase {
    const char* name;
    std::string text;
    uint32_t files;
    uint64_t added, removed;
    std::vector<std::string> rawPaths;
    std::vector<SectionWant> sections;
};

// Takes exactly six characters of the formatted mode, so that it compares with the digits in the
// tables.
std::string modeText(const TreeMode& m) {
    auto s = formatTreeMode(m);
    return std::string(s.data(), 6);
}

TEST(ParseTreeDiff, ShapesGitWrites) {
    // Each text has its raw lines first, then a blank line, then the sections. In the deletion
    // case the line "--- not a path line" follows a hunk header, so it is a removed line whose
    // text starts with two dashes and must count as one removal. In the case of quoted names,
    // \303\274 is octal for the bytes c3 bc, and the TAB after "sp ace" must not become part of
    // the path.
    const std::vector<ParseCase> cases = {
        {"empty", "", 0, 0, 0, {}, {}},
        {"raw only",
         ":100644 100644 " + kA + " " + kB + " M\tx",
         1, 0, 0, {"x"}, {}},
        {"created file",
         ":000000 100644 " + kZ + " " + kA + " A\tnew.txt\n\n"
         "diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex " + kZ + ".." + kA + "\n"
         "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+a\n+b",
         1, 2, 0, {"new.txt"},
         {{"/dev/null", "new.txt", "@@ -0,0 +1,2 @@\n+a\n+b", 2, 0, "000000", "100644", kZ, kA}}},
        // No index line for a mode alone: the raw line's ids, so the page
        // shows a file changed in place, not one created.
        {"mode only, then a deletion",
         ":100644 100755 " + kA + " " + kA + " M\tm.sh\n"
         ":100644 000000 " + kB + " " + kZ + " D\tgone\n\n"
         "diff --git a/m.sh b/m.sh\nold mode 100644\nnew mode 100755\n"
         "diff --git a/gone b/gone\ndeleted file mode 100644\nindex " + kB + ".." + kZ + "\n"
         "--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n--- not a path line",
         2, 0, 1, {"m.sh", "gone"},
         {{"m.sh", "m.sh", "", 0, 0, "100644", "100755", kA, kA},
          {"gone", "/dev/null", "@@ -1 +0,0 @@\n--- not a path line", 0, 1, "100644", "000000", kB, kZ}}},
        // Both halves of a type change are the one change of the raw line:
        // its path, modes and ids, whatever each half's header says.
        {"type change takes two sections",
         ":120000 100644 " + kA + " " + kB + " T\tl\n\n"
         "diff --git a/l b/l\ndeleted file mode 120000\nindex " + kA + ".." + kZ + "\n--- a/l\n+++ /dev/null\n"
         "@@ -1 +0,0 @@\n-target\n\\ No newline at end of file\n"
         "diff --git a/l b/l\nnew file mode 100644\nindex " + kZ + ".." + kB + "\n--- /dev/null\n+++ b/l\n"
         "@@ -0,0 +1 @@\n+file",
         1, 1, 1, {"l"},
         {{"l", "l", "@@ -1 +0,0 @@\n-target\n\\ No newline at end of file", 0, 1, "120000", "100644", kA, kB},
          {"l", "l", "@@ -0,0 +1 @@\n+file", 1, 0, "120000", "100644", kA, kB}}},
        {"binary, and an empty file added",
         ":100644 100644 " + kA + " " + kB + " M\tbin\n"
         ":000000 100644 " + kZ + " " + kA + " A\tempty\n\n"
         "diff --git a/bin b/bin\nindex " + kA + ".." + kB + " 100644\nBinary files a/bin and b/bin differ\n"
         "diff --git a/empty b/empty\nnew file mode 100644\nindex " + kZ + ".." + kA + "\n",
         2, 0, 0, {"bin", "empty"},
         {{"bin", "bin", "Binary files a/bin and b/bin differ", 0, 0, "100644", "100644", kA, kB},
          {"empty", "empty", "", 0, 0, "000000", "100644", kZ, kA}}},
        {"names git quotes, and the TAB after a name with a blank",
         ":100644 100644 " + kA + " " + kB + " M\t\"q\\\"t\\\\\\n\\303\\274\"\n"
         ":100644 100644 " + kA + " " + kB + " M\tsp ace\n\n"
         "diff --git \"a/q\\\"t\\\\\\n\\303\\274\" \"b/q\\\"t\\\\\\n\\303\\274\"\nindex " + kA + ".." + kB + " 100644\n"
         "--- \"a/q\\\"t\\\\\\n\\303\\274\"\n+++ \"b/q\\\"t\\\\\\n\\303\\274\"\n@@ -1 +1 @@\n-x\n+y\n"
         "diff --git a/sp ace b/sp ace\nindex " + kA + ".." + kB + " 100644\n--- a/sp ace\t\n+++ b/sp ace\t\n"
         "@@ -1 +1 @@\n-x\n+y",
         2, 2, 2, {"q\"t\\\n\xc3\xbc", "sp ace"},
         {{"q\"t\\\n\xc3\xbc", "q\"t\\\n\xc3\xbc", "@@ -1 +1 @@\n-x\n+y", 1, 1, "100644", "100644", kA, kB},
          {"sp ace", "sp ace", "@@ -1 +1 @@\n-x\n+y", 1, 1, "100644", "100644", kA, kB}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the result, so the memory outlives what was parsed with it.
        std::pmr::monotonic_buffer_resource mem;
        Result<TreeDiff> r = parseTreeDiff(&mem, c.text);
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        EXPECT_EQ(r->meta.files_changed, c.files);
        EXPECT_EQ(r->meta.lines_added, c.added);
        EXPECT_EQ(r->meta.lines_removed, c.removed);
        // The sizes are asserted first, because the loops index both lists by the expected count.
        ASSERT_EQ(r->raw_entries.size(), c.rawPaths.size());
        for (size_t i = 0; i < c.rawPaths.size(); ++i) EXPECT_EQ(r->raw_entries[i].path, c.rawPaths[i]);
        ASSERT_EQ(r->diffs.size(), c.sections.size());
        for (size_t i = 0; i < c.sections.size(); ++i) {
            SCOPED_TRACE(i);
            const FileDiff& d = r->diffs[i];
            const SectionWant& w = c.sections[i];
            EXPECT_EQ(d.before_path, w.before);
            EXPECT_EQ(d.after_path, w.after);
            EXPECT_EQ(d.content, w.content);
            EXPECT_EQ(d.adds, w.adds);
            EXPECT_EQ(d.subs, w.subs);
            EXPECT_EQ(modeText(d.before_mode), w.beforeMode);
            EXPECT_EQ(modeText(d.after_mode), w.afterMode);
            EXPECT_EQ(d.index[0].text(), w.beforeId);
            EXPECT_EQ(d.index[1].text(), w.afterId);
        }
    }
}

TEST(ParseTreeDiff, RefusesWhatGitDoesNotWrite) {
    // Each text departs from an accepted form in one respect. The bad mode has the digits 8 and 9,
    // which are not octal. In the case with two sections the single raw line has status M, and
    // only a type change lets one entry account for two sections.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a rename with a score", ":100644 100644 " + kA + " " + kB + " R100\ta\tb"},
        {"no colon", "100644 100644 " + kA + " " + kB + " M\tx"},
        {"no TAB", ":100644 100644 " + kA + " " + kB + " M x"},
        {"short id", ":100644 100644 1111 " + kB + " M\tx"},
        {"bad mode", ":100689 100644 " + kA + " " + kB + " M\tx"},
        {"section without diff --git", ":100644 100644 " + kA + " " + kB + " M\tx\n\nindex x..y"},
        {"more sections than entries",
         ":100644 100644 " + kA + " " + kB + " M\tx\n\ndiff --git a/x b/x\ndiff --git a/y b/y"},
        {"index line with two ranges",
         ":100644 100644 " + kA + " " + kB + " M\tx\n\ndiff --git a/x b/x\nindex " + kA + ".." + kB + ".." + kA},
        {"unterminated quote", ":100644 100644 " + kA + " " + kB + " M\t\"abc"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::pmr::monotonic_buffer_resource mem;
        // Only the refusal is checked, not which error is given.
        EXPECT_FALSE(parseTreeDiff(&mem, text).ok());
    }
}

TEST(QuotePath, EveryByteRoundTripsAsGitQuotesIt) {
    // Starts at 1 because a path in git cannot contain a NUL byte.
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        // The letters on both sides keep the byte under test away from the ends of the name.
        const std::string name = "x" + std::string(1, static_cast<char>(b)) + "y";
        StringWriter w;
        ASSERT_TRUE(writeQuotedPath(w, name).ok());
        // Printable ASCII other than the quote and the backslash is written as it is. A space
        // (0x20) therefore stays plain, while 0x7f and bytes from 0x80 up make the whole name
        // quoted.
        const bool plain = b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
        EXPECT_EQ(w.out == name, plain);
        std::pmr::monotonic_buffer_resource mem;
        // Plain names go through the same call, so it must also return an unquoted name unchanged.
        Result<std::string_view> back = unquoteGitName(&mem, w.out);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, name);
    }
    StringWriter w;
    ASSERT_TRUE(writeQuotedPath(w, "a\tb\n\xc3\xbc\"\\").ok());
    // TAB and line feed have letter escapes, the two bytes of the non-ASCII character become three
    // octal digits each, and the quote and the backslash get a backslash in front.
    EXPECT_EQ(w.out, "\"a\\tb\\n\\303\\274\\\"\\\\\"");
}

// ---- against git ----

class DiffAgainstGit : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the tests must leave the repository as they found it. The
    // order matters: the repository lies in the temporary folder, and the fixture is made from the
    // repository.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        repo_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("work")));
        fixture_ = new test::CommitFixture(test::makeCommitFixture(*repo_));
    }
    static void TearDownTestSuite() {
        // Deleted in the reverse order of creation, with the folder that holds the repository
        // last.
        delete fixture_;
        delete repo_;
        delete dir_;
    }
    // The first parent, or the empty tree.
    static std::string oldSide(const std::string& commit) { return test::diffOldSide(*repo_, commit); }
    // The calls under test take a missing parent as no value, while the git commands take the
    // empty tree's id. This turns the second form into the first for a root commit.
    static std::optional<ObjId> parentOf(const std::string& commit) {
        const std::string p = oldSide(commit);
        if (p == emptyTreeId) return std::nullopt;
        return ObjId::fromHex(p);
    }
    // The caller owns the descriptor. The runs and GitRepo receive only its number, so the
    // FileDesc must stay in scope while they are used.
    static FileDesc gitDir() {
        return FileDesc(::open((repo_->path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* repo_ = nullptr;
    static inline test::CommitFixture* fixture_ = nullptr;
};

TEST_F(DiffAgainstGit, RawAndSummaryEqualGitForEveryCommit) {
    FileDesc fd = gitDir();
    ASSERT_TRUE(fd.valid());
    for (const std::string& c : fixture_->commits) {
        SCOPED_TRACE(c);
        // Fresh memory and a fresh handle for each commit, so a result cannot depend on objects
        // read for an earlier one.
        std::pmr::monotonic_buffer_resource mem;
        GitRepo repo(&mem, fd.get());
        const ObjId id = *ObjId::fromHex(c);
        StringWriter raw, summary;
        ASSERT_TRUE(getTreeDiffRaw(repo, raw, id, parentOf(c)).ok());
        ASSERT_TRUE(getTreeDiffSummary(repo, summary, id, parentOf(c)).ok());
        // The comparison is byte for byte, and git walks into subfolders with -r, so the
        // in-process form must list nested files rather than changed trees.
        EXPECT_EQ(raw.out, repo_->git({"diff-tree", "-r", oldSide(c), c}));
        EXPECT_EQ(summary.out, test::blankLedLines(repo_->git({"diff-tree", "-r", "--summary", oldSide(c), c})));
        // Without this, two empty outputs would pass as equal.
        EXPECT_FALSE(raw.out.empty());
    }
}

TEST_F(DiffAgainstGit, ParsedDiffAgreesWithNumstatAndPaths) {
    FileDesc fd = gitDir();
    for (const std::string& c : fixture_->commits) {
        SCOPED_TRACE(c);
        std::pmr::monotonic_buffer_resource mem;
        GitRepo repo(&mem, fd.get());
        Result<TreeDiffText> out = getTreeDiff(fd.get(), *ObjId::fromHex(c), parentOf(c), {});
        ASSERT_TRUE(out.ok());
        // No patch bound is given, so the text must be complete; totals of a cut text could not
        // match git's.
        EXPECT_FALSE(out->cut);
        Result<TreeDiff> d = parseTreeDiff(&mem, out->text);
        ASSERT_TRUE(d.ok());
        // -z: paths as they are, NUL-ended, counts "-" for binary files.
        const std::string z = repo_->git({"diff-tree", "-r", "-z", "--numstat", oldSide(c), c});
        const std::vector<std::string> fields = test::splitNul(z);
        uint64_t added = 0, removed = 0;
        std::vector<std::string> paths;
        for (const std::string& f : fields) {
            // A field such as "3\t1\ta.txt" has its TABs at 1 and 3, which gives 3 added, 1
            // removed and the path from position 4. With no TAB at all, t1 is npos and t1 + 1
            // wraps to 0, so the second search finds nothing either and the check on t2 covers
            // both.
            const size_t t1 = f.find('\t'), t2 = f.find('\t', t1 + 1);
            ASSERT_NE(t2, std::string::npos) << f;
            // A binary file has "-" in both count columns; it adds nothing to the totals but still
            // counts as a path.
            if (f[0] != '-') added += std::stoull(f.substr(0, t1));
            if (f[t1 + 1] != '-') removed += std::stoull(f.substr(t1 + 1, t2 - t1 - 1));
            paths.push_back(f.substr(t2 + 1));
        }
        EXPECT_EQ(d->meta.lines_added, added);
        EXPECT_EQ(d->meta.lines_removed, removed);
        EXPECT_EQ(d->meta.files_changed, paths.size());
        ASSERT_EQ(d->raw_entries.size(), paths.size());
        // Compared by position, so the raw entries must also come in git's order.
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(d->raw_entries[i].path, paths[i]);
        // Every section is named by a path of the tree, never by git's quoting.
        for (const FileDiff& s : d->diffs) {
            // A created file has type 0 on its old side and "/dev/null" as its old path, so its
            // name is taken from the new side.
            const std::string_view name = s.before_mode.type != 0 ? s.before_path : s.after_path;
            EXPECT_NE(std::find(paths.begin(), paths.end(), std::string(name)), paths.end()) << name;
        }
    }
}

TEST_F(DiffAgainstGit, PathLimitedDiffTakesNamesLiterally) {
    FileDesc fd = gitDir();
    const std::string& c = fixture_->commits[1];
    const std::optional<ObjId> p = parentOf(c);
    const ObjId id = *ObjId::fromHex(c);
    // A pathspec's magic and glob characters, and an option, are names.
    for (const char* path : {"*.txt", ":(glob)*", "--output=x", "-dash.txt"}) {
        SCOPED_TRACE(path);
        Result<TreeDiffText> out = getTreeDiffPath(fd.get(), id, p, path, {});
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->text, "");
    }
    Result<TreeDiffText> a = getTreeDiffPath(fd.get(), id, p, "a.txt", {});
    ASSERT_TRUE(a.ok());
    std::pmr::monotonic_buffer_resource mem;
    Result<TreeDiff> d = parseTreeDiff(&mem, a->text);
    ASSERT_TRUE(d.ok());
    // Exactly one entry: the limit must keep the other changes of the commit out and still let the
    // named file through.
    ASSERT_EQ(d->raw_entries.size(), 1u);
    EXPECT_EQ(d->raw_entries[0].path, "a.txt");
    // Taken as an option, "--output=x" would have made git write a file named x; the test looks
    // for it in the folder the run was given.
    EXPECT_FALSE(std::filesystem::exists(repo_->path() + "/.git/x"));
}

TEST_F(DiffAgainstGit, PlainFormsAreGitsBytes) {
    FileDesc fd = gitDir();
    // A root commit, a merge and an ordinary commit: one without a parent, one compared with its
    // first parent only, and the plain case.
    for (const std::string& c : {fixture_->root, fixture_->merge, fixture_->commits[1]}) {
        SCOPED_TRACE(c);
        const ObjId id = *ObjId::fromHex(c);
        const std::string old = oldSide(c);
        StringWriter stat, diff, patch;
        ASSERT_TRUE(getTreeDiffOnlyStat(fd.get(), id, parentOf(c), stat, {}).ok());
        // Options such as the graph width change the bytes, so the command here must stay in step
        // with the one the function runs.
        EXPECT_EQ(stat.out, repo_->git({"diff-tree", "--stat=2048", "--stat-graph-width=32", old, c}));
        ASSERT_TRUE(getTreeDiffOnlyDiff(fd.get(), id, parentOf(c), diff, {}).ok());
        EXPECT_EQ(diff.out, repo_->git({"diff-tree", "--patch", "--full-index", "--patience", old, c}));
        // A root commit has no parent to begin a range with, so it is named with --root; the
        // others are given as a range from the parent to the commit.
        const std::vector<std::string> fp =
            old == emptyTreeId ? std::vector<std::string>{"format-patch", "--stdout", "--full-index", "--patience", "--root", c}
                               : std::vector<std::string>{"format-patch", "--stdout", "--full-index", "--patience", old + "..." + c};
        ASSERT_TRUE(getFormatPatch(fd.get(), id, parentOf(c), patch, {}).ok());
        EXPECT_EQ(patch.out, repo_->git(fp));
    }
}

TEST_F(DiffAgainstGit, MissingParentIsAnErrorNotAnEmptyDiff) {
    FileDesc fd = gitDir();
    std::pmr::monotonic_buffer_resource mem;
    GitRepo repo(&mem, fd.get());
    const ObjId id = *ObjId::fromHex(fixture_->commits[1]);
    // A well-formed id with no object behind it. It differs from the null id, so it cannot pass
    // for a side that does not exist.
    const ObjId absent = *ObjId::fromHex("00000000000000000000000000000000000000aa");
    // One writer serves all the calls, because only their status is looked at.
    StringWriter w;
    EXPECT_FALSE(getTreeDiffRaw(repo, w, id, absent).ok());
    EXPECT_FALSE(getTreeDiffSummary(repo, w, id, absent).ok());
    EXPECT_FALSE(getTreeDiffOnlyStat(fd.get(), id, absent, w, {}).ok());
    EXPECT_FALSE(getFormatPatch(fd.get(), id, absent, w, {}).ok());
}

// The page's run within a PatchBound: past its patch bytes the text is the
// whole run's up to the start of a section (every section kept whole, the
// raw lines all there); the files it leaves out are not in it at all; and
// past its file bytes a file is one "Binary files" line.
// The git folder of `repo` as the runs take it, and the commit `next`
// with its parent `root`.
struct CommitRun {
    // Owns the descriptor whose number the tests pass on, so the struct must outlive each run made
    // with it.
    FileDesc fd;
    ObjId id;
    std::optional<ObjId> parent;
};
// The ids must be valid hex, as the commit helper returns them. A failed open is not reported here
// but shows as an invalid descriptor, which the callers assert on.
CommitRun openCommitRun(const test::FixtureRepo& repo, const std::string& root, const std::string& next) {
    return {FileDesc(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            *ObjId::fromHex(next), ObjId::fromHex(root)};
}

TEST(DiffRuns, APatchBoundKeepsWholeSectionsAndTheRawLines) {
    test::TempDir dir;
    test::FixtureRepo repo = test::FixtureRepo::init(dir.sub("work"));
    // Committed in the root and never changed, so it must not appear in the diff and is not among
    // the 33 files counted below.
    repo.write("keep.txt", "kept\n");
    const std::string root = repo.commit("root");
    test::FixtureRepo::Files files;
    // The numbers start at 100 so that each name has three digits and the order by name is also
    // the order of creation.
    for (int f = 0; f < 30; ++f) {
        std::string text;
        for (int l = 0; l < 10; ++l) text += "file " + std::to_string(f) + " line " + std::to_string(l) + "\n";
        files.emplace_back("f" + std::to_string(100 + f) + ".txt", text);
    }
    // 3000 letters and a line feed make 3001 bytes, the size the file bounds at the end are set
    // around.
    files.emplace_back("large.txt", std::string(3000, 'x') + "\n");
    // This name is also a glob that matches starx.txt, so the pair shows whether a left-out name
    // is taken literally.
    files.emplace_back("star*.txt", "a star\n");
    files.emplace_back("starx.txt", "no star\n");
    repo.writeAll(files);
    const std::string next = repo.commit("next");
    const CommitRun run = openCommitRun(repo, root, next);
    ASSERT_TRUE(run.fd.valid());
    const int fd = run.fd.get();
    const ObjId& id = run.id;
    const std::optional<ObjId>& parent = run.parent;
    Result<TreeDiffText> whole = getTreeDiff(fd, id, parent, {});
    ASSERT_TRUE(whole.ok());
    ASSERT_FALSE(whole->cut);
    // The first blank line separates the raw lines from the patch; adding 2 steps over both line
    // feeds. The caps count from here and do not include the raw lines.
    const size_t patchStart = whole->text.find("\n\n") + 2;
    // 0 and 1 leave no room for a section, 700 and 5000 stop somewhere among them, and the last
    // value is one byte short of git's patch with its final line feed, so it still cuts. The 0
    // passed before the cap puts no limit on file size.
    for (const size_t cap : {size_t{0}, size_t{1}, size_t{700}, size_t{5000}, whole->text.size() - patchStart}) {
        SCOPED_TRACE(cap);
        Result<TreeDiffText> cut = getTreeDiff(fd, id, parent, {}, {0, cap});
        ASSERT_TRUE(cut.ok());
        EXPECT_TRUE(cut->cut);
        // The cut text must be a plain prefix of the whole one. With no section kept, what follows
        // starts with the blank line before the patch; with at least one kept, a single line feed
        // comes before the next "diff --git".
        ASSERT_TRUE(whole->text.starts_with(cut->text));
        // It ends where a section ends.
        EXPECT_TRUE(whole->text.substr(cut->text.size()).starts_with("\n\ndiff --git") ||
                    whole->text.substr(cut->text.size()).starts_with("\ndiff --git"));
        std::pmr::monotonic_buffer_resource mem;
        Result<TreeDiff> d = parseTreeDiff(&mem, cut->text);
        ASSERT_TRUE(d.ok());
        // All 33 raw lines remain however small the cap, so the list of files stays complete when
        // sections are missing.
        EXPECT_EQ(d->raw_entries.size(), 33u);
        EXPECT_LT(d->diffs.size(), 33u);
        // Whole sections: as many removed and added lines as the whole run's.
        Result<TreeDiff> all = parseTreeDiff(&mem, whole->text);
        // Since the cut text is a prefix, section i is the same file in both results. A section
        // broken off inside a hunk would show fewer added lines.
        for (size_t i = 0; i < d->diffs.size(); ++i) EXPECT_EQ(d->diffs[i].adds, all->diffs[i].adds);
    }
    // git's patch text ends with a line feed, which the text trims.
    Result<TreeDiffText> within = getTreeDiff(fd, id, parent, {}, {0, whole->text.size() - patchStart + 1});
    ASSERT_TRUE(within.ok());
    EXPECT_FALSE(within->cut);
    EXPECT_TRUE(within->text == whole->text);

    // Files left out are neither raw lines nor sections; their names are
    // names, not patterns.
    const std::string_view leaveOut[] = {"f105.txt", "star*.txt"};
    PatchBound without;
    without.leaveOut = leaveOut;
    Result<TreeDiffText> left = getTreeDiff(fd, id, parent, {}, without);
    ASSERT_TRUE(left.ok());
    {
        std::pmr::monotonic_buffer_resource mem;
        Result<TreeDiff> d = parseTreeDiff(&mem, left->text);
        ASSERT_TRUE(d.ok());
        std::vector<std::string> paths;
        for (const RawDiffEntry& e : d->raw_entries) paths.emplace_back(e.path);
        // 33 files less the two left out. Had "star*.txt" worked as a pattern, starx.txt would be
        // gone as well and 30 would remain.
        EXPECT_EQ(paths.size(), 31u);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "f105.txt"), 0);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "star*.txt"), 0);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "starx.txt"), 1);
        EXPECT_EQ(d->diffs.size(), 31u);
    }

    // large.txt is 3001 bytes: past a bound of 3000, within one of 3001.
    for (const uint64_t fileBytes : {uint64_t{3000}, uint64_t{3001}}) {
        SCOPED_TRACE(fileBytes);
        Result<TreeDiffText> bounded = getTreeDiffPath(fd, id, parent, "large.txt", {}, {fileBytes});
        ASSERT_TRUE(bounded.ok());
        std::pmr::monotonic_buffer_resource mem;
        Result<TreeDiff> d = parseTreeDiff(&mem, bounded->text);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->diffs.size(), 1u);
        // One check for both directions: with a bound of 3000 the content must be the binary line,
        // and with 3001 it must not be.
        EXPECT_EQ(d->diffs[0].content.starts_with("Binary files "), fileBytes == 3000) << d->diffs[0].content;
    }
}

// The patch alone, for a caller that lists the files itself: git stops at
// the section bound, each section whole, and the sections read against the
// raw entries are the whole run's, a type change taking two.
TEST(DiffRuns, ThePatchAloneStopsAfterItsSections) {
    test::TempDir dir;
    test::FixtureRepo repo = test::FixtureRepo::init(dir.sub("work"));
    // Begins as a symbolic link and comes back in the next commit as a regular file, which git
    // reports as one raw line with two sections.
    repo.link("link", "target");
    for (int f = 0; f < 6; ++f) repo.write("f" + std::to_string(f) + ".txt", "old " + std::to_string(f) + "\n");
    const std::string root = repo.commit("root");
    // The link is removed first, so that the same path can be written again as a regular file.
    repo.git({"rm", "-q", "link"});
    repo.write("link", "now a file\n");
    for (int f = 0; f < 6; ++f) repo.write("f" + std::to_string(f) + ".txt", "new " + std::to_string(f) + "\n");
    repo.write("new.txt", "");
    const std::string next = repo.commit("next");
    const CommitRun run = openCommitRun(repo, root, next);
    ASSERT_TRUE(run.fd.valid());
    const int fd = run.fd.get();
    const ObjId& id = run.id;
    const std::optional<ObjId>& parent = run.parent;
    Result<TreeDiffText> whole = getTreeDiff(fd, id, parent, {});
    ASSERT_TRUE(whole.ok());
    std::pmr::monotonic_buffer_resource mem;
    Result<TreeDiff> all = parseTreeDiff(&mem, whole->text);
    ASSERT_TRUE(all.ok());
    // f0..f5, link (a type change: two sections), new.txt (empty: no content).
    ASSERT_EQ(all->raw_entries.size(), 8u);
    // Six edited files, two halves of the type change and one new empty file make nine sections
    // for eight entries.
    ASSERT_EQ(all->diffs.size(), 9u);
    // A view into whole->text, which has to stay alive and unchanged through the loop.
    const std::string_view patch = std::string_view(whole->text).substr(whole->text.find("\n\n") + 2);
    // Sections 1 to 6 are f0 to f5, 7 and 8 the two halves of link, and 9 is new.txt. A bound of 7
    // therefore stops between the halves of the type change, 9 fits exactly and 10 is more than
    // there is.
    for (const size_t sections : {size_t{0}, size_t{1}, size_t{6}, size_t{7}, size_t{8}, size_t{9}, size_t{10}}) {
        SCOPED_TRACE(sections);
        PatchBound bound;
        // Without raw lines the text begins at the first "diff --git", which is why it is compared
        // with `patch` and not with the whole text.
        bound.rawLines = false;
        bound.sections = sections;
        Result<TreeDiffText> cut = getTreeDiff(fd, id, parent, {}, bound);
        ASSERT_TRUE(cut.ok());
        // The flag says that something was left out, so a bound equal to the number of sections
        // must not set it.
        EXPECT_EQ(cut->cut, sections < 9);
        ASSERT_TRUE(patch.starts_with(cut->text));
        // The cut text does not carry the list of files, so its sections are matched against the
        // entries of the full run. With a bound of 7, the first half of link must be accepted
        // although its second half never comes.
        Result<TreeDiff> d = parseTreeDiffSections(&mem, all->raw_entries, cut->text);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->diffs.size(), std::min<size_t>(sections, 9));
        // Counted from the entries and not from the sections, so it is 8 even when no section was
        // kept.
        EXPECT_EQ(d->meta.files_changed, 8u);
        for (size_t i = 0; i < d->diffs.size(); ++i) {
            EXPECT_EQ(d->diffs[i].content, all->diffs[i].content) << i;
            EXPECT_EQ(d->diffs[i].after_path, all->diffs[i].after_path) << i;
            EXPECT_EQ(d->diffs[i].after_mode, all->diffs[i].after_mode) << i;
        }
    }
    // Sections past what the entries account for are git's fault, not
    // silently dropped.
    EXPECT_FALSE(parseTreeDiffSections(&mem, std::span(all->raw_entries).first(2), patch).ok());
}

// A store that blocks git: its list of alternates is a FIFO nobody writes,
// so every run waits in open(2) for ever. Each run ends at its deadline,
// killed and reaped; a deadline that never comes would hang the test, so
// the wait is the run's own and no clock is read here.
TEST(DiffRuns, AStuckChildEndsAtItsDeadline) {
    test::TempDir dir;
    test::FixtureRepo repo = test::FixtureRepo::init(dir.sub("work"));
    repo.write("a.txt", "one\n");
    const std::string root = repo.commit("root");
    repo.write("a.txt", "two\n");
    const std::string next = repo.commit("next");
    // Made only after both commits, because from here on git commands on this repository would
    // wait as well.
    ASSERT_EQ(::mkfifo((repo.path() + "/.git/objects/info/alternates").c_str(), 0644), 0);
    FileDesc fd(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const ObjId id = *ObjId::fromHex(next);
    const std::optional<ObjId> parent = ObjId::fromHex(root);
    // Short enough to keep the test quick. It applies to each run by itself, so the five runs
    // together take about a second.
    const RunBound bound{std::chrono::milliseconds(200), -1};
    StringWriter w;
    using Run = std::function<Status()>;
    // Drops the text and keeps the status, so that the two page runs fit the same signature as the
    // three that write to `w`.
    auto page = [](Result<TreeDiffText> r) -> Status {
        if (!r) return r.error();
        return {};
    };
    // The closures refer to the descriptor, ids, bound and writer above, so they may be called
    // only within this test.
    const std::vector<std::pair<const char*, Run>> runs = {
        {"diff", [&] { return page(getTreeDiff(fd.get(), id, parent, bound)); }},
        {"path", [&] { return page(getTreeDiffPath(fd.get(), id, parent, "a.txt", bound)); }},
        {"stat", [&] { return getTreeDiffOnlyStat(fd.get(), id, parent, w, bound); }},
        {"patch diff", [&] { return getTreeDiffOnlyDiff(fd.get(), id, parent, w, bound); }},
        {"format-patch", [&] { return getFormatPatch(fd.get(), id, parent, w, bound); }},
    };
    for (const auto& [name, run] : runs) {
        SCOPED_TRACE(name);
        Status r = run();
        ASSERT_FALSE(r.ok());
        // The error must be the deadline's own; a general failure of git would not show that the
        // time limit ended the run.
        EXPECT_EQ(r.error(), Error::GitRunDeadline);
        // Reaped: this process has no child left.
        errno = 0;
        // waitpid() gives 0 while a child is still running and its process id if it has ended but
        // was not collected. Only -1 with ECHILD shows that the child was both stopped and reaped,
        // provided nothing else in the process has started one.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
}  // namespace mk::git
