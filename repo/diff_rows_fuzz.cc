// libFuzzer target over the rows of a diff section in the layouts that read
// no object (unified, and a created or a deleted file's split rows): the
// section's lines are the changed file's, which anyone who can push
// writes. Every row is read to the end or the first error; nothing may
// read outside the input or abort, and every text of a row is a slice of
// the section.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "repo/diff_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    std::pmr::monotonic_buffer_resource mem;
    // The layouts below never touch the repository.
    mk::git::GitRepo repo(&mem, -1);
    mk::git::DiffRows rows(repo);
    mk::git::FileDiff diff;
    diff.content = content;
    const mk::git::ObjId some = *mk::git::ObjId::fromHex("1111111111111111111111111111111111111111");
    const mk::git::ObjId none = *mk::git::ObjId::fromHex(mk::git::nullObjIdText);
    const std::array<mk::git::ObjId, 2> sides[] = {{none, some}, {some, none}};
    for (int shape = 0; shape < 3; ++shape) {
        if (shape == 0) {
            rows.unified(diff);
        } else {
            diff.index = sides[shape - 1];
            if (!rows.split(diff)) __builtin_trap();  // nothing is read for one side
        }
        for (size_t guard = 0; guard <= size + 1; ++guard) {
            mk::Result<std::optional<mk::git::DiffRow>> r = rows.next();
            if (!r || !*r) break;
            const mk::git::DiffRow& row = **r;
            for (std::string_view t : {row.oldText, row.newText, row.line}) {
                if (!t.empty() && (t.data() < content.data() || t.data() + t.size() > content.data() + size))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
