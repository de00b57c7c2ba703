// site_data.h: the gather steps of the site's own pages, the ones that
// belong to no repository. Each reads the database and the repository map
// and returns plain values in the request's memory resource, which the
// page's context points into; none of them knows of a request or a body.
//
//   the index and folder pages  gatherIndexPage       the list, sorted by name
//   the user page "/~NAME"      gatherUserPage        the account and its list
//   the settings page           gatherSettingsPage    the personal tokens
//   the provider selection      gatherProviderChoices the configured providers
//
// Who sees which repository in a list is the rule of site/repo_lists.h.
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "repo/repo_map.h"
#include "site/repo_lists.h"
#include "storage/model.h"
#include "support/error.h"
#include "templates/context/provider_select.h"
#include "templates/context/repo_list.h"
#include "templates/context/user_settings3.h"

namespace mk {

struct IndexPageData {
    UserCache owners;                       // the entries' owners, each read once
    std::pmr::vector<RepoListEntry> repos;  // in the lists' order (sortRepoList)
};

// The repositories below `folder` that `viewer` (none for a visitor) may
// see in a list. `prefix` is the folder's path as the full names spell it
// ("" for the root, else ending in "/"), cut from each name.
Result<IndexPageData> gatherIndexPage(std::pmr::memory_resource& mem, std::string_view prefix, const RepoMap& folder,
                                      const User* viewer);

struct UserPageData {
    const User* target = nullptr;           // whose page it is; in the memory resource
    std::pmr::vector<RepoListEntry> repos;  // in creation order
};

// The account named `name`, matched byte for byte, and its repositories in
// the map: all of them for the owner and the administrator, the listed
// ones for anybody else. None when no account has that name.
Result<std::optional<UserPageData>> gatherUserPage(std::pmr::memory_resource& mem, std::string_view name,
                                                   const User* viewer);

struct SettingsPageData {
    std::pmr::vector<PersonalToken> tokens;  // the rows, which `rows` point into
    std::pmr::vector<TokenRow> rows;         // what the page shows of them, in id order
};

// The personal access tokens of `user`. The page never shows a token's
// secret hash; the rows do not carry it.
Result<SettingsPageData> gatherSettingsPage(std::pmr::memory_resource& mem, const User& user);

// The configured providers, in configuration order, as the selection page
// offers them.
std::pmr::vector<ProviderChoice> gatherProviderChoices(std::pmr::memory_resource& mem);

}  // namespace mk
