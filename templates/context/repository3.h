// repository3.h: the context of a repository's home page (templates/src/
// repository3.vimo): the README as HTML, or, for a repository without
// commits, the notice and the push instructions. homePageContext
// (pages/home_data.h) fills it.
#pragma once

#include <string_view>

#include "storage/records.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Repository3Context : RepoPageContext {
    // HTML written raw: the renderer's Markdown or the escaped text inside
    // "<pre>". Empty without a HEAD, which shows the empty notice, and for
    // a README too large to show.
    std::string_view readme;
    // The README's name in the root tree when it is too large to show: the
    // page links its plain form at HEAD instead.
    std::string_view readme_too_large;
    std::string_view description;
    AccessLevel access_git_proto_push = AccessLevel::Off;
    std::string_view scheme;  // "https" or "http", for the push commands
    std::string_view host;
};

}  // namespace mk
