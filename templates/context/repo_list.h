// repo_list.h: one line of the repository lists of the index, folder and
// user pages (templates/src/index3.vimo, user3.vimo).
#pragma once

#include <optional>
#include <string_view>

#include "storage/records.h"
#include "support/datetime.h"

namespace mk {

// What the lists read of a HEAD commit: its committer time.
struct RepoListHead {
    struct Committer {
        std::optional<DateTime> at;  // none when the line's time does not read
    };
    Committer committer;
};

struct RepoListEntry {
    const User* owner = nullptr;  // none for a mirror: the list shows the mirror icon
    std::string_view name;        // relative to the listed folder (full name on the user page)
    std::string_view description;
    std::optional<RepoListHead> head;  // none without a HEAD commit
    AccessLevel access = AccessLevel::Off;  // the web level, which picks the icon
};

}  // namespace mk
