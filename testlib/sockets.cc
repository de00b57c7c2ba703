/*
 * Finds the server's half of an IPv4 connection through /proc, so that a test can see whether a
 * process still keeps it open. The client's own port and the server's port pick one row of the
 * kernel's TCP table; the inode in that row is then looked for among the links in the process's fd
 * folder.
 */
#include "testlib/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>

#include "testlib/testlib.h"

namespace mk::test {

uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

unsigned long serverEndInode(uint16_t serverPort, uint16_t clientPort) {
    std::istringstream in(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        // "sl local rem st queues tr tm->when retrnsmt uid timeout inode"
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // Ports are written in hex after the colon: ":1F90" is port 8080.
        auto portOf = [](const std::string& address) {
            return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        // With both ends on one machine the connection has two rows; the server's is the one with
        // its port as local.
        if (portOf(local) == serverPort && portOf(remote) == clientPort) return inode;
    }
    return 0;
}

bool holdsSocket(pid_t pid, unsigned long inode) {
    // A socket no process owns any more is listed with inode 0.
    if (inode == 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char target[64];
        // readlinkat ends its result with no zero byte, so the length has to come from n.
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace mk::test
