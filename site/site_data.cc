#include "site/site_data.h"

#include "accounts/provider.h"
#include "accounts/access.h"
#include "site/repo_lists.h"
#include "tracing/trace.h"

namespace mk {

Result<IndexPageData> gatherIndexPage(std::pmr::memory_resource& mem, std::string_view prefix, const RepoMap& folder,
                                      const User* viewer) {
    IndexPageData data{UserCache(&mem), std::pmr::vector<RepoListEntry>(&mem)};
    TRY(collectRepoList(mem, data.repos, data.owners, prefix, folder, viewer));
    sortRepoList(data.repos, mem);
    // Moving the cache moves its nodes whole: the entries' owner pointers
    // stay good.
    return data;
}

Result<std::optional<UserPageData>> gatherUserPage(std::pmr::memory_resource& mem, std::string_view name,
                                                   const User* viewer) {
    std::optional<User> found = TRY(byKeyUsersName(name, &mem));
    if (!found) return std::optional<UserPageData>{};
    // In the memory resource, not in the returned value: every entry points
    // at it, and the value moves.
    const User* target = std::pmr::polymorphic_allocator<User>(&mem).new_object<User>(std::move(*found));
    // The owner and the administrator see every repository of the account;
    // anybody else only what the lists show them, or the page would name
    // private repositories and their descriptions to the world. Only what
    // the map serves as the owner's rows is listed, as the router decides:
    // it leaves out a row whose directory is gone or whose name a mirror
    // keeps.
    const bool seesAll = isAdminOrRepoOwner(viewer, static_cast<int64_t>(target->id));
    UserPageData data{target, std::pmr::vector<RepoListEntry>(&mem)};
    std::pmr::vector<const RepoEntry*> entries(&mem);
    collectOwnedEntries(rootRepoMap(), target->id, entries);
    for (const RepoEntry* entry : entries) {
        if (!seesAll && !listVisible(entry->access_git_webui, viewer, entry->owner)) continue;
        RepoListEntry e;
        e.owner = target;
        e.name = entry->name;
        e.description = entry->description;
        e.access = entry->access_git_webui;
        e.head = listHead(*entry);
        data.repos.push_back(e);
    }
    return std::optional<UserPageData>{std::move(data)};
}

Result<SettingsPageData> gatherSettingsPage(std::pmr::memory_resource& mem, const User& user) {
    SettingsPageData data{TRY(byKeyAllPersonalTokens(user.id, &mem)), std::pmr::vector<TokenRow>(&mem)};
    data.rows.reserve(data.tokens.size());
    for (const PersonalToken& t : data.tokens)
        data.rows.push_back(TokenRow{{t.id}, t.label, {t.created_on}, {t.last_updated}});
    return data;
}

std::pmr::vector<ProviderChoice> gatherProviderChoices(std::pmr::memory_resource& mem) {
    std::pmr::vector<ProviderChoice> choices(&mem);
    for (const Provider& p : providers()) choices.push_back({p.id, p.logo, providerKey(p.id)});
    return choices;
}

}  // namespace mk
