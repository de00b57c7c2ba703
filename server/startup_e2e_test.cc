// The server process from outside: start-up lines and stops, options by flag
// and by variable, the worker pool, and a clean shutdown on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "repo/repo_map.h"
#include "server/pool.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "support/process.h"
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
    size_t pool = positionOf(log, "debug: started pool with 3 threads and 2 more for costly work\n");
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
    ASSERT_TRUE(server.signal(SIGINT));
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

// A session secret that is not a whole key starts the server all the same
// (cookies made under it must stay good), with one line that says what it
// costs; a whole key says nothing.
TEST(StartupE2E, ASessionSecretThatIsNotAWholeKeyIsTold) {
    const std::string key(64, 'a');
    const struct {
        std::string secret;
        const char* line;  // none: no line names the option
    } cases[] = {
        {key.substr(0, 32),
         "warning: --session-secret has 32 hexadecimal digits, not 64: the rest of the key is random at each start, "
         "so sessions will not survive a restart\n"},
        {key + "0123",
         "warning: --session-secret has 68 hexadecimal digits: only the first 64 are used, the rest are ignored\n"},
        {key, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret.size());
        Server server({.args = {"--nproc", "1", "--session-secret", c.secret}});
        ASSERT_TRUE(server.running()) << server.log();
        // Start-up has logged all it says before it listens.
        ASSERT_TRUE(server.waitForLog("started pool with 1 threads", kSignalWait)) << server.log();
        EXPECT_EQ(server.stop(SIGTERM), 0);
        const std::string log = server.log();
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_EQ(log.find("--session-secret"), log.rfind("--session-secret")) << "one line: " << log;
        } else {
            EXPECT_EQ(log.find("session-secret"), std::string::npos) << log;
        }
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

// Start-up tells the bounds on costly work beside the workers: the
// options' values, the suite's own MK_COSTLY_PLACES and MK_COSTLY_SHARE
// where no option is given, and the options over them.
TEST(StartupE2E, TheBoundsOnCostlyWorkAreTold) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string line;
    } cases[] = {
        {{"--nproc", "8"}, {},
         "info: costly work: 4 places, with 4 threads added to the pool's 8 workers, a repository's and a client's share 2; a "
         "page waits for a place at most 60 s, a git transfer's first step 300 s, and at most 256 requests of one client "
         "wait, holding at most 64 MiB in all\n"},
        {{"--nproc", "4", "--costly-places", "3", "--costly-share", "3", "--costly-page-wait", "5",
          "--costly-client-waiting", "1"},
         {{"COSTLY_TRANSFER_WAIT", "7"}, {"COSTLY_WAITING_BYTES", "2097152"}},
         "info: costly work: 3 places, with 3 threads added to the pool's 4 workers, a repository's and a client's share 3; a "
         "page waits for a place at most 5 s, a git transfer's first step 7 s, and at most 1 request of one client wait, "
         "holding at most 2 MiB in all\n"},
        {{"--nproc", "4"}, {{"MK_COSTLY_PLACES", "1"}, {"MK_COSTLY_SHARE", "1"}},
         "info: costly work: 1 place, with 1 thread added to the pool's 4 workers, a repository's and a client's share 1;"},
        {{"--nproc", "4", "--costly-places", "2", "--costly-share", "2"},
         {{"MK_COSTLY_PLACES", "1"}, {"MK_COSTLY_SHARE", "1"}},
         "info: costly work: 2 places, with 2 threads added to the pool's 4 workers, a repository's and a client's share 2;"},
        {{"--nproc", "2", "--costly-places", "5"}, {},
         "info: costly work: 2 places, with 2 threads added to the pool's 2 workers (5 asked for), a repository's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Server server({.args = c.args, .env = c.env});
        EXPECT_TRUE(server.waitForLog(c.line, kSignalWait)) << server.log();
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
         "error: --session-secret: InvalidCharacter (3 characters, an odd number: the key is written as pairs of "
         "hexadecimal digits)\n"},
        {"secret beyond f", {"--datadir", datadir, "--port", "0", "--session-secret", "zz"}, {}, {},
         "error: --session-secret: Overflow (character 1, \"z\", is not a hexadecimal digit)\n"},
        {"datadir under a file", {"--datadir", dir.sub("file/sub"), "--port", "0"}, {}, {},
         "failed to open datadir: ENOTDIR\n"},
        {"traces endpoint", {"--datadir", datadir, "--port", "0", "--otel-exporter-otlp-traces-endpoint", "/v1/traces"},
         {}, {}, "--otel-exporter-otlp-traces-endpoint: failed to parse traces endpoint: InvalidFormat\n"},
        {"traces endpoint port",
         {"--datadir", datadir, "--port", "0", "--otel-exporter-otlp-traces-endpoint", "http://x:99999/"}, {}, {},
         "--otel-exporter-otlp-traces-endpoint: failed to parse traces endpoint: InvalidPort\n"},
        {"no data directory at all", {"--port", "0"}, {}, {"HOME", "XDG_DATA_HOME"}, "no data directory"},
    };
    for (const auto& c : cases) {
        auto r = runServerToExit(c.args, c.env, 30s, c.unset);
        EXPECT_EQ(r.status, 1) << c.name << ":\n" << r.log;
        EXPECT_NE(r.log.find(c.expected), std::string::npos) << c.name << ":\n" << r.log;
        EXPECT_EQ(r.log.find("panic"), std::string::npos) << c.name;
    }
}

// A stored repository row that cannot be read stops start-up, and the stop
// names the row to mend: its table, id and name, with what was wrong.
TEST(StartupE2E, AnUnreadableRepositoryRowIsNamed) {
    struct {
        const char* column;
        const char* value;
        const char* fault;
    } cases[] = {
        {"uuid", "not-a-ulid", "Ulid"},
        {"uuid", "8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "Ulid"},  // a time past 48 bits
        {"created_on", "20x6-01-01T00:00:00Z", "Overflow"},  // the date's digit parser's word for it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + c.value);
        test::TempDir dir;
        const std::string data = dir.sub("data");
        ::mkdir(data.c_str(), 0755);
        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        ASSERT_TRUE(createUser("test", "1", "admin"));
        for (const char* name : {"fine", "broken"}) {
            Repository fields;
            fields.owner = 1;
            fields.name = name;
            ASSERT_TRUE(createRepository(fields));
        }
        const std::string sql = std::string("update \"repositories\" set \"") + c.column + "\" = ? where \"name\" = ?";
        ASSERT_TRUE(exec(sql, {c.value, "broken"}));
        closeDatabase();

        auto r = runServerToExit({"--datadir", data, "--port", "0", "--mirrordir", dir.sub("mirrors"), "--owneddir",
                                  dir.sub("owned")},
                                 {}, kSignalWait);
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_NE(r.log.find(std::string("error(storage): row 2 'broken' of the table repositories cannot be read: ") +
                             c.fault + "\n"),
                  std::string::npos)
            << r.log;
        EXPECT_EQ(r.log.find("panic"), std::string::npos) << r.log;
    }
}

size_t countOf(const std::string& text, std::string_view word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Workers open the database on their first request. When the file cannot
// be opened then (here it has become a directory, which stops root too),
// every client is told 503 rather than closed without a word, and the log
// says why once per thread of the pool (the workers and the two beside
// them for costly work), not once per request. Once the file is back, the
// next requests are served.
TEST(StartupE2E, WorkersThatCannotOpenTheDatabaseAnswer503AndSayWhyOnce) {
    constexpr size_t kWorkers = 3;
    constexpr size_t kThreads = kWorkers + 2;
    constexpr size_t kRequests = 12;
    ServerConfig cfg;
    cfg.args = {"--nproc", std::to_string(kWorkers)};
    Server server(cfg);
    const std::string db = server.dataDir() + "/morvane.kevra.db";
    ASSERT_EQ(::rename(db.c_str(), (db + ".away").c_str()), 0);
    ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);

    for (size_t i = 0; i < kRequests; ++i) {
        std::string r = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << r;
    }
    ASSERT_TRUE(server.waitForLog("error(trell): cannot open the database " + db + ": ", kSignalWait))
        << server.log();
    std::string log = server.log();
    const size_t told = countOf(log, "cannot open the database");
    EXPECT_GE(told, 1u) << log;
    EXPECT_LE(told, kThreads) << log;
    EXPECT_EQ(log.find("answered 503"), std::string::npos) << log;

    ASSERT_EQ(::rmdir(db.c_str()), 0);
    ASSERT_EQ(::rename((db + ".away").c_str(), db.c_str()), 0);
    for (size_t i = 0; i < kRequests; ++i) {
        std::string r = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK") << r;
    }
    log = server.log();
    EXPECT_EQ(countOf(log, "cannot open the database"), told) << log;
    // Only a worker that failed says so when it opens, and only once.
    EXPECT_LE(countOf(log, "opens again"), told) << log;
}

// The database's path a symbolic link to nothing (a volume not mounted
// yet): a start refuses it with a line naming the path, and makes nothing
// at the link's target; a running server whose workers meet it answers 503,
// says so once by name, makes nothing, and serves again once the file is
// back.
TEST(StartupE2E, ADatabaseLinkToNothingIsRefusedAndNeverMadeAnew) {
    {
        test::TempDir dir;
        const std::string data = dir.sub("data");
        ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.sub("volume").c_str(), 0755), 0);
        const std::string target = dir.sub("volume") + "/kevra.db";
        ASSERT_EQ(::symlink(target.c_str(), (data + "/morvane.kevra.db").c_str()), 0);
        auto r = runServerToExit({"--datadir", data, "--port", "0", "--mirrordir", dir.sub("mirrors"), "--owneddir",
                                  dir.sub("owned")},
                                 {}, kSignalWait);
        EXPECT_NE(r.status, 0) << r.log;
        EXPECT_EQ(countOf(r.log, "error(trell): cannot open the database " + data +
                                     "/morvane.kevra.db: it is a symbolic link to nothing (ENOENT), and a database "
                                     "is made only where nothing is\n"),
                  1u)
            << r.log;
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "made at the link's target";
    }
    ServerConfig cfg;
    cfg.args = {"--nproc", "1"};
    Server server(cfg);
    const std::string db = server.dataDir() + "/morvane.kevra.db";
    const std::string volume = server.dataDir() + "/volume";
    ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
    // No request has opened a worker's connection yet: the first meets the
    // link.
    ASSERT_EQ(::rename(db.c_str(), (db + ".away").c_str()), 0);
    ASSERT_EQ(::symlink((volume + "/kevra.db").c_str(), db.c_str()), 0);
    for (int i = 0; i < 4; ++i) {
        std::string r = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << r;
    }
    EXPECT_NE(::access((volume + "/kevra.db").c_str(), F_OK), 0) << "made at the link's target";
    const std::string told = "error(trell): cannot open the database " + db +
                             ": it is a symbolic link to nothing (SQLITE_CANTOPEN, ENOENT), and a database is made "
                             "only where nothing is; the server answers 503 until it opens\n";
    ASSERT_TRUE(server.waitForLog(told, kSignalWait)) << server.log();
    // The file put back in the link's place: served from the next request.
    ASSERT_EQ(::unlink(db.c_str()), 0);
    ASSERT_EQ(::rename((db + ".away").c_str(), db.c_str()), 0);
    std::string r = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK") << r;
    const std::string log = server.log();
    EXPECT_EQ(countOf(log, told), 1u) << log;
    EXPECT_EQ(countOf(log, "info(trell): the database " + db + " opens again\n"), 1u) << log;
}

// The database moved away while every worker of two servers on one data
// directory holds it open: a connection would go on with the file it
// holds, which the path no longer names, or fail its statements one by
// one, unheard. Each worker lets go of it
// before its next request and opens what is at the path: a folder or
// nothing there, it answers 503; the log says so once for the server, the
// move and then why it cannot open (the path, SQLite's result and the
// errno); put back, it is served from the next request and told once.
TEST(StartupE2E, ADatabaseMovedFromUnderItsWorkersIsToldOnceAndServedOnceBack) {
    // One worker, and no threads beside it for costly work: the one that
    // serves the requests after the move is the one that held the file, so
    // that its letting go is told before the failed open.
    constexpr size_t kWorkers = 1;
    constexpr size_t kRequests = 12;
    ServerConfig cfg;
    cfg.args = {"--nproc", std::to_string(kWorkers)};
    Server first(cfg);
    // A second server on the same folders, as two behind one proxy are.
    ServerConfig sameDirs;
    sameDirs.addDirs = false;
    sameDirs.args = {"--datadir", first.dataDir(), "--mirrordir", first.mirrorDir(), "--owneddir", first.ownedDir(),
                     "--nproc", std::to_string(kWorkers)};
    Server second(sameDirs);
    Server* const servers[] = {&first, &second};
    const std::string db = first.dataDir() + "/morvane.kevra.db";
    const std::string away = db + ".moved";
    const auto statusOf = [&](const Server* server) {
        const std::string r = test::rawExchange(server->port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        return r.substr(0, r.find("\r\n"));
    };
    const std::string moved = "warning(trell): the database " + db +
                              " is no longer the file this server opened (moved, removed or replaced while it ran): "
                              "its connections let go of it and open what is there now\n";
    const std::string mended = "info(trell): the database " + db + " opens again\n";
    struct Case {
        std::string what;
        bool folder;     // a folder put in its place, or nothing
        std::string why;  // the open's failure as told
    } cases[] = {
        {"a folder in its place", true, "it is a folder, not a file (SQLITE_CANTOPEN, EISDIR)"},
        {"nothing in its place", false, "SQLITE_CANTOPEN, ENOENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Served: the workers that took these hold the file open.
        std::vector<size_t> logBefore;
        for (Server* server : servers) {
            for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(statusOf(server), "HTTP/1.1 200 OK");
            logBefore.push_back(server->log().size());
        }
        ASSERT_EQ(::rename(db.c_str(), away.c_str()), 0);
        if (c.folder) {
            ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
        }
        const std::string told =
            "error(trell): cannot open the database " + db + ": " + c.why + "; the server answers 503 until it opens\n";
        for (size_t s = 0; s < std::size(servers); ++s) {
            Server& server = *servers[s];
            SCOPED_TRACE(s == 0 ? "the first server" : "the second server");
            for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(statusOf(&server), "HTTP/1.1 503 Service Unavailable");
            ASSERT_TRUE(server.waitForLog(told, kSignalWait)) << server.log().substr(logBefore[s]);
            const std::string lines = server.log().substr(logBefore[s]);
            EXPECT_EQ(countOf(lines, moved), 1u) << lines;
            EXPECT_EQ(countOf(lines, told), 1u) << lines;
            EXPECT_EQ(countOf(lines, "cannot open the database"), 1u) << lines;
            EXPECT_EQ(countOf(lines, "error(db)"), 0u) << lines;
            EXPECT_LT(lines.find(moved), lines.find(told)) << lines;
        }

        if (c.folder) {
            ASSERT_EQ(::rmdir(db.c_str()), 0);
        }
        ASSERT_EQ(::rename(away.c_str(), db.c_str()), 0);
        for (size_t s = 0; s < std::size(servers); ++s) {
            Server& server = *servers[s];
            SCOPED_TRACE(s == 0 ? "the first server" : "the second server");
            for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(statusOf(&server), "HTTP/1.1 200 OK");
            const std::string lines = server.log().substr(logBefore[s]);
            EXPECT_EQ(countOf(lines, mended), 1u) << lines;
            EXPECT_EQ(countOf(lines, "cannot open the database"), 1u) << lines;
            EXPECT_EQ(countOf(lines, moved), 1u) << lines;
        }
    }
    // The connections let go of the file on the way left it whole.
    for (Server* server : servers) EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
    EXPECT_EQ(test::RawDb(first.dataDir()).rows("pragma integrity_check"), std::vector<std::string>{"ok"});
}

// The line of `log` that holds `text`, whole.
std::string lineWith(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return {};
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

// "otel-exporter-otlp-traces-endpoint" -> "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT".
std::string variableOf(std::string option) {
    for (char& c : option) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return option;
}

// Every option given a bad value: the stop names the option and the fault
// and exits with status 1, without a panic or a core, or the value counts
// as not given and the server serves. A value that can be judged without
// opening anything stops start-up before the data directory is made. A
// mirror makes start-up run its poller, which a stop after it must end
// before the process does.
TEST(StartupE2E, EveryOptionWithABadValue) {
    test::TempDir dir;
    test::writeFile(dir.sub("file"), "not a directory");
    test::FixtureRepo src = test::FixtureRepo::init(dir.sub("src"));
    src.write("a.txt", "a\n");
    src.commit("first");
    const std::string url = "file://" + src.path();
    const std::string mirror = "m," + url;
    const std::string twoBars = "error: oauth2-client must be ID|CLIENT_ID|CLIENT_SECRET, with two \"|\"\n";
    auto unknown = [](const std::string& id) {
        return "error: --oauth2-client: could not find provider by id: " + id + "\n";
    };
    enum When { Serves, Early, Late };
    struct {
        const char* option;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        When when;  // Early: stops before the data directory exists
        std::string expected;
    } cases[] = {
        {"port", {"--port", "x"}, {}, Early, "error: bad --port\n"},
        {"port", {"--mirror", mirror, "--port", "65536"}, {}, Early, "error: bad --port\n"},
        {"datadir", {"--datadir", dir.sub("file/d")}, {}, Late, "error: failed to open datadir: ENOTDIR\n"},
        {"session-secret", {"--session-secret", "abc"}, {}, Early,
         "error: --session-secret: InvalidCharacter (3 characters, an odd number: the key is written as pairs of "
         "hexadecimal digits)\n"},
        {"session-secret", {"--session-secret", std::string(63, 'a')}, {}, Early,
         "error: --session-secret: InvalidCharacter (63 characters, an odd number: the key is written as pairs of "
         "hexadecimal digits)\n"},
        {"session-secret", {"--session-secret", std::string(65, 'a')}, {}, Early,
         "error: --session-secret: InvalidCharacter (65 characters, an odd number: the key is written as pairs of "
         "hexadecimal digits)\n"},
        {"session-secret", {"--mirror", mirror, "--session-secret", "zz"}, {}, Early,
         "error: --session-secret: Overflow (character 1, \"z\", is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", "00-1"}, {}, Early,
         "error: --session-secret: InvalidCharacter (character 3, \"-\", is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", std::string(40, 'a') + "0g" + std::string(22, 'b')}, {}, Early,
         "error: --session-secret: Overflow (character 42, \"g\", is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", "ab\tc"}, {}, Early,
         "error: --session-secret: InvalidCharacter (character 3, \\x09, is not a hexadecimal digit)\n"},
        // A character that is no digit is told before an odd length is.
        {"session-secret", {"--session-secret", "\t"}, {}, Early,
         "error: --session-secret: InvalidCharacter (character 1, \\x09, is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", "g"}, {}, Early,
         "error: --session-secret: Overflow (character 1, \"g\", is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", "0a-"}, {}, Early,
         "error: --session-secret: InvalidCharacter (character 3, \"-\", is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", std::string(62, 'a') + "z"}, {}, Early,
         "error: --session-secret: Overflow (character 63, \"z\", is not a hexadecimal digit)\n"},
        {"session-secret", {"--session-secret", "a-b"}, {}, Early,
         "error: --session-secret: InvalidCharacter (character 2, \"-\", is not a hexadecimal digit)\n"},
        // Past the 64 read, only the count is judged.
        {"session-secret", {"--session-secret", std::string(64, 'a') + "z"}, {}, Early,
         "error: --session-secret: InvalidCharacter (65 characters, an odd number: the key is written as pairs of "
         "hexadecimal digits)\n"},
        {"database-type", {"--database-type", "mysql"}, {}, Early,
         "error: DATABASE_TYPE must be one of: sqlite3, postgresql\n"},
        {"database-url", {"--database-type", "postgresql"}, {}, Early,
         "error: database-type postgresql needs the option database-url\n"},
        {"database-url", {"--database-type", "postgresql", "--database-url", "not a url"}, {}, Early,
         "error: --database-url: InvalidFormat (postgresql://USER:PASSWORD@HOST[:PORT]/DATABASE)\n"},
        {"database-url", {"--database-type", "postgresql", "--database-url", "postgresql://u:pw@127.0.0.1:1"}, {},
         Early, "error: --database-url: InvalidURL (postgresql://USER:PASSWORD@HOST[:PORT]/DATABASE)\n"},
        {"nproc", {"--nproc", "many"}, {}, Serves, ""},
        {"otel-exporter-otlp-traces-endpoint",
         {"--mirror", mirror, "--otel-exporter-otlp-traces-endpoint", "/v1/traces"}, {}, Early,
         "error: --otel-exporter-otlp-traces-endpoint: failed to parse traces endpoint: InvalidFormat\n"},
        {"domain", {"--domain", "not a host name"}, {}, Serves, ""},
        {"analytics", {"--analytics", "other=abc"}, {}, Serves, ""},
        {"ci", {"--ci", "yes"}, {}, Serves, ""},
        {"server-title", {"--server-title", "<b>&"}, {}, Serves, ""},
        {"server-description", {"--server-description", "\x01"}, {}, Serves, ""},
        {"mirror", {"--mirror", "nocomma"}, {}, Early,
         "error: --mirror: a mirror is name,url[,description]: no ',' in 'nocomma'\n"},
        {"mirror", {"--mirror", "a b,file:///x"}, {}, Early,
         "error: --mirror: mirror name 'a b' may hold only A-Z a-z 0-9 - . / _\n"},
        {"mirror", {"--mirror", "-,file:///x"}, {}, Early,
         "error: --mirror: assertion failure: '-' is a reserved path and may not be a project name\n"},
        {"mirror", {"--mirror", "m,git@host:p"}, {}, Early, "error: --mirror: invalid clone url 'git@host:p' for 'm'\n"},
        {"mirror", {}, {{"MIRROR_1", "nocomma"}}, Early, "error: --mirror: a mirror is name,url[,description]"},
        // Names no path reaches, and one name given twice.
        {"mirror", {"--mirror", "," + url}, {}, Early, "error: --mirror: a mirror name may not be empty\n"},
        {"mirror", {"--mirror", "../evil," + url}, {}, Early,
         "error: --mirror: mirror name '../evil' has a '..' segment, which no path reaches\n"},
        {"mirror", {"--mirror", ".," + url}, {}, Early,
         "error: --mirror: mirror name '.' has a '.' segment, which no path reaches\n"},
        {"mirror", {"--mirror", "a/./b," + url}, {}, Early,
         "error: --mirror: mirror name 'a/./b' has a '.' segment, which no path reaches\n"},
        {"mirror", {"--mirror", "a/..," + url}, {}, Early,
         "error: --mirror: mirror name 'a/..' has a '..' segment, which no path reaches\n"},
        {"mirror", {"--mirror", "a//b," + url}, {}, Early,
         "error: --mirror: mirror name 'a//b' has an empty segment, which no path reaches\n"},
        {"mirror", {"--mirror", "/a," + url}, {}, Early,
         "error: --mirror: mirror name '/a' has an empty segment, which no path reaches\n"},
        {"mirror", {"--mirror", "a/," + url}, {}, Early,
         "error: --mirror: mirror name 'a/' has an empty segment, which no path reaches\n"},
        // Paths the site answers itself, as for an owned repository.
        {"mirror", {"--mirror", "robots.txt," + url}, {}, Early,
         "error: --mirror: mirror name 'robots.txt' begins with 'robots.txt', a path the site answers itself\n"},
        {"mirror", {"--mirror", "robots.txt/x," + url}, {}, Early,
         "error: --mirror: mirror name 'robots.txt/x' begins with 'robots.txt', a path the site answers itself\n"},
        {"mirror", {"--mirror", "theme.css," + url}, {}, Early,
         "error: --mirror: mirror name 'theme.css' begins with 'theme.css', a path the site answers itself\n"},
        {"mirror", {"--mirror", "theme.css/x," + url}, {}, Early,
         "error: --mirror: mirror name 'theme.css/x' begins with 'theme.css', a path the site answers itself\n"},
        {"mirror", {"--mirror", "-/x," + url}, {}, Early,
         "error: --mirror: mirror name '-/x' begins with '-', a path the site answers itself\n"},
        {"mirror", {"--mirror", ".well-known/m," + url}, {}, Early,
         "error: --mirror: mirror name '.well-known/m' begins with '.well-known', a path kept for the site\n"},
        {"mirror", {"--mirror", ".well-knownx," + url}, {}, Early,
         "error: --mirror: mirror name '.well-knownx' begins with '.well-known', a path kept for the site\n"},
        {"mirror", {"--mirror", mirror, "--mirror", "m,file:///elsewhere"}, {}, Early,
         "error: --mirror: mirror name 'm' is given twice\n"},
        {"mirror", {"--mirror", "m,file:///elsewhere"}, {{"MIRROR_1", mirror}}, Early,
         "error: --mirror: mirror name 'm' is given twice\n"},
        {"mirrors-fetch-on-startup", {"--mirror", mirror, "--mirrors-fetch-on-startup", "yes"}, {}, Serves, ""},
        {"mirrors-disable-clone", {"--mirrors-disable-clone", "yes"}, {}, Serves, ""},
        {"mirrors-disable-pull-poll", {"--mirror", mirror, "--mirrors-disable-pull-poll", "on"}, {}, Serves, ""},
        {"oauth2-client", {"--oauth2-client", "github"}, {}, Early, twoBars},
        {"oauth2-client", {"--mirror", mirror, "--oauth2-client", "github"}, {}, Early, twoBars},
        {"oauth2-client", {}, {{"MIRROR_1", mirror}, {"OAUTH2_CLIENT", "github|x"}}, Early, twoBars},
        {"oauth2-client", {"--oauth2-client", "nonsense|a|b"}, {}, Early, unknown("nonsense")},
        {"oauth2-client", {"--mirror", mirror, "--oauth2-client", "GitHub|a|b"}, {}, Early, unknown("GitHub")},
        {"oauth2-client", {"--oauth2-client", "oidc|id|secret"}, {}, Early, unknown("oidc")},
        {"oauth2-client", {"--oauth2-client", "|a|b"}, {}, Early, unknown("")},
        {"oauth2-client", {"--mirror", mirror, "--oauth2-client", "oidc,127.0.0.1:1|a|b"}, {}, Late,
         "error: --oauth2-client: could not find provider by id: oidc,127.0.0.1:1 "
         "(GET 'https://127.0.0.1:1/.well-known/openid-configuration': ECONNREFUSED)\n"},
        {"mirrordir", {"--mirrordir", dir.sub("file/m")}, {}, Late, "error: failed to open mirrordir: ENOTDIR\n"},
        {"mirrordir", {"--mirrordir", dir.sub("file")}, {}, Late, "error: failed to open mirrordir: ENOTDIR\n"},
        {"owneddir", {"--owneddir", dir.sub("file/o")}, {}, Late, "error: failed to open owneddir: ENOTDIR\n"},
        // Addresses only: a name would be looked up, a range is not asked for.
        {"trusted-proxy", {"--trusted-proxy", "proxy.example"}, {}, Early,
         "error: --trusted-proxy: InvalidCharacter (\"proxy.example\" is not an IPv4 or IPv6 address; the value is a "
         "list of addresses separated by commas)\n"},
        {"trusted-proxy", {"--trusted-proxy", "10.0.0.0/8"}, {}, Early,
         "error: --trusted-proxy: InvalidCharacter (\"10.0.0.0/8\" is not an IPv4 or IPv6 address"},
        {"trusted-proxy", {}, {{"TRUSTED_PROXY", "127.0.0.1,,::1"}}, Early,
         "error: --trusted-proxy: InvalidCharacter (an empty address between commas"},
        {"trusted-proxy", {"--trusted-proxy", "127.0.0.1:8080"}, {}, Early,
         "error: --trusted-proxy: InvalidCharacter (\"127.0.0.1:8080\" is not an IPv4 or IPv6 address"},
        {"trusted-proxy", {"--trusted-proxy", " 127.0.0.1 , [::1], ::ffff:10.1.2.3"}, {}, Serves, ""},
        {"costly-places", {"--costly-places", "half"}, {}, Early,
         "error: --costly-places: Overflow (\"half\" is not a count from 0 to 4096)\n"},
        {"costly-share", {"--costly-share", "0"}, {}, Early,
         "error: --costly-share: ERANGE (\"0\" is not a count from 1 to 4096)\n"},
        {"costly-page-wait", {}, {{"COSTLY_PAGE_WAIT", "60s"}}, Early,
         "error: --costly-page-wait: Overflow (\"60s\" is not a number of seconds from 0 to 86400)\n"},
        {"costly-transfer-wait", {"--costly-transfer-wait", "86401"}, {}, Early,
         "error: --costly-transfer-wait: ERANGE (\"86401\" is not a number of seconds from 0 to 86400)\n"},
        {"costly-client-waiting", {"--costly-client-waiting", "-1"}, {}, Early,
         "error: --costly-client-waiting: InvalidCharacter (\"-1\" is not a count from 0 to 65536)\n"},
        {"costly-waiting-bytes", {"--costly-waiting-bytes", "4096"}, {}, Early,
         "error: --costly-waiting-bytes: ERANGE (\"4096\" is not a number of bytes from 1048576 to 68719476736)\n"},
        {"costly-places", {"--costly-places", "3", "--costly-page-wait", "0"}, {}, Serves, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option + (" " + std::to_string(n + 1)));
        // Each case in directories of its own, so a mirror is cloned afresh.
        const std::string data = dir.sub("case" + std::to_string(++n));
        std::vector<std::string> args = {"--datadir", data, "--mirrordir", data + "/mirrors", "--owneddir",
                                         data + "/owned", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.when == Serves) {
            Server server({.args = args, .env = c.env, .addPort = false, .addDirs = false});
            EXPECT_TRUE(server.running()) << server.log();
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
            continue;
        }
        auto r = runServerToExit(args, c.env);
        EXPECT_EQ(r.status, 1) << r.log;
        const std::string line = lineWith(r.log, c.expected);
        EXPECT_FALSE(line.empty()) << "no \"" << c.expected << "\" in:\n" << r.log;
        // The line names its option, as the command line or the environment
        // spells it.
        EXPECT_TRUE(line.find(c.option) != std::string::npos || line.find(variableOf(c.option)) != std::string::npos)
            << line;
        for (const char* crash : {"panic", "terminate called", "Aborted", "core dumped"})
            EXPECT_EQ(r.log.find(crash), std::string::npos) << crash << "\n" << r.log;
        if (c.when == Early) {
            EXPECT_NE(::access(data.c_str(), F_OK), 0) << "the data directory was made before the stop";
            EXPECT_EQ(r.log.find("datadir: "), std::string::npos) << r.log;
        }
    }
}

// The mirrors' commit-graph is no part of start-up: the server listens and
// serves the mirror's pages while the graph is written in the background,
// and serves them the same once it is there. A stand-in git first on the
// search path holds each `commit-graph write` until the test writes a line
// to a FIFO, so the order is decided by the log and that line, not by how
// long a write takes. A shutdown does not wait for a write under way.
TEST(StartupE2E, MirrorCommitGraphIsWrittenAfterListening) {
    test::TempDir dir;
    test::FixtureRepo src = test::FixtureRepo::init(dir.sub("src"));
    for (int i = 0; i < 4; ++i) {
        src.write("docs/page" + std::to_string(i) + ".md", "# page " + std::to_string(i) + "\n");
        src.write("README.md", "# demo, version " + std::to_string(i) + "\n");
        src.commit("change " + std::to_string(i));
    }
    const std::string fifo = dir.sub("release");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string realGit = test::trimmed(test::runCommand({"sh", "-c", "command -v git"}).out);
    ASSERT_FALSE(realGit.empty());
    ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0755), 0);
    test::writeFile(dir.sub("bin/git"), "#!/bin/sh\n"
                                        "case \" $* \" in *\" commit-graph write \"*) read line < '" +
                                            fifo + "' ;; esac\n"
                                            "exec '" + realGit + "' \"$@\"\n");
    ASSERT_EQ(::chmod(dir.sub("bin/git").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {
        {"PATH", dir.sub("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    const std::vector<std::string> args = {"--datadir", dir.sub("data"), "--mirrordir", dir.sub("mirrors"),
                                           "--owneddir", dir.sub("owned"), "--ci", "true",
                                           "--mirror", "m,file://" + src.path()};
    const std::string graph = dir.sub("mirrors/") + *mirrorDirName("file://" + src.path()) +
                              "/objects/info/commit-graph";
    const std::string writing = "info(mirror): commit-graph of 'm': writing in the background\n";
    const std::vector<std::string> pages = {"/m/", "/m/tree/-/", "/m/tree/-/docs/", "/m/log/",
                                            "/m/history/-/README.md"};

    // A shutdown while the write is held: the write is stopped, the
    // server exits cleanly, and the graph is still missing.
    {
        Server server({.args = args, .env = env, .addDirs = false});
        ASSERT_TRUE(server.waitForLog(writing, kSignalWait)) << server.log();
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
        EXPECT_NE(server.log().find("info(mirror): commit-graph of 'm' not written: stopped after "),
                  std::string::npos)
            << server.log();
        EXPECT_NE(::access(graph.c_str(), F_OK), 0);
    }

    // The next start finds the mirror without a graph and writes it again.
    Server server({.args = args, .env = env, .addDirs = false});
    ASSERT_TRUE(server.waitForLog(writing, kSignalWait)) << server.log();
    std::map<std::string, std::string> before;
    for (const std::string& page : pages) {
        test::HttpReply r = test::httpGet(server.port(), page);
        EXPECT_EQ(r.status, 200) << page << "\n" << r.head;
        before[page] = r.body;
    }
    EXPECT_NE(::access(graph.c_str(), F_OK), 0) << "the graph was written while the stand-in held it";
    std::string log = server.log();
    EXPECT_EQ(log.find("written in"), std::string::npos) << log;
    const size_t listening = positionOf(log, "debug: listening on :" + std::to_string(server.port()) + "\n");
    const size_t pool = positionOf(log, "debug: started pool with");
    const size_t started = positionOf(log, writing);
    EXPECT_LT(listening, started);
    EXPECT_LT(pool, started);

    // Released: the write ends, with its time, and the pages are the same.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    ASSERT_TRUE(server.waitForLog("info(mirror): commit-graph of 'm' written in ", kSignalWait)) << server.log();
    EXPECT_TRUE(std::regex_search(server.log(), std::regex("commit-graph of 'm' written in [0-9]+\\.[0-9]{3} s\n")))
        << server.log();
    EXPECT_EQ(::access(graph.c_str(), F_OK), 0);
    for (const std::string& page : pages) {
        test::HttpReply r = test::httpGet(server.port(), page);
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_EQ(r.body, before[page]) << page;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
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

// The server's descriptors, by number, with what each is open on. One
// closed between the listing and its link is gone, not counted: a
// connection closing just then would otherwise count as a number taken.
std::map<int, std::string> openDescriptors(pid_t pid) {
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fds;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
        if (n > 0) fds[std::atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
    }
    ::closedir(d);
    return fds;
}

// The server's descriptors once the listening socket is its only one
// again: what it holds at rest.
std::map<int, std::string> descriptorsAtRest(Server& server) {
    std::map<int, std::string> fds;
    EXPECT_TRUE(eventually([&] {
        fds = openDescriptors(server.pid());
        return std::count_if(fds.begin(), fds.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); }) ==
               1;
    }));
    return fds;
}

// The server's descriptors once it has served one request (its worker
// opens the database on its first) and closed its connection.
std::map<int, std::string> descriptorsAfterARequest(Server& server) {
    EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
    return descriptorsAtRest(server);
}

// The server's descriptors once its accept loop runs, and so once every
// thread started before it holds its own, while no worker has served
// anything: a connection that ends inside its head is dropped by the accept
// loop itself. The port is written before the threads start, so a count
// taken as soon as the server answers may miss their descriptors.
std::map<int, std::string> descriptorsOnceAccepting(Server& server) {
    const int fd = test::connectLoopback(server.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        constexpr std::string_view kPart = "GET / HTTP/1.1\r\n";
        EXPECT_EQ(::send(fd, kPart.data(), kPart.size(), MSG_NOSIGNAL), ssize_t(kPart.size()));
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(test::readUntilClosed(fd), "");
        ::close(fd);
    }
    return descriptorsAtRest(server);
}

// The accept loop's reserve descriptor: the server's one /dev/null past the
// standard streams; -1 when there is none, or more than one.
int reserveOf(const std::map<int, std::string>& fds) {
    int reserve = -1;
    for (const auto& [fd, target] : fds) {
        if (fd <= 2 || target != "/dev/null") continue;
        if (reserve >= 0) return -1;
        reserve = fd;
    }
    return reserve;
}

// The "Max open files" row of /proc/PID/limits: soft and hard.
std::string openFilesRow(pid_t pid) {
    std::istringstream in(test::readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// The server's soft limit on open files; the hard one stays, so that the
// soft one can go back up.
void setOpenFiles(pid_t pid, size_t limit) {
    auto r = test::runCommand({"prlimit", "--pid", std::to_string(pid), "--nofile=" + std::to_string(limit) + ":"});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Lowers the server's limit on open files to its reserve descriptor's
// number, or just past it when `keepReserve`. Every number below the
// reserve's is taken, so the reserve's is then the one descriptor the
// server can have, or there is none. The reserve's number; -1 when it
// cannot be found.
int lowerToTheReserve(Server& server, bool keepReserve) {
    auto fds = descriptorsAfterARequest(server);
    const int reserve = reserveOf(fds);
    if (reserve < 0) return -1;
    for (int fd = 0; fd < reserve; ++fd) {
        if (!fds.contains(fd)) return -1;
    }
    setOpenFiles(server.pid(), static_cast<size_t>(reserve) + (keepReserve ? 1 : 0));
    return reserve;
}

// A server with a small limit on open files, which the tests lower further.
ServerConfig smallServer() { return {.args = {"--nproc", "1"}, .openFiles = std::pair{uint64_t(64), uint64_t(64)}}; }

constexpr std::string_view kShortageLine = "out of file descriptors (EMFILE, accepting a connection): ";

TEST(StartupE2E, RaisesTheOpenFilesLimitBeforeAnythingIsOpened) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 512) GTEST_SKIP() << "the hard limit on open files here is " << own.rlim_max;
    const uint64_t hard = std::min<uint64_t>(own.rlim_max, 4096);
    struct {
        uint64_t soft, hard;
        std::string line;
    } cases[] = {
        {256, hard,
         "info: open files: the server may hold " + std::to_string(hard) +
             " descriptors (soft limit raised from 256 to the hard limit " + std::to_string(hard) + ")\n"},
        {256, 256, "info: open files: the server may hold 256 descriptors (soft and hard limit)\n"},
    };
    for (const auto& c : cases) {
        Server server({.args = {"--nproc", "1"}, .openFiles = std::pair{c.soft, c.hard}});
        ASSERT_TRUE(server.running());
        const std::string log = server.log();
        // Told before the data directory, so before any repository is opened.
        EXPECT_LT(positionOf(log, c.line), positionOf(log, "datadir: ")) << log;
        EXPECT_EQ(openFilesRow(server.pid()), std::to_string(c.hard) + " " + std::to_string(c.hard));
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

// Connections waiting for their heads take the descriptors left: each
// newcomer past them takes the descriptor of the one that has waited
// longest, which is closed, and the shortage is told once for all of them.
TEST(StartupE2E, IdleConnectionsBeyondTheDescriptorsLeftCloseTheOldestAndTellItOnce) {
    Server server(smallServer());
    ASSERT_TRUE(server.running());
    // The limit drops to leave four free descriptors, whatever the server
    // holds by now.
    auto fds = descriptorsAfterARequest(server);
    constexpr size_t kFree = 4;
    size_t limit = 0;
    for (size_t free = 0; free < kFree; ++limit) {
        if (!fds.contains(static_cast<int>(limit))) ++free;
    }
    setOpenFiles(server.pid(), limit);

    // Half a head each, so that each is taken at once and then waited on.
    constexpr size_t kIdle = 12;
    std::vector<int> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        int fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
        idle.push_back(fd);
        // One at a time, so that which are the oldest is known.
        ASSERT_TRUE(allTaken(server.port(), idle)) << server.log();
    }
    // None is left in the backlog: the first ones were closed, the newest
    // wait for the rest of their heads.
    size_t closed = 0;
    for (size_t i = 0; i < kIdle; ++i) {
        pollfd p{idle[i], POLLIN, 0};
        bool isClosed = ::poll(&p, 1, 0) == 1 && test::readUntilClosed(idle[i], 1s).empty();
        if (isClosed) ++closed;
        // The oldest go first: a closed one is never newer than an open one.
        if (i >= kIdle - kFree) {
            EXPECT_FALSE(isClosed) << i;
        }
    }
    // The accept the loop was waiting in may have taken its descriptor
    // before the limit came down, past the four: one more may be held.
    EXPECT_GE(closed, kIdle - kFree - 1);
    std::string log = server.log();
    EXPECT_EQ(countOf(log, kShortageLine), 1u) << log;
    EXPECT_EQ(countOf(log, "server.accept"), 0u) << log;

    for (int fd : idle) ::close(fd);
    // Once the server has let the idle ones go (their sockets closed on its
    // side too: a page asked before that finds no descriptor and is
    // answered 503), a page is served, and the shortage is told over, with
    // how many connections it closed, when the site has been calm for a
    // while. One page, not one a look until the line comes: an answered
    // connection's socket stays with the server until its closer reads the
    // client's end of stream, and pages asked faster than a busy machine
    // lets it do that would take the four descriptors between them and be
    // answered 503.
    (void)descriptorsAtRest(server);
    EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200) << server.log();
    EXPECT_TRUE(server.waitForLog("file descriptors free again: ", kSignalWait)) << server.log();
    log = server.log();
    EXPECT_EQ(countOf(log, kShortageLine), 1u) << log;
    EXPECT_EQ(countOf(log, "file descriptors free again: "), 1u) << log;
    EXPECT_NE(log.find("; meanwhile 0 connections were answered 503, "), std::string::npos) << log;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// With every descriptor taken but the one the accept loop keeps in reserve,
// each connection is answered 503 and closed at once rather than left in
// the backlog, and the shortage is told once, with its counts.
TEST(StartupE2E, ConnectionsAreAnswered503WhenNoDescriptorIsLeft) {
    Server server(smallServer());
    ASSERT_TRUE(server.running());
    // Only the reserve's descriptor is left to the server.
    const int reserve = lowerToTheReserve(server, true);
    ASSERT_GE(reserve, 0);

    // The accept the loop is waiting in took its descriptor before the
    // limit came down: the first connection is served on it.
    std::string first = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 ") || first.starts_with("HTTP/1.1 503 ")) << first;
    constexpr size_t kTurnedAway = 6;
    for (size_t i = 0; i < kTurnedAway; ++i) {
        std::string reply = test::rawExchange(server.port(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
        EXPECT_EQ(test::bodyOf(reply), "503 Service Unavailable\n");
    }
    std::string log = server.log();
    EXPECT_EQ(countOf(log, kShortageLine), 1u) << log;
    // The count is taken with the reserve closed, and the limit is the one
    // in force.
    const size_t told = log.find(kShortageLine);
    ASSERT_NE(told, std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log.substr(told + kShortageLine.size()),
                                  std::regex("^[0-9]+ held, of a limit of " + std::to_string(reserve + 1) + ";")))
        << log;
    EXPECT_EQ(countOf(log, "server.accept"), 0u) << log;

    setOpenFiles(server.pid(), 64);
    // Told over once the site has been calm for a while.
    EXPECT_TRUE(eventually([&] {
        return test::httpGet(server.port(), "/robots.txt").status == 200 &&
               server.log().find("file descriptors free again: ") != std::string::npos;
    })) << server.log();
    log = server.log();
    EXPECT_NE(log.find("info: file descriptors free again: "), std::string::npos) << log;
    const size_t answered = kTurnedAway + (first.starts_with("HTTP/1.1 503 ") ? 1 : 0);
    EXPECT_NE(log.find("; meanwhile " + std::to_string(answered) + " connections were answered 503, "),
              std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, kShortageLine), 1u) << log;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Requests whose own opens find no descriptor (the answer's body file, the
// worker's database connection, the pipes to git's backend) are answered 503
// and told to come back, as connections the accept loop cannot take are;
// the shortage is told in its two lines, the second with every such request
// counted, and in no line a request. A git client of protocol 2 asks for
// its ref listing in a request of its own after info/refs: run short in
// between, it gets the 503 too, never a listing cut short (git tells its
// user "RPC failed; HTTP 503", then "expected flush after ref listing").
TEST(StartupE2E, RequestsThatFindNoDescriptorAreAnswered503AndCountedInTheShortage) {
    test::TempDir temp;
    test::FixtureRepo source = test::FixtureRepo::init(temp.sub("source"));
    source.write("a.txt", "a\n");
    source.commit("a");
    struct Case {
        const char* what;
        // Whether the worker opens its database before the shortage.
        bool databaseOpen;
        // What each request asks for, a first line and the rest; the style
        // sheet is larger than the answer's buffer, so it needs a file.
        std::string start, rest;
        // A page that answers 200 once there are descriptors again.
        std::string page;
        std::string_view doing;
        // Whether the server serves a mirror of `source`, "proj".
        bool mirror = false;
    } cases[] = {
        {"a body file", true, "GET /-/style3.css HTTP/1.1\r\n", "host: x\r\n\r\n", "/-/style3.css", "serving a request"},
        {"the database", false, "GET /robots.txt HTTP/1.1\r\n", "host: x\r\n\r\n", "/robots.txt", "opening the database"},
        {"git's ref listing", true, "POST /proj.git/git-upload-pack HTTP/1.1\r\n",
         "host: x\r\ngit-protocol: version=2\r\ncontent-type: application/x-git-upload-pack-request\r\n"
         "content-length: 24\r\n\r\n0014command=ls-refs\n0000",
         "/proj.git/info/refs?service=git-upload-pack", "serving a request", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig config = smallServer();
        if (c.mirror) config.args.insert(config.args.end(), {"--mirror", "proj,file://" + source.path()});
        Server server(config);
        ASSERT_TRUE(server.running());
        // The mirror's commit-graph is written in the background: its
        // descriptors are let go before the count. Then the client's
        // info/refs, which git asks for before its listing.
        if (c.mirror) {
            ASSERT_TRUE(server.waitForLog("commit-graph of 'proj' written", 60s)) << server.log();
            ASSERT_EQ(test::httpGet(server.port(), c.page).status, 200);
        }
        // Room for the held connections' descriptors and no more: each
        // connection is taken on one of them and sends half its head, so
        // the accept loop watches them rather than waiting in accept. The
        // first request's own connection is closed by then.
        constexpr size_t kRequests = 5;
        // The descriptors are counted once the accept loop runs, or the
        // watches of the threads started before it would take the room of
        // the held connections.
        const std::map<int, std::string> fds =
            c.databaseOpen ? descriptorsAfterARequest(server) : descriptorsOnceAccepting(server);
        ASSERT_GE(reserveOf(fds), 0) << server.log();
        size_t lowest = 0;
        while (fds.contains(static_cast<int>(lowest))) ++lowest;
        size_t limit = lowest;
        for (size_t free = 0; free < kRequests; ++limit) {
            if (!fds.contains(static_cast<int>(limit))) ++free;
        }
        setOpenFiles(server.pid(), limit);
        std::vector<int> held;
        for (size_t i = 0; i < kRequests; ++i) {
            held.push_back(test::connectLoopback(server.port()));
            ASSERT_GE(held.back(), 0);
            ASSERT_EQ(::send(held.back(), c.start.data(), c.start.size(), MSG_NOSIGNAL), ssize_t(c.start.size()));
            ASSERT_TRUE(allTaken(server.port(), held)) << server.log();
        }
        // Every number below the lowest free one is taken, and the
        // connections' own, above it, are not given out again when they
        // close: not one open can succeed.
        setOpenFiles(server.pid(), lowest);
        for (int fd : held) {
            ASSERT_EQ(::send(fd, c.rest.data(), c.rest.size(), MSG_NOSIGNAL), ssize_t(c.rest.size()));
            const std::string reply = test::readUntilClosed(fd);
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply.substr(0, 300);
            const std::string head = test::headOf(reply);
            EXPECT_NE(head.find("\r\nretry-after: 1\r\n"), std::string::npos) << head;
            EXPECT_NE(head.find("\r\nx-error: EMFILE\r\n"), std::string::npos) << head;
            EXPECT_EQ(test::bodyOf(reply), "503 Service Unavailable\nthe site is busy: try again in a moment\n");
            ::close(fd);
        }
        const std::string beginning = "warning: out of file descriptors (EMFILE, " + std::string(c.doing) + "): ";
        EXPECT_EQ(countOf(server.log(), beginning), 1u) << server.log();

        setOpenFiles(server.pid(), 64);
        // The page once, then the shortage's end, which needs no request:
        // a loop on git's ref listing would be a client's loop, each
        // listing owed its next step.
        EXPECT_TRUE(eventually([&] { return test::httpGet(server.port(), c.page).status == 200; })) << server.log();
        EXPECT_TRUE(server.waitForLog("file descriptors free again: ", 60s)) << server.log();
        const std::string log = server.log();
        EXPECT_EQ(countOf(log, "out of file descriptors"), 1u) << log;
        EXPECT_EQ(countOf(log, "file descriptors free again: "), 1u) << log;
        EXPECT_NE(log.find("; meanwhile 0 connections were answered 503, 0 were closed before their requests came, "
                           "and " + std::to_string(kRequests) + " requests were answered 503 for want of one\n"),
                  std::string::npos)
            << log;
        // The two lines are all there is to it: no failure a request, of the
        // request or of the database.
        EXPECT_EQ(countOf(log, "error: "), 0u) << log;
        EXPECT_EQ(countOf(log, "warning: "), 1u) << log;
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

// When not even the reserve can be had (the limit lowered below every
// descriptor held), nothing can be answered: the loop must neither spin nor
// log a line per failed accept, and it serves the waiting connections once
// there are descriptors again.
TEST(StartupE2E, AcceptErrorsDoNotSpin) {
    Server server(smallServer());
    ASSERT_TRUE(server.running());
    ASSERT_GE(lowerToTheReserve(server, false), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 12; ++i) {
        int fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        constexpr std::string_view kRequest = "GET /robots.txt HTTP/1.1\r\nhost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), ssize_t(kRequest.size()));
        waiting.push_back(fd);
    }
    ASSERT_TRUE(server.waitForLog(kShortageLine, kSignalWait)) << server.log();
    EXPECT_TRUE(server.running());
    setOpenFiles(server.pid(), 64);
    for (int fd : waiting) {
        std::string reply = test::readUntilClosed(fd);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") || reply.starts_with("HTTP/1.1 503 ")) << reply;
        ::close(fd);
    }
    const std::string log = server.log();
    EXPECT_EQ(countOf(log, kShortageLine), 1u) << log;
    EXPECT_EQ(countOf(log, "server.accept"), 0u) << log;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace mk
