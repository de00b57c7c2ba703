// The diff sections' row cursor: hunk headers, and the output that ends a
// section with an error, after the rows before it and without leaving
// anything behind for the next section. (The rows of good sections, as the
// page writes them, are checked in templates/commit_rows_test.cc.)
#include "repo/diff_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

// Checks the hunk header parser on a table of lines, then drives the row cursor through sections
// that end in an error. The fixture stores real blobs in a temporary repository, because the split
// layout reads both versions by id. Its drain() reduces the rows to a string of letters, so a case
// can state which rows come before the error. After each failure the same cursor is started on a
// good section, whose numbers and texts would give away state left from the bad one.
TEST(HunkHeader, Starts) {
    struct Case {
        std::string line;
        bool ok;
        uint64_t o, n;
    };
    const std::vector<Case> cases = {
        {"@@ -5,3 +7,4 @@ name", true, 4, 6}, {"@@ -1 +1 @@", true, 0, 0},   {"@@ -0,0 +1,3 @@", true, 0, 0},
        {"@@ -10,2 +10 @@ a b c", true, 9, 9}, {"@@ -x,1 +1 @@", false, 0, 0}, {"@@ 5 +1 @@", false, 0, 0},
        {"@@ -1 +1", false, 0, 0},             {"@@@ -1 +1 @@@", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parseHunkHeader(c.line);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->first, c.o);
            EXPECT_EQ(r->second, c.n);
        }
    }
}

// Members are destroyed in reverse order, so the repository handle goes before the descriptor and
// the memory it was given, and the temporary folder goes last.
class DiffRowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        repo_ = std::make_unique<test::FixtureRepo>(test::FixtureRepo::init(dir_.sub("r"), true));
        fd_ = FileDesc(::open(repo_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        gitRepo_ = std::make_unique<GitRepo>(&mem_, fd_.get());
    }
    // Stores `text` as a loose object and returns its id; no tree or commit is needed, since the
    // cursor asks for blobs by id alone. The scratch file is reused by each call.
    ObjId blob(const std::string& text) {
        const std::string file = dir_.sub("blob");
        test::writeFile(file, text);
        return *ObjId::fromHex(test::trimmed(repo_->git({"hash-object", "-w", file})));
    }
    static FileDiff section(const ObjId& before, const ObjId& after, std::string_view content) {
        FileDiff d;
        d.index = {before, after};
        // Both modes are those of a regular file even when one id is null: split() chooses the
        // shape from the ids, and the mode decides only whether an object is read.
        d.before_mode = d.after_mode = TreeMode{100, {6, 4, 4}};
        d.content = content;
        return d;
    }
    // The kinds of the rows up to the end or the first error, and the error.
    static std::pair<std::string, std::optional<Error>> drain(DiffRows& rows) {
        static const char kLetters[] = "bhcprand";  // by Kind: blank hunk context pair removed added note
        std::string kinds;
        // The bound makes a cursor that never ends fail the test instead of hanging it.
        for (int guard = 0; guard < 1000; ++guard) {
            Result<std::optional<DiffRow>> r = rows.next();
            if (!r) return {kinds, r.error()};
            if (!*r) return {kinds, std::nullopt};
            // The enum's value is the index into the letters, so a kind added in the middle of the
            // enum needs its letter at the same place.
            kinds += kLetters[static_cast<int>((*r)->kind)];
        }
        ADD_FAILURE() << "no end after 1000 rows";
        return {kinds, std::nullopt};
    }

    test::TempDir dir_;
    std::pmr::monotonic_buffer_resource mem_;
    std::unique_ptr<test::FixtureRepo> repo_;
    FileDesc fd_;
    std::unique_ptr<GitRepo> gitRepo_;
};

TEST_F(DiffRowsTest, BadSectionsFailAfterTheirGoodRowsAndLeaveNothingBehind) {
    const ObjId z = nullObjId();
    // Both blobs end in a line feed, so the cursor sees three lines in each, the last one empty.
    // Several expected row strings below depend on that third line.
    const ObjId two = blob("a\nb\n"), other = blob("a\nc\n");
    enum class Layout { unified, split };
    struct Case {
        const char* name;
        Layout layout;
        FileDiff diff;
        std::string kinds;  // the rows before the error
        Error error;
    };
    // In the "hpa" case the block has one removal and three additions. The pair takes "b" and "c",
    // the first added row takes the empty last line of the new version, and the second finds
    // nothing and fails. "hpr" is the same on the old side. A start of 9 asks for eight lines to
    // be skipped, so that section fails right after its header row.
    const std::vector<Case> cases = {
        {"a hunk header that does not parse fails after its row", Layout::unified,
         section(two, other, "@@ -1 +1\n+a"), "h", Error::InvalidFormat},
        {"a line of no known kind", Layout::unified, section(two, other, " a\n?b"), "c", Error::InvalidFormat},
        {"the same in the split layout", Layout::split, section(two, other, "@@ -1,2 +1,2 @@\n a\n?b"), "hc",
         Error::InvalidFormat},
        {"an empty line in a created file's lines", Layout::split, section(z, other, "@@ -0,0 +1,2 @@\n+a\n\n+c"),
         "ha", Error::InvalidFormat},
        {"a deleted file's line that is no removal", Layout::split, section(two, z, "@@ -1,2 +0,0 @@\n-a\n+b"), "hr",
         Error::InvalidFormat},
        {"a hunk past the end of the old version", Layout::split, section(two, other, "@@ -9,1 +9,1 @@\n-x\n+y"), "h",
         Error::InvalidFormat},
        {"a block longer than the new version", Layout::split,
         section(two, other, "@@ -2,1 +2,1 @@\n-b\n+c\n+d\n+e"), "hpa", Error::InvalidFormat},
        {"a block longer than the old version, with a line after it", Layout::split,
         section(two, other, "@@ -2,1 +2,1 @@\n-b\n-x\n-y\n+c\n tail"), "hpr", Error::InvalidFormat},
        {"a version that is not in the store", Layout::split,
         section(two, *ObjId::fromHex(std::string(40, 'e')), "@@ -1 +1 @@\n-a\n+b"), "", Error::MissingGitObject},
    };
    // Each bad section on the cursor of a page, then a good one, which must
    // read from the top of its own lines and versions.
    const FileDiff good = section(two, other, "@@ -1,2 +1,2 @@\n a\n-b\n+c");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiffRows rows(*gitRepo_);
        std::pair<std::string, std::optional<Error>> got;
        if (c.layout == Layout::unified) {
            rows.unified(c.diff);
            got = drain(rows);
        } else if (Status s = rows.split(c.diff); !s) {
            // The versions are read inside split(), so a missing one is reported before there is a
            // row.
            got = {"", s.error()};
        } else {
            got = drain(rows);
        }
        EXPECT_EQ(got.first, c.kinds);
        // Checked with ASSERT because the next line dereferences the error.
        ASSERT_TRUE(got.second.has_value());
        EXPECT_EQ(errorName(*got.second), errorName(c.error));

        ASSERT_TRUE(rows.split(good).ok());
        std::vector<DiffRow> all;
        for (int guard = 0; guard < 10; ++guard) {
            Result<std::optional<DiffRow>> r = rows.next();
            ASSERT_TRUE(r.ok()) << errorName(r.error());
            if (!*r) break;
            all.push_back(**r);
        }
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1].kind, DiffRow::Kind::context);
        EXPECT_EQ(all[1].oldText, "a");
        EXPECT_EQ(all[2].kind, DiffRow::Kind::pair);
        EXPECT_EQ(all[2].oldLine, 2u);
        EXPECT_EQ(all[2].oldText, "b");
        EXPECT_EQ(all[2].newLine, 2u);
        EXPECT_EQ(all[2].newText, "c");
    }
}

}  // namespace
}  // namespace mk::git
