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
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/pool.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::runServerToExit;
using test::Server;
using test::ServerConfig;

size_t positionOf(const std::string& log, std::string_view text) {
    size_t p = log.find(text);
    EXPECT_NE(p, std::string::npos) << "missing \"" << text << "\" in:\n" << log;
    return p;
}

// A wait for something the server does, seen from outside. The bound is
// only reached when the server never does it.
constexpr auto kSignalWait = 30s;

// The kernel's view of TCP on 127.0.0.1: the listening socket on `port`
// and both ends of each connection to it, so a test can see what the
// server has done with a connection without timing it.
struct TcpTable {
    struct End {
        size_t unsent = 0;  // sent, not yet acknowledged by the peer
        size_t unread = 0;  // received, not yet read by the owner
    };
    bool listening = false;
    size_t acceptQueue = 0;            // connections not yet accepted
    std::map<uint16_t, End> server;    // the server's ends, by client port
    std::map<uint16_t, End> client;    // the clients' ends, by client port
};

TcpTable tcpTable(uint16_t port) {
    TcpTable t;
    std::istringstream in(test::readFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // "sl local rem st tx_queue:rx_queue ...", addresses as HEX:HEX.
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
        auto portOf = [](const std::string& address) {
            return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        size_t colon = queues.find(':');
        TcpTable::End end{std::stoul(queues.substr(0, colon), nullptr, 16),
                          std::stoul(queues.substr(colon + 1), nullptr, 16)};
        if (portOf(local) == port && state == "0A") {
            t.listening = true;
            t.acceptQueue = end.unread;  // a listener's queue is its pending connections
        } else if (portOf(local) == port && state == "01") {
            t.server[portOf(remote)] = end;
        } else if (portOf(remote) == port && state == "01") {
            t.client[portOf(local)] = end;
        }
    }
    return t;
}

uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}


// True once the server has taken every connection in `fds` from the
// listening socket and read all they sent: each either still open with
// nothing unread on the server's end, or already answered.
bool allTaken(uint16_t port, const std::vector<int>& fds) {
    return eventually([&] {
        TcpTable t = tcpTable(port);
        if (!t.listening || t.acceptQueue != 0) return false;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) continue;  // answered
            auto server = t.server.find(localPort(fd));
            auto client = t.client.find(localPort(fd));
            if (server == t.server.end() || client == t.client.end()) return false;
            if (server->second.unread != 0 || client->second.unsent != 0) return false;
        }
        return true;
    });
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

// At the signal, a connection whose head is still arriving is closed
// unanswered, and every request the server has taken whole is answered
// (queued or already served; the drain of a queue held up by a busy worker
// is shown in pool_test.cc), before a clean exit.
TEST(StartupE2E, SigintServesWhatIsQueuedBeforeExiting) {
    Server server({.args = {"--nproc", "1"}});
    int unfinished = test::connectLoopback(server.port());
    ASSERT_GE(unfinished, 0);
    const std::string start = "GET /x HTTP/1.1\r\n";
    ASSERT_EQ(::send(unfinished, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    std::vector<int> queued;
    for (int i = 0; i < 5; ++i) {
        int fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        std::string req = "GET /x HTTP/1.1\r\nhost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        queued.push_back(fd);
    }
    std::vector<int> all = queued;
    all.push_back(unfinished);
    ASSERT_TRUE(allTaken(server.port(), all));
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(server.waitForLog("exiting safely...", kSignalWait));
    for (int fd : queued) {
        EXPECT_EQ(test::readUntilClosed(fd, kSignalWait).substr(0, 9), "HTTP/1.1 ");
        ::close(fd);
    }
    pollfd closed{unfinished, POLLIN, 0};
    EXPECT_EQ(::poll(&closed, 1, static_cast<int>(std::chrono::milliseconds(kSignalWait).count())), 1);
    char byte;
    EXPECT_LE(::recv(unfinished, &byte, 1, 0), 0);  // its end, without a byte
    ::close(unfinished);
    EXPECT_EQ(server.waitExit(kSignalWait), 0);
    EXPECT_NE(server.log().find("caught signal: 2"), std::string::npos);
}

TEST(StartupE2E, OptionsFromTheEnvironmentAndTheCommandLine) {
    uint16_t envPort = test::freePort();
    {
        Server server({.env = {{"PORT", std::to_string(envPort)}, {"NPROC", "2"}}, .addPort = false});
        EXPECT_TRUE(server.waitForLog("listening on :" + std::to_string(envPort) + "\n", kSignalWait));
        EXPECT_TRUE(server.waitForLog("started pool with 2 threads", kSignalWait));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
        // The command line wins over the variable.
        uint16_t argPort = test::freePort();
        Server server({.args = {"--port", std::to_string(argPort), "--nproc", "2"},
                       .env = {{"PORT", std::to_string(envPort)}, {"NPROC", "5"}},
                       .addPort = false});
        EXPECT_TRUE(server.waitForLog("listening on :" + std::to_string(argPort) + "\n", kSignalWait));
        EXPECT_TRUE(server.waitForLog("started pool with 2 threads", kSignalWait));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(StartupE2E, WorkerCountWithoutTheOption) {
    uint32_t expected = settleWorkerCount(std::nullopt);
    for (const char* nproc : {"", "four", "0"}) {
        std::vector<std::string> args;
        if (*nproc != '\0') args = {"--nproc", nproc};
        Server server({.args = args});
        EXPECT_TRUE(server.waitForLog("started pool with " + std::to_string(expected) + " threads", kSignalWait))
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
        EXPECT_TRUE(server.waitForLog("datadir: " + base.sub("xdg/deeper/morvane.kevra") + "\n", kSignalWait));
        EXPECT_EQ(::access(base.sub("xdg/deeper/morvane.kevra").c_str(), F_OK), 0);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    {
        Server server({.env = {{"HOME", base.sub("home")}}, .addDirs = false});
        EXPECT_TRUE(server.waitForLog("datadir: " + base.sub("home/.local/share/morvane.kevra") + "\n", kSignalWait));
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

// Every option given a bad value: the stop names the fault and exits with
// status 1 (an unknown identity provider is a fatal stop, which aborts), or
// the value counts as not given and the server serves. A mirror makes start-up
// run its poller, which a stop after it must end before the process does.
TEST(StartupE2E, EveryOptionWithABadValue) {
    test::TempDir dir;
    test::writeFile(dir.sub("file"), "not a directory");
    test::FixtureRepo src = test::FixtureRepo::init(dir.sub("src"));
    src.write("a.txt", "a\n");
    src.commit("first");
    const std::string mirror = "m,file://" + src.path();
    const std::string unknownProvider = "panic: could not find provider by id: GitHub\n";
    const std::string twoBars = "oauth2-client must be ID|CLIENT_ID|CLIENT_SECRET, with two \"|\"\n";
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;  // 0: serves
        std::string expected;
    } cases[] = {
        {"port", {"--port", "x"}, {}, 1, "bad --port\n"},
        {"port, with a mirror", {"--mirror", mirror, "--port", "x"}, {}, 1, "bad --port\n"},
        {"datadir", {"--datadir", dir.sub("file/d")}, {}, 1, "failed to open datadir: ENOTDIR\n"},
        {"session-secret", {"--session-secret", "abc"}, {}, 1, "error: InvalidCharacter\n"},
        {"session-secret, with a mirror", {"--mirror", mirror, "--session-secret", "zz"}, {}, 1, "error: Overflow\n"},
        {"database-type", {"--database-type", "mysql"}, {}, 1, "DATABASE_TYPE must be one of: sqlite3, postgresql\n"},
        {"database-url missing", {"--database-type", "postgresql"}, {}, 1,
         "database-type postgresql needs the option database-url\n"},
        {"database-url", {"--database-type", "postgresql", "--database-url", "not a url"}, {}, 1,
         "error: InvalidFormat\n"},
        {"nproc", {"--nproc", "many"}, {}, 0, ""},
        {"traces endpoint, with a mirror", {"--mirror", mirror, "--otel-exporter-otlp-traces-endpoint", "/v1/traces"},
         {}, 1, "failed to parse traces endpoint: InvalidFormat\n"},
        {"domain", {"--domain", "not a host name"}, {}, 0, ""},
        {"analytics", {"--analytics", "other=abc"}, {}, 0, ""},
        {"ci", {"--ci", "yes"}, {}, 0, ""},
        {"server-title", {"--server-title", "<b>&"}, {}, 0, ""},
        {"server-description", {"--server-description", "\x01"}, {}, 0, ""},
        {"mirror without a comma", {"--mirror", "nocomma"}, {}, 1,
         "a mirror is name,url[,description]: no ',' in 'nocomma'\n"},
        {"mirror name", {"--mirror", "a b,file:///x"}, {}, 1, "mirror name 'a b' may hold only A-Z a-z 0-9 - . / _\n"},
        {"mirror named -", {"--mirror", "-,file:///x"}, {}, 1,
         "error: assertion failure: '-' is a reserved path and may not be a project name\n"},
        {"mirror url", {"--mirror", "m,git@host:p"}, {}, 1, "error: invalid clone url\n"},
        // A mirror whose upstream cannot be cloned no longer stops the
        // server: it is left out (GitHttp.MirrorsThatCannotBeClonedAreLeftOut).
        {"mirror from the environment", {}, {{"MIRROR_1", "nocomma"}}, 1, "no ',' in 'nocomma'\n"},
        {"mirrors-fetch-on-startup", {"--mirror", mirror, "--mirrors-fetch-on-startup", "yes"}, {}, 0, ""},
        {"mirrors-disable-clone", {"--mirrors-disable-clone", "yes"}, {}, 0, ""},
        {"mirrors-disable-pull-poll", {"--mirror", mirror, "--mirrors-disable-pull-poll", "on"}, {}, 0, ""},
        {"oauth2-client", {"--oauth2-client", "github"}, {}, 1, twoBars},
        {"oauth2-client, with a mirror", {"--mirror", mirror, "--oauth2-client", "github"}, {}, 1, twoBars},
        {"oauth2-client from the environment, with a mirror", {}, {{"MIRROR_1", mirror}, {"OAUTH2_CLIENT", "github|x"}},
         1, twoBars},
        {"oauth2-client provider", {"--oauth2-client", "GitHub|a|b"}, {}, 128 + SIGABRT, unknownProvider},
        {"oauth2-client provider, with a mirror", {"--mirror", mirror, "--oauth2-client", "GitHub|a|b"}, {},
         128 + SIGABRT, unknownProvider},
        {"oauth2-client discovery, with a mirror", {"--mirror", mirror, "--oauth2-client", "oidc,127.0.0.1:1|a|b"}, {},
         1, "error: ECONNREFUSED\n"},
        {"mirrordir", {"--mirrordir", dir.sub("file/m")}, {}, 1, "error: ENOTDIR\n"},
        {"owneddir", {"--owneddir", dir.sub("file/o")}, {}, 1, "error: ENOTDIR\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in directories of its own, so a mirror is cloned afresh.
        const std::string data = dir.sub("case" + std::to_string(++n));
        std::vector<std::string> args = {"--datadir", data, "--mirrordir", data + "/mirrors", "--owneddir",
                                         data + "/owned", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.status == 0) {
            Server server({.args = args, .env = c.env, .addPort = false, .addDirs = false});
            EXPECT_TRUE(server.running()) << server.log();
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
            continue;
        }
        auto r = runServerToExit(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.log;
        EXPECT_NE(r.log.find(c.expected), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("terminate called"), std::string::npos) << r.log;
        if (c.status == 1) {
            EXPECT_EQ(r.log.find("panic"), std::string::npos) << r.log;
        }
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
    // Each failure is followed by a 50 ms pause, so ten more failures take at
    // least 450 ms; a loop that spun would log them within a millisecond.
    // Counting starts after `start`, and a loaded machine only makes them
    // slower, so the bound holds on any machine.
    auto failures = [&] {
        std::string log = server.log();
        size_t lines = 0;
        for (size_t p = 0; (p = log.find("server.accept: EMFILE", p)) != std::string::npos; ++p) ++lines;
        return lines;
    };
    ASSERT_TRUE(server.waitForLog("server.accept: EMFILE", kSignalWait)) << server.log();
    auto start = std::chrono::steady_clock::now();
    size_t before = failures();
    ASSERT_TRUE(eventually([&] { return failures() >= before + 10; })) << server.log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(server.running());
    for (int fd : held) ::close(fd);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace mk
