#include "repo/mirrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "server/frame.h"
#include "server/guards.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/process.h"
#include "support/run.h"
#include "support/uri.h"
#include "tracing/trace.h"

namespace mk {

namespace {

constexpr size_t kPullOutputCap = 51200;

// An upstream that is down, silent or trickling never holds start-up or a
// worker without bound: git gives up a transfer that moves less than a byte
// a second for 30 seconds (a silent server), and the whole run has a
// deadline besides (one that trickles, or a transport without the first
// bound).
constexpr auto kCloneDeadline = std::chrono::minutes(10);
constexpr auto kFetchDeadline = std::chrono::minutes(5);
constexpr auto kGraphDeadline = std::chrono::minutes(10);

std::vector<std::string> gitWithLowSpeedLimit(std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "http.lowSpeedLimit=1", "-c", "http.lowSpeedTime=30"};
    argv.insert(argv.end(), args);
    return argv;
}

// How a run of git ended, for the log: its error or its termination.
std::string runOutcome(const Result<ChildResult>& r) {
    if (!r) return std::string(errorName(r.error()));
    switch (r->term.kind) {
        case Term::Kind::Exited: return strCat("exited ", r->term.code);
        case Term::Kind::Signal: return strCat("signal ", r->term.code);
        case Term::Kind::Stopped: return strCat("stopped ", r->term.code);
        case Term::Kind::Unknown: break;
    }
    return strCat("unknown ", r->term.code);
}

bool ranWell(const Result<ChildResult>& r) { return r && r->term.success(); }

// The commit-graph with changed-path filters lets a walk over history (the
// last commit of each entry of a folder) step from commit to parent without
// inflating commits, and pass over the commits that left its paths alone.
// Git keeps the filters of an existing graph, so a rewrite after a fetch
// costs about the new commits alone. Without a graph, or with one older
// than the refs, walks read the commits themselves: a write that fails is
// logged and the mirror served as it is.
void writeCommitGraph(int repoFd, std::string_view name, std::chrono::milliseconds deadline, int client = -1) {
    ChildSpec spec;
    spec.argv = {"git", "commit-graph", "write", "--reachable", "--changed-paths", "--no-progress"};
    spec.cwdFd = repoFd;
    spec.stdoutMode = StdioMode::Ignore;
    spec.cap = kPullOutputCap;
    spec.deadline = deadline;
    spec.client = client;
    Result<ChildResult> r = runChild(spec);
    if (!ranWell(r)) {
        log::warningIn("mirror", "commit-graph of '", name, "' not written (", runOutcome(r), ")",
                       r ? strCat(": ", r->err) : std::string());
    }
}

bool hasCommitGraph(int repoFd) {
    struct stat st {};
    return ::fstatat(repoFd, "objects/info/commit-graph", &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool nameByteAllowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

Status writeDescription(int dir, std::string_view text) {
    FileDesc fd(::openat(dir, "description", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return lastErrno();
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status setUpOne(int mirrorDir, std::string_view value) {
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) {
        log::errorIn("mirror", "a mirror is name,url[,description]: no ',' in '", redactUrl(value), "'");
        return Error::InvalidFormat;
    }
    std::string_view name = value.substr(0, comma);
    std::string_view afterName = value.substr(comma + 1);
    size_t comma2 = afterName.find(',');
    std::string_view url = afterName.substr(0, comma2);
    std::string_view description = comma2 == std::string_view::npos ? std::string_view() : afterName.substr(comma2 + 1);

    for (char c : name) {
        if (!nameByteAllowed(c)) {
            log::errorIn("mirror", "mirror name '", name, "' may hold only A-Z a-z 0-9 - . / _");
            return Error::InvalidCharacter;
        }
    }
    if (name == "-") {
        log::error("assertion failure: '-' is a reserved path and may not be a project name");
        return Error::InvalidFormat;
    }
    if (!parseUri(url)) {
        log::error("invalid clone url");
        return Error::InvalidFormat;
    }

    std::string dirName = TRY(mirrorDirName(url));

    // An empty directory (left by an interrupted clone, or made by hand) is
    // no mirror: removing it succeeds only when it is empty, and then it is
    // cloned like a missing one.
    bool present = false;
    int probe = ::openat(mirrorDir, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        present = ::unlinkat(mirrorDir, dirName.c_str(), AT_REMOVEDIR) != 0;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return lastErrno();
    }
    bool stale = false;  // the commit-graph, if any, predates the refs
    if (!present) {
        stale = true;
        log::infoIn("mirror", "cloning '", name, "' to '", dirName, "' from '", redactUrl(url), "'");
        ChildSpec spec;
        // A URL is data, never an option, even one that begins with "-".
        spec.argv = gitWithLowSpeedLimit({"clone", "--mirror", "--end-of-options", std::string(url), dirName});
        spec.cwdFd = mirrorDir;
        spec.stdoutMode = StdioMode::Inherit;
        spec.stderrMode = StdioMode::Inherit;
        spec.deadline = kCloneDeadline;
        Result<ChildResult> r = runChild(spec);
        if (!ranWell(r)) {
            // One upstream that is down is no reason to serve nothing: the
            // mirror is left out until a later start clones it.
            // What a clone stopped midway leaves (git removes its own
            // directory only when it fails by itself).
            (void)removeTree(strCat(process().mirrorDir, "/", dirName));
            log::errorIn("mirror", "clone failed (", runOutcome(r), "): '", name, "' left out");
            return {};
        }
    }

    int opened = ::openat(mirrorDir, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return lastErrno();
    FileDesc repo(opened);

    if (options().getOptionBool("mirrors-fetch-on-startup")) {
        log::infoIn("mirror", "fetch: '", name, "' from ", redactUrl(url), " in ", dirName);
        ChildSpec spec;
        spec.argv = gitWithLowSpeedLimit({"fetch", "--all", "--prune"});
        spec.cwdFd = repo.get();
        spec.stdoutMode = StdioMode::Inherit;
        spec.stderrMode = StdioMode::Inherit;
        spec.deadline = kFetchDeadline;
        Result<ChildResult> r = runChild(spec);
        if (ranWell(r)) stale = true;
        else log::errorIn("mirror", "fetch failed (", runOutcome(r), "): '", name, "' served as it was");
    }
    if (stale || !hasCommitGraph(repo.get())) writeCommitGraph(repo.get(), name, kGraphDeadline);
    mirrorNames().emplace_back(name);
    mirrorUrls().emplace_back(url);
    return writeDescription(repo.get(), description);
}

// The poller: one thread, woken each minute or at shutdown.
struct Poller {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};
Poller gPoller;

void pollerLoop() {
    // As cron would: the first round is at the next minute's start, not at
    // start-up.
    int lastMinute = -1;
    {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        lastMinute = tm.tm_min;
    }
    std::unique_lock<std::mutex> lock(gPoller.m);
    while (!gPoller.stop) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        if (tm.tm_min != lastMinute) {
            lastMinute = tm.tm_min;
            lock.unlock();
            (void)pollMirrorsAt(static_cast<unsigned>(tm.tm_min), pollPort());
            lock.lock();
            continue;
        }
        // Wake a little after the next minute starts.
        auto wait = std::chrono::seconds(61 - tm.tm_sec);
        gPoller.cv.wait_for(lock, wait, [] { return gPoller.stop; });
    }
}

void stopPollerAtExit() {
    if (gPoller.thread.joinable() && gPoller.thread.get_id() == std::this_thread::get_id()) {
        gPoller.thread.detach();
        return;
    }
    stopMirrorPolling();
}

// One GET of the pull endpoint on 127.0.0.1; true when an answer came.
bool requestPull(uint16_t port, const std::string& name, const std::string& key) {
    FileDesc fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    // A fetch may take a while; a server that never answers must not hold
    // the poller for ever.
    timeval tv{300, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log::warningIn("mirror", "poll of '", name, "': connect: ", errorName(lastErrno()));
        return false;
    }
    std::string request = strCat("GET /", name, "/pull HTTP/1.1\r\nhost: 127.0.0.1:", port,
                                 "\r\nauthorization: Basic ", base64Encode(strCat(key, ":")),
                                 "\r\nuser-agent: mirror-poll\r\n\r\n");
    std::string_view out = request;
    while (!out.empty()) {
        ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out.remove_prefix(static_cast<size_t>(n));
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (answer.size() < 65536) answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.empty()) return false;
    log::debugIn("mirror", "poll of '", name, "': ", answer.substr(0, answer.find('\r')));
    return true;
}

}  // namespace

std::string redactUrl(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos) authEnd = url.size();
    std::string_view authority = url.substr(authStart, authEnd - authStart);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return strCat(url.substr(0, authStart + colon + 1), "***", url.substr(authStart + at));
}

Status setUpMirrors() {
    log::debug("checking for mirrors...");
    const std::string& dir = process().mirrorDir;
    TRY(makePath(dir));
    FileDesc mirrorDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mirrorDir.valid()) return lastErrno();
    for (const std::string& value : options().list("mirror")) {
        std::string_view v = value;
        // The whole value, its URL's password hidden.
        size_t comma = v.find(',');
        if (comma == std::string_view::npos) {
            log::infoIn("mirror", "trying: ", v);
        } else {
            std::string_view rest = v.substr(comma + 1);
            size_t comma2 = rest.find(',');
            log::infoIn("mirror", "trying: ", v.substr(0, comma + 1), redactUrl(rest.substr(0, comma2)),
                        comma2 == std::string_view::npos ? std::string_view() : rest.substr(comma2));
        }
        TRY(setUpOne(mirrorDir.get(), v));
    }
    return {};
}

Status startMirrorPolling() {
    if (!process().inContainer || mirrorNames().empty() || options().getOptionBool("mirrors-disable-pull-poll"))
        return {};
    log::debug("launching the mirror poller to poll for mirror updates...");
    {
        std::lock_guard<std::mutex> lock(gPoller.m);
        gPoller.stop = false;
    }
    // A start-up step that stops the process after this one exits at once,
    // and a thread still joinable at exit would end it in std::terminate
    // instead of its message and status: the poller is stopped first.
    static bool stopAtExit = std::atexit(stopPollerAtExit) == 0;
    if (!stopAtExit) return Error::OutOfMemory;
    try {
        gPoller.thread = std::thread(pollerLoop);
    } catch (const std::system_error&) {
        return Error::E_EAGAIN;
    }
    return {};
}

void stopMirrorPolling() {
    {
        std::lock_guard<std::mutex> lock(gPoller.m);
        gPoller.stop = true;
    }
    gPoller.cv.notify_all();
    if (gPoller.thread.joinable()) gPoller.thread.join();
}

std::vector<std::pair<std::string, std::string>> mirrorPollTargets() {
    std::vector<std::pair<std::string, std::string>> out;
    RepoMapHold hold;
    struct Walk {
        static void run(const RepoMap& map, std::vector<std::pair<std::string, std::string>>& out) {
            for (const auto& slot : map.slots) {
                if (slot->node.isFolder()) {
                    run(*std::get<0>(slot->node.payload), out);
                    continue;
                }
                const RepoEntry& e = slot->node.entry();
                if (e.isMirror()) out.emplace_back(e.name, std::string(e.pullKey()));
            }
        }
    };
    Walk::run(rootRepoMap(), out);
    return out;
}

size_t pollMirrorsAt(unsigned minute, uint16_t port) {
    // The map is not held while requesting: each pull swaps in a new one,
    // and the poller has no use for the old.
    auto targets = mirrorPollTargets();
    size_t answered = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (i % 60 != minute) continue;
        if (requestPull(port, targets[i].first, targets[i].second)) ++answered;
    }
    return answered;
}

Status handler_repo_pull(Request& request, ResponseBody& body, std::pmr::memory_resource&, RepoEntry& entry,
                         PathIterator& path, const std::optional<Repository>& row) {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit endSpanOnExit([&] { endSpan(span); });
    setRoute("/{repo}/pull");

    if (path.position || row || !entry.isMirror()) return fail(body, 404);
    std::optional<std::string_view> auth = request.headers.getHeader("authorization");
    if (!auth) return failWithMessage(body, 401, "no authorization");
    if (!auth->starts_with("Basic ")) return failWithMessage(body, 401, "not basic");
    std::string_view text = auth->substr(6);
    // Malformed Base64 is refused, never taken for an empty answer.
    Result<size_t> decodedLength = base64DecodedLength(text, Base64Padding::Padded);
    if (!decodedLength) return failWithMessage(body, 401, "bad base64");
    if (*decodedLength != 33) return failWithMessage(body, 403, "bad length");
    char decoded[33];
    Result<size_t> n = base64DecodeInto(text, Base64Padding::Padded, decoded);
    if (!n || *n != 33) return failWithMessage(body, 401, "bad base64");
    for (size_t i = 0; i < 32; ++i) {
        if (!isHexDigit(decoded[i])) return failWithMessage(body, 403, "not all hex");
    }
    if (decoded[32] != ':') return failWithMessage(body, 403, "non empty password");
    if (!constantTimeEqual(std::string_view(decoded, 32), entry.pullKey()))
        return failWithMessage(body, 403, "key mismach");

    ChildSpec spec;
    spec.argv = gitWithLowSpeedLimit({"fetch", "--all", "--prune"});
    spec.cwdFd = entry.dir.get();
    spec.cap = kPullOutputCap;
    spec.deadline = currentLimits().upstreamFetch;
    if (request.connection != nullptr) spec.client = request.connection->socket;
    Result<ChildResult> ran = runChild(spec);
    if (!ran) {
        // Killed and reaped at its deadline, or for its client's going: the
        // worker is free again and the mirror served as it was.
        log::errorIn("mirror", "pull: fetch of '", entry.name, "' stopped: ", errorName(ran.error()));
        return ran.error();
    }
    ChildResult& r = *ran;
    if (r.term.success()) {
        writeCommitGraph(entry.dir.get(), entry.name, currentLimits().upstreamFetch, spec.client);
        TRY(body.write(strCat("OK\n\n===stdout===\n", r.out)));
    } else {
        std::string_view kind = "unknown";
        switch (r.term.kind) {
            case Term::Kind::Exited: kind = "exited"; break;
            case Term::Kind::Signal: kind = "signal"; break;
            case Term::Kind::Stopped: kind = "stopped"; break;
            case Term::Kind::Unknown: break;
        }
        TRY(body.write(strCat("fetch failed\n", kind, ": ", r.term.code, "\n\n===stdout===\n", r.out,
                              "\n===stderr===\n", r.err)));
    }
    // The answer is written; the entry is not touched after the rebuild.
    return refresh();
}

}  // namespace mk
