// A mirror's first clone stopped midway, seen from outside: what a stopped
// `git clone --mirror` leaves is cloned again at the next start, a server
// stopped while it clones leaves nothing that a later start takes for the
// mirror, and what such a stop leaves is cleaned at the next start unless
// another server is still using it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/mirrors.h"
#include "repo/repo_map.h"
#include "testlib/testlib.h"

extern char** environ;

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FixtureRepo;
using test::Server;
using test::TempDir;

// A source whose pack is far larger than the point where the transfer is
// held: a file of bytes that do not compress.
FixtureRepo bigSource(const std::string& path) {
    FixtureRepo src = FixtureRepo::init(path);
    std::mt19937 random(7);
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    src.write("blob.bin", bytes);
    src.write("README.md", "# big\n");
    src.commit("big");
    return src;
}

// Half the source's pack: the clone is held with a pack being written.
constexpr size_t kMidPack = 512 * 1024;

// An upload-pack that passes `bytes` of its answer on, then creates
// `held` and holds the transfer there. Whoever stops the clone ends it;
// the sleep only bounds it should nobody do so.
//
// The answer is a conversation: upload-pack writes its capabilities a few
// bytes at a time and then waits for the client, so the bytes must go on
// as they come and be counted as bytes. dd counts reads (a short read is a
// block), and reading each small write apart it stopped inside the
// capabilities, holding a clone that never got to its pack; with whole
// blocks, or head's buffered output, nothing reaches the client at all.
std::string writeStallingUploadPack(const TempDir& dir, size_t bytes) {
    const std::string script = dir.sub("stalling-upload-pack");
    test::writeFile(script, "#!/bin/sh\n"
                            "git upload-pack \"$@\" | { stdbuf -o0 head -c " +
                                std::to_string(bytes) + "; : > '" + dir.sub("held") + "'; exec sleep 120; }\n");
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
}

// The state line of process `pid`, read while it lives; empty once it has
// ended, which it may between the listing of /proc and the read (ESRCH).
std::string statOfLiving(const char* pid) {
    const int fd = ::open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The processes of group `pgid` that have not ended (a zombie has).
bool groupRuns(pid_t pgid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string text = statOfLiving(e->d_name);
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and ")".
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(fields >> state >> ppid >> pgrp)) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') found = true;
    }
    ::closedir(proc);
    return found;
}

// Whether a directory of `mirrorDir` (a clone, or a clone's temporary)
// holds a pack being received: git's index-pack starts apart from the
// transfer, so the hold alone does not say it has begun.
bool packBeingReceived(const std::string& mirrorDir) {
    bool found = false;
    DIR* d = ::opendir(mirrorDir.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string packs = mirrorDir + "/" + e->d_name + "/objects/pack";
        DIR* p = ::opendir(packs.c_str());
        if (p == nullptr) continue;
        while (const dirent* f = ::readdir(p)) {
            if (std::string_view(f->d_name).starts_with("tmp_pack_")) found = true;
        }
        ::closedir(p);
    }
    ::closedir(d);
    return found;
}

// Runs `git clone --mirror` from `url` into `dest` through `uploadPack`,
// and kills it with all it started once the transfer is held (and, with
// `midPack`, once the pack is being written): what a clone whose machine
// or server died at that point leaves.
void interruptedClone(const TempDir& dir, const std::string& uploadPack, const std::string& url,
                      const std::string& dest, bool midPack) {
    std::vector<std::string> args = {"git", "clone", "-q", "--mirror", "--upload-pack=" + uploadPack, url, dest};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t files;
    ASSERT_EQ(posix_spawnattr_init(&attr), 0);
    ASSERT_EQ(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP), 0);
    ASSERT_EQ(posix_spawnattr_setpgroup(&attr, 0), 0);
    ASSERT_EQ(posix_spawn_file_actions_init(&files), 0);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "git", &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    const std::string mirrorDir = dest.substr(0, dest.rfind('/'));
    const bool held = eventually(
        [&] { return ::access(dir.sub("held").c_str(), F_OK) == 0 && (!midPack || packBeingReceived(mirrorDir)); });
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(held) << "the clone never reached the hold";
    ASSERT_TRUE(eventually([&] { return !groupRuns(pid); })) << "the clone's group outlived its kill";
}

std::vector<std::string> cloneTempsIn(const std::string& mirrorDir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(mirrorDir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.starts_with(kCloneTempPrefix)) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

std::string lsRemote(uint16_t port, const std::string& name) {
    return test::runCommand({"git", "ls-remote", "http://127.0.0.1:" + std::to_string(port) + "/" + name + ".git"},
                            "", FixtureRepo::gitEnv())
        .out;
}

std::vector<std::string> serverArgs(const TempDir& dir, const std::string& mirror) {
    return {"--datadir", dir.sub("data"), "--mirrordir", dir.sub("mirrors"), "--owneddir", dir.sub("owned"),
            "--mirror", mirror};
}

// What `git clone --mirror` leaves when it is killed, before any byte of
// the answer and midway through the pack, stands where the mirror is looked
// for: the next start clones it again and serves the source's refs.
TEST(MirrorCloneE2E, WhatAStoppedCloneLeftIsClonedAgain) {
    struct Case {
        const char* when;
        size_t passed;     // bytes of the answer the clone got
        bool partialPack;  // the leftover holds a pack being received
    };
    const Case cases[] = {
        {"before any byte of the answer", 0, false},
        {"midway through the pack", kMidPack, true},
    };
    TempDir shared;
    FixtureRepo src = bigSource(shared.sub("src"));
    const std::string url = "file://" + src.path();
    const std::string dirName = *mirrorDirName(url);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        TempDir dir;
        ASSERT_EQ(::mkdir(dir.sub("mirrors").c_str(), 0755), 0);
        const std::string leftover = dir.sub("mirrors/" + dirName);
        interruptedClone(dir, writeStallingUploadPack(dir, c.passed), url, leftover, c.partialPack);

        // The leftover is what git leaves: a repository with its remote and
        // no ref, and in the second case a pack being received.
        FixtureRepo left(leftover);
        EXPECT_EQ(left.git({"config", "remote.origin.url"}), url + "\n");
        EXPECT_EQ(left.git({"for-each-ref"}), "");
        const bool packing = !test::runCommand({"sh", "-c", "ls '" + leftover + "'/objects/pack | grep tmp_pack_"},
                                               "", {}, false)
                                  .out.empty();
        EXPECT_EQ(packing, c.partialPack);

        Server server({.args = serverArgs(dir, "m," + url), .addDirs = false});
        ASSERT_TRUE(server.running()) << server.log();
        EXPECT_NE(server.log().find("info(mirror): cloning 'm' to '" + dirName + "'"), std::string::npos)
            << server.log();
        EXPECT_EQ(lsRemote(server.port(), "m"), src.head() + "\tHEAD\n" + src.head() + "\trefs/heads/main\n");
        EXPECT_EQ(test::httpGet(server.port(), "/m/tree/-/README.md").status, 200);
        EXPECT_EQ(cloneTempsIn(dir.sub("mirrors")), std::vector<std::string>{});
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    }
}

// A server stopped with SIGTERM while it makes a mirror's first clone
// leaves nothing where the mirror is looked for; the next start clones it
// whole, serves the source's refs and removes what the stopped clone left.
// A stand-in git first on the search path sends the server's clone through
// an upload-pack that holds the transfer midway, so the stop comes while
// the clone runs, however fast the machine.
TEST(MirrorCloneE2E, AServerStoppedDuringAFirstCloneLeavesNoMirror) {
    TempDir dir;
    FixtureRepo src = bigSource(dir.sub("src"));
    const std::string url = "file://" + src.path();
    const std::string dirName = *mirrorDirName(url);
    const std::string uploadPack = writeStallingUploadPack(dir, kMidPack);
    const std::string realGit = test::trimmed(test::runCommand({"sh", "-c", "command -v git"}).out);
    ASSERT_FALSE(realGit.empty());
    ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0755), 0);
    // The clone's process id, which leads the group of all it starts.
    test::writeFile(dir.sub("bin/git"), "#!/bin/sh\n"
                                        "case \" $* \" in *\" clone \"*)\n"
                                        "  echo $$ > '" + dir.sub("clone.pid") + "'\n"
                                        "  n=$#\n"
                                        "  for a; do\n"
                                        "    [ \"$a\" = --end-of-options ] && set -- \"$@\" --upload-pack='" +
                                            uploadPack + "'\n"
                                        "    set -- \"$@\" \"$a\"\n"
                                        "  done\n"
                                        "  shift $n ;;\n"
                                        "esac\n"
                                        "exec '" + realGit + "' \"$@\"\n");
    ASSERT_EQ(::chmod(dir.sub("bin/git").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    const std::string mirrors = dir.sub("mirrors");
    {
        Server server({.args = serverArgs(dir, "m," + url),
                       .env = {{"PATH", dir.sub("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}},
                       .addDirs = false,
                       .waitReady = false});
        ASSERT_TRUE(
            eventually([&] { return ::access(dir.sub("held").c_str(), F_OK) == 0 && packBeingReceived(mirrors); }))
            << server.log();
        EXPECT_EQ(server.stop(SIGTERM), 128 + SIGTERM) << server.log();
        const pid_t clone = static_cast<pid_t>(std::stol(test::readFile(dir.sub("clone.pid"))));
        ASSERT_TRUE(eventually([&] { return !groupRuns(clone); })) << "the clone outlived its server";
    }
    EXPECT_NE(::access((mirrors + "/" + dirName).c_str(), F_OK), 0) << "a stopped clone stands as the mirror";

    Server server({.args = serverArgs(dir, "m," + url), .addDirs = false});
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(lsRemote(server.port(), "m"), src.head() + "\tHEAD\n" + src.head() + "\trefs/heads/main\n");
    EXPECT_EQ(test::httpGet(server.port(), "/m/tree/-/README.md").status, 200);
    EXPECT_NE(server.log().find("info(mirror): removed '" + std::string(kCloneTempPrefix) + dirName + "-"),
              std::string::npos)
        << server.log();
    EXPECT_EQ(cloneTempsIn(mirrors), std::vector<std::string>{});
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// At start-up, a temporary that no server holds is removed; one another
// server holds (its clone under way) stays whole, as does anything that
// is not a temporary.
TEST(MirrorCloneE2E, StartUpRemovesOnlyTheTemporariesNobodyHolds) {
    TempDir dir;
    FixtureRepo src = FixtureRepo::init(dir.sub("src"));
    src.write("a.txt", "a\n");
    src.commit("a");
    const std::string url = "file://" + src.path();
    const std::string dirName = *mirrorDirName(url);
    const std::string mirrors = dir.sub("mirrors");
    ASSERT_EQ(::mkdir(mirrors.c_str(), 0755), 0);
    const std::string prefix = std::string(kCloneTempPrefix) + dirName + "-";

    struct Entry {
        std::string name;
        bool directory;
        bool held;  // by an flock, as a server making a clone holds it
        bool kept;
    };
    const Entry entries[] = {
        {prefix + "00000000000000aa", true, false, false},
        {prefix + "00000000000000bb", true, true, true},
        {std::string(kCloneTempPrefix) + "not-a-directory", false, false, true},
        {"notes", true, false, true},
    };
    std::vector<FileDesc> locks;
    for (const Entry& e : entries) {
        const std::string path = mirrors + "/" + e.name;
        if (!e.directory) {
            test::writeFile(path, "x\n");
            continue;
        }
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((path + "/objects").c_str(), 0755), 0);
        test::writeFile(path + "/objects/partial", "x\n");
        if (e.held) {
            FileDesc fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
            locks.push_back(std::move(fd));
        }
    }

    Server server({.args = serverArgs(dir, "m," + url), .addDirs = false});
    ASSERT_TRUE(server.running()) << server.log();
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        const std::string inside = mirrors + "/" + e.name + (e.directory ? "/objects/partial" : "");
        EXPECT_EQ(::access(inside.c_str(), F_OK) == 0, e.kept);
    }
    // The mirror itself was cloned beside them.
    EXPECT_EQ(lsRemote(server.port(), "m"), src.head() + "\tHEAD\n" + src.head() + "\trefs/heads/main\n");
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// A mirror of an empty repository has no ref either, but it was cloned
// whole: it is the mirror, and later starts do not clone it again. One
// cloned by hand, which no start can tell from a stopped clone, is cloned
// again once, and is then known to be whole.
TEST(MirrorCloneE2E, AMirrorOfAnEmptyRepositoryIsClonedOnce) {
    struct Case {
        const char* how;
        bool byHand;
    };
    const Case cases[] = {{"cloned by the server", false}, {"cloned by hand", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        FixtureRepo src = FixtureRepo::init(dir.sub("empty"), true);
        const std::string url = "file://" + src.path();
        const std::string dirName = *mirrorDirName(url);
        ASSERT_EQ(::mkdir(dir.sub("mirrors").c_str(), 0755), 0);
        if (c.byHand)
            test::runCommand({"git", "clone", "-q", "--mirror", url, dirName}, dir.sub("mirrors"), FixtureRepo::gitEnv());
        const std::string cloning = "info(mirror): cloning 'e' to '" + dirName + "'";
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            Server server({.args = serverArgs(dir, "e," + url), .addDirs = false});
            ASSERT_TRUE(server.running()) << server.log();
            const bool cloned = server.log().find(cloning) != std::string::npos;
            EXPECT_EQ(cloned, start == 1) << server.log();
            EXPECT_EQ(test::httpGet(server.port(), "/e/").status, 200);
            EXPECT_EQ(lsRemote(server.port(), "e"), "");
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
        }
    }
}

// Two servers started together on one data directory find a mirror's
// directory half-made. One clones it again; the other waits for that clone,
// saying so, and serves what it put in place: both serve the source's
// refs, and neither's clone is swapped out from under it. A stand-in git
// first on the search path holds each clone at its start until the test
// lets it go, so that both servers are at this step together, however the
// machine schedules them: two clones held at once would be two servers
// cloning.
TEST(MirrorCloneE2E, TwoServersStartedTogetherOnAHalfMadeMirrorBothServeIt) {
    TempDir dir;
    FixtureRepo src = FixtureRepo::init(dir.sub("src"));
    src.write("README.md", "# m\n");
    src.commit("m");
    const std::string url = "file://" + src.path();
    const std::string dirName = *mirrorDirName(url);
    const std::string mirrors = dir.sub("mirrors");
    ASSERT_EQ(::mkdir(mirrors.c_str(), 0755), 0);
    // The tables are made first: making them is not what this test races.
    {
        Server first({.args = {"--datadir", dir.sub("data"), "--mirrordir", mirrors, "--owneddir", dir.sub("owned")},
                      .addDirs = false});
        ASSERT_TRUE(first.running()) << first.log();
        EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    }
    interruptedClone(dir, writeStallingUploadPack(dir, 0), url, mirrors + "/" + dirName, false);
    ASSERT_EQ(FixtureRepo(mirrors + "/" + dirName).git({"for-each-ref"}), "");

    const std::string realGit = test::trimmed(test::runCommand({"sh", "-c", "command -v git"}).out);
    ASSERT_FALSE(realGit.empty());
    ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.sub("clones").c_str(), 0755), 0);
    test::writeFile(dir.sub("bin/git"), "#!/bin/sh\n"
                                        "case \" $* \" in *\" clone \"*)\n"
                                        "  : > '" + dir.sub("clones") + "/'$$\n"
                                        "  i=0\n"
                                        "  while [ ! -e '" + dir.sub("go") + "' ] && [ $i -lt 1200 ]; do\n"
                                        "    sleep 0.1; i=$((i+1))\n"
                                        "  done ;;\n"
                                        "esac\n"
                                        "exec '" + realGit + "' \"$@\"\n");
    ASSERT_EQ(::chmod(dir.sub("bin/git").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {
        {"PATH", dir.sub("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    std::vector<std::string> args = serverArgs(dir, "m," + url);
    args.insert(args.end(), {"--mirrors-disable-pull-poll", "true"});
    Server a({.args = args, .env = env, .addDirs = false, .waitReady = false});
    Server b({.args = args, .env = env, .addDirs = false, .waitReady = false});
    auto clonesHeld = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.sub("clones"))) ++n;
        return n;
    };
    const std::string waiting = "info(mirror): waiting for another server's clone of 'm' into '" + dirName + "'";
    const bool together = eventually([&] {
        return clonesHeld() >= 2 ||
               (clonesHeld() == 1 && (a.log().find(waiting) != std::string::npos ||
                                      b.log().find(waiting) != std::string::npos));
    });
    ASSERT_TRUE(together) << a.log() << b.log();
    EXPECT_EQ(clonesHeld(), 1u) << a.log() << b.log();
    test::writeFile(dir.sub("go"), "");

    for (Server* s : {&a, &b}) {
        ASSERT_TRUE(s->waitForLog("started pool with", 30s)) << s->log();
        EXPECT_EQ(lsRemote(s->port(), "m"), src.head() + "\tHEAD\n" + src.head() + "\trefs/heads/main\n") << s->log();
        EXPECT_EQ(test::httpGet(s->port(), "/m/tree/-/README.md").status, 200) << s->log();
    }
    const std::string used = "' was cloned whole by another server meanwhile: used";
    EXPECT_NE((a.log() + b.log()).find(used), std::string::npos) << a.log() << b.log();
    EXPECT_EQ(cloneTempsIn(mirrors), std::vector<std::string>{});
    EXPECT_EQ(clonesHeld(), 1u);
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

}  // namespace
}  // namespace mk
