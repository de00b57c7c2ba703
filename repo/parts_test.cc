// Opening a repository's parts: every kind of thing an operator or a
// restore can leave where git keeps a file or a folder, each answered at
// once with the error that names it; and git's symbolic-link form of a ref.
#include "repo/parts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "repo/refs.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// A socket bound at `path`, kept open while the test runs.
FileDesc boundSocket(const std::string& path) {
    FileDesc fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
}

TEST(Parts, EachKindIsAnsweredAtOnceByItsError) {
    test::TempDir dir;
    test::writeFile(dir.sub("file"), "a file\n");
    ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0644), 0);
    // A short path of its own: a socket's name has a bound of ~100 bytes.
    test::TempDir sockets;
    const FileDesc socket = boundSocket(sockets.sub("s"));
    ASSERT_EQ(::symlink((sockets.sub("s")).c_str(), dir.sub("socket").c_str()), 0);
    ASSERT_EQ(::symlink("file", dir.sub("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("nothing", dir.sub("link-to-nothing").c_str()), 0);
    FileDesc at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid());

    struct Case {
        const char* path;
        PartKind kind;
        PartLink link;
        const char* want;  // "ok", "none" (openPartIfThere) or the error's name
    } cases[] = {
        {"file", PartKind::File, PartLink::Refuse, "ok"},
        {"folder", PartKind::Folder, PartLink::Refuse, "ok"},
        {"folder", PartKind::File, PartLink::Follow, "EISDIR"},
        {"file", PartKind::Folder, PartLink::Follow, "ENOTDIR"},
        {"fifo", PartKind::File, PartLink::Follow, "ENODEV"},
        {"fifo", PartKind::Folder, PartLink::Follow, "ENOTDIR"},
        {"socket", PartKind::File, PartLink::Follow, "ENODEV"},
        {"link-to-file", PartKind::File, PartLink::Follow, "ok"},
        {"link-to-file", PartKind::File, PartLink::Refuse, "ELOOP"},
        {"link-to-nothing", PartKind::File, PartLink::Follow, "ENOENT"},
        {"not-there", PartKind::File, PartLink::Follow, "none"},
        {"not-there", PartKind::Folder, PartLink::Follow, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result<std::optional<FileDesc>> got = openPartIfThere(at.get(), c.path, c.kind, c.link);
        const std::string result = !got ? std::string(errorName(got.error())) : *got ? "ok" : "none";
        EXPECT_EQ(result, c.want);
        // openPart says ENOENT for both kinds of nothing, and which it is
        // is asked apart.
        Result<FileDesc> opened = openPart(at.get(), c.path, c.kind, c.link);
        EXPECT_EQ(opened ? std::string("ok") : std::string(errorName(opened.error())),
                  result == "none" ? "ENOENT" : result);
        EXPECT_EQ(partIsDanglingLink(at.get(), c.path), std::string(c.path) == "link-to-nothing");
    }
    EXPECT_EQ(fileKindName(S_IFIFO), "a FIFO");
    EXPECT_EQ(fileKindName(S_IFSOCK), "a socket");
    EXPECT_EQ(fileKindName(S_IFCHR), "a character device");
}

// HEAD as a symbolic link: its text a ref name below refs/ is that ref,
// whether a file of that name exists or not; any other link is none of it.
TEST(Parts, ALinkWhoseTextIsARefNameIsThatRef) {
    test::TempDir dir;
    test::writeFile(dir.sub("elsewhere"), "ref: refs/heads/main\n");
    struct Case {
        const char* text;
        bool ref;
    } cases[] = {
        {"refs/heads/main", true},
        {"refs/heads/feature/x", true},
        {"refs/tags/v1", true},
        {"elsewhere", false},
        {"/etc/passwd", false},
        {"refs/heads/main.lock", false},
        {"refs/../config", false},
        {"refs/", false},
    };
    FileDesc at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ::unlink(dir.sub("HEAD").c_str());
        ASSERT_EQ(::symlink(c.text, dir.sub("HEAD").c_str()), 0);
        EXPECT_EQ(git::isSymlinkRef(at.get(), "HEAD"), c.ref);
    }
}

}  // namespace
}  // namespace mk
