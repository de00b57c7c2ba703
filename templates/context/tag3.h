// tag3.h: the context of the tag page (templates/src/tag3.vimo): one
// annotated tag, what it points at, its tagger and message. tagPageContext
// (pages/tags_data.h) fills it.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "support/datetime.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Tag3Ref {
    std::string_view label;
};

struct Tag3Tagger {
    std::string_view name;
    std::string_view email;   // its start when cut
    std::string_view avatar;  // the whole address, which names the avatar
    std::optional<DateTime> at;  // none when the tagger line's time does not read
};

struct Tag3Tag {
    std::string_view type;          // "commit", "tree", "blob" or "tag"
    std::array<char, 40> object{};  // the id of what the tag points at
    std::optional<Tag3Tagger> tagger;
    std::string_view message;       // a signature block stays part of it; its start when cut
};

struct Tag3Context : RepoPageContext {
    Tag3Ref ref;
    Tag3Tag tag;
    std::string_view hypen_name;  // the repository's name with "/" as "-"
    bool tag_cut = false;         // the message or the tagger is longer than shown
};

}  // namespace mk
