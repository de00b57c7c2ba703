// What every repository page shares: the breadcrumbs and the base of its
// context.
#include "pages/repo_frame.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mk
