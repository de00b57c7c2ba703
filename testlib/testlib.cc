/*
 * Runs servers and commands for tests and talks to servers over loopback sockets. A child process
 * is spawned with a cleaned environment and its output in a file; Server searches that file for
 * its ready line and keeps the exit status in status_ once the process is reaped, so that its pid
 * is not waited for or signalled again. FixtureRepo runs git through runCommand, with dates
 * counted up per commit so that commit ids repeat from run to run. The HTTP helpers send raw
 * bytes, read until the server closes, and take the answer apart as a string.
 */
#include "testlib/testlib.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/encode.h"
#include "support/parse.h"

extern char** environ;

namespace mk::test {

namespace {

// Returns 0 whatever remove() says: any other value would end nftw's walk and leave the rest of
// the folder behind.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

const char* const kOptionVariables[] = {
    "PORT", "DATADIR", "SESSION_SECRET", "DATABASE_TYPE", "DATABASE_URL", "NPROC",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "DOMAIN", "ANALYTICS", "CI", "SERVER_TITLE",
    "SERVER_DESCRIPTION", "MIRRORS_FETCH_ON_STARTUP", "MIRRORS_DISABLE_CLONE",
    "MIRRORS_DISABLE_PULL_POLL", "OAUTH2_CLIENT", "MIRRORDIR", "OWNEDDIR", "TRUSTED_PROXY", "COSTLY_PLACES",
    "COSTLY_SHARE", "COSTLY_PAGE_WAIT", "COSTLY_TRANSFER_WAIT", "COSTLY_CLIENT_WAITING"};

// Whether a variable is held back from the processes started here unless a test passes it itself.
// The GIT_ prefix matters for the fixtures too: a GIT_DIR inherited from the caller's shell would
// send their git runs to another repository.
bool isOptionVariable(std::string_view name) {
    // MK_SHOWN_FILE_BOUND, MK_COMMIT_DIFF_BOUND, MK_GIT_CPU_BOUND,
    // MK_BLAME_CPU_BOUND, MK_WHOLE_OBJECT_BOUND, MK_KEPT_RESULTS_BYTES,
    // MK_COSTLY_PLACES, MK_COSTLY_SHARE, MK_COSTLY_CPU_MS,
    // MK_STOP_CUT_BOUND, MK_COSTLY_CLAIM_MS, MK_COSTLY_OWED_MS, MK_GIT_RUN_DEADLINE,
    // MK_GIT_RUN_FINISH_BOUND, MK_ARCHIVE_DEADLINE: the pages' bounds on the
    // files they show, on a commit's diff, on the CPU time of their git runs
    // (a blame's apart), on an object read whole, on the results kept on
    // disk, on costly work at once and on a request's CPU time without a
    // place, the workers' time to return once a stop has cut them, a git
    // transfer's claim on its next request and its next step owed, and the deadlines of git's runs
    // and archives, which a test sets itself; and MK_COSTLY_TELL_EACH_WAIT,
    // which the suite sets for every server it starts.
    if (name.starts_with("XDG_") || name.starts_with("MIRROR_") || name.starts_with("GIT_") ||
        name == "MK_SHOWN_FILE_BOUND" || name == "MK_COMMIT_DIFF_BOUND" || name == "MK_GIT_CPU_BOUND" ||
        name == "MK_BLAME_CPU_BOUND" || name == "MK_WHOLE_OBJECT_BOUND" || name == "MK_KEPT_RESULTS_BYTES" ||
        name == "MK_COSTLY_PLACES" || name == "MK_COSTLY_SHARE" || name == "MK_COSTLY_CPU_MS" ||
        name == "MK_STOP_CUT_BOUND" || name == "MK_COSTLY_CLAIM_MS" || name == "MK_COSTLY_OWED_MS" ||
        name == "MK_GIT_RUN_DEADLINE" ||
        name == "MK_GIT_RUN_FINISH_BOUND" || name == "MK_ARCHIVE_DEADLINE" || name == "MK_COSTLY_TELL_EACH_WAIT")
        return true;
    for (const char* v : kOptionVariables)
        if (name == v) return true;
    return false;
}

// The pointers lead into the strings of `v`, which must outlive the spawn and stay unchanged until
// then. The null at the end is what marks the end of argv and envp.
std::vector<char*> toCArray(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Gives `base` without the names in `unset` and with `extra` in place of entries of the same name.
// The "=" in the prefix keeps CI from also matching CITY=1. `unset` is applied first, so a name in
// both ends up set; callers therefore erase such names from `extra` beforehand.
std::vector<std::string> mergeEnv(std::vector<std::string> base,
                                  const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& unset = {}) {
    for (const auto& name : unset) {
        std::string prefix = name + "=";
        std::erase_if(base, [&](const std::string& e) { return e.starts_with(prefix); });
    }
    for (auto& [k, v] : extra) {
        std::string prefix = k + "=";
        std::erase_if(base, [&](const std::string& e) { return e.starts_with(prefix); });
        base.push_back(prefix + v);
    }
    return base;
}

// Starts argv[0], which must be a path since PATH is not searched, and returns its pid, or -1 when
// the spawn failed. The file actions run in the order they are added.
pid_t spawnWithLog(std::vector<std::string> argv, std::vector<std::string> env,
                   const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error shares the description opened for standard output, so this has to follow the
    // open of 1; both streams then land in one log in the order written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The server starts with the three standard streams only, as a service
    // does: what the runner left open (CTest's own log among them) is none
    // of its files, and tests that look at its descriptors must not see it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    auto cargv = toCArray(argv);
    auto cenv = toCArray(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    return pid;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. A process
// that ended thus has a status of 0 or more, which leaves negative values free to mean "not known
// to have ended".
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid` at most `timeout`; -1 when it is still running.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // This waitpid has reaped the process, so the caller must not wait for the pid again.
        if (r == pid) return decodeStatus(status);
        if (r < 0) return -1;
        // Checked after waitpid, so even a timeout of zero looks at the process once.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp replaces the X's inside `tmpl` and makes the folder
// under a name not yet in use, so parallel test processes don't share one. When it fails the whole
// process aborts.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mk-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
}

// FTW_DEPTH visits a folder after its contents, which remove() needs since it takes empty folders
// only. FTW_PHYS reports symlinks themselves, so a link in a fixture is removed and what it points
// to stays. At most 32 descriptors are held open during the walk.
TempDir::~TempDir() { ::nftw(path_.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS); }

// Reads to the end of the stream and asks for no size beforehand, as files under /proc report a
// size of 0. A file that can't be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Gives the clock ticks, user and system together, of the process itself and then of the children
// it has waited for. Both are zero when the process is gone.
ProcessTicks processTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // After "pid (comm) ", whose name may hold blanks and ")": state is
    // field 3, utime and stime 14 and 15, cutime and cstime 16 and 17.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    // Skips ")" and the blank, so that the first field read is the state, number 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    uint64_t value[18] = {};
    // The array is indexed by the field numbers of /proc, hence its 18 places. Fields before 14
    // are read past unparsed; the state, for one, is a letter.
    for (int i = 3; i <= 17 && fields >> field; ++i)
        if (i >= 14) value[i] = std::stoull(field);
    return {value[14] + value[15], value[16] + value[17]};
}

// Lists the direct children of `parent` whose command line contains `word`. The arguments in
// cmdline are separated by zero bytes, so a `word` with a blank matches inside one argument but
// not across two.
std::vector<pid_t> childrenWith(pid_t parent, std::string_view word) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips the entries of /proc that are no process: strtol must take the whole name, which
        // "self" or "net" fails.
        if (pid <= 0 || *end != '\0') continue;
        const std::string at = std::string("/proc/") + e->d_name;
        const std::string stat = readFile(at + "/stat"), cmdline = readFile(at + "/cmdline");
        // "pid (comm) state ppid ...": the name may hold blanks and ")".
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;  // gone meanwhile
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && cmdline.find(word) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

namespace {

// Tries the port by binding and closes it at once, so the answer holds for that moment only. The
// socket never listens or connects and leaves nothing behind that would block the server's own
// bind.
bool bindsOnLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The first port of the kernel's ephemeral range (32768 by default).
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    in >> low;
    return low;
}

}  // namespace

// A port below the kernel's ephemeral range. A port taken from that range
// and released can be handed to the next socket bound to port 0 (another
// test's collector, any outgoing connection) before the server binds it:
// the server then fails with EADDRINUSE, and the test's requests reach
// the stranger.
uint16_t freePort() {
    constexpr int kFrom = 10000;
    const int to = ephemeralLow();
    // With the default range this leaves 32768 - 10000 = 22768 ports to pick from. Where the range
    // starts below 11000 there are too few, and the kernel picks below.
    if (to - kFrom >= 1000) {
        // The pid in the seed gives parallel test processes different sequences even if
        // random_device returned the same value to both.
        thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<uint16_t>(kFrom + pick() % static_cast<unsigned>(to - kFrom));
            if (bindsOnLoopback(port)) return port;
        }
    }
    // Binding to port 0 makes the kernel choose a port, which getsockname then reads. It comes
    // from the ephemeral range, so the risk told above applies to it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The environment of this process without the variables isOptionVariable names, so that a test's
// outcome doesn't hang on the settings of the shell or the CTest run around it.
std::vector<std::string> cleanEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (!isOptionVariable(name)) out.emplace_back(entry);
    }
    return out;
}

// Starts the server and, with waitReady, returns once its log tells that the pool started, or
// after 30 seconds. A failure is recorded in the test and nothing is thrown, so the object exists
// even without a process, and the other methods have to allow for a pid_ of -1.
Server::Server(ServerConfig config) {
    dataDir_ = temp_.sub("data");
    mirrorDir_ = temp_.sub("mirrors");
    ownedDir_ = temp_.sub("owned");
    logPath_ = temp_.sub("server.log");
    // Two test processes may still pick one port between its check and the
    // server's bind: the one that loses starts again on another.
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> argv = {MK_SERVER_BIN};
        // Root passes over file modes through these two capabilities; without them a file of mode
        // 0000 can't be read by the server either. Another user is held to the modes as it is.
        // They leave the bounding set too, since root would regain them from there at the next
        // exec.
        if (config.heldToModes && ::geteuid() == 0) {
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                       "--bounding-set=-dac_override,-dac_read_search", "--"});
        }
        // Put in front of setpriv when both are used: prlimit runs setpriv, which runs the server.
        // Each replaces itself by exec, so pid_ is the server's own pid.
        if (config.openFiles) {
            argv.insert(argv.begin(), {"/usr/bin/prlimit",
                                       "--nofile=" + std::to_string(config.openFiles->first) + ":" +
                                           std::to_string(config.openFiles->second),
                                       "--"});
        }
        if (config.addPort) {
            // Picked anew on every attempt, as the last one may have been lost to another process.
            port_ = freePort();
            argv.insert(argv.end(), {"--port", std::to_string(port_)});
        }
        // On a second attempt the folders exist already and mkdir's failure is of no matter.
        // dataDir_ is only named to the server, not made here.
        if (config.addDirs) {
            ::mkdir(mirrorDir_.c_str(), 0755);
            ::mkdir(ownedDir_.c_str(), 0755);
            argv.insert(argv.end(), {"--datadir", dataDir_, "--mirrordir", mirrorDir_, "--owneddir", ownedDir_});
        }
        argv.insert(argv.end(), config.args.begin(), config.args.end());
        // Each request the server parks for a costly place is told in a
        // line, which the tests that hold places count.
        std::map<std::string, std::string> env = {{"HOME", temp_.path()}, {"MK_COSTLY_TELL_EACH_WAIT", "1"}};
        // The test's values replace the two defaults. Names to unset must leave this map as well,
        // because mergeEnv adds the map's entries after it has dropped the unset ones.
        for (auto& [k, v] : config.env) env[k] = v;
        for (auto& name : config.unset) env.erase(name);
        pid_ = spawnWithLog(argv, mergeEnv(cleanEnvironment(), env, config.unset), logPath_);
        if (pid_ < 0) {
            ADD_FAILURE() << "could not start " << MK_SERVER_BIN;
            return;
        }
        if (!config.waitReady || waitForLog("started pool with", std::chrono::seconds(30))) return;
        // Only a lost port is tried again, and at most five attempts are made: the process must
        // have ended and its log must name EADDRINUSE. Other failures are reported with the log.
        if (config.addPort && attempt < 5 && !running() && log().find("error: EADDRINUSE") != std::string::npos) {
            // running() has just stored the exit status of the lost attempt. Left in place, it
            // would make the next server count as ended and keep the destructor from killing it.
            // The log is emptied so that the old error isn't found again.
            status_ = -1;
            writeFile(logPath_, "");
            continue;
        }
        ADD_FAILURE() << "server did not become ready; log:\n" << log();
        return;
    }
}

// Kills a server that was not reaped yet. SIGKILL can't be caught, so the wait ends, and the
// members, temp_ with the server's files among them, are destroyed after this body, when nothing
// writes there any more.
Server::~Server() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

// Also reaps: when the server has ended, its status is kept in status_, from where waitExit and
// stop return it later. A process that ended but was not reaped keeps its pid, so pid_ stays good
// until status_ is set.
bool Server::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(status);
        return false;
    }
    return true;
}

std::string Server::log() const { return readFile(logPath_); }

void pollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// The wait ends early when the server has exited, since no more text will come. The log is then
// read once more: the line may have been written between the last look at the log and the exit.
// The result is about the log alone, so it can be true for a server that is gone.
bool Server::waitForLog(std::string_view text, std::chrono::milliseconds timeout) {
    eventually([&] { return log().find(text) != std::string::npos || !running(); }, timeout);
    return log().find(text) != std::string::npos;
}

int Server::waitExit(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    // A server that never started has no process to wait for: waitpid(-1)
    // would reap any child of the test's.
    if (pid_ <= 0) return -1;
    int s = waitFor(pid_, timeout);
    // After a timeout status_ stays negative, so the wait can be repeated and the destructor still
    // kills the process.
    if (s >= 0) status_ = s;
    return s;
}

// Sends `sig` and waits for the end. A server that ended earlier gives its kept status, without a
// signal; one that outlives the timeout gives -1 and goes on running until a later call or the
// destructor.
int Server::stop(int sig, std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    // A server whose spawn failed (its binary relinked meanwhile, say) has
    // nothing to stop.
    if (!signal(sig)) return -1;
    return waitExit(timeout);
}

// False without a process or once it was reaped: the kernel may have given that pid to another
// process by then, which the signal would hit.
bool Server::signal(int sig) { return pid_ > 0 && status_ < 0 && ::kill(pid_, sig) == 0; }

// For a run of the server that is meant to end by itself, such as one with bad options. Gives the
// exit status and everything it wrote; the log is read before `temp` goes out of scope and takes
// the file with it.
ExitResult runServerToExit(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds timeout,
                           const std::vector<std::string>& unset) {
    TempDir temp;
    std::string logPath = temp.sub("server.log");
    std::vector<std::string> argv = {MK_SERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> fullEnv = {{"HOME", temp.path()}};
    for (auto& [k, v] : env) fullEnv[k] = v;
    for (auto& name : unset) fullEnv.erase(name);
    pid_t pid = spawnWithLog(argv, mergeEnv(cleanEnvironment(), fullEnv, unset), logPath);
    if (pid < 0) return {-1, ""};
    int status = waitFor(pid, timeout);
    // Out of time: the process is killed and reaped, but the status returned stays -1 and not 137,
    // so a test can tell a hang from an exit. The log then holds what was written until the kill.
    if (status < 0) {
        ::kill(pid, SIGKILL);
        int s;
        ::waitpid(pid, &s, 0);
    }
    return {status, readFile(logPath)};
}

int connectLoopback(uint16_t port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the receive window is agreed on during the handshake. A small
    // buffer makes a server's writes block after little data when the test doesn't read.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds to port 0 and tells the kernel's choice in `port`, whose value on entry is not used.
// Unlike a number from freePort, the port stays held for as long as the returned descriptor is
// open.
FileDesc listenLoopback(uint16_t& port, int backlog) {
    FileDesc fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    return fd;
}

// Reads until `text` has come and returns everything received, perhaps some bytes past it. The
// search runs over all that was gathered, so a `text` split between two reads is found. The 30
// seconds bound each wait, not the whole; on a timeout, a close or an error the result lacks
// `text`, and the caller has to look.
std::string readUntil(int fd, std::string_view text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool arrivedUnread(int fd, std::string_view bytes) {
    return eventually([&] {
        // Asks for one byte more than expected, so that surplus shows: for 5 bytes it peeks at 6,
        // and if 6 have arrived n is 6 and there is no match. MSG_PEEK leaves the bytes queued for
        // a later read.
        std::string peek(bytes.size() + 1, '\0');
        const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        return n == static_cast<ssize_t>(bytes.size()) && peek.compare(0, bytes.size(), bytes) == 0;
    });
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The timeout covers the whole read: each poll gets what is left of it, so a server that
        // sends a byte now and then can't stretch it. Whatever came before the end is returned.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

std::string exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout, bool halfClose) {
    int fd = connectLoopback(port);
    // A text of its own, so a refused connection isn't taken for a server that closed without an
    // answer, which gives an empty string.
    if (fd < 0) return std::string(kNoConnection);
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A server may answer and close before it has read the whole request. Sending stops then,
        // but the answer is still read below; MSG_NOSIGNAL turns the SIGPIPE that would end the
        // test process into an error.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // The server sees the end of the client's data here, while its answer can still come back over
    // the same connection.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string out = readUntilClosed(fd, timeout);
    ::close(fd);
    return out;
}

}  // namespace

std::string rawExchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    return exchange(port, request, timeout, false);
}

std::string rawExchangeHalfClosed(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    return exchange(port, request, timeout, true);
}

// The head with the blank line that ends it. Where there is no blank line, the whole response
// counts as head and bodyOf gives an empty string.
std::string headOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Finds the first header of that name, written with the same letter case. The key starts with the
// line break before the name, so "Length" doesn't match inside "Content-Length", and an absent
// header gives nullopt where an empty one gives "".
std::optional<std::string> HttpReply::header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

int HttpReply::count(const std::string& name) const {
    int n = 0;
    std::string key = "\r\n" + name + ": ";
    // Going on from at + 1 is enough to find the next line: the line break that ends one header is
    // also the start of the key for the next.
    for (size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) ++n;
    return n;
}

// Decodes a chunked body: "5\r\nhello\r\n0\r\n\r\n" gives the bytes "hello", one chunk, and whole
// true. A body that breaks off or is malformed gives the chunks decoded up to there, without whole
// being set.
Dechunked dechunk(std::string_view body) {
    Dechunked out;
    // Each pass takes one chunk, of at least a byte.
    const size_t passes = body.size() + 1;
    for (size_t guard = 0; guard < passes; ++guard) {
        const size_t lineEnd = body.find("\r\n");
        // Sixteen hex digits are 64 bits, the most `size` can hold, so no digit is shifted out
        // below.
        if (lineEnd == std::string_view::npos || lineEnd == 0 || lineEnd > 16) return out;
        uint64_t size = 0;
        for (char c : body.substr(0, lineEnd)) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return out;  // the server writes bare lower-case hex, no extensions
            size = size * 16 + uint64_t(digit);
        }
        body.remove_prefix(lineEnd + 2);
        if (size == 0) {
            // The last chunk must be followed by the closing line break and nothing else; trailers
            // or bytes of a further answer make the body not whole.
            out.whole = body == "\r\n";
            return out;
        }
        if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return out;
        out.bytes.append(body.substr(0, size));
        ++out.chunks;
        body.remove_prefix(size + 2);
    }
    return out;
}

HttpReply parseHttpReply(const std::string& raw) {
    HttpReply r;
    size_t end = raw.find("\r\n\r\n");
    // The head keeps the line break of its last header (end + 2), as header() looks for it to find
    // where a value ends. The body starts after the blank line (end + 4).
    r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9. Another start of the
    // answer leaves the status at its default.
    if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
    // From here on the body is the decoded content, and chunked and whole tell how it came over
    // the wire.
    if (r.header("transfer-encoding") == std::optional<std::string>("chunked")) {
        Dechunked d = dechunk(r.body);
        r.chunked = true;
        r.whole = d.whole;
        r.body = std::move(d.bytes);
    }
    return r;
}

// "Connection: close" is needed, as the answer is read until the server closes; without it the
// read would last until the time bound. Lines in `extra` must each end with their own "\r\n".
HttpReply httpGet(uint16_t port, const std::string& target, const std::string& extra) {
    return parseHttpReply(
        rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n",
                    kWholeAnswerBound));
}

// Takes the repositories' paths from the links of an index page, in page order:
// href="./group/tool/" gives "group/tool". They stay encoded as the page has them.
std::vector<std::string> listedRepos(const std::string& page) {
    static const std::regex link("<a class=\"usa-link\" href=\"\\./([^\"]*)/\">");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// Turns 64 hex digits into 32 bytes. Another length fails the test but doesn't stop it, so the
// loop also ends with `hex`; bytes it has no digits for stay zero.
std::array<uint8_t, 32> secretBytesOf(std::string_view hex) {
    std::array<uint8_t, 32> key{};
    EXPECT_EQ(hex.size(), 2 * key.size()) << hex;
    for (size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) key[i] = *parseHexByte(hex.substr(2 * i, 2));
    return key;
}

std::string percentEncodePath(std::string_view path) {
    std::string out;
    appendUrlencodedSegments(out, path);
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Runs git as a client would, from `cwd`. A failing status goes back to the caller and doesn't
// fail the test, as a refused clone or push may be what is tested.
CommandResult runGitClient(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = FixtureRepo::gitEnv();
    env["GIT_TERMINAL_PROMPT"] = "0";
    return runCommand(argv, cwd, env, false);
}

// Runs a command to its end, with no time limit, and gives its status and both outputs. These go
// to files, not pipes, so a command that writes much to both can't block while this process sits
// in waitpid. posix_spawnp looks the program up in PATH; one that can't be started gives status
// -1.
CommandResult runCommand(const std::vector<std::string>& argvIn, const std::string& cwd,
                         const std::map<std::string, std::string>& env, bool check) {
    TempDir temp;
    std::string outPath = temp.sub("out"), errPath = temp.sub("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv = argvIn;
    auto cargv = toCArray(argv);
    std::vector<std::string> envv = mergeEnv(cleanEnvironment(), env);
    auto cenv = toCArray(envv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    CommandResult result{-1, "", ""};
    if (rc == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = decodeStatus(status);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    // The failure is recorded with the command and its error output, but the result is still
    // returned: code after a failed command goes on running unless it checks.
    if (check && result.status != 0) {
        std::string joined;
        for (auto& a : argvIn) joined += a + " ";
        ADD_FAILURE() << "command failed (" << result.status << "): " << joined << "\n" << result.err;
    }
    return result;
}

// Shuts out the machine's git configuration and fixes the identity. Together with the dates that
// commit() and merge() set, this makes commit ids depend on the fixture's content alone. With
// prompts off, git fails where it would otherwise wait for a password.
std::map<std::string, std::string> FixtureRepo::gitEnv() {
    return {{"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_AUTHOR_NAME", "Ada Lovelace"},
            {"GIT_AUTHOR_EMAIL", "ada@example.org"},
            {"GIT_COMMITTER_NAME", "Ada Lovelace"},
            {"GIT_COMMITTER_EMAIL", "ada@example.org"},
            {"GIT_TERMINAL_PROMPT", "0"}};
}

// The branch is named outright, as git's default differs with its version and configuration.
FixtureRepo FixtureRepo::init(const std::string& path, bool bare, std::string_view initialBranch) {
    std::vector<std::string> argv = {"git", "init", "-q", "-b", std::string(initialBranch)};
    if (bare) argv.push_back("--bare");
    argv.push_back(path);
    runCommand(argv, "", gitEnv());
    return FixtureRepo(path);
}

// For runs that may fail: the status and error output are handed back. git() fails the test
// instead and returns standard output alone.
CommandResult FixtureRepo::gitResult(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", path_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, "", gitEnv(), false);
}

std::string FixtureRepo::git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", path_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, "", gitEnv(), true).out;
}

namespace {

// The full path of `rel` under `root`, its parent folders made.
std::string makeParents(const std::string& root, const std::string& rel) {
    std::string full = root + "/" + rel;
    // Starts past the root's own slash: "a/b/c.txt" makes root/a, then root/a/b. mkdir's error for
    // a folder that exists is passed over.
    for (size_t i = root.size() + 1; i < full.size(); ++i)
        if (full[i] == '/') ::mkdir(full.substr(0, i).c_str(), 0755);
    return full;
}

}  // namespace

// Writes and stages, without a commit. The "--" keeps a name that begins with "-" from being read
// as an option; git still reads the name as a pattern here, unlike in writeAll.
void FixtureRepo::write(const std::string& rel, std::string_view content) const {
    writeFile(makeParents(path_, rel), content);
    git({"add", "--", rel});
}

// Writes all files first and stages them in one git run, where write() takes one run for each.
void FixtureRepo::writeAll(const Files& files) const {
    if (files.empty()) return;
    std::string paths;
    for (const auto& [rel, content] : files) {
        writeFile(makeParents(path_, rel), content);
        paths += rel;
        paths += '\0';
    }
    // The paths go to git in a file, NUL-separated and taken literally: a
    // name may hold a line feed or a glob's "?", and thousands of them are
    // past what one command line may carry.
    const TempDir list;
    writeFile(list.sub("paths"), paths);
    git({"--literal-pathspecs", "add", "--pathspec-from-file=" + list.sub("paths"), "--pathspec-file-nul"});
}

// `target` is stored as given and need not exist, so dangling links can be made as well.
void FixtureRepo::link(const std::string& rel, const std::string& target) const {
    const std::string full = makeParents(path_, rel);
    if (::symlink(target.c_str(), full.c_str()) != 0) ADD_FAILURE() << "symlink " << full << ": " << strerror(errno);
    git({"add", "--", rel});
}

// 160000 is git's mode for a submodule. The entry goes straight into the index, with no working
// folder, and git doesn't ask for `commit` to be present in this repository.
void FixtureRepo::gitlink(const std::string& rel, const std::string& commit) const {
    git({"update-index", "--add", "--cacheinfo", "160000," + commit + "," + rel});
}

std::string FixtureRepo::commit(const std::string& message) const {
    // The counter belongs to this object, not to the repository on disk. For tick_ 3 the date is
    // 1704067200 + 180 = 1704067380, three minutes past midnight, so later commits also sort as
    // later.
    ++tick_;
    // 2024-01-01T00:00:00Z plus one minute per commit.
    std::string date = std::to_string(1704067200 + 60 * tick_) + " +0000";
    auto env = gitEnv();
    env["GIT_AUTHOR_DATE"] = date;
    env["GIT_COMMITTER_DATE"] = date;
    // With --allow-empty a test can lengthen the history without staging anything.
    runCommand({"git", "-C", path_, "commit", "-q", "--allow-empty", "-m", message}, "", env);
    return head();
}

std::string FixtureRepo::merge(const std::string& branch, const std::string& when,
                               const std::string& message) const {
    std::string date = when;
    // Only a merge without a date of its own takes the next minute. One with `when` leaves the
    // counter alone, and the next commit is dated as if the merge had not been.
    if (date.empty()) date = std::to_string(1704067200 + 60 * ++tick_) + " +0000";
    auto env = gitEnv();
    env["GIT_AUTHOR_DATE"] = date;
    env["GIT_COMMITTER_DATE"] = date;
    // --no-ff makes a merge commit even where the branch could simply be moved forward, so the
    // result has two parents.
    runCommand({"git", "-C", path_, "merge", "-q", "--no-ff", "-m", message.empty() ? "merge " + branch : message,
                branch},
               "", env);
    return head();
}

std::string FixtureRepo::head() const { return trimmed(git({"rev-parse", "HEAD"})); }

// Stores any bytes as an object of `type`; --literally makes git skip its checks, so malformed
// objects can be made. The content goes through a file and may hold zero bytes. path_ must be
// absolute, since git looks the file up from inside that folder.
std::string FixtureRepo::writeObject(const std::string& type, std::string_view content) const {
    const std::string file = path_ + "/.object-" + type;
    writeFile(file, content);
    const std::string id = trimmed(git({"hash-object", "-t", type, "--literally", "-w", file}));
    ::unlink(file.c_str());
    return id;
}

// Feeds the gathered stream to git fast-import. A shell does the redirection because runCommand
// gives its commands /dev/null as input. The shell takes the repository and the file as its first
// two arguments and passes the rest to git ahead of the subcommand.
void HistoryStream::run(const FixtureRepo& repo, bool loose) const {
    const std::string file = repo.path() + "/history.stream";
    writeFile(file, stream_);
    // Below fast-import's unpack limit (git's default: 100 objects), what it
    // imported is left loose.
    std::vector<std::string> argv = {"sh", "-c", "r=$1 f=$2; shift 2; exec git -C \"$r\" \"$@\" fast-import --quiet <\"$f\"",
                                     "sh", repo.path(), file};
    // These end up as git -C <repo> -c fastimport.unpackLimit=2147483647 fast-import. That limit,
    // the largest signed 32-bit number, is above any import made here, so the objects stay loose
    // and no pack is kept.
    if (loose) argv.insert(argv.end(), {"-c", "fastimport.unpackLimit=2147483647"});
    runCommand(argv, "", FixtureRepo::gitEnv());
    ::unlink(file.c_str());
}

// Copies a GnuPG home. Agents serving the old one are stopped first so that they don't change it
// during the copy; whether that worked is not checked. cp -a keeps the strict modes gpg expects.
// `to` must not exist yet, or the copy would land in a folder inside it.
void copyGnupgHome(const std::string& from, const std::string& to) {
    runCommand({"gpgconf", "--kill", "all"}, "", {{"GNUPGHOME", from}}, false);
    runCommand({"cp", "-a", from, to});
    std::error_code ec;
    // Sockets copied along have no agent behind them; they are removed so that a new agent can
    // make its own.
    for (const auto& e : std::filesystem::directory_iterator(to, ec))
        if (e.is_socket()) std::filesystem::remove(e.path(), ec);
}

// One entry in the form git stores inside a tree object: mode, blank, name, zero byte, and the id
// in binary, so 40 hex digits become 20 bytes. Joined entries can be given to writeObject as a
// "tree", even with names or modes git itself would refuse to write.
std::string storedTreeEntry(const std::string& mode, const std::string& name, const std::string& id) {
    std::string e = mode + " " + name + std::string(1, '\0');
    for (size_t i = 0; i + 1 < id.size(); i += 2) e += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    return e;
}

// Uses -z so that names come as raw bytes: without it git quotes unusual ones, and a name with a
// line feed could not be told from two entries.
std::vector<LsTreeEntry> lsTree(const FixtureRepo& repo, const std::string& treeish, LsTreeOptions options) {
    std::vector<std::string> args = {"ls-tree", "-z"};
    if (options.recursive) args.push_back("-r");
    if (options.sizes) args.push_back("-l");
    args.push_back(treeish);
    const std::string out = repo.git(args);
    std::vector<LsTreeEntry> entries;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        // "<mode> <type> <id>[ <size, padded on the left>]\t<name>"
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            ADD_FAILURE() << "ls-tree line without a tab: " << line;
            break;
        }
        // Reading by fields passes over the blanks that pad the size. The name is cut at the first
        // tab instead, so blanks and further tabs in it survive.
        std::istringstream meta(line.substr(0, tab));
        LsTreeEntry e;
        meta >> e.mode >> e.type >> e.id;
        if (options.sizes) meta >> e.size;
        e.name = line.substr(tab + 1);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Reads all objects of the repository, reachable or not, in one git run, and keys them by id.
std::map<std::string, GitObject> allObjects(const FixtureRepo& repo) {
    std::map<std::string, GitObject> out;
    const std::string batch = repo.git({"cat-file", "--batch-all-objects", "--batch"});
    // Each object: "<id> <type> <size>\n", the content, "\n".
    size_t at = 0;
    while (at < batch.size()) {
        const size_t nl = batch.find('\n', at);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "cat-file --batch ends inside a header";
            break;
        }
        const std::string line = batch.substr(at, nl - at);
        const size_t s1 = line.find(' '), s2 = line.rfind(' ');
        const size_t size = std::stoul(line.substr(s2 + 1));
        out[line.substr(0, s1)] = {line.substr(s1 + 1, s2 - s1 - 1), batch.substr(nl + 1, size)};
        // The size from the header finds the next object, so content may hold line feeds. With a
        // 40-digit id, "<id> blob 6" ends in a line feed at 47; the content is 48 to 53, its
        // closing line feed 54, and the next header starts at 47 + 1 + 6 + 1 = 55.
        at = nl + 1 + size + 1;
    }
    return out;
}

// Rewrites each pack's index so that objects beyond offset 0x200 (512) use the table of 64-bit
// offsets, which git otherwise needs only for packs past 2 GiB. A small fixture thus reaches the
// code that reads that table.
void writeIndexesWith64BitOffsets(const std::string& packDir) {
    runCommand({"sh", "-c",
                "cd \"$0\" && for p in *.pack; do git index-pack --index-version=2,0x200 -o t.idx \"$p\" && "
                "mv -f t.idx \"${p%.pack}.idx\"; done",
                packDir});
}

// Names that go wrong when a page or link escapes them badly: characters special to URLs and HTML,
// UTF-8, and bytes that are not valid UTF-8. "pc%41.txt" shows a second decoding, which would make
// it "pcA.txt".
const std::vector<std::string>& awkwardNames() {
    static const std::vector<std::string> names = {
        "sp ace.txt", "ha#sh.txt",  "q?uery.txt",          "pc%41.txt",        "pct%.txt",
        "a&b.txt",    "lt<gt>.txt", "quo\"te'.txt", "\xc3\xbcml\xc3\xa4ut.txt", "bad\xff\xfe.txt"};
    return names;
}

// `folder` is put in front as it is, so it must be empty or end in "/". Each file holds its own
// name and a line feed, which lets a test tell which file it was served.
void writeAwkwardFiles(const FixtureRepo& repo, const std::string& folder) {
    FixtureRepo::Files files;
    for (const std::string& name : awkwardNames()) files.emplace_back(folder + name, name + "\n");
    repo.writeAll(files);
}

// Whether a thread of `pid` is stuck in open() on a FIFO whose other end nobody has opened:
// wait_for_partner is the kernel function it sleeps in, as wchan shows. All threads are looked at,
// since the main one may be elsewhere; for a process that is gone the listing is empty and the
// answer false.
bool threadWaitsOnFifo(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        if (trimmed(readFile(task.path().string() + "/wchan")) == "wait_for_partner") return true;
    return false;
}

}  // namespace mk::test
