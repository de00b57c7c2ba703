// history3.h: the context of the history page (templates/src/history3.vimo):
// the commits that changed one file along the first-parent chain, newest
// first. historyPageContext (pages/history_data.h) fills it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "support/datetime.h"
#include "templates/context/log3.h"
#include "templates/context/repo_page.h"

namespace mk {

struct History3Id {
    std::array<char, 40> id{};
};

struct History3Row {
    History3Id id;
    struct {
        struct {
            std::optional<DateTime> at;  // none when the line's time does not read
        } committer;
        struct {
            std::string_view name;
            std::string_view email;   // as the row shows it: cut past its bound
            std::string_view avatar;  // the whole address, which names the avatar
        } author;  // after the mailmap
    } obj;
    std::string_view message_line;        // up to the first line feed
    std::span<const Log3Label> branches;  // branches whose own id is this commit
    std::span<const Log3Label> tags;      // tags whose own id is this commit
};

struct History3Context : FilePageContext {
    std::span<const History3Row> commits;
    History3Id headid;  // the repository's HEAD: its row gets the "HEAD" tag
};

}  // namespace mk
