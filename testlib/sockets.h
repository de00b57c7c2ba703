// sockets.h: a server's end of a test's connection, as the kernel shows
// it, for tests that ask whether the server still holds a connection
// (a client gone, a drain over) without asking the server.
//
//   const uint16_t mine = test::localPort(fd);
//   const unsigned long inode = test::serverEndInode(server.port(), mine);
//   EXPECT_TRUE(test::holdsSocket(server.pid(), inode));
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace mk::test {

// The local port of the connected IPv4 socket `fd`; 0 when it has none.
uint16_t localPort(int fd);

// The inode of the server's end of the IPv4 connection between
// `serverPort` and `clientPort`, 0 when the kernel holds it for no process
// (closed, or never there).
unsigned long serverEndInode(uint16_t serverPort, uint16_t clientPort);

// Whether process `pid` has the socket `inode` among its descriptors.
bool holdsSocket(pid_t pid, unsigned long inode);

}  // namespace mk::test
