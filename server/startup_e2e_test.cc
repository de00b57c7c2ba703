// The server process from outside: start-up lines and stops, options by flag
// and by variable, the worker pool, and a clean shutdown on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "server/pool.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::runServerToExit;
using test::Server;
using test::ServerConfig;

size_t positionOf(const std::string& log, std::string_view text) {
    size_t p = log.find(text);
    EXPECT_NE(p, std::string::npos) << "missing \"" << text << "\" in:\n" << log;
    return p;
}

TEST(StartupE2E, LogsInOrderAndStopsCleanlyOnSigterm) {
    Server server({.args = {"--nproc", "3"}});
    ASSERT_TRUE(server.running());
    EXPECT_EQ(test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n").substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::string log = server.log();
    size_t datadir = positionOf(log, "debug: datadir: " + server.dataDir() + "\n");
    size_t listening = positionOf(log, "debug: listening on :" + std::to_string(server.port()) + "\n");
    size_t pool = positionOf(log, "debug: started pool with 3 threads\n");
    size_t caught = positionOf(log, "\ninfo: caught signal: 15\ninfo: exiting safely...\n");
    // The shut-down socket ends the accept loop; that is no error.
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    EXPECT_LT(datadir, listening);
    EXPECT_LT(listening, pool);
    EXPECT_LT(pool, caught);
}

TEST(StartupE2E, SigintServesWhatIsQueuedBeforeExiting) {
    Server server({.args = {"--nproc", "1"}});
    // Occupy the only worker with a connection that sends nothing yet.
    int blocker = test::connectLoopback(server.port());
    ASSERT_GE(blocker, 0);
    std::this_thread::sleep_for(200ms);
    int queued[5];
    for (int& fd : queued) {
        fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        std::string req = "GET /x HTTP/1.1\r\nhost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    }
    std::this_thread::sleep_for(300ms);  // let the accept loop queue them
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.waitForLog("exiting safely...", 10s));
    ::shutdown(blocker, SHUT_WR);  // frees the worker
    for (int fd : queued) {
        EXPECT_EQ(test::readUntilClosed(fd).substr(0, 9), "HTTP/1.1 ");
        ::close(fd);
    }
    ::close(blocker);
    EXPECT_EQ(server.waitExit(20s), 0);
    EXPECT_NE(server.log().find("caught signal: 2"), std::string::npos);
}

TEST(StartupE2E, QueuedConnectionsAreServedNewestFirst) {
    Server server({.args = {"--nproc", "1"}});
    int blocker = test::connectLoopback(server.port());
    ASSERT_GE(blocker, 0);
    std::this_thread::sleep_for(200ms);
    // Queued one after another while the only worker waits on `blocker`.
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        std::string req = "GET /robots.txt HTTP/1.1\r\nhost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        queued.push_back(fd);
        std::this_thread::sleep_for(100ms);
    }
    ::shutdown(blocker, SHUT_WR);
    // Each answer is read whole as it arrives; the worker serves one at a
    // time, so the order of arrival is the order of service.
    std::vector<int> order;
    std::vector<bool> done(queued.size(), false);
    for (int round = 0; round < 400 && order.size() < queued.size(); ++round) {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < queued.size(); ++i)
            if (!done[i]) fds.push_back({queued[i], POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            size_t i = static_cast<size_t>(std::find(queued.begin(), queued.end(), p.fd) - queued.begin());
            EXPECT_EQ(test::readUntilClosed(p.fd).substr(0, 15), "HTTP/1.1 200 OK");
            done[i] = true;
            order.push_back(static_cast<int>(i));
        }
    }
    // The newest goes first. After it, the others may have waited the
    // queue's bound (kQueueWaitMax) while it was served, and then go oldest
    // first: that order is shown with a given clock in pool_test.cc.
    ASSERT_EQ(order.size(), queued.size());
    EXPECT_EQ(order.front(), 3);
    for (int fd : queued) ::close(fd);
    ::close(blocker);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(StartupE2E, OptionsFromTheEnvironmentAndTheCommandLine) {
    uint16_t envPort = test::freePort();
    {
        Server server({.env = {{"PORT", std::to_string(envPort)}, {"NPROC", "2"}}, .addPort = false});
        EXPECT_TRUE(server.waitForLog("listening on :" + std::to_string(envPort) + "\n", 1s));
        EXPECT_TRUE(server.waitForLog("started pool with 2 threads", 1s));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
        // The command line wins over the variable.
        uint16_t argPort = test::freePort();
        Server server({.args = {"--port", std::to_string(argPort), "--nproc", "2"},
                       .env = {{"PORT", std::to_string(envPort)}, {"NPROC", "5"}},
                       .addPort = false});
        EXPECT_TRUE(server.waitForLog("listening on :" + std::to_string(argPort) + "\n", 1s));
        EXPECT_TRUE(server.waitForLog("started pool with 2 threads", 1s));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(StartupE2E, WorkerCountWithoutTheOption) {
    uint32_t expected = settleWorkerCount(std::nullopt);
    for (const char* nproc : {"", "four", "0"}) {
        std::vector<std::string> args;
        if (*nproc != '\0') args = {"--nproc", nproc};
        Server server({.args = args});
        EXPECT_TRUE(server.waitForLog("started pool with " + std::to_string(expected) + " threads", 1s))
            << "nproc \"" << nproc << "\":\n" << server.log();
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(StartupE2E, DataDirectoryDefaults) {
    test::TempDir base;
    {
        // XDG_DATA_HOME wins over HOME; the directory is created with its
        // parents on the first start.
        Server server({.env = {{"XDG_DATA_HOME", base.sub("xdg/deeper")}}, .addDirs = false});
        EXPECT_TRUE(server.waitForLog("datadir: " + base.sub("xdg/deeper/morvane.kevra") + "\n", 1s));
        EXPECT_EQ(::access(base.sub("xdg/deeper/morvane.kevra").c_str(), F_OK), 0);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
        Server server({.env = {{"HOME", base.sub("home")}}, .addDirs = false});
        EXPECT_TRUE(server.waitForLog("datadir: " + base.sub("home/.local/share/morvane.kevra") + "\n", 1s));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(StartupE2E, StartupStops) {
    test::TempDir dir;
    test::writeFile(dir.sub("file"), "not a directory");
    const std::string datadir = dir.sub("d");
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        std::string expected;
    } cases[] = {
        {"unrecognized", {"--port=7000"}, {}, {}, "Unrecognized argument: --port=7000\n"},
        {"empty name", {"--"}, {}, {}, "Unrecognized argument: --\n"},
        {"no dashes", {"port", "7000"}, {}, {}, "error: BadFlag\n"},
        {"lone dash", {"-"}, {}, {}, "error: BadFlag\n"},
        {"no value", {"--datadir", datadir, "--port"}, {}, {}, "missing value after --port"},
        {"port too big", {"--datadir", datadir, "--port", "65536"}, {}, {}, "bad --port\n"},
        {"port with letters", {"--datadir", datadir, "--port", "80x"}, {}, {}, "bad --port\n"},
        {"negative port", {"--datadir", datadir, "--port", "-1"}, {}, {}, "bad --port\n"},
        {"signed port", {"--datadir", datadir, "--port", "+80"}, {}, {}, "bad --port\n"},
        {"bad port from the environment", {"--datadir", datadir}, {{"PORT", "x"}}, {}, "bad --port\n"},
        {"odd secret", {"--datadir", datadir, "--port", "0", "--session-secret", "abc"}, {}, {},
         "error: InvalidCharacter\n"},
        {"secret beyond f", {"--datadir", datadir, "--port", "0", "--session-secret", "zz"}, {}, {},
         "error: Overflow\n"},
        {"datadir under a file", {"--datadir", dir.sub("file/sub"), "--port", "0"}, {}, {},
         "failed to open datadir: ENOTDIR\n"},
        {"traces endpoint", {"--datadir", datadir, "--port", "0", "--otel-exporter-otlp-traces-endpoint", "/v1/traces"},
         {}, {}, "failed to parse traces endpoint: InvalidFormat\n"},
        {"traces endpoint port",
         {"--datadir", datadir, "--port", "0", "--otel-exporter-otlp-traces-endpoint", "http://x:99999/"}, {}, {},
         "failed to parse traces endpoint: InvalidPort\n"},
        {"no data directory at all", {"--port", "0"}, {}, {"HOME", "XDG_DATA_HOME"}, "no data directory"},
    };
    for (const auto& c : cases) {
        auto r = runServerToExit(c.args, c.env, 30s, c.unset);
        EXPECT_EQ(r.status, 1) << c.name << ":\n" << r.log;
        EXPECT_NE(r.log.find(c.expected), std::string::npos) << c.name << ":\n" << r.log;
        EXPECT_EQ(r.log.find("panic"), std::string::npos) << c.name;
    }
}

TEST(StartupE2E, GitVersionProbe) {
    // A stand-in git first on the search path shows how start-up reads it.
    test::TempDir bin;
    auto fakeGit = [&](const std::string& script) {
        test::writeFile(bin.sub("git"), "#!/bin/sh\n" + script + "\n");
        ::chmod(bin.sub("git").c_str(), 0755);
    };
    const std::string path = bin.path() + ":/usr/bin:/bin";
    struct {
        const char* script;
        int status;
        const char* expected;
    } cases[] = {
        {"echo 'not git'", 1, "git --version printed an unexpected text"},
        {"echo 'git version 2.0'; exit 3", 1, "git --version failed"},
        {"head -c 2000 /dev/zero", 1, "error: StreamTooLong"},
        {"printf 'git version 9.9 (custom build)\\n\\n'", 0, "datadir: "},
    };
    for (const auto& c : cases) {
        fakeGit(c.script);
        test::TempDir data;
        std::vector<std::string> args = {"--datadir", data.path(), "--port", std::to_string(test::freePort())};
        if (c.status == 0) {
            Server server({.args = args, .env = {{"PATH", path}}, .addPort = false, .addDirs = false});
            EXPECT_TRUE(server.running()) << c.script << "\n" << server.log();
            EXPECT_EQ(server.stop(SIGTERM), 0);
            continue;
        }
        auto r = runServerToExit(args, {{"PATH", path}});
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.log;
        EXPECT_NE(r.log.find(c.expected), std::string::npos) << c.script << "\n" << r.log;
    }
    test::TempDir empty;
    auto missing = runServerToExit({"--port", "0"}, {{"PATH", empty.path()}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.log.find("error: ENOENT"), std::string::npos) << missing.log;
}

TEST(StartupE2E, UnrecognizedArgumentTouchesNothing) {
    test::TempDir dir;
    auto r = runServerToExit({"--datadir", dir.sub("never"), "--bogus", "1"}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(::access(dir.sub("never").c_str(), F_OK), 0);
}

TEST(StartupE2E, AcceptErrorsDoNotSpin) {
    // With almost no descriptors left, accept fails with EMFILE; the loop
    // must log and back off rather than spin and flood the log.
    Server server({.args = {"--nproc", "1"}, .waitReady = true});
    ASSERT_TRUE(server.running());
    auto limit = test::runCommand({"prlimit", "--pid", std::to_string(server.pid()), "--nofile=8:8"});
    ASSERT_EQ(limit.status, 0);
    std::vector<int> held;
    for (int i = 0; i < 12; ++i) {
        int fd = test::connectLoopback(server.port());
        if (fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    std::string log = server.log();
    size_t lines = 0;
    for (size_t p = 0; (p = log.find("server.accept: EMFILE", p)) != std::string::npos; ++p) ++lines;
    EXPECT_GT(lines, 0u) << log;
    EXPECT_LT(lines, 200u);  // about 20 a second with the pause; thousands without
    EXPECT_TRUE(server.running());
    for (int fd : held) ::close(fd);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace mk
