#include "support/run.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

ChildSpec shell(const std::string& script, size_t cap = 1 << 20) {
    ChildSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.cap = cap;
    return spec;
}

// No child of this process may be left behind, running or as a zombie.
void expectNoChildren() {
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunChild, CapturesBothStreamsAndTheExit) {
    auto r = runChild(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->term.kind, Term::Kind::Exited);
    EXPECT_EQ(r->term.code, 3u);
    EXPECT_FALSE(r->term.success());

    auto killed = runChild(shell("kill -9 $$"));
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->term.kind, Term::Kind::Signal);
    EXPECT_EQ(killed->term.code, 9u);
    expectNoChildren();
}

TEST(RunChild, GitVersion) {
    ChildSpec spec;
    spec.argv = {"git", "--version"};
    spec.cap = 1024;
    auto r = runChild(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->term.success());
    EXPECT_TRUE(r->out.starts_with("git version ")) << r->out;
}

TEST(RunChild, StandardInputIsEmpty) {
    auto r = runChild(shell("cat; echo end"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "end\n");
}

TEST(RunChild, FullStderrDoesNotBlockTheChild) {
    // 600 KB on stderr before anything on stdout: both pipes must be read
    // together, or the child blocks on a full pipe and this never returns.
    auto r = runChild(shell("head -c 600000 /dev/zero >&2; echo done"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->err.size(), 600000u);
    EXPECT_EQ(r->out, "done\n");
}

TEST(RunChild, OutputPastTheCapKillsAndReapsTheChild) {
    auto start = std::chrono::steady_clock::now();
    // `yes` never ends by itself: the runner must stop it.
    ChildSpec spec;
    spec.argv = {"yes"};
    spec.cap = 1024;
    auto r = runChild(spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorName(r.error()), "StreamTooLong");
    auto errOnly = runChild(shell("while :; do echo xxxxxxxx >&2; done", 4096));
    ASSERT_FALSE(errOnly.ok());
    EXPECT_EQ(errorName(errOnly.error()), "StreamTooLong");
    // Generous: the cap stops both within milliseconds; a runner that read
    // on past it would be stopped by nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    expectNoChildren();

    // Exactly the cap is still fine.
    auto exact = runChild(shell("head -c 1024 /dev/zero", 1024));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->out.size(), 1024u);
}

TEST(RunChild, WorkingDirectoryHandleAndModes) {
    test::TempDir dir;
    test::writeFile(dir.sub("marker"), "here");
    FileDesc d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ChildSpec spec = shell("cat marker; echo hidden >&2");
    spec.cwdFd = d.get();
    spec.stderrMode = StdioMode::Ignore;
    auto r = runChild(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "here");
    EXPECT_EQ(r->err, "");
}

TEST(RunChild, SpawnFailureIsAnError) {
    ChildSpec spec;
    spec.argv = {"/nonexistent/program"};
    auto r = runChild(spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorName(r.error()), "ENOENT");
    expectNoChildren();
}

TEST(RunChild, ExplicitEnvironmentReplacesTheServers) {
    std::vector<std::string> env = {"ONLY=this", "PATH=/usr/bin:/bin"};
    ChildSpec spec = shell("env | sort");
    spec.env = &env;
    auto r = runChild(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->out.find("ONLY=this\n"), std::string::npos);
    EXPECT_EQ(r->out.find("HOME="), std::string::npos);
}

}  // namespace
}  // namespace mk
