// The start of an object, read without the rest: against `git cat-file`
// for loose objects, whole pack entries and deltas on either kind of base
// (an offset in the pack, or a base named by its id), at lengths from none
// to past the object's end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "repo/git_repo.h"
#include "repo/test/git_store.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

class ObjectStart : public ::testing::Test {
  protected:
    void SetUp() override {
        g = test::FixtureRepo::init(dir.sub("w"));
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " &<\n";
        g.write("a.txt", text);
        g.commit("first");
        // Versions of one file and tags of one long message: what a pack
        // stores as deltas of one another.
        for (int v = 0; v < 6; ++v) {
            g.write("a.txt", "version " + std::to_string(v) + "\n" + text.substr(v * 40));
            g.commit("version " + std::to_string(v) + "\n\n" + text);
            g.git({"tag", "-a", "t" + std::to_string(v), "-m", "tag " + std::to_string(v) + "\n\n" + text});
        }
        std::istringstream all(g.git({"rev-list", "--objects", "--all"}));
        for (std::string line; std::getline(all, line);) ids.push_back(line.substr(0, 40));
        for (int v = 0; v < 6; ++v) ids.push_back(trimmed(g.git({"rev-parse", "t" + std::to_string(v)})));
    }

    // Every object's start at each length, as git reads the object.
    void expectStartsMatchGit() {
        test::Store s(g);
        for (const std::string& id : ids) {
            const std::string type = trimmed(g.git({"cat-file", "-t", id}));
            const std::string whole = g.git({"cat-file", type, id});
            for (const size_t n : {size_t(0), size_t(1), size_t(45), size_t(4096), whole.size() - 1, whole.size(),
                                   whole.size() + 7}) {
                SCOPED_TRACE(id + " " + type + " " + std::to_string(n));
                auto got = s.repo.getObjectStart(*git::ObjId::fromHex(id), n);
                ASSERT_TRUE(got.ok()) << errorName(got.error());
                ASSERT_TRUE(got->has_value());
                EXPECT_EQ(git::objectTypeName((*got)->type), type);
                EXPECT_TRUE(std::string_view((*got)->data) == std::string_view(whole).substr(0, n)) << (*got)->data.size() << " bytes";
            }
        }
        auto missing = s.repo.getObjectStart(*git::ObjId::fromHex(std::string(40, 'e')), 10);
        ASSERT_TRUE(missing.ok());
        EXPECT_FALSE(missing->has_value());
    }

    // The entries of the one pack that are deltas.
    size_t deltas() {
        const std::string idx = trimmed(g.git({"rev-parse", "--git-path", "objects/pack"}));
        const std::string listing =
            test::runCommand({"sh", "-c", "git verify-pack -v \"$0\"/*.idx", g.path() + "/" + idx}, g.path(),
                             test::FixtureRepo::gitEnv())
                .out;
        size_t n = 0;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            // "id type size packed offset depth base" for a delta.
            if (f.size() == 7 && f[0].size() == 40) ++n;
        }
        return n;
    }

    test::TempDir dir;
    test::FixtureRepo g{""};
    std::vector<std::string> ids;
};

TEST_F(ObjectStart, LooseObjects) { expectStartsMatchGit(); }

TEST_F(ObjectStart, DeltasOnBasesAtAnOffset) {
    g.git({"repack", "-adfq"});
    ASSERT_GT(deltas(), 5u);
    expectStartsMatchGit();
}

TEST_F(ObjectStart, DeltasOnBasesNamedById) {
    g.git({"-c", "repack.useDeltaBaseOffset=false", "repack", "-adfq"});
    ASSERT_GT(deltas(), 5u);
    expectStartsMatchGit();
}

}  // namespace
}  // namespace mk
