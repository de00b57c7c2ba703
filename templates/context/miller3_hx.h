// miller3_hx.h: the context of one column of the column browser
// (templates/src/miller3_hx.vimo), the listing of one tree.
// millerColumnContext (pages/miller_data.h) fills it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "templates/context/repo_page.h"
#include "templates/context/tree3.h"

namespace mk {

struct Miller3HxContext {
    const RepoPageRepo* repo = nullptr;
    std::string_view startid_str;
    std::span<const Tree3Entry> files;  // display order; sizes are not read
    // The query values as the request carried them, still percent-encoded:
    // the column decodes them once where it shows them.
    std::string_view name_encoded;
    std::string_view prefix_encoded;
    uint64_t not_shown = 0;     // entries past the ones listed
    std::string_view obj_path;  // the folder's path, decoded, with its final "/"; "" at the root
};

}  // namespace mk
