#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace mk {

namespace {

template <class String>
Status readInto(int fd, String& out, size_t cap, Error tooBig) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (n == 0) return {};
        if (out.size() + static_cast<size_t>(n) > cap) return tooBig;
        try {
            out.append(buf, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return Error::OutOfMemory;
        }
    }
}

}  // namespace

Status makePath(const std::string& path) {
    if (path.empty()) return Error::E_ENOENT;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return lastErrno();
    }
    return {};
}

Status readToEnd(int fd, std::string& out, size_t cap, Error tooBig) { return readInto(fd, out, cap, tooBig); }

Status readToEnd(int fd, std::pmr::string& out, size_t cap, Error tooBig) {
    return readInto(fd, out, cap, tooBig);
}

}  // namespace mk
