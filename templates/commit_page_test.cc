// The commit page's bytes for a small commit that the real git makes in the
// test, in both layouts, against their goldens: the commit ids are fixed by
// the fixture's names and dates, so the page is the same on every machine.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "pages/commit_data.h"
#include "support/fd.h"
#include "templates/testdata/page_golden.h"
#include "templates/testdata/repo_page_test.h"
#include "testlib/failing_writer.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

class CommitPage : public test::RepoPageTest {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        work_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("work")));
        const test::FixtureRepo& r = *work_;
        r.write("README.md", "hello\n");
        r.write("src/main.c", "int main() {\n    return 0;\n}\n");
        r.write("old.txt", "gone\n");
        r.write("run.sh", "echo run\n");
        r.commit("root");
        r.write("src/main.c", "int main() {\n    puts(\"<hi>\");\n    return 1;\n}\n");
        r.git({"rm", "-q", "old.txt"});
        r.write("new file.txt", "a\nb\n");
        r.write("caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", "summer\n");
        r.git({"update-index", "--chmod=+x", "run.sh"});
        commit_ = new std::string(r.commit("Change <things> & more\n\nA body \"quoted\".\n"));
        parent_ = new std::string(test::trimmed(r.git({"rev-parse", *commit_ + "^"})));
    }
    static void TearDownTestSuite() {
        delete parent_;
        delete commit_;
        delete work_;
        delete dir_;
    }

    // The page of the fixture's commit into `w`, gathered as the handler
    // gathers it.
    Status renderInto(DiffStyle style, Writer& w) {
        FileDesc fd(::open((work_->path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        std::pmr::monotonic_buffer_resource pool;
        git::GitRepo repo(&pool, fd.get());
        const git::ObjId id = *git::ObjId::fromHex(*commit_);
        const git::Commit* commit = TRY(repo.getCommit(id, true));
        if (commit == nullptr) return Error::MissingGitObject;
        CommitPageData data(&pool);
        TRY(gatherCommitPage(data, repo, id, *commit, git::ObjId::fromHex(*parent_), "", {}));
        return renderCommitPage(pool, w, commitPageContext(frame, *commit_, *commit, data, style));
    }
    std::string render(DiffStyle style) {
        StringWriter w;
        Status s = renderInto(style, w);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return w.out;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* work_ = nullptr;
    static inline std::string* commit_ = nullptr;
    static inline std::string* parent_ = nullptr;
};

// The fixture's ids, which the goldens hold, are what git makes of these
// files, names and dates: a changed fixture shows here first.
TEST_F(CommitPage, FixtureIsTheGoldensCommit) {
    EXPECT_EQ(*commit_, "dfafb8e3a7639ae646648ed1809ef0010f257723");
}

TEST_F(CommitPage, BothLayoutsMatchTheirGoldens) {
    const std::string unified = render(DiffStyle::unified);
    EXPECT_EQ(unified, test::pageGoldenOr("commit3_unified.html", unified));
    const std::string split = render(DiffStyle::split);
    EXPECT_EQ(split, test::pageGoldenOr("commit3_split.html", split));
}

// A failed write ends the page where it stands, with the writer's error.
TEST_F(CommitPage, AFailedWriteEndsThePage) {
    const std::string whole = render(DiffStyle::split);
    ASSERT_GT(whole.size(), 2000u);
    for (size_t budget : {size_t{0}, size_t{100}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(budget);
        test::FailingWriter w(budget);
        Status s = renderInto(DiffStyle::split, w);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), Error::E_ENOSPC);
        EXPECT_EQ(w.out, whole.substr(0, budget));
        EXPECT_EQ(w.writesAfterFailure, 0);
    }
}

}  // namespace
}  // namespace mk
