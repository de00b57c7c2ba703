// repo_settings3.h: the context of the repository settings page
// (templates/src/repo_settings3.vimo): the form of the owner of an owned
// repository, filled from its repositories row. repoSettingsPageContext
// (pages/settings_data.h) fills it.
#pragma once

#include <string_view>

#include "storage/records.h"
#include "templates/context/repo_page.h"

namespace mk {

// The row's columns the form shows: the name, the description and the
// seven access levels (the issue rows only when issues_enabled).
struct RepoSettings3Row {
    std::string_view name;
    std::string_view description;
    AccessLevel access_readme = AccessLevel::Off;
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_git_proto = AccessLevel::Off;
    AccessLevel access_git_proto_push = AccessLevel::Off;
    AccessLevel access_issues = AccessLevel::Off;
    AccessLevel access_issues_comment = AccessLevel::Off;
    AccessLevel access_issues_submit = AccessLevel::Off;
};

struct RepoSettings3Context : RepoPageContext {
    RepoSettings3Row dbrepo;
    // The issue pages do not exist, so their rows are never offered.
    bool issues_enabled = false;
};

}  // namespace mk
