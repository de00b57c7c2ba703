/*
 * Checks the file helpers against the real file system, with each test working in its own
 * temporary directory or on a pipe. Reading is tried around the cap, on input without a size, and
 * through its failures: a descriptor not open for reading, memory that runs out, and a cap that is
 * passed. The listing test covers the kinds of entries and who closes the descriptor. Descriptors
 * sit in FileDesc except where DirListing takes them over; those stay plain ints so that they are
 * not closed twice.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory_resource>
#include <string>

#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

TEST(Files, MakePathCreatesParents) {
    test::TempDir dir;
    std::string deep = dir.sub("a/b/c");
    ASSERT_TRUE(makePath(deep).ok());
    struct stat st;
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(makePath(deep).ok());  // already there

    test::writeFile(dir.sub("file"), "x");
    // "file" exists already and is passed over although it is no directory; the failure comes from
    // the next level, "file/sub".
    auto r = makePath(dir.sub("file/sub"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorName(r.error()), "ENOTDIR");
}

// Repeats a to z. 8192, the size of one read, leaves 2 when divided by 26, so successive full
// pieces start on different letters and a lost or swapped piece shows up in the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(Files, ReadToEndStopsBeforeTheCap) {
    // Sizes around the cap, below and above one read's worth of bytes.
    struct {
        // `whole` says whether the content fits the cap. An empty file passes even a cap of 0,
        // because end of file is seen before the cap is compared. For 20001 bytes and a cap of
        // 20000, two full reads give 16384 and the last 3617 would make 20001, one too many.
        size_t size;
        size_t cap;
        bool whole;
    } cases[] = {
        {0, 0, true},        {1, 0, false},         {100, 100, true},     {101, 100, false},
        {20000, 20000, true}, {20001, 20000, false}, {20000, 10000, false}, {100000, 1 << 20, true},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const std::string content = pattern(c.size);
        test::writeFile(dir.sub("f"), content);
        // Opened anew for each case, since readToEnd starts at the descriptor's current position.
        FileDesc fd(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        std::string out;
        Status r = readToEnd(fd.get(), out, c.cap, Error::StreamTooLong);
        SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.cap);
        if (c.whole) {
            ASSERT_TRUE(r.ok()) << errorName(r.error());
            EXPECT_EQ(out, content);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Error::StreamTooLong);
            // Only a bound is checked, because where the read stops depends on the size of its
            // pieces: 20000 bytes with a cap of 10000 leave 8192, not 10000.
            EXPECT_LE(out.size(), c.cap);
            EXPECT_EQ(out, content.substr(0, out.size())) << "keeps only what came before, in order";
        }
    }
}

TEST(Files, ReadToEndReadsWhatReportsNoSize) {
    // A pipe, like the files under /proc, has no size to go by.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDesc readEnd(fds[0]), writeEnd(fds[1]);
    const std::string content = pattern(30000);
    // Nobody reads yet, so the content has to fit the pipe's buffer or this write would block for
    // good. 30000 bytes fit the 64 KiB a Linux pipe normally has.
    ASSERT_EQ(::write(writeEnd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The reader sees end of file only once every write end is closed; without this readToEnd
    // would wait forever.
    writeEnd.reset();
    std::string out = "before:";
    // "before:" is 7 bytes, so the cap is met exactly; one less would make the read fail.
    ASSERT_TRUE(readToEnd(readEnd.get(), out, 7 + content.size()).ok());
    EXPECT_EQ(out, "before:" + content) << "appends, and the cap counts what was there";
}

TEST(Files, ReadToEndNamesItsFailures) {
    test::TempDir dir;
    test::writeFile(dir.sub("f"), pattern(5000));
    {
        // Opened for writing only, so the first read fails with EBADF.
        FileDesc fd(::open(dir.sub("f").c_str(), O_WRONLY | O_CLOEXEC));
        std::string out;
        Status r = readToEnd(fd.get(), out, 1 << 20);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(errorName(r.error()), "EBADF");
    }
    {
        // A request's memory that runs out is an error, not an exception.
        FileDesc fd(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
        std::array<std::byte, 1024> storage;
        // With the null resource behind it, the buffer cannot grow past its 1024 bytes: the
        // allocation for the 5000 bytes read throws std::bad_alloc, which must come back as
        // OutOfMemory.
        std::pmr::monotonic_buffer_resource mem(storage.data(), storage.size(), std::pmr::null_memory_resource());
        std::pmr::string out(&mem);
        Status r = readToEnd(fd.get(), out, 1 << 20);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::OutOfMemory);
    }
    {
        FileDesc fd(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
        std::pmr::string out;
        // One byte under the file's 5000, with no error named, so the default argument of the
        // std::pmr::string overload is what comes back.
        Status r = readToEnd(fd.get(), out, 4999);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::FileTooBig) << "the error when none is named";
    }
}

TEST(Files, DirListingSaysWhatEachEntryIs) {
    test::TempDir dir;
    test::writeFile(dir.sub("file"), "x");
    ASSERT_EQ(::mkdir(dir.sub("sub").c_str(), 0755), 0);
    // The links point at a real file and a real directory, so a check that followed them would
    // report "file" and "dir" instead of "other".
    ASSERT_EQ(::symlink("file", dir.sub("link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", dir.sub("dirlink").c_str()), 0);
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto listing = DirListing::open(fd);
    ASSERT_TRUE(listing.ok());
    std::map<std::string, std::string> kinds;
    for (;;) {
        auto e = listing->next();
        ASSERT_TRUE(e.ok());
        if (*e == nullptr) break;
        // The name is copied into the map's key at once, as the entry is valid only until the next
        // call of next().
        kinds[(*e)->d_name] = listing->isRegular(*e) ? "file" : listing->isDirectory(*e) ? "dir" : "other";
    }
    const std::map<std::string, std::string> want = {{".", "dir"},        {"..", "dir"},       {"file", "file"},
                                                     {"sub", "dir"},      {"link", "other"},   {"dirlink", "other"}};
    // The whole map is compared, so a missing or extra entry fails as well, while the order of the
    // listing does not matter.
    EXPECT_EQ(kinds, want);

    // A descriptor that is no directory: an error, and the descriptor is
    // closed all the same.
    const int notDir = ::open(dir.sub("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notDir, 0);
    auto refused = DirListing::open(notDir);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(errorName(refused.error()), "ENOTDIR");
    // F_GETFD fails on a closed descriptor, which shows that open() closed it. No descriptor may
    // be opened between the two calls, or the number could be in use again.
    EXPECT_EQ(::fcntl(notDir, F_GETFD), -1);
}

}  // namespace
}  // namespace mk
