// unquote.h: git's C-style quoting read back, the one reader of every name
// git may have quoted: the paths of `git diff-tree` and `git blame -p`
// output, and the lines of objects/info/alternates.
//
// A quoted name is written between double quotes, with
//   \a \b \t \n \v \f \r \" \\     the byte each stands for
//   \ooo                           three octal digits, the first 0 to 3
// and every other byte as it is. Anything else after a backslash, a
// backslash at the end, or no closing quote is no quoting git writes.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string_view>

#include "support/error.h"

namespace mk::git {

// The quoted name that starts `text` (whose first byte is '"'): its bytes,
// unquoted into `mem`, and how many bytes of `text` it took, both quotes
// included; bytes after the closing quote are the caller's. InvalidFormat
// when the quoting is broken, OutOfMemory when `mem` has no room.
struct UnquotedPrefix {
    std::string_view name;
    size_t length;
};
Result<UnquotedPrefix> unquoteQuotedPrefix(std::pmr::memory_resource* mem, std::string_view text);

// A whole name as git writes it: as it stands, or, when it begins with a
// double quote and is longer than that quote alone, unquoted into `mem`. A
// quoted name that is not well formed, or that goes on past its closing
// quote, is InvalidFormat.
Result<std::string_view> unquoteGitName(std::pmr::memory_resource* mem, std::string_view name);

}  // namespace mk::git
