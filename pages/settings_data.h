// settings_data.h: what the repository settings page shows and the name
// rule of a rename.
//
//   RepoSettings3Context ctx = repoSettingsPageContext(repoPageFrame(args), *args.row);
//   TRY(renderRepoSettingsPage(mem, body, ctx));
#pragma once

#include <memory_resource>
#include <string_view>

#include "storage/model.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/repo_settings3.h"

namespace mk {

// The form's values from the repositories row (texts point into `row`).
// The issue rows are never offered.
RepoSettings3Context repoSettingsPageContext(const RepoPageFrame& frame, const Repository& row);
Status renderRepoSettingsPage(std::pmr::memory_resource& alloc, Writer& w, const RepoSettings3Context& ctx);

// Whether a name contains an empty segment ("a//b", "/a", "a/"): the map
// cannot hold it and its links would carry "//".
bool hasEmptySegment(std::string_view name);

}  // namespace mk
