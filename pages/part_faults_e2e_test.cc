// A part of a repository's folder refused to the server by the operator
// (`chmod 000` on HEAD, on objects/ or on objects/pack), or of the wrong
// kind (a folder where git keeps a file, a file where it keeps a folder, a
// symbolic link to nothing), the folder itself readable: the repository keeps its address and its place in the lists,
// on the server that was running and on one started meanwhile; each
// request for it leaves one log line naming the repository, the part and
// the errno; every page and the ref listing a git client reads answer
// that the repository cannot be read; made readable again, it is served at
// once. A push whose pack cannot be written is told to the operator, and to
// the client in git's own words.
//
// The servers are held to the files' modes (ServerConfig::heldToModes), so
// that a mode holds for them run as root, as CI runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "pages/test/every_page.h"
#include "pages/test/front_list.h"
#include "pages/test/owned_server.h"
#include "storage/test/raw_db.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;

constexpr char kPartUnreadable[] =
    "500 Internal Server Error\nthis repository cannot be read: part of its folder is not readable by the server\n";
constexpr char kPartOfWrongKind[] =
    "500 Internal Server Error\nthis repository cannot be read: part of its folder is not what git keeps there\n";

class PartFaultsE2E : public test::OwnedServerSuite<PartFaultsE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        head_ = test::writeEveryPageHistory(w);
        auto spec = [&](const std::string& name) { return test::publicBareClone(name, w.path()); };
        test::OwnedRepoSpec pushed = spec("pushed");
        pushed.push = AccessLevel::Public;
        test::OwnedServerOptions options;
        options.args = {"--nproc", "1"};
        options.heldToModes = true;
        serve({spec("head"), spec("objects"), spec("packs"), pushed, spec("kinds"), spec("other")}, options);
        if (port() != 0) server_->git("pushed", {"config", "http.receivepack", "true"});
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "A:\n" << server_->server().log();
    }

    // Another server on the suite's folders and database, started now: as
    // the suite's would be, restarted.
    static std::unique_ptr<test::Server> startAnother() {
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.heldToModes = true;
        cfg.args = {"--datadir", dir_->sub("data"), "--mirrordir", dir_->sub("mirrors"), "--owneddir",
                    dir_->sub("owned"), "--nproc", "1"};
        return std::make_unique<test::Server>(cfg);
    }
    static const std::string& folder(const std::string& name) { return server_->gitDir(name); }
    static std::vector<std::string> storedChanges() { return test::storedRepositoryChanges(dir_->sub("data")); }

    static inline std::string head_;
};

using test::listed;
using test::toldLines;

// Each part refused: both the server that was running and one started
// since keep the repository listed, answer every page and the ref listing
// with the one message, and log one line a request naming the repository,
// the part and EACCES, and no other; a clone is refused with the message
// shown by git. Made readable again, every page is served at once, as it
// was, by both, and the lists show the head again.
TEST_F(PartFaultsE2E, APartRefusedIsNamedEachRequestAndServedOnceMended) {
    struct Case {
        std::string repo, part;
        mode_t mode;  // the part's mode to give back
    } cases[] = {
        {"head", "HEAD", 0644},
        {"objects", "objects", 0755},
        {"packs", "objects/pack", 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo);
        std::vector<std::string> pages = test::everyPageAndRefsOf(c.repo, head_);
        // The tags page of a repository without tags reads refs alone: with
        // its objects refused it has nothing to fail on, and is answered.
        if (c.part != "HEAD") std::erase(pages, "/" + c.repo + "/tags/");
        // Read whole first, so that the running server keeps the folder
        // open and holds the head in its lists.
        std::vector<std::string> before;
        for (const std::string& page : pages) before.push_back(test::get200(port(), page));
        EXPECT_EQ(listed(port(), c.repo), "idle");

        const std::string part = folder(c.repo) + "/" + c.part;
        ASSERT_EQ(::chmod(part.c_str(), 0), 0);
        std::unique_ptr<test::Server> b = startAnother();
        ASSERT_TRUE(b->running()) << b->log();
        const std::string line =
            "error: repository " + c.repo + ": '" + c.part + "' in its folder '" + folder(c.repo) +
            "' is not readable by the server (EACCES): its pages answer 500 until the server may read it\n";
        // The start keeps it: no repository skipped; a HEAD it could not
        // read is named once, as a folder at fault is.
        EXPECT_EQ(test::count(b->log(), "skipping repository"), 0u) << b->log();
        EXPECT_EQ(test::count(b->log(), line), c.part == "HEAD" ? 1u : 0u) << b->log();
        for (test::Server* s : {&server_->server(), b.get()}) {
            EXPECT_NE(listed(s->port(), c.repo), "absent") << s->port();
            const size_t logBefore = s->log().size();
            for (const std::string& page : pages) {
                const HttpReply r = test::httpGet(s->port(), page);
                EXPECT_EQ(r.status, 500) << page << "\n" << r.head << r.body.substr(0, 300);
                EXPECT_EQ(r.body, kPartUnreadable) << page;
                EXPECT_FALSE(r.header("etag")) << page;
            }
            const test::CommandResult clone =
                test::runGitClient({"clone", "-q", "http://127.0.0.1:" + std::to_string(s->port()) + "/" + c.repo +
                                                       ".git",
                                    dir_->sub("clone-" + c.repo + "-" + std::to_string(s->port()))});
            EXPECT_NE(clone.status, 0);
            EXPECT_NE(clone.err.find("this repository cannot be read"), std::string::npos) << clone.err;
            // One line a request, the clone's one, those and no other.
            const std::string lines = s->log().substr(logBefore);
            EXPECT_EQ(test::count(lines, line), pages.size() + 1) << lines;
            EXPECT_EQ(toldLines(lines), pages.size() + 1) << lines;
            // Another repository is not touched.
            test::get200(s->port(), "/other/log/");
        }

        ASSERT_EQ(::chmod(part.c_str(), c.mode), 0);
        for (test::Server* s : {&server_->server(), b.get()}) {
            for (size_t i = 0; i < pages.size(); ++i)
                EXPECT_EQ(test::comparablePage(test::get200(s->port(), pages[i])), test::comparablePage(before[i]))
                    << pages[i];
            // The pages read the head the started server's lists lacked.
            EXPECT_EQ(listed(s->port(), c.repo), "idle") << s->port();
            const test::CommandResult clone = test::runGitClient(
                {"clone", "-q", "http://127.0.0.1:" + std::to_string(s->port()) + "/" + c.repo + ".git",
                 dir_->sub("mended-" + c.repo + "-" + std::to_string(s->port()))});
            EXPECT_EQ(clone.status, 0) << clone.err;
        }
        EXPECT_EQ(b->stop(SIGTERM), 0);
    }
}

// Each part put out of its kind (a folder for a file, a file for a
// folder) or replaced by a symbolic link to nothing (a volume not mounted
// yet): told as a part refused is, with the errno that says which and the
// page's own sentence, by the server that was running and by one started
// meanwhile; a HEAD that cannot be read is never taken for none, so the
// running server's lists keep its head. Put back, every page is served as
// before at once.
TEST_F(PartFaultsE2E, APartOfTheWrongKindIsNamedEachRequestAndServedOnceMended) {
    enum class Kind { File, Folder, Link };
    struct Case {
        std::string part;
        Kind kind;
        std::string told;  // the line's words after the folder
    } cases[] = {
        {"HEAD", Kind::Folder, "is not a file (EISDIR): its pages answer 500 until it is one again"},
        {"HEAD", Kind::Link, "is a link to nothing (ENOENT): its pages answer 500 until the link names something"},
        {"packed-refs", Kind::Folder, "is not a file (EISDIR): its pages answer 500 until it is one again"},
        {"packed-refs", Kind::Link,
         "is a link to nothing (ENOENT): its pages answer 500 until the link names something"},
        {"refs/heads", Kind::File, "is not a folder (ENOTDIR): its pages answer 500 until it is one again"},
        {"objects", Kind::File, "is not a folder (ENOTDIR): its pages answer 500 until it is one again"},
        {"objects", Kind::Link, "is a link to nothing (ENOENT): its pages answer 500 until the link names something"},
        {"objects/pack", Kind::File, "is not a folder (ENOTDIR): its pages answer 500 until it is one again"},
    };
    const std::string repo = "kinds";
    std::vector<std::string> pages = test::everyPageAndRefsOf(repo, head_);
    std::vector<std::string> before;
    for (const std::string& page : pages) before.push_back(test::get200(port(), page));
    ASSERT_EQ(listed(port(), repo), "idle");
    for (const Case& c : cases) {
        const char* kinds[] = {"a file", "a folder", "a link to nothing"};
        SCOPED_TRACE(c.part + " as " + kinds[static_cast<int>(c.kind)]);
        // The tags page of a repository without tags reads refs alone: with
        // its objects at fault it has nothing to fail on, and is answered.
        std::vector<std::string> failing = pages;
        if (c.part.starts_with("objects")) std::erase(failing, "/" + repo + "/tags/");
        const std::string part = folder(repo) + "/" + c.part;
        const std::string away = folder(repo) + "/part-away";
        // What every server's lists follow: the change log and the heads
        // stored for the repositories.
        const std::vector<std::string> stored = storedChanges();
        ASSERT_EQ(::rename(part.c_str(), away.c_str()), 0) << part;
        switch (c.kind) {
            case Kind::File: test::writeFile(part, "not a folder\n"); break;
            case Kind::Folder: ASSERT_EQ(::mkdir(part.c_str(), 0755), 0); break;
            case Kind::Link: ASSERT_EQ(::symlink((dir_->sub("unmounted") + "/part").c_str(), part.c_str()), 0); break;
        }
        std::unique_ptr<test::Server> b = startAnother();
        ASSERT_TRUE(b->running()) << b->log();
        const std::string line =
            "error: repository " + repo + ": '" + c.part + "' in its folder '" + folder(repo) + "' " + c.told + "\n";
        EXPECT_EQ(test::count(b->log(), "skipping repository"), 0u) << b->log();
        // The start reads HEAD, and the parts HEAD's branch is read from.
        const bool headRead = c.part == "HEAD" || c.part == "packed-refs" || c.part == "refs/heads";
        EXPECT_EQ(test::count(b->log(), line), headRead ? 1u : 0u) << b->log();
        for (test::Server* s : {&server_->server(), b.get()}) {
            EXPECT_NE(listed(s->port(), repo), "absent") << s->port();
            const size_t logBefore = s->log().size();
            for (const std::string& page : failing) {
                const HttpReply r = test::httpGet(s->port(), page);
                EXPECT_EQ(r.status, 500) << page << "\n" << r.head << r.body.substr(0, 300);
                EXPECT_EQ(r.body, kPartOfWrongKind) << page;
                EXPECT_FALSE(r.header("etag")) << page;
            }
            const test::CommandResult clone = test::runGitClient(
                {"clone", "-q", "http://127.0.0.1:" + std::to_string(s->port()) + "/" + repo + ".git",
                 dir_->sub("clone-kinds-" + c.part.substr(0, c.part.find('/')) + "-" + std::to_string(s->port()))});
            EXPECT_NE(clone.status, 0);
            EXPECT_NE(clone.err.find("this repository cannot be read"), std::string::npos) << clone.err;
            const std::string lines = s->log().substr(logBefore);
            EXPECT_EQ(test::count(lines, line), failing.size() + 1) << lines;
            EXPECT_EQ(toldLines(lines), failing.size() + 1) << lines;
        }
        // A part at fault is no move of HEAD: nothing is stored for it, and
        // the running server's lists keep the time they had, after every
        // page has met the fault.
        EXPECT_EQ(storedChanges(), stored);
        EXPECT_EQ(listed(port(), repo), "idle");

        if (c.kind == Kind::Folder) ASSERT_EQ(::rmdir(part.c_str()), 0);
        else ASSERT_EQ(::unlink(part.c_str()), 0);
        ASSERT_EQ(::rename(away.c_str(), part.c_str()), 0);
        for (test::Server* s : {&server_->server(), b.get()}) {
            for (size_t i = 0; i < pages.size(); ++i)
                EXPECT_EQ(test::comparablePage(test::get200(s->port(), pages[i])), test::comparablePage(before[i]))
                    << pages[i];
            EXPECT_EQ(listed(s->port(), repo), "idle") << s->port();
        }
        EXPECT_EQ(b->stop(SIGTERM), 0);
    }
}

// A push whose pack the server may not write into the objects folder is
// refused by git, which tells its client why, and the operator hears of
// it in one line naming the repository, git's reason and the errno; the
// repository is as it was, and takes the same push once writable again.
TEST_F(PartFaultsE2E, APushThatCannotBeWrittenIsTold) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/pushed.git";
    const std::string objects = folder("pushed") + "/objects";
    work_->write("pushed.txt", "pushed\n");
    const std::string pushedHead = work_->commit("pushed");
    const std::string headBefore = server_->git("pushed", {"rev-parse", "main"});

    ASSERT_EQ(::chmod(objects.c_str(), 0555), 0);
    const size_t logBefore = server_->server().log().size();
    const test::CommandResult refused = test::runGitClient({"push", url, "main"}, work_->path());
    ASSERT_EQ(::chmod(objects.c_str(), 0755), 0);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("unable to create temporary object directory"), std::string::npos) << refused.err;
    const std::string lines = server_->server().log().substr(logBefore);
    EXPECT_EQ(test::count(lines, "error: repository pushed: a push was refused: unpack unable to create temporary "
                                 "object directory ('objects' in its folder '" +
                                     folder("pushed") + "' is not writable by the server: EACCES)"),
              1u)
        << lines;
    EXPECT_EQ(server_->git("pushed", {"rev-parse", "main"}), headBefore);

    const test::CommandResult taken = test::runGitClient({"push", url, "main"}, work_->path());
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(server_->git("pushed", {"rev-parse", "main"}), pushedHead + "\n");
}

// The disk under a repository's folder full, then read-only: a tmpfs of
// its own mounted on the folder, holding a copy of it. A push refused there
// is told with git's reason and the errno, though the objects folder looks
// writable on the full disk; once the folder is back on its own disk the
// same push is taken.
TEST_F(PartFaultsE2E, APushOnAFullOrReadOnlyDiskIsToldWithItsErrno) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/pushed.git";
    const std::string repo = folder("pushed");
    const std::string away = repo + ".on-its-disk";
    ASSERT_EQ(::rename(repo.c_str(), away.c_str()), 0);
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
    struct PutBack {
        std::string repo, away;
        bool mounted = false;
        ~PutBack() {
            if (mounted) ::umount2(repo.c_str(), MNT_DETACH);
            ::rmdir(repo.c_str());
            ::rename(away.c_str(), repo.c_str());
        }
    } putBack{repo, away};
    if (::mount("tmpfs", repo.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
    putBack.mounted = true;
    ASSERT_EQ(test::runCommand({"cp", "-a", away + "/.", repo}).status, 0);
    work_->write("disk.txt", "a push on a disk in trouble\n");
    const std::string pushedHead = work_->commit("disk");
    const std::string headBefore = server_->git("pushed", {"rev-parse", "main"});

    // Every block taken by a file of the test's, as a disk filled by
    // something else is.
    {
        const std::string filler = repo + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        int err = 0;
        for (size_t i = 0; i < 4096 && err == 0; ++i)  // 4096 blocks are the whole disk and more
            if (::write(fd, block.data(), block.size()) < 0) err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }
    struct Case {
        const char* what;
        std::string client;  // in git's words to its user
        std::string told;    // the operator's line, whole up to its end or git's words
    } cases[] = {
        {"full", "No space left on device",
         "error: repository pushed: a push was refused: unpack unpack-objects abnormal exit (the disk under its "
         "folder '" + repo + "' is full: ENOSPC):\n"},
        {"read-only", "unable to create temporary object directory",
         "error: repository pushed: a push was refused: unpack unable to create temporary object directory ('objects' "
         "in its folder '" + repo + "' is not writable by the server: EROFS)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "read-only") {
            ASSERT_EQ(::unlink((repo + "/filler").c_str()), 0);
            ASSERT_EQ(::mount(nullptr, repo.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
                << std::strerror(errno);
        }
        const size_t logBefore = server_->server().log().size();
        const test::CommandResult refused = test::runGitClient({"push", url, "main"}, work_->path());
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(c.client), std::string::npos) << refused.err;
        const std::string lines = server_->server().log().substr(logBefore);
        EXPECT_EQ(test::count(lines, c.told), 1u) << lines;
        EXPECT_EQ(test::count(lines, "a push was refused"), 1u) << lines;
        EXPECT_EQ(server_->git("pushed", {"rev-parse", "main"}), headBefore);
    }

    ASSERT_EQ(::umount2(repo.c_str(), MNT_DETACH), 0);
    putBack.mounted = false;
    ASSERT_EQ(::rmdir(repo.c_str()), 0);
    ASSERT_EQ(::rename(away.c_str(), repo.c_str()), 0);
    const test::CommandResult taken = test::runGitClient({"push", url, "main"}, work_->path());
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(server_->git("pushed", {"rev-parse", "main"}), pushedHead + "\n");
}

}  // namespace
}  // namespace mk
