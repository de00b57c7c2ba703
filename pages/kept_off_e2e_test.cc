// The folder of kept results when it cannot keep anything, and what a
// crash left in it, seen from outside. Pages are served whole all the same;
// the log says once why nothing is kept, with the errno, again when that
// changes, and once more when results are kept again. Temporaries that a
// writer which died left are removed at start, and those another server is
// still writing (it holds their lock) are left to it.
//
// The server is held to the files' modes (ServerConfig::heldToModes), so
// that a folder made read-only with chmod is read-only to it too.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

// The results kept in `folder`: its files whose names do not start with ".".
std::vector<std::string> keptFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : test::lines(test::runCommand({"ls", "-A", folder}).out))
        if (!name.starts_with(".")) out.push_back(name);
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A temporary of `bytes` bytes, last written at `mtime`.
void temporary(const std::string& path, size_t bytes, time_t mtime) {
    test::writeFile(path, std::string(bytes, 'x'));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class KeptOffE2E : public test::OwnedServerSuite<KeptOffE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        test::HistoryStream h;
        for (int c = 0; c < 8; ++c)
            h.commit("main", "change " + std::to_string(c), 1704067200 + 60 * c,
                     {{"f" + std::to_string(c), "line of commit " + std::to_string(c) + "\n"}});
        h.run(w);
        for (int c = 7; c >= 0; --c) commits_.push_back(test::trimmed(w.git({"rev-parse", "main~" + std::to_string(c)})));
        // What a crash left before the start, beside what another server
        // sharing the data directory is writing.
        folder_ = dir_->sub("data") + "/kept-results";
        test::runCommand({"mkdir", "-p", folder_});
        const time_t now = ::time(nullptr);
        temporary(folder_ + "/.new-101-0", 1000, now - 7200);  // its writer died: nobody holds it
        temporary(folder_ + "/.new-102-0", 2000, now - 7200);  // another server's, held by its lock
        // Written just now, whatever time the start takes.
        temporary(folder_ + "/.new-103-0", 3000, now + 7200);
        held_ = ::open((folder_ + "/.new-102-0").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held_, 0);
        ASSERT_EQ(::flock(held_, LOCK_EX | LOCK_NB), 0);
        serve({{"b", w.path() + "/.git"}}, {.heldToModes = true});
    }
    static void TearDownTestSuite() {
        if (held_ >= 0) ::close(held_);
        held_ = -1;
        OwnedServerSuite::TearDownTestSuite();
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static std::string stat(size_t c) { return test::get200(port(), "/b/commit/" + commits_[c] + ".stat"); }
    static std::string log() { return server_->server().log(); }
    // Waits until the log holds `text` at least `atLeast` times; the count.
    static size_t told(const std::string& text, size_t atLeast) {
        EXPECT_TRUE(test::eventually([&] { return count(log(), text) >= atLeast; })) << log();
        return count(log(), text);
    }

    static inline std::vector<std::string> commits_;
    static inline std::string folder_;
    static inline int held_ = -1;
};

// At start, the temporary nobody holds and nobody wrote to lately is
// removed and counted; the one another writer holds, and the one written
// just now, are left.
TEST_F(KeptOffE2E, ACrashsTemporariesGoAtStartAndAWritersStay) {
    EXPECT_FALSE(exists(folder_ + "/.new-101-0"));
    EXPECT_TRUE(exists(folder_ + "/.new-102-0"));
    EXPECT_TRUE(exists(folder_ + "/.new-103-0"));
    EXPECT_EQ(count(log(), "kept results: removed 1 temporary (1000 bytes) that writers which stopped left in "
                           "kept-results"),
              1u)
        << log();
    EXPECT_EQ(count(log(), "kept results: 2 temporaries in kept-results are being written"), 1u) << log();
}

// A read-only folder keeps nothing: said once with its errno, however many
// views, each served whole by git; writable again, the next result is kept
// and that is said once too.
TEST_F(KeptOffE2E, AReadOnlyFolderIsToldOnceAndKeepsAgainOnceWritable) {
    const std::string off = "the kept results are off: a result could not be made in kept-results (EACCES)";
    const std::string again = "kept results: kept-results takes results again";
    ASSERT_EQ(count(log(), off), 0u);
    const std::string want1 = stat(1);
    ASSERT_NE(want1.find("f1"), std::string::npos) << want1;
    const size_t offBefore = count(log(), "the kept results are off"), againBefore = count(log(), again);
    const size_t keptBefore = keptFiles(folder_).size();
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    const std::string want2 = stat(2);
    EXPECT_NE(want2.find("f2"), std::string::npos) << want2;
    EXPECT_EQ(told(off, 1), 1u);
    EXPECT_EQ(count(log(), "the kept results are off"), offBefore + 1) << log();
    // Each view pays git again, and the answer is git's whole.
    EXPECT_TRUE(stat(2) == want2);
    EXPECT_NE(stat(3).find("f3"), std::string::npos);
    // The result kept before is still read.
    EXPECT_TRUE(stat(1) == want1);
    EXPECT_EQ(keptFiles(folder_).size(), keptBefore);
    EXPECT_EQ(count(log(), "the kept results are off"), offBefore + 1) << log();
    EXPECT_EQ(count(log(), again), againBefore);

    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    EXPECT_TRUE(stat(2) == want2);
    EXPECT_EQ(told(again, againBefore + 1), againBefore + 1);
    EXPECT_EQ(keptFiles(folder_).size(), keptBefore + 1);
    EXPECT_TRUE(stat(2) == want2);
    EXPECT_EQ(count(log(), "the kept results are off"), offBefore + 1) << log();
}

// A symbolic link in the folder's place is not followed, and is told as a
// link, not as "not a folder"; the folder back in its place keeps again.
TEST_F(KeptOffE2E, ALinkInTheFoldersPlaceIsToldAsALink) {
    const std::string elsewhere = dir_->sub("data") + "/kept-elsewhere";
    ASSERT_EQ(::rename(folder_.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder_.c_str()), 0);
    const size_t keptBefore = keptFiles(elsewhere).size();
    const size_t usedBefore = count(log(), "kept results: kept-results can be used again");
    const std::string want = stat(4);
    EXPECT_NE(want.find("f4"), std::string::npos) << want;
    EXPECT_TRUE(stat(4) == want);
    EXPECT_EQ(told("the kept results are off: kept-results is a symbolic link (ELOOP), which is not followed", 1), 1u);
    EXPECT_EQ(count(log(), "ENOTDIR"), 0u) << log();
    EXPECT_EQ(keptFiles(elsewhere).size(), keptBefore);

    ASSERT_EQ(::unlink(folder_.c_str()), 0);
    ASSERT_EQ(::rename(elsewhere.c_str(), folder_.c_str()), 0);
    EXPECT_TRUE(stat(4) == want);
    EXPECT_EQ(told("kept results: kept-results can be used again", usedBefore + 1), usedBefore + 1);
    EXPECT_EQ(keptFiles(folder_).size(), keptBefore + 1);
    EXPECT_EQ(count(log(), "is a symbolic link"), 1u) << log();
}

// A full disk keeps nothing either: a small tmpfs mounted on the folder
// and filled by the test. Told once with ENOSPC; with room again, the next
// result is kept there.
TEST_F(KeptOffE2E, AFullDiskIsToldOnceAndKeepsAgainWithRoom) {
    const std::string want5 = stat(5);  // the folder as it was, in use
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        // The server holds the folder open: detached, it goes once closed.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder_};
    const std::string filler = folder_ + "/.filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        int err = 0;
        for (int i = 0; i < 64 && err == 0; ++i)  // 64 blocks are the whole tmpfs and more
            if (::write(fd, block.data(), block.size()) < 0) err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }
    const std::string off = "the kept results are off: a result could not be written in kept-results (ENOSPC)";
    const std::string again = "kept results: kept-results takes results again";
    const size_t againBefore = count(log(), again);
    const std::string want6 = stat(6);
    EXPECT_NE(want6.find("f6"), std::string::npos) << want6;
    EXPECT_TRUE(stat(6) == want6);
    EXPECT_TRUE(stat(5) == want5);  // not kept on this disk: git's again
    EXPECT_EQ(told(off, 1), 1u);
    EXPECT_EQ(keptFiles(folder_).size(), 0u);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(stat(6) == want6);
    EXPECT_EQ(keptFiles(folder_).size(), 1u);
    EXPECT_EQ(count(log(), off), 1u) << log();
    EXPECT_EQ(told(again, againBefore + 1), againBefore + 1);
}

}  // namespace
}  // namespace mk
