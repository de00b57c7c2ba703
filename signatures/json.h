// json.h: how a commit's people and signatures are written as JSON, for the
// commit's JSON form and the signature objects alike.
//
// The string rule: a valid UTF-8 text is written with its code points from
// U+0080 on as they are; below that \b \t \n \f \r \" \\ get their short
// escapes, the other control bytes and DEL \u00xx (lower-case hex), the
// rest is unchanged. A text that is not valid UTF-8 (key bytes, a name in
// another encoding) is written byte for byte as \u00xx, whatever the byte,
// so the output is always valid JSON and loses nothing.
//
//   TRY(writeJsonString(w, "a\"b"));          // "a\"b"
//   TRY(writeJsonUserAndAt(w, commit.author)); // {"name":..,"email":..,"at":..}
#pragma once

#include <string_view>

#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

// `text` between double quotes by the rule above. Fails only with the
// writer's error.
Status writeJsonString(Writer& w, std::string_view text);

// {"name":S,"email":S,"at":S}; "at" is the person's local time with its
// zone, "2024-01-02 09:05:03-05:00", or null when the line's time does not
// read (git takes such commits).
Status writeJsonUserAndAt(Writer& w, const git::UserAndAt& who);

}  // namespace mk
