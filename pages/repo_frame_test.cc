// What every repository page shares: the breadcrumbs and the base of its
// context.
#include "pages/repo_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

namespace mk {
namespace {

TEST(Crumbs, DepthsAndTitles) {
    std::pmr::monotonic_buffer_resource mem;
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, uint64_t>> crumbs;
    } cases[] = {
        {"", {{"demo", 0}, {"", 0}}},
        {"src/lib/", {{"demo", 2}, {"src", 1}, {"lib", 0}, {"", 0}}},
        {"a/b/c.txt", {{"demo", 2}, {"a", 1}, {"b", 0}, {"c.txt", 0}}},
        {"README.md", {{"demo", 0}, {"README.md", 0}}},
        {"dir/file.txt/", {{"demo", 2}, {"dir", 1}, {"file.txt", 0}, {"", 0}}},
    };
    for (const Case& c : cases) {
        auto crumbs = makeCrumbs(&mem, "demo", c.path);
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& k : crumbs) got.emplace_back(std::string(k.title), k.depth);
        EXPECT_EQ(got, c.crumbs) << c.path;
    }
}

// The base context carries every frame value as given and names the
// revision in the titles: "HEAD" only for the "-" form.
TEST(RepoPageContext, CarriesTheFrameAndTitlesTheRevision) {
    RepoPageRepo repo;
    repo.name = "team/app";
    User user;
    user.id = 7;
    RepoPageFrame frame;
    frame.server_title = "Kevra";
    frame.repo = &repo;
    frame.user = &user;
    frame.is_mirror = true;
    frame.visibility = AccessLevel::Unlisted;
    struct Case {
        std::string_view startid, title;
    } cases[] = {{"-", "HEAD"}, {"main", "main"}, {"--", "--"}, {"HEAD", "HEAD"}, {"", ""}};
    for (const Case& c : cases) {
        frame.startid_str = c.startid;
        const RepoPageContext ctx = repoPageContext(frame);
        EXPECT_EQ(ctx.startid_title, c.title) << c.startid;
        EXPECT_EQ(ctx.startid_str, c.startid);
        EXPECT_EQ(ctx.server_title, "Kevra");
        EXPECT_EQ(ctx.repo, &repo);
        EXPECT_EQ(ctx.user, &user);
        EXPECT_TRUE(ctx.is_mirror);
        EXPECT_EQ(ctx.visibility, AccessLevel::Unlisted);
    }
}

// A file page's base: the crumbs of its path split into the folders and
// the file itself, whatever the depth, and the frame, commit and path it
// was given.
TEST(FilePageContext, SplitsTheFileFromItsFolders) {
    std::pmr::monotonic_buffer_resource mem;
    RepoPageRepo repo;
    repo.name = "demo";
    RepoPageFrame frame;
    frame.repo = &repo;
    frame.startid_str = "-";
    std::array<char, 40> commit;
    commit.fill('c');
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, uint64_t>> folders;
        std::string last;
    } cases[] = {
        {"README.md", {{"demo", 0}}, "README.md"},
        {"a/b/c.txt", {{"demo", 2}, {"a", 1}, {"b", 0}}, "c.txt"},
        {"a b/#%.c", {{"demo", 1}, {"a b", 0}}, "#%.c"},
    };
    for (const Case& c : cases) {
        auto crumbs = makeCrumbs(&mem, repo.name, c.path);
        const FilePageContext ctx = filePageContext(frame, commit, c.path, crumbs);
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& k : ctx.crumbs) got.emplace_back(std::string(k.title), k.depth);
        EXPECT_EQ(got, c.folders) << c.path;
        ASSERT_TRUE(ctx.crumbs_last) << c.path;
        EXPECT_EQ(ctx.crumbs_last->title, c.last);
        EXPECT_EQ(ctx.crumbs_last->depth, 0u);
        EXPECT_EQ(ctx.obj_path, c.path);
        EXPECT_EQ(std::string_view(ctx.startid_commit.id.data(), 40), std::string(40, 'c'));
        EXPECT_EQ(ctx.repo, &repo);
        EXPECT_EQ(ctx.startid_title, "HEAD");
    }
    // No crumbs at all: nothing to name, and no file crumb made up.
    const FilePageContext none = filePageContext(frame, commit, "", {});
    EXPECT_TRUE(none.crumbs.empty());
    EXPECT_FALSE(none.crumbs_last);
}

}  // namespace
}  // namespace mk
