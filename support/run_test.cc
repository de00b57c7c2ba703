#include "support/run.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/departure.h"
#include "support/fd.h"
#include "support/writer.h"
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

// A child that spins is killed by the kernel at its CPU bound, by the CPU
// time it used and not by the clock: the time told is the child's own, as
// the bound counts it, so it is never below the bound it was killed at
// (the scheduler's exact count, which the reaping reports, falls a few
// percent short of it on a busy machine). A SIGKILL from anyone else, with
// the bound set but far from reached, is no CPU bound, and a child under
// its bound ends as it would without one.
TEST(RunChild, CpuBoundKillsAtTheChildsOwnTime) {
    ChildSpec spin = shell("while :; do :; done; echo never");
    spin.cpu = std::chrono::seconds(1);
    auto r = runChild(spin);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->pastCpu);
    EXPECT_EQ(r->term.kind, Term::Kind::Signal);
    EXPECT_EQ(r->term.code, 9u);
    EXPECT_GE(r->cpu.count(), 1000);
    EXPECT_LT(r->cpu.count(), 2000);
    EXPECT_EQ(r->out, "");

    ChildSpec killed = shell("kill -9 $$");
    killed.cpu = std::chrono::seconds(5);
    auto k = runChild(killed);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->term.code, 9u);
    EXPECT_FALSE(k->pastCpu);

    ChildSpec quick = shell("printf done");
    quick.cpu = std::chrono::seconds(1);
    auto q = runChild(quick);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q->term.success());
    EXPECT_FALSE(q->pastCpu);
    EXPECT_EQ(q->out, "done");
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

// A sink that keeps what it is given up to a budget of bytes, then fails
// as a full disk does.
class BudgetSink final : public Writer {
  public:
    explicit BudgetSink(size_t budget) : budget_(budget) {}
    Status write(std::string_view bytes) override {
        ++writes;
        if (out.size() + bytes.size() > budget_) return Error::E_ENOSPC;
        out.append(bytes);
        return {};
    }
    std::string out;
    size_t writes = 0;

  private:
    size_t budget_;
};

// Standard output given to a sink arrives whole, in reads of the pipe, and
// is not kept besides; the cap still bounds it, and a sink that fails stops
// a child that would never end by itself, with the sink's error.
TEST(RunChild, StandardOutputGoesToItsSink) {
    {
        BudgetSink sink(size_t(1) << 30);
        ChildSpec spec = shell("head -c 3000000 /dev/zero; printf end; printf err >&2", 4 << 20);
        spec.stdoutSink = &sink;
        auto r = runChild(spec);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->term.success());
        EXPECT_EQ(sink.out.size(), 3000003u);
        EXPECT_TRUE(sink.out.ends_with(std::string(5, '\0') + "end"));
        EXPECT_GT(sink.writes, 1u);
        EXPECT_EQ(r->out, "");
        EXPECT_EQ(r->err, "err");
    }
    struct Case {
        const char* name;
        size_t cap, budget;
        Error want;
    } cases[] = {
        {"past the cap", 4096, size_t(1) << 30, Error::StreamTooLong},
        {"the sink fails", size_t(1) << 30, 100000, Error::E_ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BudgetSink sink(c.budget);
        ChildSpec spec;
        spec.argv = {"yes"};
        spec.cap = c.cap;
        spec.stdoutSink = &sink;
        auto r = runChild(spec);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.want);
        EXPECT_LE(sink.out.size(), std::min(c.cap, c.budget));
        expectNoChildren();
    }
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

// True once no process is left in the process group `pgid` (the killed
// ones reaped by whoever inherited them). Bounded: 30 s is only how long a
// runner that leaves them behind takes to fail.
bool groupGone(pid_t pgid) {
    return test::eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30));
}

pid_t readPid(const std::string& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// A shell that starts a child of its own and waits for it, and names its
// group in `pidFile`: renamed into place once the child runs, so a reader
// only ever sees a group that was whole.
std::string groupScript(const std::string& pidFile) {
    return "sleep 1000 & echo $$ > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" + pidFile + "'; wait";
}

// A child past its deadline, or whose client has gone, is killed with all
// it started (a shell's own child here), and reaped; the call says why.
TEST(RunChild, DeadlineAndClientGoneKillTheWholeGroup) {
    test::TempDir t;
    const std::string pidFile = t.sub("pid");
    const std::string script = groupScript(pidFile);
    struct Case {
        const char* name;
        StdioMode out;
        bool deadline;
        Error error;
    } cases[] = {
        {"deadline, piped", StdioMode::Pipe, true, Error::E_ETIMEDOUT},
        {"deadline, inherited", StdioMode::Inherit, true, Error::E_ETIMEDOUT},
        {"client gone, piped", StdioMode::Pipe, false, Error::E_ECONNRESET},
        {"client gone, ignored", StdioMode::Ignore, false, Error::E_ECONNRESET},
    };
    for (const Case& c : cases) {
        pid_t pid = 0;
        if (c.deadline) {
            // The deadline runs from the spawn, so on a busy machine it can
            // pass before the shell has started its child: that run proves
            // nothing and is made again with a longer deadline.
            for (auto deadline = std::chrono::milliseconds(300); pid == 0; deadline *= 2) {
                ASSERT_LE(deadline, std::chrono::seconds(60)) << c.name << ": the shell never got going";
                ::unlink(pidFile.c_str());
                ChildSpec spec = shell(script);
                spec.stdoutMode = spec.stderrMode = c.out;
                spec.deadline = deadline;
                auto r = runChild(spec);
                ASSERT_FALSE(r.ok()) << c.name;
                EXPECT_EQ(r.error(), c.error) << c.name;
                pid = readPid(pidFile);
            }
        } else {
            // The client goes only once the group is whole.
            ::unlink(pidFile.c_str());
            int pair[2] = {-1, -1};
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ChildSpec spec = shell(script);
            spec.stdoutMode = spec.stderrMode = c.out;
            spec.client = pair[1];
            std::thread client([&] {
                test::eventually([&] { return readPid(pidFile) > 0; }, std::chrono::seconds(60));
                ::close(pair[0]);
            });
            auto r = runChild(spec);
            client.join();
            ::close(pair[1]);
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            pid = readPid(pidFile);
        }
        expectNoChildren();
        ASSERT_GT(pid, 0) << c.name;
        EXPECT_TRUE(groupGone(pid)) << c.name;
    }
    // A child that ends in time is not touched by its deadline.
    ChildSpec quick = shell("printf done");
    quick.deadline = std::chrono::seconds(600);
    auto r = runChild(quick);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "done");
    EXPECT_TRUE(r->term.success());
}

// A TCP connection on 127.0.0.1 whose `served` end is a run's client, as
// the server's socket of a request is, and whose `peer` end is the client.
struct LoopbackPair {
    FileDesc served, peer;
};
LoopbackPair loopbackPair() {
    uint16_t port = 0;
    FileDesc listening = test::listenLoopback(port);
    LoopbackPair pair;
    pair.peer.reset(test::connectLoopback(port));
    if (pair.peer.valid()) pair.served.reset(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return pair;
}

// The first `size` bytes `fd` receives, waiting at most 30 s for them.
std::string receive(int fd, size_t size) {
    std::string got;
    for (int tries = 0; got.size() < size && tries < 300; ++tries) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A client goes as a browser's stop button or a timed-out client does, by
// closing its socket (at once, or after shutting its side), or by a reset:
// each ends the run at once, with its whole group. The deadline is only
// there so that a runner that misses the going fails instead of hanging.
TEST(RunChild, AClientThatClosesOrResetsHasGone) {
    test::TempDir t;
    const std::string pidFile = t.sub("pid");
    const std::string script = groupScript(pidFile);
    enum class Way { Close, ShutThenClose, Reset };
    struct Case {
        const char* name;
        Way way;
    } cases[] = {{"closed", Way::Close}, {"its side shut, then closed", Way::ShutThenClose}, {"reset", Way::Reset}};
    for (const Case& c : cases) {
        ::unlink(pidFile.c_str());
        LoopbackPair pair = loopbackPair();
        ASSERT_TRUE(pair.served.valid()) << c.name;
        ChildSpec spec = shell(script);
        spec.client = pair.served.get();
        spec.deadline = std::chrono::seconds(30);
        std::thread client([&] {
            test::eventually([&] { return readPid(pidFile) > 0; }, std::chrono::seconds(60));
            // Bytes after the request are no going (see below); the end is.
            (void)::send(pair.peer.get(), "more", 4, MSG_NOSIGNAL);
            if (c.way == Way::ShutThenClose) ::shutdown(pair.peer.get(), SHUT_WR);
            if (c.way == Way::Reset) {
                const linger reset{1, 0};
                ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            pair.peer.reset();
        });
        auto r = runChild(spec);
        client.join();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(errorName(r.error()), errorName(Error::E_ECONNRESET)) << c.name;
        expectNoChildren();
        const pid_t pid = readPid(pidFile);
        ASSERT_GT(pid, 0) << c.name;
        EXPECT_TRUE(groupGone(pid)) << c.name;
    }
}

// Writes "go" to the child waiting on `fifo`: its reader has it open once
// a non-blocking writer may open it.
void sayGo(const std::string& fifo) {
    int w = -1;
    ASSERT_TRUE(test::eventually([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    EXPECT_EQ(::write(w, "go\n", 3), 3);
    ::close(w);
}

// A client that only shuts its side still waits for its answer. With
// nothing of the answer on the wire it is asked, with the interim answer
// an HTTP/1.1 client reads past, and the run ends by itself; with the
// answer on the wire it is sent nothing. The child waits on a FIFO the
// test writes only once the client has read what it was sent.
TEST(RunChild, AClientThatOnlyShutsItsSideWaitsForItsAnswer) {
    test::TempDir t;
    for (const bool onWire : {false, true}) {
        SCOPED_TRACE(onWire);
        const std::string fifo = t.sub(onWire ? "wire" : "none");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        LoopbackPair pair = loopbackPair();
        ASSERT_TRUE(pair.served.valid());
        ChildSpec spec = shell("read line < '" + fifo + "' && printf %s \"$line\"");
        spec.client = pair.served.get();
        spec.deadline = std::chrono::seconds(30);
        spec.answerOnWire = [onWire] { return onWire; };
        std::string asked;
        std::thread client([&] {
            (void)::send(pair.peer.get(), "more", 4, MSG_NOSIGNAL);
            ::shutdown(pair.peer.get(), SHUT_WR);
            if (!onWire) asked = receive(pair.peer.get(), kClientAsk.size());
            ASSERT_NO_FATAL_FAILURE(sayGo(fifo));
        });
        auto r = runChild(spec);
        client.join();
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        EXPECT_TRUE(r->term.success());
        EXPECT_EQ(r->out, "go");
        EXPECT_EQ(asked, onWire ? "" : std::string(kClientAsk));
        // Nothing more was sent: the client reads none past the ask.
        char byte;
        EXPECT_EQ(::recv(pair.peer.get(), &byte, 1, MSG_DONTWAIT), -1);
        expectNoChildren();
    }
}

TEST(RunChild, BytesAfterTheRequestAreNoGoing) {
    test::TempDir t;
    // A client that sends more bytes but keeps its side open is still
    // there: the run ends by itself, once the bytes have come. The child
    // waits on a FIFO the test writes only after sending them.
    const std::string fifo = t.sub("go");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LoopbackPair pair = loopbackPair();
    ASSERT_TRUE(pair.served.valid());
    ChildSpec spec = shell("read line < '" + fifo + "' && printf %s \"$line\"");
    spec.client = pair.served.get();
    spec.deadline = std::chrono::seconds(30);
    std::thread client([&] {
        ASSERT_EQ(::send(pair.peer.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
        ASSERT_NO_FATAL_FAILURE(sayGo(fifo));
    });
    auto r = runChild(spec);
    client.join();
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_TRUE(r->term.success());
    EXPECT_EQ(r->out, "go");
}

// What a child handed over at its deadline was told, for the test to wait
// on: whether it was offered, and how it ended.
class RecordedFinish final : public ChildFinish {
  public:
    explicit RecordedFinish(bool takes) : takes_(takes) {}
    bool handOver(Writer*& rest) override {
        offered = true;
        rest = &after;
        return takes_;
    }
    void finished(Result<ChildResult> run) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.emplace(std::move(run));
    }
    // How the child ended, once it has (a minute is only how long a runner
    // that never tells takes to fail).
    std::optional<Result<ChildResult>> ended() {
        test::eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return ended_.has_value();
        }, std::chrono::minutes(1));
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    bool endedYet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_.has_value();
    }

    bool offered = false;  // on the runner's thread
    StringWriter after;

  private:
    const bool takes_;
    std::mutex mutex_;
    std::optional<Result<ChildResult>> ended_;
};

// A child that writes "start", waits until the file `go` is there, writes
// what it holds and "end": held past its deadline for as long as the test
// likes, whatever the machine's speed.
ChildSpec heldChild(const std::string& go) {
    ChildSpec spec = shell("printf start; while [ ! -e \"$0\" ]; do sleep 0.02; done; cat \"$0\"; printf end");
    spec.argv.push_back(go);
    spec.deadline = std::chrono::milliseconds(100);
    return spec;
}

void release(const std::string& go, std::string_view middle) {
    test::writeFile(go + ".new", middle);
    ASSERT_EQ(::rename((go + ".new").c_str(), go.c_str()), 0);
}

// Past its deadline a child worth finishing is handed over instead of
// killed: the call fails at once, and the child runs on to its end, its
// output whole across the hand-over (the rest to the finish's writer, or
// gathered after what was read), and is reaped. One past its bound in all
// is killed and reaped, and its finish told why; one whose finish declines
// is killed at the deadline as without one.
TEST(RunChild, AChildHandedOverAtItsDeadlineRunsToItsEnd) {
    struct Case {
        const char* name;
        bool sink, takes, released;
        std::chrono::milliseconds wall;
    } cases[] = {
        {"to a sink", true, true, true, std::chrono::minutes(10)},
        {"gathered", false, true, true, std::chrono::minutes(10)},
        {"past its bound in all", true, true, false, std::chrono::milliseconds(300)},
        {"declined", true, false, false, std::chrono::minutes(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir t;
        const std::string go = t.sub("go");
        StringWriter before;
        ChildSpec spec = heldChild(go);
        if (c.sink) spec.stdoutSink = &before;
        auto finish = std::make_shared<RecordedFinish>(c.takes);
        spec.finish = finish;
        spec.finishWall = c.wall;
        auto r = runChild(spec);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::E_ETIMEDOUT);
        EXPECT_TRUE(finish->offered);
        if (!c.takes) {
            expectNoChildren();
            EXPECT_FALSE(finish->endedYet());
            EXPECT_EQ(finishingChildren(), 0u);
            continue;
        }
        EXPECT_FALSE(finish->endedYet());
        if (c.released) release(go, "middle");
        std::optional<Result<ChildResult>> ended = finish->ended();
        ASSERT_TRUE(ended.has_value()) << "the finish was never told";
        expectNoChildren();
        if (!c.released) {
            ASSERT_FALSE(ended->ok());
            EXPECT_EQ(ended->error(), Error::E_ETIMEDOUT);
            continue;
        }
        ASSERT_TRUE(ended->ok()) << errorName(ended->error());
        EXPECT_TRUE((*ended)->term.success());
        EXPECT_EQ(c.sink ? before.out + finish->after.out : (*ended)->out, "startmiddleend");
        if (!c.sink) {
            EXPECT_EQ(finish->after.out, "");
        }
    }
    EXPECT_TRUE(test::eventually([] { return finishingChildren() == 0; }));
}

// No more than kFinishingChildrenMax children run on at once: past them a
// child is killed at its deadline, its finish never offered it.
TEST(RunChild, HandOversAreBounded) {
    test::TempDir t;
    const std::string go = t.sub("go");
    std::vector<std::shared_ptr<RecordedFinish>> held;
    for (size_t i = 0; i <= kFinishingChildrenMax; ++i) {
        ChildSpec spec = heldChild(go);
        auto finish = std::make_shared<RecordedFinish>(true);
        spec.finish = finish;
        spec.finishWall = std::chrono::minutes(10);
        auto r = runChild(spec);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::E_ETIMEDOUT);
        EXPECT_EQ(finish->offered, i < kFinishingChildrenMax) << i;
        held.push_back(finish);
    }
    EXPECT_EQ(finishingChildren(), kFinishingChildrenMax);
    release(go, "");
    for (size_t i = 0; i < kFinishingChildrenMax; ++i) {
        std::optional<Result<ChildResult>> ended = held[i]->ended();
        ASSERT_TRUE(ended.has_value()) << i;
        ASSERT_TRUE(ended->ok()) << i;
        EXPECT_EQ((*ended)->out, "startend") << i;
    }
    EXPECT_FALSE(held.back()->endedYet());
    EXPECT_TRUE(test::eventually([] { return finishingChildren() == 0; }));
    expectNoChildren();
}

// A child dies with the thread that started it, even when nobody kills it:
// a server killed outright leaves no child running on.
TEST(RunChild, ChildrenDieWithTheirParentThread) {
    PipedChild child;
    std::thread starter([&] {
        auto started = spawnPiped(shell("exec sleep 1000"));
        ASSERT_TRUE(started.ok());
        child = std::move(*started);
    });
    starter.join();
    ASSERT_GT(child.pid, 0);
    // Bounded: 30 s is only how long a runner without the tie takes to fail.
    FileDesc pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
        killAndReap(child.pid);
        FAIL() << "the child outlived the thread that started it";
    }
    Term term = waitChildTerm(child.pid);
    EXPECT_EQ(term.kind, Term::Kind::Signal);
    EXPECT_EQ(term.code, static_cast<uint32_t>(SIGKILL));
}

// Stops `backend` as a cut push's is stopped, with a grace no test waits
// out, and tells whether the stop ended by itself. Bounded: a minute is only
// how long a stop that waits out its grace takes to fail. `meanwhile` runs
// while the stop does.
template <typename F>
bool stopEndsByItself(PipedChild& backend, F meanwhile) {
    const pid_t group = backend.pid;
    auto stopped = std::async(std::launch::async, [&] {
        backend.in.reset();
        stopFromBelowAndReap(backend.pid, {backend.out.get(), backend.err.get()}, std::chrono::minutes(10));
    });
    meanwhile(stopped);
    if (stopped.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
    ::kill(-group, SIGKILL);
    stopped.wait();
    return false;
}

// What a stopped push's backend looks like: the group's leader (git's
// http-backend) outlives its input and never ends by itself, its child
// (receive-pack) keeps a file on disk that it removes once its own child
// (a hook) fails. The stop kills the hook, lets the child clean up for as
// long as it takes, and then ends the leader at once rather than lend it
// the grace: the grace here is one no test waits out.
TEST(StopFromBelow, WaitsForTheCleanUpAndNotForALeaderLeftAlone) {
    test::TempDir t;
    const std::string kept = t.sub("quarantine"), hookRan = t.sub("hook"), hookFailed = t.sub("failed"),
                      go = t.sub("go");
    test::writeFile(kept, "objects");
    for (const bool slowCleanUp : {false, true}) {
        SCOPED_TRACE(slowCleanUp ? "a clean-up that waits" : "a clean-up at once");
        ::unlink(hookRan.c_str());
        ::unlink(hookFailed.c_str());
        // The child: its hook announces itself and hangs; once the hook has
        // been killed, the child (told to, in the slow case) removes the file
        // and ends.
        const std::string wait = slowCleanUp ? "until [ -e '" + go + "' ]; do sleep 0.01; done; " : "";
        const std::string child = "sh -c \": >'" + hookRan + "'; exec sleep 100000\"; : >'" + hookFailed + "'; " +
                                  wait + "rm -f '" + kept + "'";
        auto started = spawnPiped(shell("(" + child + ") & exec sleep 100000"));
        ASSERT_TRUE(started.ok());
        PipedChild backend = std::move(*started);
        ASSERT_TRUE(test::eventually([&] { return ::access(hookRan.c_str(), F_OK) == 0; })) << "the hook never ran";
        const pid_t group = backend.pid;
        const bool ended = stopEndsByItself(backend, [&](std::future<void>& stopped) {
            if (!slowCleanUp) return;
            // Its hook gone, the child is still at work: the stop waits on it.
            EXPECT_TRUE(test::eventually([&] { return ::access(hookFailed.c_str(), F_OK) == 0; }));
            EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
            test::writeFile(go, "");
        });
        ASSERT_TRUE(ended) << "the stop waited on a leader left alone";
        EXPECT_NE(::access(kept.c_str(), F_OK), 0) << "the child did not clean up";
        EXPECT_TRUE(groupGone(group));
        expectNoChildren();
        test::writeFile(kept, "objects");
    }
}

// A push cut before its pack: the leader copies the body to its child and,
// its own input ended short, would go on for ever without closing the
// child's; the child, blocked on that input, has nothing below it to kill.
// The stop ends the leader first, so that the child reads the end of its
// input and cleans up by itself, at once rather than after the grace.
TEST(StopFromBelow, EndsTheLeaderSoThatItsChildReadsTheEnd) {
    test::TempDir t;
    const std::string kept = t.sub("quarantine"), reading = t.sub("reading");
    test::writeFile(kept, "objects");
    // The leader's output is the child's input, held open while it sleeps.
    ChildSpec spec;
    spec.argv = {"bash", "-c",
                 "exec > >(: >'" + reading + "'; while read -r line; do :; done; rm -f '" + kept +
                     "'); exec sleep 100000"};
    auto started = spawnPiped(spec);
    ASSERT_TRUE(started.ok());
    PipedChild backend = std::move(*started);
    ASSERT_TRUE(test::eventually([&] { return ::access(reading.c_str(), F_OK) == 0; })) << "the child never ran";
    const pid_t group = backend.pid;
    ASSERT_TRUE(stopEndsByItself(backend, [](std::future<void>&) {}))
        << "the stop waited on a child whose input never ended";
    EXPECT_NE(::access(kept.c_str(), F_OK), 0) << "the child did not clean up";
    EXPECT_TRUE(groupGone(group));
    expectNoChildren();
}

}  // namespace
}  // namespace mk
