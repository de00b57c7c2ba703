// The code search's bounds on repositories made by the real git: a search
// cut short by its deadline, the row cap with exact totals, a pattern that
// hits PCRE's limits, and the UTF-16 offsets of a match.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "pages/search_data.h"
#include "repo/git_repo.h"
#include "support/fd.h"
#include "repo/test/git_store.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using Clock = CodeSearchLimits::Clock;

using test::Store;

git::ObjId treeOf(const test::FixtureRepo& g) {
    return *git::ObjId::fromHex(test::trimmed(g.git({"rev-parse", "HEAD^{tree}"})));
}

class CodeSearchData : public ::testing::Test {
  protected:
    void SetUp() override {
        repo_ = std::make_unique<test::FixtureRepo>(test::FixtureRepo::init(dir_.sub("w")));
        std::string many;
        for (int i = 0; i < 30; ++i) many += "needle " + std::to_string(i) + "\n";
        repo_->write("a.txt", many);
        repo_->write("b.txt", many);
        repo_->write("c.txt", "needle\n");
        // (?:(a)|b)* backtracks once per character: a line of 1024 of
        // them nests some 2,000 calls deep.
        repo_->write("deep.txt", std::string(1000, 'a') + "\n");
        repo_->commit("c");
    }
    test::TempDir dir_;
    std::unique_ptr<test::FixtureRepo> repo_;
};

TEST_F(CodeSearchData, ADeadlineAlreadyPastStopsAtOnceAndSaysSo) {
    Store s(*repo_);
    CodeSearchPattern p;
    uint16_t status = 0;
    ASSERT_EQ(p.compile("needle", {}, status), "");
    auto data = gatherCodeSearch(s.repo, treeOf(*repo_), p, {Clock::time_point::min()});
    ASSERT_TRUE(data.ok());
    EXPECT_FALSE(data->complete);
    EXPECT_EQ(data->found_matches, 0u);
    auto whole = gatherCodeSearch(s.repo, treeOf(*repo_), p, {Clock::time_point::max()});
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(whole->found_matches, 61u);
    EXPECT_EQ(whole->found_files, 3u);
}

// Files too large to read whole are passed over, and the search goes on
// through the rest.
TEST_F(CodeSearchData, FilesPastTheWholeObjectBoundArePassedOver) {
    Store s(*repo_);
    s.repo.setWholeObjectLimit(200);  // the tree fits; a.txt, b.txt and deep.txt do not
    CodeSearchPattern p;
    uint16_t status = 0;
    ASSERT_EQ(p.compile("needle", {}, status), "");
    auto data = gatherCodeSearch(s.repo, treeOf(*repo_), p, {Clock::time_point::max()});
    ASSERT_TRUE(data.ok()) << errorName(data.error());
    EXPECT_TRUE(data->complete);
    EXPECT_EQ(data->found_matches, 1u);
    ASSERT_EQ(data->files.size(), 1u);
    EXPECT_EQ(data->files[0].path, "c.txt");
}

TEST_F(CodeSearchData, TheRowCapListsFewerRowsButCountsEveryLine) {
    Store s(*repo_);
    CodeSearchPattern p;
    uint16_t status = 0;
    ASSERT_EQ(p.compile("needle", {}, status), "");
    CodeSearchLimits limits{Clock::time_point::max()};
    limits.maxRows = 40;
    auto data = gatherCodeSearch(s.repo, treeOf(*repo_), p, limits);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->rows, 40u);
    ASSERT_EQ(data->files.size(), 3u);
    EXPECT_EQ(data->files[0].matches.size(), 30u);
    EXPECT_EQ(data->files[1].matches.size(), 10u);
    EXPECT_EQ(data->files[2].matches.size(), 0u);
    EXPECT_EQ(data->found_matches, 61u);
    EXPECT_EQ(data->found_files, 3u);
    EXPECT_EQ(data->files[1].matches[9].line_no, 10u);
}

TEST_F(CodeSearchData, APatternPastTheLimitsEndsTheSearchWithPcresCode) {
    Store s(*repo_);
    struct Case {
        std::string pattern;
        unsigned long matchLimit, recursionLimit;
        int code;
    };
    for (const Case& c : {Case{"(?:(a)|b)*[xy]", 1000000, 100, -21}, Case{"(a+)+[xy]", 1000, 1000000, -8}}) {
        CodeSearchPattern p;
        CodeSearchLimits limits{Clock::time_point::max()};
        limits.matchLimit = c.matchLimit;
        limits.recursionLimit = c.recursionLimit;
        uint16_t status = 0;
        ASSERT_EQ(p.compile(c.pattern, limits, status), "");
        auto data = gatherCodeSearch(s.repo, treeOf(*repo_), p, limits);
        ASSERT_TRUE(data.ok()) << c.pattern;
        ASSERT_TRUE(data->execError.has_value()) << c.pattern;
        EXPECT_EQ(*data->execError, c.code) << c.pattern;
    }
    // The default limits let the deep line through: no match, no error.
    CodeSearchPattern p;
    uint16_t status = 0;
    ASSERT_EQ(p.compile("(?:(a)|b)*[xy]", {}, status), "");
    auto data = gatherCodeSearch(s.repo, treeOf(*repo_), p, {Clock::time_point::max()});
    ASSERT_TRUE(data.ok());
    EXPECT_FALSE(data->execError.has_value());
    EXPECT_EQ(data->found_matches, 0u);
}

// A plain literal is looked for in the whole text and only the lines that
// hold it are searched: the rows, their numbers and offsets are those of
// the same search run line by line (a pattern PCRE reads alike but that is
// no literal): hits on the first and last lines, several on one line, a
// last line without its line feed, a hit in a line too long to search,
// empty lines, and a literal that spans a line feed.
TEST(CodeSearchLiteral, RowsAreThoseOfTheLineByLineSearch) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    const std::string longLine = std::string(kCodeSearchMaxLine, 'x') + " key=1";
    g.write("first.txt", "key=1 at the start\n\n\nno\nkey=1 key=1 twice\n" + longLine + "\nafter key=1\n");
    g.write("last.txt", "nothing\n\nthe end: key=1");
    g.write("dir/\xc3\xa9.txt", "\xc3\xa9\xc3\xa9 key=1 \xf0\x9f\x98\x80\nkey=\n1\n");
    g.write("none.txt", "key 1\nkey=2\n");
    g.commit("c");
    Store s(g);
    const git::ObjId tree = treeOf(g);
    CodeSearchLimits limits{Clock::time_point::max()};
    auto rows = [&](const std::string& q, bool literal) {
        CodeSearchPattern p;
        uint16_t status = 0;
        EXPECT_EQ(p.compile(q, limits, status), "");
        EXPECT_EQ(p.literal().empty(), !literal) << q;
        auto data = gatherCodeSearch(s.repo, tree, p, limits);
        EXPECT_TRUE(data.ok());
        std::vector<std::string> out;
        if (!data.ok()) return out;
        out.push_back(std::to_string(data->found_matches) + " in " + std::to_string(data->found_files));
        for (const Search3File& f : data->files)
            for (const Search3Hit& h : f.matches)
                out.push_back(std::string(f.path) + ":" + std::to_string(h.line_no) + ":" + std::to_string(h.start) +
                              "-" + std::to_string(h.end) + ":" + std::string(h.line));
        return out;
    };
    const std::vector<std::string> literal = rows("key=1", true);
    EXPECT_EQ(literal, rows("key[=]1", false));
    ASSERT_EQ(literal.size(), 6u);  // the count, then five rows
    EXPECT_EQ(literal[0], "5 in 3");
    EXPECT_EQ(rows("key=\n1", true), std::vector<std::string>{"0 in 0"});
    // Limits too tight for every line to be searched within them: no
    // shortcut, as PCRE might stop a line the literal search would pass.
    limits.matchLimit = 100;
    EXPECT_EQ(rows("key=1", false), literal);
}

// Only text is searched. A file that is not valid UTF-8 is passed over
// even when it holds matches or a line past PCRE's limits: its rows take no
// room under the cap and its fault ends nothing. It comes first in the
// tree, so that either would show in what the search gives for the file
// after it.
TEST(CodeSearchText, FilesThatAreNoUtf8AreNeverResults) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("a.bin", "needle 1\n\xff needle 2\n" + std::string(1000, 'a') + "\n");
    g.write("b.txt", "needle 3\n");
    g.write("c.bin", "\xc3\x28 needle 4\n");  // a sequence cut short
    g.commit("c");
    Store s(g);
    struct Case {
        std::string pattern;
        unsigned long recursionLimit;
    };
    for (const Case& c : {Case{"needle", 10000}, Case{"need[l]e", 10000}, Case{"(?:(a)|b)*(?:needle|[xy])", 100}}) {
        CodeSearchLimits limits{Clock::time_point::max()};
        limits.recursionLimit = c.recursionLimit;
        limits.maxRows = 1;
        CodeSearchPattern p;
        uint16_t status = 0;
        ASSERT_EQ(p.compile(c.pattern, limits, status), "");
        auto data = gatherCodeSearch(s.repo, treeOf(g), p, limits);
        ASSERT_TRUE(data.ok()) << c.pattern;
        EXPECT_FALSE(data->execError.has_value()) << c.pattern;
        EXPECT_TRUE(data->complete) << c.pattern;
        EXPECT_EQ(data->found_matches, 1u) << c.pattern;
        EXPECT_EQ(data->rows, 1u) << c.pattern;
        ASSERT_EQ(data->files.size(), 1u) << c.pattern;
        EXPECT_EQ(data->files[0].path, "b.txt") << c.pattern;
        ASSERT_EQ(data->files[0].matches.size(), 1u) << c.pattern;
        EXPECT_EQ(data->files[0].matches[0].line, "needle 3") << c.pattern;
    }
    // The same pattern ends the search on the same line in a text file.
    g.write("a.bin", std::string(1000, 'a') + "\n");
    g.commit("text");
    Store again(g);
    CodeSearchLimits limits{Clock::time_point::max()};
    limits.recursionLimit = 100;
    CodeSearchPattern p;
    uint16_t status = 0;
    ASSERT_EQ(p.compile("(?:(a)|b)*(?:needle|[xy])", limits, status), "");
    auto data = gatherCodeSearch(again.repo, treeOf(g), p, limits);
    ASSERT_TRUE(data.ok());
    ASSERT_TRUE(data->execError.has_value());
    EXPECT_EQ(*data->execError, -21);
}

// The literal search looks for the literal's rarest byte and checks the
// rest around it: hits where that byte is the literal's first, last or a
// middle byte, at the very start and end of the text, a near miss just
// before a hit, and texts shorter than the literal.
TEST(CodeSearchLiteral, FindsEveryPlaceTheLiteralStands) {
    struct Case {
        std::string literal, text;
        std::vector<size_t> at;
    };
    const Case cases[] = {
        {"zebra", "zebra", {0}},
        {"zebra", "a zebr zebra zebra", {7, 13}},
        {"eez", "eeeez eez", {2, 6}},
        {"Qee", "eQeeQee", {1, 4}},
        {"x", "xax", {0, 2}},
        {"memcpy", "memcp memcpymemcpy", {6, 12}},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3", {0}},
        {"long literal", "long", {}},
        {"ab", "", {}},
    };
    for (const Case& c : cases) {
        CodeSearchPattern p;
        uint16_t status = 0;
        ASSERT_EQ(p.compile(c.literal, {}, status), "") << c.literal;
        ASSERT_EQ(p.literal(), c.literal);
        std::vector<size_t> found;
        for (size_t from = 0;;) {
            const size_t at = p.findLiteral(c.text, from);
            if (at == std::string_view::npos) break;
            found.push_back(at);
            from = at + 1;
        }
        EXPECT_EQ(found, c.at) << c.literal << " in " << c.text;
    }
}

TEST(CodeSearchOffsets, CountUtf16UnitsOfTheLine) {
    const std::string line = "\xc3\xa9\xf0\x9f\x98\x80x";  // é (2 bytes), 😀 (4 bytes), x
    struct Case {
        size_t bytes;
        uint64_t units;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 1}, Case{6, 3}, Case{7, 4}, Case{1, 1}, Case{4, 3}})
        EXPECT_EQ(utf16Offset(line, c.bytes), c.units) << c.bytes;
    EXPECT_EQ(utf16Offset("plain", 3), 3u);
}

TEST(CodeSearchPatterns, CompileFaultsNameTheirStage) {
    CodeSearchPattern p;
    uint16_t status = 0;
    EXPECT_EQ(p.compile("(", {}, status), "pcre_compile failed (at 1): missing )\n");
    EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace mk
