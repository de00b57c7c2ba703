// small_disk.h: a disk that fills up while the rest of the machine's does
// not, for the tests of what the server does on a full one.
//
//   test::SmallDisk disk(dir.sub("data"), 8 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << "... " << disk.why();
//   ASSERT_TRUE(disk.fill());   // every block taken
//   ...
//   disk.makeRoom();
//
// A tmpfs of its own mounted at the path for the object's time. Mounting
// needs the right to (root, as the tests run here and in CI); `why` says
// what was refused otherwise, for the test to skip saying so.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mk::test {

class SmallDisk {
  public:
    SmallDisk(const std::string& path, size_t bytes) : path_(path) {
        ::mkdir(path.c_str(), 0755);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Writes a filler file until the disk refuses more (ENOSPC); true when
    // it did. Every block is taken, so that the next write that needs one
    // more fails, as on a disk filled by something else.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string block(4096, 'x');
        bool full = false;
        // Bounded by the disk's size: each round takes a block or ends.
        for (size_t i = 0; i < (size_t{1} << 20) && !full; ++i) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0) full = errno == ENOSPC;
            if (n <= 0) break;
        }
        ::close(fd);
        return full;
    }
    void makeRoom() { EXPECT_EQ(::unlink(filler().c_str()), 0) << std::strerror(errno); }

  private:
    std::string filler() const { return path_ + "/filler"; }
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace mk::test
