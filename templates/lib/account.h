// account.h: the template helpers of the account pages (index, user and
// settings pages).
//
//   repoicon(w, entry)           the list icon of a repository: mirror
//                                (no owner) "flip-horizontal-2", else by the
//                                web level public "book", unlisted
//                                "book-dashed", private "book-lock", off "book-x"
//   useravatar(w, user, 64)      <img src="<avatar service>/10.x/line-face/svg?seed=<uuid>" alt="avatar" height="64">
//   uswds_Alert(w, "info", "t")  <div class="usa-alert usa-alert--info usa-alert--slim"><div
//                                class="usa-alert__body"><p class="usa-alert__text"><strong>t</strong></p></div></div>
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/records.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/repo_list.h"

namespace mk::vimo {

// The origin of the public service that draws a face from a seed.
inline constexpr std::string_view kAvatarOrigin = "https://api.dicebear.com";

std::string_view repoIconName(const RepoListEntry& entry);
Status repoicon(Writer& w, const RepoListEntry& entry);

Status useravatar(Writer& w, const User& user, uint64_t size);
inline Status useravatar(Writer& w, const User* user, uint64_t size) { return useravatar(w, *user, size); }

Status uswds_Alert(Writer& w, std::string_view type, std::string_view text);

}  // namespace mk::vimo
