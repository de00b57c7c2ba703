// /{repo}/settings: the owner's form to rename an owned repository, change
// its description and set four of its access levels. Mirrors have none.
#include "accounts/new_repo.h"
#include "accounts/timezone.h"
#include "pages/repo_pages.h"
#include "pages/settings_data.h"
#include "repo/repo_map.h"
#include "server/forms.h"
#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

namespace {

bool isMirrorName(std::string_view name) {
    for (const std::string& mirror : mirrorNames())
        if (mirror == name) return true;
    return false;
}

// Rules 1 to 3 of a new name, and no empty segment: the map cannot hold
// one, so it would be refused as taken, which says the wrong thing.
bool settingsNameValid(std::string_view name) { return repoNameAllowed(name) && !hasEmptySegment(name); }

Status storeSettings(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    TRY(ensureSameOrigin(args.request, args.body));
    std::string_view text = TRY(readBody(args.body, args.mem));
    FormFields form = TRY(parseForm(args.mem, text));
    applyTzOffset(getFormValue(form, kTzOffsetField));
    std::string_view name = TRY(getFormStr(args.body, form, "name"));
    std::string_view description = getFormValue(form, "description").value_or("");
    AccessLevel readme = TRY(getFormEnum<AccessLevel>(args.body, form, "access_readme", kAccessLevelNames));
    AccessLevel webui = TRY(getFormEnum<AccessLevel>(args.body, form, "access_git_webui", kAccessLevelNames));
    AccessLevel proto = TRY(getFormEnum<AccessLevel>(args.body, form, "access_git_proto", kAccessLevelNames));
    AccessLevel push = TRY(getFormEnum<AccessLevel>(args.body, form, "access_git_proto_push", kAccessLevelNames));

    const Repository& row = *args.row;
    const bool renamed = name != row.name;
    if (renamed) TRY(assertRepoNameValid(args.body, settingsNameValid(name)));
    // One write transaction and one update: the freedom checks and the
    // name's store with the rest, so that two renames, or a rename and a
    // new repository, through this server or another on the same database,
    // cannot both take one name, and every server sees one change, or none
    // when the form holds what the row does. The map is only rebuilt below,
    // so the rows are the check that sees a rename just made. An unchanged
    // name is not written back: the row may have been renamed meanwhile.
    const RepositorySettings settings{description, readme, webui, proto, push};
    const bool stored = TRY(storeRepositorySettings(
        row.id, renamed ? std::optional<std::string_view>(name) : std::nullopt, settings, repoNameFree));
    if (renamed) TRY(assertRepoNameFree(args.body, stored));
    // The map is rebuilt from the rows: the entry and its name may be gone
    // from here on, so the address is made of the submitted name.
    TRY(refresh());
    std::pmr::string location("/", &args.mem);
    location.append(name);
    location.append("/settings");
    return redirectTo(args.response, location);
}

}  // namespace

Status handler_repo_settings(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    // Its own order from here: a visitor is sent to sign in before a mirror
    // is told it has no settings, and the method is looked at only for the
    // owner.
    if (args.user == nullptr) return redirectTo(args.response, "/-/login");
    if (!args.row || isMirrorName(args.entry.name))
        return failWithMessage(args.body, 404, "mirrors do not have settings");
    TRY(ensureCondition(args.body, args.user->id == args.row->owner, 403,
                        "must be repository owner to edit settings"));
    if (args.request.method == Method::POST) return storeSettings(args);
    if (args.request.method != Method::GET) return fail(args.body, 405);
    TRY(htmlPage(args.response, "repo_settings"));
    RepoSettings3Context ctx = repoSettingsPageContext(repoPageFrame(args), *args.row);
    return renderRepoSettingsPage(args.mem, args.body, ctx);
}

}  // namespace mk
