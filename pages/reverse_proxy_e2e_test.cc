// The reverse proxies the README shows, run as they are written there:
// their lighttpd and nginx configurations and the server's command line are
// read from the README itself (the section "Behind a reverse proxy"), so
// that what an operator copies is what the suite runs. Through either, pages
// and a git clone work (and a large push through nginx, whose default bound
// on a body is small); the server counts each visitor by the address lighttpd reports,
// not by the proxy's own: visitors come from addresses of their own on the
// loopback (127.0.0.5, 127.0.0.6, ...), and with one place and one waiting
// request a client, the visitor holding the place has one request waiting
// and its next refused, while others wait each in its own count and are
// then served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "pages/test/parked.h"
#include "testlib/testlib.h"

extern char** environ;

namespace mk {
namespace {

constexpr char kLighttpd[] = "/usr/sbin/lighttpd";
constexpr char kNginx[] = "/usr/sbin/nginx";

// The first block fenced as `lang` in the README's section `heading`, or
// "" when there is none.
std::string readmeBlock(const std::string& heading, const std::string& lang) {
    const std::string readme = test::readFile(std::string(MK_SOURCE_DIR) + "/README.md");
    const size_t section = readme.find("\n## " + heading + "\n");
    if (section == std::string::npos) return "";
    const size_t next = readme.find("\n## ", section + 1);
    const std::string fence = "\n```" + lang + "\n";
    const size_t open = readme.find(fence, section);
    if (open == std::string::npos || open > next) return "";
    const size_t close = readme.find("\n```\n", open + fence.size() - 1);
    if (close == std::string::npos || close > next) return "";
    return readme.substr(open + fence.size(), close - open - fence.size() + 1);
}

// `text` with its one `from` replaced by `to`; false when it has none or
// more than one (the README's example would then not be the one run).
bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// A proxy run in the foreground from `argv` (its program first), ready once
// it accepts on 127.0.0.1:`port`; its output goes to `dir`'s stdout.log.
// Stopped with SIGTERM at the end. `errors()` holds `logs` and that output
// when it never got ready.
class RunningProxy {
  public:
    RunningProxy(const test::TempDir& dir, uint16_t port, const std::vector<std::string>& argv,
                 const std::vector<std::string>& logs)
        : port_(port) {
        std::vector<const char*> args;
        for (const std::string& a : argv) args.push_back(a.c_str());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = dir.sub("stdout.log");
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc =
            ::posix_spawn(&pid_, args[0], &fa, nullptr, const_cast<char* const*>(args.data()), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        if (rc != 0) pid_ = -1;
        // Ready once it accepts on its port (or it has exited).
        ready_ = pid_ > 0 && test::eventually([&] {
                     int status = 0;
                     if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                         pid_ = -1;
                         return true;
                     }
                     const int s = test::connectLoopback(port_);
                     if (s < 0) return false;
                     ::close(s);
                     return true;
                 }) && pid_ > 0;
        if (!ready_) {
            for (const std::string& log : logs) errors_ += test::readFile(log);
            errors_ += test::readFile(out);
        }
    }
    ~RunningProxy() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    RunningProxy(const RunningProxy&) = delete;
    RunningProxy& operator=(const RunningProxy&) = delete;
    bool ready() const { return ready_; }
    const std::string& errors() const { return errors_; }
    uint16_t port() const { return port_; }

  private:
    uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string errors_;
};

// lighttpd in the foreground, on 127.0.0.1:`port`, with the operator's
// file included after what Debian's own configuration would have set.
std::unique_ptr<RunningProxy> startLighttpd(const test::TempDir& dir, uint16_t port, const std::string& operatorConf) {
    test::writeFile(dir.sub("90-operator.conf"), operatorConf);
    test::runCommand({"mkdir", "-p", dir.sub("www"), dir.sub("uploads")});
    test::writeFile(dir.sub("lighttpd.conf"),
                    "server.document-root = \"" + dir.sub("www") + "\"\n" +
                        "server.bind = \"127.0.0.1\"\n"
                        "server.port = " + std::to_string(port) + "\n" +
                        "server.errorlog = \"" + dir.sub("error.log") + "\"\n" +
                        "server.upload-dirs = ( \"" + dir.sub("uploads") + "\" )\n" +
                        "include \"" + dir.sub("90-operator.conf") + "\"\n");
    const test::CommandResult check = test::runCommand({kLighttpd, "-tt", "-f", dir.sub("lighttpd.conf")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    if (check.status != 0) return nullptr;
    return std::make_unique<RunningProxy>(dir, port,
                                          std::vector<std::string>{kLighttpd, "-D", "-f", dir.sub("lighttpd.conf")},
                                          std::vector<std::string>{dir.sub("error.log")});
}

// nginx in the foreground, one process, its files in `dir`, with the
// operator's file included in its http block as Debian's nginx.conf
// includes sites-enabled/. Run as root, nginx would hand its workers to
// another user; one process keeps the test's own.
std::unique_ptr<RunningProxy> startNginx(const test::TempDir& dir, uint16_t port, const std::string& operatorConf) {
    test::writeFile(dir.sub("operator.conf"), operatorConf);
    std::string temps;
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        test::runCommand({"mkdir", "-p", dir.sub(std::string("temp/") + t)});
        temps += std::string("    ") + t + "_temp_path " + dir.sub(std::string("temp/") + t) + ";\n";
    }
    test::writeFile(dir.sub("nginx.conf"), "daemon off;\nmaster_process off;\npid " + dir.sub("nginx.pid") +
                                               ";\nerror_log " + dir.sub("error.log") +
                                               " info;\nevents {}\nhttp {\n    access_log off;\n" + temps +
                                               "    include " + dir.sub("operator.conf") + ";\n}\n");
    const std::vector<std::string> argv = {kNginx, "-p", dir.path(), "-e", dir.sub("error.log"), "-c",
                                           dir.sub("nginx.conf")};
    std::vector<std::string> checkArgs = argv;
    checkArgs.push_back("-t");
    const test::CommandResult check = test::runCommand(checkArgs);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    if (check.status != 0) return nullptr;
    return std::make_unique<RunningProxy>(dir, port, argv, std::vector<std::string>{dir.sub("error.log")});
}

// A connection to 127.0.0.1:`port` from the loopback address `from`.
int connectFrom(const char* from, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, const std::string& bytes) {
    return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string getRequest(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

// A GET of `path` through the proxy, from the loopback address `from`.
test::HttpReply getFrom(const char* from, uint16_t port, const std::string& path, const std::string& extra = "") {
    const int s = connectFrom(from, port);
    if (s < 0) return {};
    EXPECT_TRUE(sendAll(s, getRequest(path, extra)));
    const test::HttpReply r = test::parseHttpReply(test::readUntilClosed(s, std::chrono::seconds(60)));
    ::close(s);
    return r;
}

// The server's arguments as the README's command line under "Behind a
// reverse proxy" gives them, its port apart: the test's server listens on
// a free port, which the proxy is sent to.
std::vector<std::string> readmeServerArgs() {
    const std::string command = readmeBlock("Behind a reverse proxy", "sh");
    EXPECT_FALSE(command.empty()) << "README.md shows no command line under \"Behind a reverse proxy\"";
    std::vector<std::string> args;
    std::istringstream words(command);
    std::string word;
    words >> word;
    EXPECT_EQ(word, "morvane.kevra") << command;
    while (words >> word) {
        if (word == "--port") {
            EXPECT_TRUE(words >> word);
            EXPECT_EQ(word, "8000") << "the README's proxy sends to another port than its server listens on";
            continue;
        }
        args.push_back(word);
    }
    EXPECT_NE(std::find(args.begin(), args.end(), "--trusted-proxy"), args.end()) << command;
    return args;
}

TEST(ReverseProxyE2E, TheReadmesLighttpdInFront) {
    std::string conf = readmeBlock("Behind a reverse proxy", "lighttpd");
    ASSERT_FALSE(conf.empty()) << "README.md shows no lighttpd configuration under \"Behind a reverse proxy\"";
    std::vector<std::string> args = readmeServerArgs();
    ASSERT_FALSE(::testing::Test::HasFailure());

    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string root = w.commit("root");
    w.write("README", "a changed file\n");
    const std::string second = w.commit("second");
    const test::TempDir own;
    // One place, and one request a client waiting for it: a visitor's
    // requests are told apart from another's by that count. The others
    // wait as long as the test holds the place: the waits' bounds, which
    // the test does not check, are out of its way.
    args.insert(args.end(), {"--nproc", "4", "--costly-places", "1", "--costly-client-waiting", "1"});
    test::OwnedServer server(own,
                             {{"held", w.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "",
                               AccessLevel::Public},
                              {"other", w.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "",
                               AccessLevel::Public}},
                             test::waitsAside({.args = args}));
    ASSERT_TRUE(server.server().running()) << server.server().log();
    ASSERT_TRUE(replaceOnce(conf, "\"port\" => 8000", "\"port\" => " + std::to_string(server.port()))) << conf;
    const test::TempDir proxyDir;
    const std::unique_ptr<RunningProxy> proxy = startLighttpd(proxyDir, test::freePort(), conf);
    ASSERT_TRUE(proxy && proxy->ready()) << (proxy ? proxy->errors() : "");
    const uint16_t port = proxy->port();

    // A page through it, and a clone.
    const test::HttpReply page = getFrom("127.0.0.5", port, "/other/tree/main/README");
    EXPECT_EQ(page.status, 200) << page.head << page.body.substr(0, 300);
    EXPECT_NE(page.body.find("a changed file"), std::string::npos) << page.body;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/other.git";
    const test::CommandResult clone = test::runGitClient({"clone", "-q", url, dir.sub("clone")});
    ASSERT_EQ(clone.status, 0) << clone.err;
    EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "HEAD"}, dir.sub("clone")).out), second);

    // The visitor at 127.0.0.5 holds a place: a .patch whose git run stays
    // in the open of a FIFO (the served copy's alternates) until the test
    // lets it go.
    const std::string fifo = server.gitDir("held") + "/objects/info/alternates";
    test::runCommand({"mkdir", "-p", server.gitDir("held") + "/objects/info"});
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int holder = connectFrom("127.0.0.5", port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(sendAll(holder, getRequest("/held/commit/" + root + ".patch")));
    const pid_t pid = server.server().pid();
    ASSERT_TRUE(test::eventually([&] {
        for (const pid_t child : test::childrenWith(pid, "format-patch"))
            if (test::threadWaitsOnFifo(child)) return true;
        return false;
    })) << server.server().log();

    const std::string raw = "/other/commit/" + second + ".diffraw";
    // The same visitor has one request waiting...
    std::vector<int> waiting = {connectFrom("127.0.0.5", port)};
    ASSERT_GE(waiting.back(), 0);
    ASSERT_TRUE(sendAll(waiting.back(), getRequest(raw)));
    ASSERT_TRUE(test::parkedAtLeast(server, 1)) << server.server().log();
    // ... and no second...
    const test::HttpReply again = getFrom("127.0.0.5", port, raw);
    EXPECT_EQ(again.status, 503) << again.head;
    EXPECT_EQ(again.header("x-error"), "NoCostlyPlace") << again.head;
    EXPECT_NE(server.server().log().find("found 1 request of its client waiting already"), std::string::npos)
        << server.server().log();
    // ... while another visitor behind the same proxy has a wait of its own,
    // and so does one that writes the first visitor's address into its own
    // header: the proxy appends the address it saw, and that one is read.
    size_t parked = 1;
    for (const auto& [from, extra] : {std::pair<const char*, std::string>{"127.0.0.6", ""},
                                      {"127.0.0.7", "X-Forwarded-For: 127.0.0.5\r\n"}}) {
        SCOPED_TRACE(from);
        waiting.push_back(connectFrom(from, port));
        ASSERT_GE(waiting.back(), 0);
        ASSERT_TRUE(sendAll(waiting.back(), getRequest(raw, extra)));
        ASSERT_TRUE(test::parkedAtLeast(server, ++parked)) << server.server().log();
    }

    // Let go, the held view is answered whole through the proxy.
    {
        const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(end, 0) << "git is not reading the alternates";
        ::close(end);
    }
    const test::HttpReply held = test::parseHttpReply(test::readUntilClosed(holder, std::chrono::seconds(60)));
    ::close(holder);
    EXPECT_EQ(held.status, 200) << held.head;
    EXPECT_NE(held.body.find("From " + root), std::string::npos) << held.body.substr(0, 300);
    // Then those that waited, each in its turn.
    for (const int s : waiting) {
        const test::HttpReply r = test::parseHttpReply(test::readUntilClosed(s, test::kWholeAnswerBound));
        ::close(s);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_FALSE(r.body.empty());
    }
    EXPECT_EQ(test::parkedSoFar(server.server()), 3u) << server.server().log();
}

// nginx as the README shows it, in front of the server started with the
// README's command line: pages, a clone and a push larger than nginx takes
// by default all go through it. Without the lines the README gives, nginx
// speaks HTTP/1.0, which the server closes, and every answer is nginx's
// 502.
TEST(ReverseProxyE2E, TheReadmesNginxInFront) {
    if (::access(kNginx, X_OK) != 0)
        GTEST_SKIP() << kNginx << " is not installed here (scripts/setup installs nginx-light with the test packages)";
    std::string conf = readmeBlock("Behind a reverse proxy", "nginx");
    ASSERT_FALSE(conf.empty()) << "README.md shows no nginx configuration under \"Behind a reverse proxy\"";
    std::vector<std::string> args = readmeServerArgs();
    ASSERT_FALSE(::testing::Test::HasFailure());
    // A provider, for the address of the sign-in's callback; its own
    // addresses are on 127.0.0.1, where nothing answers.
    args.insert(args.end(), {"--oauth2-client", "gitea,127.0.0.1:1|the-client|the-secret"});

    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"proj", w.path() + "/.git", AccessLevel::Public, AccessLevel::Public, "",
                               AccessLevel::Public},
                              {"fresh", "", AccessLevel::Public, AccessLevel::Public, "", AccessLevel::Public}},
                             {.args = args});
    ASSERT_TRUE(server.server().running()) << server.server().log();
    server.git("proj", {"config", "http.receivepack", "true"});
    const uint16_t port = test::freePort();
    ASSERT_TRUE(replaceOnce(conf, "proxy_pass http://127.0.0.1:8000;",
                            "proxy_pass http://127.0.0.1:" + std::to_string(server.port()) + ";"))
        << conf;
    ASSERT_TRUE(replaceOnce(conf, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";")) << conf;
    const test::TempDir proxyDir;
    const std::unique_ptr<RunningProxy> proxy = startNginx(proxyDir, port, conf);
    ASSERT_TRUE(proxy && proxy->ready()) << (proxy ? proxy->errors() : "");

    const test::HttpReply page = getFrom("127.0.0.5", port, "/proj/tree/main/README");
    EXPECT_EQ(page.status, 200) << page.head << page.body.substr(0, 300);
    EXPECT_NE(page.body.find("a small file"), std::string::npos) << page.body.substr(0, 300);
    EXPECT_EQ(getFrom("127.0.0.5", port, "/robots.txt").status, 200);
    // The addresses the server writes are the proxy's, as the visitor gave
    // it: the clone command on the repository's page, and the callback the
    // provider is to send the visitor back to.
    const std::string proxied = "127.0.0.1:" + std::to_string(port);
    auto asVisitor = [&](const std::string& path) {
        return test::parseHttpReply(test::rawExchange(
            port, "GET " + path + " HTTP/1.1\r\nHost: " + proxied + "\r\nConnection: close\r\n\r\n"));
    };
    const test::HttpReply fresh = asVisitor("/fresh/");
    EXPECT_EQ(fresh.status, 200) << fresh.head;
    EXPECT_NE(fresh.body.find("git remote add origin http://" + proxied + "/fresh.git"), std::string::npos)
        << fresh.body;
    const test::HttpReply login = asVisitor("/-/login");
    EXPECT_EQ(login.status, 302) << login.head;
    EXPECT_NE(login.header("location").value_or("").find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                                         std::to_string(port) + "%2F-%2Fcallback&"),
              std::string::npos)
        << login.head;

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/proj.git";
    const test::CommandResult clone = test::runGitClient({"clone", "-q", url, dir.sub("clone")});
    ASSERT_EQ(clone.status, 0) << clone.err;
    EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "HEAD"}, dir.sub("clone")).out), w.head());

    // Two MiB that do not compress: a pack over nginx's own bound on a
    // request body, sent in chunks as git sends any over its post buffer.
    std::string noise(2 << 20, '\0');
    uint64_t x = 0x2545f4914f6cdd1du;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    const test::FixtureRepo cloned(dir.sub("clone"));
    cloned.write("noise.bin", noise);
    const std::string pushed = cloned.commit("noise");
    const test::CommandResult push = test::runGitClient({"push", url, "main"}, dir.sub("clone"));
    EXPECT_EQ(push.status, 0) << push.err << server.server().log();
    EXPECT_EQ(test::trimmed(server.git("proj", {"rev-parse", "main"})), pushed);
}

}  // namespace
}  // namespace mk
