// The commit page's helpers: the unified and split rows of the diff
// sections, the changed-files list and the signature row, each
// against the cases that fix its markup.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory_resource>

#include "support/encode.h"
#include "support/fd.h"
#include "templates/lib/changed_files.h"
#include "templates/lib/diff_rows.h"
#include "templates/lib/icon.h"
#include "templates/lib/sigrow.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

// Blobs made by git in a scratch repository, read through the server's
// own reader, as the split view reads them, through one cursor for every
// section as the page uses it.
class SectionRows : public ::testing::Test {
  protected:
    // Each object is built from the one before: the reader from the open directory, the row cursor
    // from the reader. The repository's path is opened itself, with no "/.git" added, because this
    // directory is the git directory.
    void SetUp() override {
        repo_ = std::make_unique<test::FixtureRepo>(test::FixtureRepo::init(dir_.sub("r"), true));
        fd_ = FileDesc(::open(repo_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        gitRepo_ = std::make_unique<git::GitRepo>(&mem_, fd_.get());
        rows_ = std::make_unique<git::DiffRows>(*gitRepo_);
    }
    // Stores `text` as a blob and returns its id. The scratch file may be overwritten by the next
    // call, since `-w` has already put the content into the object store. git ends the id with a
    // line break, which must go before the hex is parsed.
    git::ObjId blob(const std::string& text) {
        const std::string file = dir_.sub("blob");
        test::writeFile(file, text);
        return *git::ObjId::fromHex(trimmed(repo_->git({"hash-object", "-w", file})));
    }
    // Calls within one test share the cursor in `rows_`, so state left over from one section would
    // show up in the next one's rows. A failed write fails the test but still returns what was
    // written so far.
    std::string split(const git::FileDiff& d) {
        StringWriter w;
        git::DiffRows* r = rows_.get();
        Status s = vimo::fmt_diff3split(w, r, d);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }
    // Leaves the ids and modes at their defaults: the unified rows are made from the diff text and
    // the numbers in its hunk headers, with no blob to look up.
    std::string unified(std::string_view content) {
        StringWriter w;
        git::DiffRows* r = rows_.get();
        git::FileDiff d;
        d.content = content;
        Status s = vimo::fmt_diff3(w, r, d);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }
    // Both sides get the mode of a regular file, 100644, even where an id is null. A created or
    // deleted file is therefore told by its null id and its hunk header here, not by its mode.
    git::FileDiff section(const git::ObjId& before, const git::ObjId& after, std::string_view content) {
        git::FileDiff d;
        d.index = {before, after};
        d.before_mode = git::TreeMode{100, {6, 4, 4}};
        d.after_mode = git::TreeMode{100, {6, 4, 4}};
        d.content = content;
        return d;
    }
    // Members are destroyed in reverse order, so the cursor goes before the reader, the reader
    // before the descriptor and the pool it was given, and the directory last. Keep this order
    // when adding a member.
    test::TempDir dir_;
    std::pmr::monotonic_buffer_resource mem_;
    std::unique_ptr<test::FixtureRepo> repo_;
    FileDesc fd_;
    std::unique_ptr<git::GitRepo> gitRepo_;
    std::unique_ptr<git::DiffRows> rows_;
};

TEST_F(SectionRows, UnifiedNewFileAndNotes) {
    // The new side starts at 1 and counts 1, 2, 3, while the old column stays empty. The leading
    // sign is dropped from the text. The note about the missing newline belongs to neither
    // version, so it has no number and moves no counter.
    EXPECT_EQ(unified("@@ -0,0 +1,3 @@\n+a\n+<b>\n+\tc\n\\ No newline at end of file"),
              "<tr class=\"status\"><td>...</td><td>...</td><td>@@ -0,0 +1,3 @@</td></tr>"
              "<tr class=\"added\"><td></td><td>1</td><td>a</td></tr>"
              "<tr class=\"added\"><td></td><td>2</td><td>&LT;b&GT;</td></tr>"
              "<tr class=\"added\"><td></td><td>3</td><td>&Tab;c</td></tr>"
              "<tr><td></td><td></td><td>&bsol; No newline at end of file</td></tr>");
    // An empty diff still gives one empty row in the unified layout; the split layout of a created
    // file gives nothing at all.
    EXPECT_EQ(unified(""), "<tr></tr>");
    // The header sets old to 5 and new to 7. The context line uses both, so the removed line is
    // old 6 and the added one new 8.
    EXPECT_EQ(unified("@@ -5,2 +7,2 @@ f\n x\n-y\n+z"),
              "<tr class=\"status\"><td>...</td><td>...</td><td>@@ -5,2 +7,2 @@ f</td></tr>"
              "<tr><td>5</td><td>7</td><td>x</td></tr>"
              "<tr class=\"removed\"><td>6</td><td></td><td>y</td></tr>"
              "<tr class=\"added\"><td></td><td>8</td><td>z</td></tr>");
}


TEST_F(SectionRows, SplitCreatedAndDeletedForms) {
    // The blob holds "x" while the diff below adds a, b and c. The expected rows show the diff's
    // lines, so a one-sided section takes its text from the diff and not from the store.
    const git::ObjId z = git::nullObjId(), a = blob("x\n");
    EXPECT_EQ(split(section(z, a, "@@ -0,0 +1,3 @@\n+a\n+b\n+c")),
              "<tr class=\"status\"><td>...</td><td colspan=\"3\">@@ -0,0 +1,3 @@</td></tr>"
              "<tr><td class=\"added\">1</td><td class=\"added\" colspan=\"3\">a</td></tr>"
              "<tr><td class=\"added\">2</td><td class=\"added\" colspan=\"3\">b</td></tr>"
              "<tr><td class=\"added\">3</td><td class=\"added\" colspan=\"3\">c</td></tr>");
    // In a deleted file the note keeps the `removed` class and the wide cell of its neighbours,
    // with the number left empty. In a two-sided section a note row has no class.
    EXPECT_EQ(split(section(a, z, "@@ -1,2 +0,0 @@\n-a\n-b\n\\ No newline at end of file")),
              "<tr class=\"status\"><td>...</td><td colspan=\"3\">@@ -1,2 +0,0 @@</td></tr>"
              "<tr><td class=\"removed\">1</td><td class=\"removed\" colspan=\"3\">a</td></tr>"
              "<tr><td class=\"removed\">2</td><td class=\"removed\" colspan=\"3\">b</td></tr>"
              "<tr><td class=\"removed\"></td><td class=\"removed\" colspan=\"3\">&bsol; No newline at end of file</td></tr>");
    EXPECT_EQ(split(section(z, a, "")), "");
}

TEST_F(SectionRows, SplitTwoSidedBlocksReadBothVersions) {
    const git::ObjId before = blob("1\n2\nold\n4\n5\n6\n7\n"), after = blob("1\n2\nnew\n4\n5\n6\n7\n");
    // One line replaced: one paired row, texts from the two versions.
    EXPECT_EQ(split(section(before, after, "@@ -2,3 +2,3 @@\n 2\n-old\n+new\n 4")),
              "<tr class=\"status\"><td>...</td><td>@@ -2,3 +2,3 @@</td><td>...</td><td>@@ -2,3 +2,3 @@</td></tr>"
              "<tr><td>2</td><td>2</td><td>2</td><td>2</td></tr>"
              "<tr><td class=\"removed\">3</td><td class=\"removed\">old</td><td class=\"added\">3</td><td class=\"added\">new</td></tr>"
              "<tr><td>4</td><td>4</td><td>4</td><td>4</td></tr>");

    // Three removed and one added: one paired row, two removed rows.
    const git::ObjId three = blob("a\nb\nc\nd\ne\n"), one = blob("a\nB\ne\n");
    EXPECT_EQ(split(section(three, one, "@@ -2,3 +2,1 @@\n-b\n-c\n-d\n+B")),
              "<tr class=\"status\"><td>...</td><td>@@ -2,3 +2,1 @@</td><td>...</td><td>@@ -2,3 +2,1 @@</td></tr>"
              "<tr><td class=\"removed\">2</td><td class=\"removed\">b</td><td class=\"added\">2</td><td class=\"added\">B</td></tr>"
              "<tr><td class=\"removed\">3</td><td class=\"removed\">c</td><td class=\"skipped\"></td><td class=\"skipped\"></td></tr>"
              "<tr><td class=\"removed\">4</td><td class=\"removed\">d</td><td class=\"skipped\"></td><td class=\"skipped\"></td></tr>");

    // Pure additions inside context: the following context carries the
    // advanced new numbers.
    const git::ObjId small = blob("p\nq\n"), grown = blob("p\nx\ny\nq\n");
    EXPECT_EQ(split(section(small, grown, "@@ -1,2 +1,4 @@\n p\n+x\n+y\n q")),
              "<tr class=\"status\"><td>...</td><td>@@ -1,2 +1,4 @@</td><td>...</td><td>@@ -1,2 +1,4 @@</td></tr>"
              "<tr><td>1</td><td>p</td><td>1</td><td>p</td></tr>"
              "<tr><td class=\"skipped\"></td><td class=\"skipped\"></td><td class=\"added\">2</td><td class=\"added\">x</td></tr>"
              "<tr><td class=\"skipped\"></td><td class=\"skipped\"></td><td class=\"added\">3</td><td class=\"added\">y</td></tr>"
              "<tr><td>2</td><td>q</td><td>4</td><td>q</td></tr>");
}

TEST_F(SectionRows, SplitNotesBinaryAndSubmodules) {
    // Neither text ends in a newline, which is what makes git write its note after each side.
    const git::ObjId a = blob("a"), b = blob("b");
    // The note between "-a" and "+b" ends the run of removed lines, so the two are not paired:
    // each gets its own row with `skipped` cells opposite, and each note follows its line. A hunk
    // header without counts means one line per side.
    EXPECT_EQ(split(section(a, b, "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file")),
              "<tr class=\"status\"><td>...</td><td>@@ -1 +1 @@</td><td>...</td><td>@@ -1 +1 @@</td></tr>"
              "<tr><td class=\"removed\">1</td><td class=\"removed\">a</td><td class=\"skipped\"></td><td class=\"skipped\"></td></tr>"
              "<tr><td></td><td colspan=\"3\">&bsol; No newline at end of file</td></tr>"
              "<tr><td class=\"skipped\"></td><td class=\"skipped\"></td><td class=\"added\">1</td><td class=\"added\">b</td></tr>"
              "<tr><td></td><td colspan=\"3\">&bsol; No newline at end of file</td></tr>");
    // Text outside a hunk has no line numbers, so it becomes a note row, with no status row above
    // it.
    EXPECT_EQ(split(section(a, b, "Binary files a/x and b/x differ")),
              "<tr><td></td><td colspan=\"3\">Binary files a/x and b/x differ</td></tr>");
    // A submodule's sides are its commit lines, not objects of the store.
    const git::ObjId c1 = *git::ObjId::fromHex("1111111111111111111111111111111111111111");
    const git::ObjId c2 = *git::ObjId::fromHex("2222222222222222222222222222222222222222");
    git::FileDiff sub = section(c1, c2, "@@ -1 +1 @@\n-Subproject commit 1111111111111111111111111111111111111111\n"
                                        "+Subproject commit 2222222222222222222222222222222222222222");
    // Mode 160000 marks a submodule entry. It replaces the file modes set by `section`, and the
    // rows must then come from the diff's own lines, which pair as old 1 and new 1.
    sub.before_mode = sub.after_mode = git::TreeMode{160, {0, 0, 0}};
    EXPECT_EQ(split(sub),
              "<tr class=\"status\"><td>...</td><td>@@ -1 +1 @@</td><td>...</td><td>@@ -1 +1 @@</td></tr>"
              "<tr><td class=\"removed\">1</td><td class=\"removed\">Subproject commit 1111111111111111111111111111111111111111</td>"
              "<td class=\"added\">1</td><td class=\"added\">Subproject commit 2222222222222222222222222222222222222222</td></tr>");
}

// Builds the expected icon with the same helper the rows use, so the tests check which icon is
// chosen and not its drawing. The size must stay equal to the one the rows ask for.
std::string icon(std::string_view name) {
    StringWriter w;
    EXPECT_TRUE(vimo::lucide_icon(w, name, 16).ok());
    return w.out;
}

TEST(SigRow, FourKindsThreeVerdicts) {
    StringWriter none;
    ASSERT_TRUE(vimo::sigrow(none, NoSignature{}).ok());
    EXPECT_EQ(none.out, "");
    StringWriter unrec;
    ASSERT_TRUE(vimo::sigrow(unrec, UnrecognizedSignature{}).ok());
    EXPECT_EQ(unrec.out, "<tr><td>signature</td><td>" + icon("lock-open") +
                             "<span> Commit is signed but in an unrecognized format.</span></td></tr>");
    // An empty optional is a verdict of its own, neither valid nor invalid, so it must not fall in
    // with `false`.
    const std::pair<std::optional<bool>, const char*> verdicts[] = {
        {true, "badge-check"}, {false, "badge-x"}, {std::nullopt, "badge-question-mark"}};
    for (const auto& [valid, name] : verdicts) {
        SCOPED_TRACE(name);
        StringWriter pgp;
        ASSERT_TRUE(vimo::sigrow(pgp, PgpSignature{"0123456789ABCDEF", valid}).ok());
        EXPECT_EQ(pgp.out, "<tr><td>signature</td><td>" + icon(name) +
                               "<span> Signed by PGP key 0123456789ABCDEF</span></td></tr>");
        StringWriter ssh;
        // "key" is no real key blob, so the comparison stops at the "SHA256:" prefix; the next
        // test checks a whole fingerprint.
        ASSERT_TRUE(vimo::sigrow(ssh, SshSignature{"key", "sha512", "sig", valid}).ok());
        EXPECT_TRUE(ssh.out.starts_with("<tr><td>signature</td><td>" + icon(name) + "<span> Signed by SSH key SHA256:"))
            << ssh.out;
    }
}

// Compares the fingerprint with the one `ssh-keygen` prints for a fresh key, so the expected value
// comes from a separate implementation.
TEST(SigRow, SshFingerprintIsOpenSshs) {
    test::TempDir dir;
    const std::string key = dir.sub("id");
    test::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", key});
    const std::string pub = test::readFile(key + ".pub");
    // A public key line is type, base64 and comment, parted by spaces. For "ssh-ed25519 ..." the
    // first space is at 11, so the base64 runs from 12 up to the second space.
    const size_t sp1 = pub.find(' '), sp2 = pub.find(' ', sp1 + 1);
    Result<std::string> blob = base64Decode(pub.substr(sp1 + 1, sp2 - sp1 - 1));
    ASSERT_TRUE(blob.ok());
    StringWriter w;
    ASSERT_TRUE(vimo::writeSignatureKeyId(w, SshSignature{*blob, "sha512", "", true}).ok());
    const std::string listed = test::runCommand({"ssh-keygen", "-lf", key + ".pub"}).out;
    // "256 SHA256:... test (ED25519)"
    const size_t a = listed.find(' ') + 1;
    // The second field of the listing runs from `a` to the next space and already includes the
    // "SHA256:" prefix.
    EXPECT_EQ(w.out, listed.substr(a, listed.find(' ', a) - a));
    // "SHA256:" is 7 characters. A 32-byte digest is 44 characters in base64, of which the last is
    // "=" padding that the fingerprint leaves out, hence 43.
    EXPECT_EQ(w.out.size(), 7u + 43u);
}

// ---- the changed-files list ----

std::string hexOf(std::string_view path) {
    // A SHA-256 digest is 32 bytes, so 64 hex digits; the length is given outright instead of
    // looking for a terminator.
    auto h = sha256Hex(path);
    return std::string(h->data(), 64);
}

// `name` goes in as it stands, so the caller must pass it escaped, while `path` is the raw path
// from the repository's root that the link's hash is made of. The parameter `icon` hides the
// function of that name: a leaf carries just the icon's name in an attribute.
std::string item(const char* icon, std::string_view name, std::string_view path) {
    return "<li class=\"leaf\"><a href=\"#diff-" + hexOf(path) + "\" title=\"" + std::string(name) +
           "\" data-icon=\"" + icon + "\">" + std::string(name) + "</a></li>";
}

// `inner` must be the complete nested list with its own `ul` tags. A folder has no link, so it
// needs its name but not its path.
std::string folder(std::string_view name, const std::string& inner) {
    return "<li><details open=\"\"><summary>" + icon("folder") + "<span title=\"" + std::string(name) + "\">" +
           std::string(name) + "</span></summary>" + inner + "</details></li>";
}

// Files the entries into the trees in the order given, then writes the list in one go. `mem` and
// `entries` belong to the caller and outlive the trees.
std::string list(std::pmr::memory_resource& mem, const std::vector<std::pair<git::DiffStatus, std::string>>& entries) {
    ChangedFilesTrees trees(&mem);
    for (const auto& [status, path] : entries) {
        git::RawDiffEntry e;
        e.status = status;
        e.path = path;
        EXPECT_TRUE(addChangedFile(trees, mem, e).ok());
    }
    // The hash state starts with nothing absorbed, because the links must come out as the hash of
    // the whole path from the root, as `hexOf` computes it.
    Result<Sha256State> h = Sha256State::start();
    StringWriter w;
    const ChangedFilesTrees* t = &trees;
    const Sha256State* hp = &*h;
    EXPECT_TRUE(vimo::changedfiles_ul(mem, w, t, hp).ok());
    return w.out;
}

TEST(ChangedFiles, MergedListInTreeOrder) {
    using S = git::DiffStatus;
    std::pmr::monotonic_buffer_resource mem;
    EXPECT_EQ(list(mem, {}), "<ul></ul>");
    // A type change is listed as a deletion followed by an addition, both with the same name and
    // the same link.
    EXPECT_EQ(list(mem, {{S::T, "x"}}), "<ul>" + item("file-minus", "x", "x") + item("file-plus", "x", "x") + "</ul>");
    // A deleted file "a" and an added folder "a" beside "a-b" and "a0".
    EXPECT_EQ(list(mem, {{S::D, "a"}, {S::M, "a-b"}, {S::A, "a/z"}, {S::M, "a0"}}),
              "<ul>" + item("file-minus", "a", "a") + folder("a", "<ul>" + item("file-plus", "z", "a/z") + "</ul>") +
                  item("file-diff", "a-b", "a-b") + item("file-diff", "a0", "a0") + "</ul>");
    // Deleted, added and changed files of one folder in one list, by name;
    // a folder only changed gets empty deleted and added groups.
    EXPECT_EQ(list(mem, {{S::M, "d/b"}, {S::D, "d/c"}, {S::A, "d/a"}, {S::M, "e/<&>"}}),
              "<ul>" +
                  folder("d", "<ul>" + item("file-plus", "a", "d/a") + item("file-diff", "b", "d/b") +
                                  item("file-minus", "c", "d/c") + "</ul>") +
                  folder("e", "<ul>" + item("file-diff", "&LT;&AMP;&GT;", "e/<&>") + "</ul>") + "</ul>");
}

}  // namespace
}  // namespace mk
