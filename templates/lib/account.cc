/*
 * Writes small pieces of account page markup straight to the writer, stopping at the first failed
 * write and leaving the earlier output in place. The repository icon is chosen by name first and
 * then drawn at 24, so the choice can be used without a writer.
 */
#include "templates/lib/account.h"

#include "templates/lib/escape.h"
#include "templates/lib/icon.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

std::string_view repoIconName(const RepoListEntry& entry) {
    // Tested before the access level, so an entry with no owner gets this icon whatever its level.
    if (entry.owner == nullptr) return "flip-horizontal-2";
    switch (entry.access) {
        case AccessLevel::Public: return "book";
        case AccessLevel::Unlisted: return "book-dashed";
        case AccessLevel::Private: return "book-lock";
        case AccessLevel::Off: break;
    }
    return "book-x";
}

Status repoicon(Writer& w, const RepoListEntry& entry) { return lucide_icon(w, repoIconName(entry), 24); }

Status useravatar(Writer& w, const User& user, uint64_t size) {
    // Held in a local because the view written below points into it.
    const auto seed = formatUlid(user.uuid);
    TRY(w.write("<img src=\""));
    TRY(writeEscaped(w, kAvatarOrigin));
    TRY(writeEscaped(w, "/10.x/line-face/svg?seed="));
    TRY(writeEscaped(w, std::string_view(seed.data(), seed.size())));
    TRY(w.write("\" alt=\"avatar\" height=\""));
    TRY(writeIntUnsigned(w, size));
    return w.write("\">");
}

Status uswds_Alert(Writer& w, std::string_view type, std::string_view text) {
    TRY(w.write("<div class=\""));
    TRY(writeEscaped(w, "usa-alert usa-alert--"));
    TRY(writeTextValue(w, type));
    TRY(writeEscaped(w, " usa-alert--slim"));
    TRY(w.write("\"><div class=\"usa-alert__body\"><p class=\"usa-alert__text\"><strong>"));
    TRY(writeTextValue(w, text));
    return w.write("</strong></p></div></div>");
}

}  // namespace mk::vimo
