/*
 * Reads all stored repository names and logs one warning for each whose first segment the site's
 * own routes answer; a failed read returns before anything is logged.
 */
#include "repo/stored_names.h"

#include <string_view>

#include "public/static_routes.h"
#include "storage/model.h"
#include "support/log.h"

namespace mk {

Status warnStoredNamesTheSiteAnswers() {
    std::pmr::vector<Repository> rows = TRY(allRepositories());
    for (const Repository& row : rows) {
        const std::string_view name = row.name;
        // Without a slash, find gives npos and the whole name counts.
        const std::string_view first = name.substr(0, name.find('/'));
        if (!siteAnswersFirstSegment(first)) continue;
        log::warningIn("repo", "repository '", name, "' begins with '", first,
                       "', a path the site answers itself ahead of any repository (/", first, "): rename it");
    }
    return {};
}

}  // namespace mk
