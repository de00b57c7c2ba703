#include "server/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/fd.h"

extern char** environ;

namespace mk {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Reads until end of file: /proc files report a size of 0.
bool contains(const std::string& path, std::string_view needle) {
    FileDesc fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > (16u << 20)) break;  // no indicator file is this large
    }
    return content.find(needle) != std::string::npos;
}

}  // namespace

bool isContainerAt(std::string_view root, const char* const* envp) {
    std::string r(root);
    if (exists(r + "/.dockerenv")) return true;
    if (exists(r + "/run/.containerenv")) return true;
    if (contains(r + "/proc/self/cgroup", "docker")) return true;
    if (contains(r + "/proc/self/mountinfo", "/docker/containers/")) return true;
    if (envp != nullptr) {
        for (; *envp != nullptr; ++envp) {
            std::string_view e(*envp);
            if (e.starts_with("KUBERNETES_SERVICE_HOST=")) return true;
        }
    }
    return contains(r + "/etc/resolv.conf", ".cluster.local");
}

bool isContainer() { return isContainerAt("", environ); }

}  // namespace mk
