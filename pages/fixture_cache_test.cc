// The test library's fixture cache: one build per entry, a copy of its own
// for every caller, nothing kept from a failed build, and a builder that
// loses the race to another reads the other's entry.
#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

namespace fs = std::filesystem;

// Each test's own cache folder, so that no test meets another's entries.
class FixtureCache : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"MK_FIXTURE_CACHE_DIR", "MK_FIXTURE_CACHE"}) {
            if (const char* was = std::getenv(name)) saved_[name] = was;
        }
        ::setenv("MK_FIXTURE_CACHE_DIR", root().c_str(), 1);
        ::unsetenv("MK_FIXTURE_CACHE");
    }
    void TearDown() override {
        for (const char* name : {"MK_FIXTURE_CACHE_DIR", "MK_FIXTURE_CACHE"}) {
            auto it = saved_.find(name);
            if (it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
            else ::unsetenv(name);
        }
    }
    std::string root() const { return dir_.sub("cache"); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root(), ec)) out.insert(e.path().filename().string());
        return out;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> saved_;
};

// Odd bytes in a value: a NUL, line feeds, digits that look like a length.
const std::string kOdd = std::string("3\n\0x\n", 5) + "\n12\n";

test::FixtureBuilder counting(int& builds, const std::string& content) {
    return [&builds, content](const std::string& dir, test::FixtureValues& out) {
        ++builds;
        ::mkdir((dir + "/repo").c_str(), 0755);
        test::writeFile(dir + "/repo/file", content);
        out.set("one", content);
        out.setList("many", {"", kOdd, "last"});
    };
}

TEST_F(FixtureCache, BuildsOnceAndEveryCallerGetsItsOwnCopy) {
    int builds = 0;
    test::FixtureValues first, second;
    ASSERT_TRUE(test::cachedFixture("Some", dir_.sub("a"), first, counting(builds, "made\n")));
    ASSERT_TRUE(test::cachedFixture("Some", dir_.sub("b"), second, counting(builds, "made again\n")));
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(first.get("one"), "made\n");
    EXPECT_EQ(second.list("many"), (std::vector<std::string>{"", kOdd, "last"}));
    EXPECT_EQ(first, second);
    EXPECT_EQ(test::readFile(dir_.sub("b") + "/repo/file"), "made\n");

    // A change to one copy is seen by no other caller.
    test::writeFile(dir_.sub("a") + "/repo/file", "changed\n");
    test::writeFile(dir_.sub("a") + "/repo/new", "new\n");
    test::FixtureValues third;
    ASSERT_TRUE(test::cachedFixture("Some", dir_.sub("c"), third, counting(builds, "unused\n")));
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(test::readFile(dir_.sub("c") + "/repo/file"), "made\n");
    EXPECT_FALSE(fs::exists(dir_.sub("c") + "/repo/new"));
    EXPECT_EQ(test::readFile(dir_.sub("b") + "/repo/file"), "made\n");
    struct stat a, c;
    ASSERT_EQ(::stat((dir_.sub("c") + "/repo/file").c_str(), &c), 0);
    ASSERT_EQ(::stat((dir_.sub("b") + "/repo/file").c_str(), &a), 0);
    EXPECT_EQ(c.st_nlink, 1u) << "a copy is not a link into the entry";
    EXPECT_NE(a.st_ino, c.st_ino);

    // Another fixture name is another entry, built for itself.
    test::FixtureValues other;
    ASSERT_TRUE(test::cachedFixture("Other", dir_.sub("d"), other, counting(builds, "other\n")));
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(other.get("one"), "other\n");
    EXPECT_EQ(names().size(), 2u);
}

// Switched off, every caller builds for itself and nothing is written.
TEST_F(FixtureCache, SwitchedOffEveryCallBuilds) {
    ::setenv("MK_FIXTURE_CACHE", "0", 1);
    int builds = 0;
    test::FixtureValues first, second;
    ASSERT_TRUE(test::cachedFixture("Off", dir_.sub("a"), first, counting(builds, "one\n")));
    ASSERT_TRUE(test::cachedFixture("Off", dir_.sub("b"), second, counting(builds, "two\n")));
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(second.get("one"), "two\n");
    EXPECT_EQ(test::readFile(dir_.sub("b") + "/repo/file"), "two\n");
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(FixtureCache, AFailedBuildKeepsNothing) {
    int builds = 0;
    bool returned = true;
    test::FixtureValues v;
    EXPECT_NONFATAL_FAILURE(returned = test::cachedFixture("Broken", dir_.sub("a"), v,
                                                            [&builds](const std::string& dir, test::FixtureValues& out) {
                                                                ++builds;
                                                                test::writeFile(dir + "/half", "half\n");
                                                                out.set("one", "half");
                                                                ADD_FAILURE() << "git went wrong";
                                                            }),
                            "git went wrong");
    EXPECT_FALSE(returned);
    EXPECT_EQ(names(), std::set<std::string>{});

    // ASSERT_* in a builder stops it: nothing kept either.
    EXPECT_NONFATAL_FAILURE(returned = test::cachedFixture("Broken", dir_.sub("b"), v,
                                                            [&builds](const std::string&, test::FixtureValues&) {
                                                                ++builds;
                                                                ASSERT_TRUE(false) << "stopped";
                                                            }),
                            "stopped");
    EXPECT_FALSE(returned);
    EXPECT_EQ(names(), std::set<std::string>{});

    ASSERT_TRUE(test::cachedFixture("Broken", dir_.sub("c"), v, counting(builds, "whole\n")));
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(test::readFile(dir_.sub("c") + "/repo/file"), "whole\n");
    EXPECT_FALSE(fs::exists(dir_.sub("c") + "/half"));
}

// Two processes that both find no entry both build; the second to finish
// finds the first's entry in place and reads it, leaving nothing behind.
// The other builder is played by a call made from inside the builder.
TEST_F(FixtureCache, TheBuilderThatLosesTheRaceReadsTheWinnersEntry) {
    int builds = 0;
    test::FixtureValues inner, outer;
    ASSERT_TRUE(test::cachedFixture("Raced", dir_.sub("outer"), outer,
                                    [&](const std::string& dir, test::FixtureValues& out) {
                                        ++builds;
                                        test::writeFile(dir + "/loser", "loser\n");
                                        out.set("one", "loser");
                                        ASSERT_TRUE(test::cachedFixture("Raced", dir_.sub("inner"), inner,
                                                                        counting(builds, "winner\n")));
                                    }));
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(inner.get("one"), "winner\n");
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(test::readFile(dir_.sub("outer") + "/repo/file"), "winner\n");
    EXPECT_FALSE(fs::exists(dir_.sub("outer") + "/loser"));
    ASSERT_EQ(names().size(), 1u) << "no build folder is left";
    EXPECT_EQ(names().begin()->rfind("Raced-", 0), 0u);
}

TEST_F(FixtureCache, AnOlderBinarysEntryAndADeadBuildersFolderAreRemoved) {
    ::mkdir(root().c_str(), 0755);
    const std::string stale = root() + "/Pruned-0123456789abcdef";
    const std::string otherName = root() + "/Kept-0123456789abcdef";
    const std::string looksAlike = root() + "/Pruned-notakey";
    // A process id no process has: above the kernel's largest.
    const std::string deadBuild = root() + "/.build-Pruned-99999999-abcdef";
    const std::string liveBuild = root() + "/.build-Pruned-" + std::to_string(::getppid()) + "-abcdef";
    for (const std::string& d : {stale, otherName, looksAlike, deadBuild, liveBuild}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
        test::writeFile(d + "/values", "");
    }
    int builds = 0;
    test::FixtureValues v;
    ASSERT_TRUE(test::cachedFixture("Pruned", dir_.sub("a"), v, counting(builds, "new\n")));
    EXPECT_EQ(builds, 1);
    std::set<std::string> left = names();
    std::erase_if(left, [](const std::string& n) { return n.size() == 6 + 1 + 16 && n.starts_with("Pruned-"); });
    EXPECT_EQ(left, (std::set<std::string>{"Kept-0123456789abcdef", "Pruned-notakey",
                                           ".build-Pruned-" + std::to_string(::getppid()) + "-abcdef"}));
    EXPECT_EQ(names().size(), 4u);
}

TEST(FixtureValues, ParseTakesOnlyWhatSerializeWrites) {
    test::FixtureValues v;
    v.set("id", "0123");
    v.setList("ids", {"a", kOdd, ""});
    v.setList("none", {});
    const std::string bytes = v.serialize();
    test::FixtureValues back;
    ASSERT_TRUE(back.parse(bytes));
    EXPECT_EQ(back, v);
    EXPECT_TRUE(back.parse(""));

    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> bad = {
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"cut inside a value", bytes.substr(0, bytes.size() / 2)},
        {"a length past the end", "9\nid\n1\n1\n2\nab\n"},
        {"no line feed after a value", "2\nidX1\n1\n1\nx\n"},
        {"a length that is not a number", "x\nid\n"},
        {"an empty length", "\nid\n"},
        {"a count that is not a number", "2\nid\n1\nx\n"},
        {"the same name twice", "2\nid\n1\n1\n1\na\n2\nid\n1\n1\n1\nb\n"},
        {"a length of many digits", "99999999999999999999\nid\n"},
    };
    for (const Case& c : bad) {
        test::FixtureValues kept = v;
        EXPECT_FALSE(kept.parse(c.bytes)) << c.what;
        EXPECT_EQ(kept, v) << c.what << ": a failed parse leaves the values as they were";
    }
}

TEST(FixtureValues, AMissingNameFailsTheTest) {
    test::FixtureValues v;
    v.setList("two", {"a", "b"});
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(v.get("absent"), ""), "no single value named absent");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(v.get("two"), ""), "no single value named two");
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(v.list("absent").empty()), "no list named absent");
}

TEST(FixtureCacheKey, TheBinaryHasAnIdentity) {
    const std::string id = test::binaryIdentity();
    EXPECT_GE(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefsha-"), std::string::npos) << id;
    EXPECT_EQ(test::binaryIdentity(), id);
}

}  // namespace
}  // namespace mk
