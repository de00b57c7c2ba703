// log3.h: the context of the log page (templates/src/log3.vimo): one page
// of a repository's first-parent history, 50 commits at most. The rows
// writer (`log3_rows`) is also the whole answer to htmx's request for the
// next rows. logPageContext (pages/log_data.h) fills it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "signatures/signature.h"
#include "support/datetime.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Log3Id {
    std::array<char, 40> id{};
};

// A branch or tag label of a row.
struct Log3Label {
    std::string_view label;
};

struct Log3Person {
    std::string_view name;
    std::string_view email;   // as the row shows it: cut past its bound
    std::string_view avatar;  // the whole address, which names the avatar
};

struct Log3Row {
    Log3Id id;
    struct {
        struct {
            std::optional<DateTime> at;  // none when the line's time does not read
        } committer;
    } obj;
    std::string_view message_line;  // up to the first line feed
    Log3Person author;              // after the mailmap
    CommitSignature signature;
    std::span<const Log3Label> branches;  // getHeads order
    std::span<const Log3Label> tags;      // getTags order
};

struct Log3Context : RepoPageContext {
    std::span<const Log3Row> commits;
    Log3Id headid;                 // the repository's HEAD, not the page's start
    std::optional<Log3Id> nextid;  // absent when the history ends on this page
    // The answer to htmx: an empty first line is an empty link there, while
    // the full page shows "(empty)".
    bool partial = false;
};

}  // namespace mk
