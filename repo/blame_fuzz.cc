// libFuzzer target over the porcelain reader of `git blame -p` and the
// unquoting of names: the output carries the blamed file's lines, which
// anyone who can push writes. Every entry is read to the end, then every
// row as the blame page reads them; nothing may read outside the input or
// abort.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "repo/blame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view out(reinterpret_cast<const char*>(data), size);
    mk::git::BlameLines lines(out);
    std::pmr::monotonic_buffer_resource mem;
    for (size_t guard = 0; guard <= size; ++guard) {
        mk::Result<std::optional<mk::git::BlameEntry>> e = mk::git::parseBlameEntry(lines);
        if (!e || !*e) break;
        (void)mk::git::unquoteGitName(&mem, (*e)->previous_filename);
        (void)mk::git::unquoteGitName(&mem, (*e)->filename);
    }
    mk::git::BlameRows rows(&mem, out);
    volatile unsigned sum = 0;
    for (size_t guard = 0; guard <= size; ++guard) {
        mk::Result<std::optional<mk::git::BlameRow>> r = rows.next();
        if (!r || !*r) break;
        // Every text the page would write is read, so that ASan sees it.
        for (char c : (*r)->line) sum = sum + static_cast<unsigned char>(c);
        if ((*r)->group != nullptr) {
            for (char c : (*r)->group->summary) sum = sum + static_cast<unsigned char>(c);
            for (char c : (*r)->group->previousName) sum = sum + static_cast<unsigned char>(c);
        }
    }
    return 0;
}
