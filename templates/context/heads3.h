// heads3.h: the context of the branches page (templates/src/heads3.vimo):
// every branch with the first line of its commit's message, the author and
// the commit's age, in the order the ref readers list them; the page
// script sorts the rows by age. headsPageContext (pages/heads_data.h)
// fills it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "support/datetime.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Heads3Row {
    std::string_view name;          // without "refs/heads/"
    std::string_view message_line;  // up to the first line feed
    struct {
        std::array<char, 40> id{};  // the branch's commit
    } ref;
    struct {
        struct {
            std::string_view name;
            std::string_view email;   // as the row shows it: cut past its bound
            std::string_view avatar;  // the whole address, which names the avatar
        } author;
        struct {
            std::optional<DateTime> at;  // none when the line's time does not read
        } committer;
    } commit;
};

struct Heads3Context : RepoPageContext {
    std::span<const Heads3Row> heads;
};

}  // namespace mk
