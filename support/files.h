// files.h: the two file-system chores every layer has: making a directory
// with its parents, and reading a small file whole without trusting its
// size.
//
//   TRY(makePath(dir));                      // mkdir -p, each level 0755
//   FileDesc fd(::openat(dirFd, "HEAD", O_RDONLY | O_CLOEXEC));
//   std::string text;
//   TRY(readToEnd(fd.get(), text, 4096));    // FileTooBig past 4096 bytes
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string>

#include "support/error.h"

namespace mk {

// Creates `path` and its missing parents with mode 0755 (before the umask).
// A level that exists already is passed over, whatever it is: the next
// level below a file fails with ENOTDIR.
Status makePath(const std::string& path);

// Appends what `fd` holds from its position to its end to `out`, reading
// until end of file (EINTR retried), so files that report no size (/proc)
// are read whole too. More than `cap` bytes in `out` is never reached: the
// read stops before the piece that would pass it and fails with `tooBig`,
// `out` keeping what came before. OutOfMemory when `out` cannot grow; read
// errors by their errno name.
Status readToEnd(int fd, std::string& out, size_t cap, Error tooBig = Error::FileTooBig);
Status readToEnd(int fd, std::pmr::string& out, size_t cap, Error tooBig = Error::FileTooBig);

}  // namespace mk
