// The one reader of git's C-style quoting, for whole names and for a quoted
// name that other text follows.
#include "repo/unquote.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

namespace mk::git {
namespace {

TEST(UnquoteGitName, Table) {
    std::pmr::monotonic_buffer_resource mem;
    const std::vector<std::pair<std::string, std::string>> good = {
        {"plain name.txt", "plain name.txt"},
        {"\"", "\""},  // one quote alone is a name, not a quoting
        {"\"a\\tb\"", "a\tb"},
        {"\"\\a\\b\\t\\n\\v\\f\\r\\\"\\\\\"", "\a\b\t\n\v\f\r\"\\"},
        {"\"n\\303\\244me\"", "n\xc3\xa4me"},
        {"\"\\377\"", "\xff"},
        {"\"\\000\"", std::string(1, '\0')},
        {"\"\"", ""},
    };
    for (const auto& [in, want] : good) {
        Result<std::string_view> got = unquoteGitName(&mem, in);
        ASSERT_TRUE(got) << in;
        EXPECT_EQ(*got, want) << in;
    }
    for (std::string bad : {"\"abc", "\"a\\\"", "\"a\\q\"", "\"\\12\"", "\"\\400\"", "\"\\9xx\"", "\"a\"b\"", "\"a\" ",
                            "\"\\", "\"\\3\""}) {
        EXPECT_FALSE(unquoteGitName(&mem, bad)) << bad;
    }
}

// Where a quoted name ends is the caller's to know: an alternates line may
// go on after it.
TEST(UnquoteQuotedPrefix, StopsAtTheClosingQuote) {
    std::pmr::monotonic_buffer_resource mem;
    struct Case {
        std::string in, name;
        size_t length;
    };
    const std::vector<Case> cases = {
        {"\"a b\"", "a b", 5},
        {"\"a b\" ", "a b", 5},
        {"\"x\\\"y\"z\"", "x\"y", 6},
        {"\"\"\"", "", 2},
        {"\"\\101\\tB\"\n\"next\"", "A\tB", 9},
    };
    for (const Case& c : cases) {
        Result<UnquotedPrefix> got = unquoteQuotedPrefix(&mem, c.in);
        ASSERT_TRUE(got) << c.in;
        EXPECT_EQ(got->name, c.name) << c.in;
        EXPECT_EQ(got->length, c.length) << c.in;
    }
    for (std::string bad : {"", "abc", "\"", "\"abc", "\"a\\", "\"a\\x\""}) EXPECT_FALSE(unquoteQuotedPrefix(&mem, bad)) << bad;
}

}  // namespace
}  // namespace mk::git
