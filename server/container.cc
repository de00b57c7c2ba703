#include "server/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/fd.h"
#include "support/files.h"

extern char** environ;

namespace mk {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Reads until end of file: /proc files report a size of 0. No indicator
// file is larger than the cap; a failed read leaves what came before it to
// be searched.
bool contains(const std::string& path, std::string_view needle) {
    FileDesc fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::string content;
    (void)readToEnd(fd.get(), content, 16u << 20);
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
