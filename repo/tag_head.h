// tag_head.h: what a list reads of the object a tag names, from the start of
// it alone.
#pragma once

#include <cstddef>
#include <optional>

#include "repo/git_repo.h"
#include "support/datetime.h"
#include "support/error.h"

namespace mk::git {

// A list reads of each tag its object's kind and, from its header alone, a
// commit's committer time, or an annotated tag's tagger time and what it
// points at. The message, which no list shows and a push may make megabytes
// long, is read no further than its start: a header that ends within
// kTagHeadBytes costs that much. A longer one (no tag or commit written by
// hand has one; a commit of a thousand parents does) is read to
// kTagHeadMostBytes, and past that only its whole lines count, so that a
// pushed header of many megabytes costs a list no more than that.
inline constexpr size_t kTagHeadBytes = 8192;
inline constexpr size_t kTagHeadMostBytes = size_t(64) << 10;
struct TagHead {
    ObjectType type = ObjectType::blob;
    std::optional<DateTime> at;  // none without a time that reads
    // An annotated tag's target and its kind.
    ObjId object;
    ObjectType objectType = ObjectType::blob;
};
// nullopt when the object is missing; ObjectTooLarge, noted as the
// handle's refusedWhole(), when it is a delta on a base whose start past
// the whole-object bound it would need.
Result<std::optional<TagHead>> readTagHead(GitRepo& repo, const ObjId& id);

}  // namespace mk::git
