// repo_frame_context.h: the context of the repository page frame test
// source, with stand-ins for the repository entry and the commit it reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/records.h"
#include "templates/lib/tabs.h"

namespace mk::test {

struct FrameOwner {
    int64_t id = 0;
};

struct FrameRepo {
    std::string name;
    std::optional<std::array<char, 40>> headid;
    FrameOwner owner;
    AccessLevel access_readme = AccessLevel::Public;
    AccessLevel access_git_webui = AccessLevel::Public;
    AccessLevel access_issues = AccessLevel::Public;
};

struct FrameCommit {
    std::array<char, 40> id{};
};

struct FrameCrumb {
    std::string title;
    uint64_t depth = 0;
};

struct RepoFrameContext {
    std::string server_title;
    const FrameRepo* repo = nullptr;
    const User* user = nullptr;
    bool is_mirror = false;
    AccessLevel visibility = AccessLevel::Public;
    std::string startid_str;
    std::string startid_title;
    FrameCommit startid_commit;
    std::string obj_path;
    std::vector<FrameCrumb> crumbs;
    FrameCrumb crumbs_last;
};

}  // namespace mk::test
