/*
 * Fills the settings page's context from a repository's row, renders it, and supplies the
 * empty-segment test a rename must pass before anything is stored.
 */
#include "pages/settings_data.h"

#include "pages/repo_frame.h"
#include "vimo/repo_settings3.h"

namespace mk {

RepoSettings3Context repoSettingsPageContext(const RepoPageFrame& frame, const Repository& row) {
    RepoSettings3Context ctx{repoPageContext(frame)};
    // The row must outlive the context until rendering ends.
    ctx.dbrepo.name = row.name;
    ctx.dbrepo.description = row.description;
    ctx.dbrepo.access_readme = row.access_readme;
    ctx.dbrepo.access_git_webui = row.access_git_webui;
    ctx.dbrepo.access_git_proto = row.access_git_proto;
    ctx.dbrepo.access_git_proto_push = row.access_git_proto_push;
    ctx.dbrepo.access_issues = row.access_issues;
    ctx.dbrepo.access_issues_comment = row.access_issues_comment;
    ctx.dbrepo.access_issues_submit = row.access_issues_submit;
    ctx.issues_enabled = false;
    return ctx;
}

Status renderRepoSettingsPage(std::pmr::memory_resource& alloc, Writer& w, const RepoSettings3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

bool hasEmptySegment(std::string_view name) {
    // Emptiness is tested first because front() and back() are undefined on an empty view.
    if (name.empty() || name.front() == '/' || name.back() == '/') return true;
    // "a//b" matches at index 1; "a/b" finds nothing and passes.
    return name.find("//") != std::string_view::npos;
}

}  // namespace mk
