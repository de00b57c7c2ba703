// The repository lists of the index, folder and user pages: their order and
// who sees which repository in them.
#include <gtest/gtest.h>

#include "repo/test/one_mirror.h"
#include "site/repo_lists.h"
#include "site/site_data.h"
#include "storage/model.h"
#include "support/ulid.h"

namespace mk {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::pmr::monotonic_buffer_resource mem;
    std::vector<RepoListEntry> list;
    for (const std::string& n : names) list.push_back(RepoListEntry{nullptr, n, "", std::nullopt, AccessLevel::Public});
    sortRepoList(list, mem);
    std::vector<std::string> out;
    for (const RepoListEntry& e : list) out.emplace_back(e.name);
    return out;
}

TEST(RepoListOrder, ByBytesWithPrefixesKeepingTheWalkOrder) {
    struct Case {
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {{"toolbox", "tool"}, {"toolbox", "tool"}},     // a prefix counts as equal: walk order stays
        {{"tool", "toolbox"}, {"tool", "toolbox"}},
        {{"x", "sub/y"}, {"sub/y", "x"}},
        {{"b", "a", "c"}, {"a", "b", "c"}},
        {{"B", "a"}, {"B", "a"}},                       // bytes, not letters: "B" < "a"
        {{"\xc3\xa9", "z"}, {"z", "\xc3\xa9"}},         // bytes compared unsigned
        {{}, {}},
        {{"only"}, {"only"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted(c.in), c.out);
}

// tool, toolbox, toolkit: no strict weak ordering exists. The merge sort
// must still end, keep toolbox before toolkit, and place tool somewhere.
TEST(RepoListOrder, InconsistentPrefixTriplesStaySound) {
    const std::vector<std::vector<std::string>> inputs = {
        {"toolkit", "tool", "toolbox"}, {"tool", "toolkit", "toolbox"}, {"toolbox", "toolkit", "tool"},
        {"toolkit", "toolbox", "tool", "a", "zz"}};
    for (const auto& in : inputs) {
        std::vector<std::string> out = sorted(in);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_TRUE(std::is_permutation(out.begin(), out.end(), in.begin()));
        auto pos = [&](const std::string& n) { return std::find(out.begin(), out.end(), n) - out.begin(); };
        EXPECT_LT(pos("toolbox"), pos("toolkit"));
        if (pos("a") < static_cast<long>(out.size())) {
            EXPECT_EQ(out.front(), "a");
        }
    }
}

TEST(RepoListOrder, LargeListsAreSortedAndStable) {
    // Names of one length (no prefixes), each twice: the result is sorted,
    // and of two equal names the earlier one stays first.
    std::vector<std::string> in;
    for (int i = 0; i < 1000; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "r%03d", (i * 7919) % 500);
        in.push_back(name);
    }
    std::vector<std::string> out = sorted(in);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    std::pmr::monotonic_buffer_resource mem;
    std::vector<RepoListEntry> list;
    for (size_t i = 0; i < in.size(); ++i)
        list.push_back(RepoListEntry{nullptr, in[i], in[i], std::nullopt, static_cast<AccessLevel>(i < 500 ? 0 : 3)});
    sortRepoList(list, mem);
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        EXPECT_EQ(list[i].name, list[i + 1].name);
        EXPECT_EQ(list[i].access, AccessLevel::Off);
        EXPECT_EQ(list[i + 1].access, AccessLevel::Public);
    }
}

TEST(ListRule, EachLevelForEachViewer) {
    User admin, owner, other;
    admin.id = 1;
    owner.id = 2;
    other.id = 3;
    struct Case {
        AccessLevel level;
        bool visitor, other, owner, admin;
    };
    const Case cases[] = {
        {AccessLevel::Public, true, true, true, true},
        {AccessLevel::Unlisted, false, false, true, true},
        {AccessLevel::Private, false, false, true, true},
        {AccessLevel::Off, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(accessLevelName(c.level));
        EXPECT_EQ(listVisible(c.level, nullptr, 2), c.visitor);
        EXPECT_EQ(listVisible(c.level, &other, 2), c.other);
        EXPECT_EQ(listVisible(c.level, &owner, 2), c.owner);
        EXPECT_EQ(listVisible(c.level, &admin, 2), c.admin);
    }
}

// The user page lists its owner's repositories as the map serves them, in
// the order they were made, though the map groups a folder's repositories
// where its first one stands; and it finds them by the walk the front page
// makes, one look at each entry, not by reading the owner's rows again.
TEST(UserPage, ListsTheOwnersEntriesInCreationOrderByOneWalkOfTheMap) {
    test::OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "admin"));
    ASSERT_TRUE(createUser("test", "2", "owner"));
    ASSERT_TRUE(createUser("test", "3", "other"));
    struct Made {
        const char* name;
        uint64_t owner;
        AccessLevel web;
        bool folder;
    } made[] = {
        {"z/a", 2, AccessLevel::Public, true},   {"b", 3, AccessLevel::Public, true},
        {"c", 2, AccessLevel::Private, true},    {"z/d", 2, AccessLevel::Public, true},
        {"gone", 2, AccessLevel::Public, false},  // no folder: not served, not listed
        {"mir", 2, AccessLevel::Public, true},   // the mirror keeps its name
        {"e", 2, AccessLevel::Public, true},
    };
    for (const Made& r : made) {
        Repository fields;
        fields.owner = r.owner;
        fields.name = r.name;
        fields.access_git_webui = r.web;
        Result<Repository> row = createRepository(fields);
        ASSERT_TRUE(row);
        const auto uuid = formatUlid(row->uuid);
        if (r.folder) test::FixtureRepo::init(process().ownedDir + "/" + std::string(uuid.data(), uuid.size()), true);
    }
    ASSERT_TRUE(hydrateMap());
    RepoMapHold hold;
    const size_t entries = 5 + 1;  // the served rows and the mirror

    std::pmr::monotonic_buffer_resource mem;
    User visitor;
    visitor.id = 3;
    struct Case {
        const User* viewer;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, {"z/a", "z/d", "e"}},
        {&visitor, {"z/a", "z/d", "e"}},
        {nullptr, {}},  // the owner, filled below
    };
    User owner;
    owner.id = 2;
    cases[2] = Case{&owner, {"z/a", "c", "z/d", "e"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewer ? c.viewer->id : 0);
        const uint64_t walked = repoListCounts().entriesWalked;
        Result<std::optional<UserPageData>> page = gatherUserPage(mem, "owner", c.viewer);
        ASSERT_TRUE(page);
        ASSERT_TRUE(*page);
        std::vector<std::string> names;
        for (const RepoListEntry& e : (*page)->repos) names.emplace_back(e.name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(repoListCounts().entriesWalked - walked, entries);
    }
    // The front page looks at as many.
    const uint64_t walked = repoListCounts().entriesWalked;
    ASSERT_TRUE(gatherIndexPage(mem, "", rootRepoMap(), nullptr));
    EXPECT_EQ(repoListCounts().entriesWalked - walked, entries);
}

}  // namespace
}  // namespace mk
