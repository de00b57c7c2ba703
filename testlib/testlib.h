// testlib.h: helpers shared by the tests: temporary directories, running the
// built server on 127.0.0.1, raw HTTP exchanges, and Git repositories made
// by the real git program.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fd.h"

namespace mk::test {

// The pause between two looks at a condition (`eventually`).
void pollPause();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Debian's Python, which the setup installs. The `python3` found first on
// PATH may be a version manager's shim: a shell and a dozen processes each
// run, ten times the interpreter's own start, and far more on a busy machine.
inline constexpr char kPython[] = "/usr/bin/python3";

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

// The children of `parent` whose command line holds `word`, as /proc lists
// them: a reaped child is gone from it.
std::vector<pid_t> childrenWith(pid_t parent, std::string_view word);

// The processor time a process has used so far, in clock ticks, as
// /proc/PID/stat counts it: its own threads' (user and system), and that of
// the children it has reaped (a server's git runs). Tests decide by these,
// never by the clock.
struct ProcessTicks {
    uint64_t own = 0;
    uint64_t reaped = 0;
};
ProcessTicks processTicks(pid_t pid);

// Whether this build runs under AddressSanitizer (and UBSan beside it: the
// sanitized build turns on both). The test and the server are built with
// the same flags, so the test's build tells the server's.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Whether the server's own ticks for two kinds of work compare as they do
// in use. Under the sanitizers they do not: every allocation, free and
// memory access pays for its checks, so work made of many small pieces
// (rows, nodes) slows several times more than work that streams bytes, and
// a ratio that holds with wide margins in use is the sanitizer's. The ticks
// of the server's git runs (`reaped`), which are not instrumented, compare
// in every build.
inline constexpr bool kOwnTicksCompared = !kSanitizedBuild;

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

// The environment tests give the server: this process's own, less CI, the
// XDG_* variables, every variable named like a server option and the pages'
// bound on the files they show (MK_SHOWN_FILE_BOUND).
std::vector<std::string> cleanEnvironment();

struct ServerConfig {
    std::vector<std::string> args;               // extra arguments
    std::map<std::string, std::string> env;      // extra variables
    bool addPort = true;                         // --port <free port>
    bool addDirs = true;                         // --datadir, --mirrordir, --owneddir
    bool waitReady = true;                       // wait for "started pool with"
    std::vector<std::string> unset;              // variables removed (HOME, ...)
    // The soft and hard limits on open files the server starts with (set by
    // prlimit, which then runs the server in its own place); the test's own
    // when none.
    std::optional<std::pair<uint64_t, uint64_t>> openFiles;
    // Held to the files' modes as any user is: run as root (CI is), the
    // server starts without the capabilities that pass them by (setpriv
    // drops them), so that a folder an operator made unreadable with chmod
    // is unreadable to it too. Nothing changes for a server not run as root.
    bool heldToModes = false;
};

// The built server, running as a child process with its standard error (and
// output) in a log file.
class Server {
  public:
    explicit Server(ServerConfig config = {});
    ~Server();  // SIGKILL if still running

    bool running();
    uint16_t port() const { return port_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& mirrorDir() const { return mirrorDir_; }
    const std::string& ownedDir() const { return ownedDir_; }
    TempDir& temp() { return temp_; }
    std::string log() const;
    // True once the log holds `text`, waiting at most `timeout`.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout);
    // Sends `sig` and waits for the exit; returns the exit status, or
    // 128 + signal for a signal death, or -1 on time-out.
    int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends `sig` without waiting. False, with nothing sent, for a server
    // whose spawn failed or that has been reaped: kill(-1, sig) would reach
    // every process this user may signal.
    bool signal(int sig);
    int waitExit(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

  private:
    TempDir temp_;
    std::string dataDir_, mirrorDir_, ownedDir_, logPath_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs the server to its end (for start-up failures): exit status and log.
struct ExitResult {
    int status;
    std::string log;
};
// `unset` names variables to remove from the environment (HOME is set to a
// temporary directory unless removed).
ExitResult runServerToExit(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           const std::vector<std::string>& unset = {});

// A connected TCP socket to 127.0.0.1:port, or -1. A `receiveBuffer` is
// set before the connection, so that the window the server sees stays that
// small: a client that reads nothing soon stops the server's sends.
int connectLoopback(uint16_t port, int receiveBuffer = 0);

// A socket listening on 127.0.0.1 at a free port with room for `backlog`
// connections, which nothing accepts from unless the test does; `port` gets
// its port.
FileDesc listenLoopback(uint16_t& port, int backlog = 4);

// Everything that arrives on `fd` until the peer closes or `timeout` has
// passed. Leaves `fd` open.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Whether `bytes`, and no more, have arrived on `fd` within the bound of
// `eventually`; they are left unread (a close then resets the connection).
bool arrivedUnread(int fd, std::string_view bytes);
// What arrives on `fd` until `text` is among it, the peer closes, or 30
// seconds pass without a byte.
std::string readUntil(int fd, std::string_view text);

// What the raw exchanges answer when they cannot connect: not empty, so that
// a test that expects the server to close without a word cannot pass on a
// server that is not there.
inline constexpr std::string_view kNoConnection = "(no connection)";

// Polls `done` every 10 ms until it holds; false if it still does not after
// `bound`. The test decides by the condition (a file, a process, a log
// line), never by the time it took: the bound only keeps a server that
// never gets there from hanging the suite, so it is set far above what a
// loaded two-core machine needs.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollPause();
    }
    return true;
}

// One raw exchange on 127.0.0.1: sends `request`, reads until the server
// closes or `timeout` has passed.
std::string rawExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The same, but the client ends its sending side after the request, as a
// client with nothing more to say does: a head left incomplete then ends at
// once instead of at the server's receive time-out.
std::string rawExchangeHalfClosed(uint16_t port, std::string_view request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The head of a raw response (up to and with the empty line; all of it when
// there is none) and its body (empty when there is no empty line).
std::string headOf(const std::string& response);
std::string bodyOf(const std::string& response);

// A chunked body read as a client reads it: the bytes of its chunks, how
// many there were, and whether it ended as a whole body does (its last
// chunk and the empty line, nothing after). A body cut anywhere, or one
// whose framing breaks, is not whole; its bytes are those of the chunks
// that came whole.
struct Dechunked {
    std::string bytes;
    size_t chunks = 0;
    bool whole = false;
};
Dechunked dechunk(std::string_view body);

// An HTTP answer split into its parts. A chunked body is read out of its
// chunks: `body` is its bytes, and `whole` says whether its last chunk came
// (any other body counts as whole).
struct HttpReply {
    int status = 0;
    std::string head;  // status line and fields, each ending in CRLF
    std::string body;
    bool chunked = false;
    bool whole = true;
    // The value of the first field named `name` (lower case), if any.
    std::optional<std::string> header(const std::string& name) const;
    // How many fields are named `name`.
    int count(const std::string& name) const;
};
HttpReply parseHttpReply(const std::string& raw);

// How long a GET waits for its whole answer. A busy two-core machine makes
// a page of megabytes, or one git works seconds for, take many times what it
// takes alone: the bound only ends a server that never finishes.
inline constexpr std::chrono::minutes kWholeAnswerBound{5};

// GET `target` from 127.0.0.1:port with `extra` fields (each ending in CRLF),
// read until the server closes (within kWholeAnswerBound).
HttpReply httpGet(uint16_t port, const std::string& target, const std::string& extra = "");

// Each "/"-separated segment percent-encoded with the server's own byte
// set (support/encode.h), the "/" kept: the address a page links to.
std::string percentEncodePath(std::string_view path);

// The repository names a list page (the index, a user page, a folder)
// links to, in page order.
std::vector<std::string> listedRepos(const std::string& page);

// The 32 bytes that the `session-secret` option's 64 hex digits stand for,
// with which a test signs the session cookies it sends.
std::array<uint8_t, 32> secretBytesOf(std::string_view hex);

// `text` without the line ends (LF, CR) it finishes with, as the one-line
// answers of git and the shell come.
std::string trimmed(std::string text);

// Runs a program to its end; fails the current test on a non-zero exit when
// `check` is set.
struct CommandResult {
    int status;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& cwd = "",
                         const std::map<std::string, std::string>& env = {}, bool check = true);

// A repository a test makes with the real git (a work tree, or bare), with a
// fixed identity and dates so that object ids are repeatable. Not to be
// mistaken for git::GitRepo, the server's own reader of a repository.
class FixtureRepo {
  public:
    // Makes a new repository (work tree, or bare) at `path`.
    static FixtureRepo init(const std::string& path, bool bare = false, std::string_view initialBranch = "main");
    explicit FixtureRepo(std::string path) : path_(std::move(path)) {}
    // A repository made earlier through another FixtureRepo that had made
    // `commits` commits (a cached fixture's copy): its next commit is dated
    // after theirs, as it would be in the repository that made them.
    FixtureRepo(std::string path, int commits) : path_(std::move(path)), tick_(commits) {}
    // The commits made through `commit` (and `merge` without a date) so far.
    int commits() const { return tick_; }

    const std::string& path() const { return path_; }
    // Runs git in the repository and returns its standard output.
    std::string git(const std::vector<std::string>& args) const;
    CommandResult gitResult(const std::vector<std::string>& args) const;
    // Writes a file of the work tree (parents created), stages it.
    void write(const std::string& rel, std::string_view content) const;
    // Writes every file of `files` (path, content; parents created), then
    // stages them all with one git add. A wide fixture is made this way:
    // `write` runs a git per file, each rewriting the whole index, which
    // for thousands of files costs minutes on a busy machine.
    using Files = std::vector<std::pair<std::string, std::string>>;
    void writeAll(const Files& files) const;
    // Makes `rel` a symbolic link to `target` (parents created), stages it.
    void link(const std::string& rel, const std::string& target) const;
    // Stages a submodule entry at `rel` that names `commit`. No submodule
    // repository is made: pages show the tree entry alone.
    void gitlink(const std::string& rel, const std::string& commit) const;
    // Commits what is staged; returns the new commit id. Each call moves
    // the commit date one minute forward.
    std::string commit(const std::string& message) const;
    // Merges `branch` into the checked-out branch with a merge commit (never
    // a fast-forward), "merge <branch>" unless `message` is given; returns
    // its id. Dated `when` ("<seconds> <zone>"), or, without one, as
    // `commit` dates its next commit.
    std::string merge(const std::string& branch, const std::string& when = "", const std::string& message = "") const;
    std::string head() const;
    // Writes `content` as an object of `type` ("commit", "tree", ...)
    // exactly as given, the shapes git's own commands never write but a
    // push may carry (git hash-object --literally); its id.
    std::string writeObject(const std::string& type, std::string_view content) const;

    // The environment every git run here gets.
    static std::map<std::string, std::string> gitEnv();

  private:
    std::string path_;
    mutable int tick_ = 0;
};

// Runs git as a client of the server, as a user would: the fixtures'
// identity, and no prompt for a password, so that a refusal fails at
// once. Never fails the test by itself.
CommandResult runGitClient(const std::vector<std::string>& args, const std::string& cwd = "");

// A history written into a repository by one run of git fast-import: a
// commit per git process costs seconds on a busy machine.
//
//   test::HistoryStream h;
//   const int root = h.commit("main", "root", 1704067200, {{"a.txt", "0\n"}});
//   h.commit("side", "side only", 1704067260, {}, root);      // from `root`
//   h.commit("main", "merge side", 1704067320, {}, 0, 2);     // merges mark 2
//   h.run(work);
class HistoryStream {
  public:
    using Files = std::vector<std::pair<std::string, std::string>>;
    // A commit on `branch` (after its last one, or after mark `from`), by
    // and committed by Ada Lovelace at `when` (seconds since 1970, UTC),
    // changing `files`; a `merge` mark is its second parent. Its mark.
    int commit(const std::string& branch, const std::string& message, long long when, const Files& files = {},
               int from = 0, int merge = 0) {
        const std::string who = "Ada Lovelace <ada@example.org> " + std::to_string(when) + " +0000\n";
        stream_ += "commit refs/heads/" + branch + "\nmark :" + std::to_string(++mark_) + "\nauthor " + who +
                   "committer " + who + "data " + std::to_string(message.size()) + "\n" + message + "\n";
        if (from != 0) stream_ += "from :" + std::to_string(from) + "\n";
        if (merge != 0) stream_ += "merge :" + std::to_string(merge) + "\n";
        for (const auto& [path, content] : files)
            stream_ += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
        return mark_;
    }
    // Imports the history into `repo`'s repository (its branches move; the
    // work tree is left as it is). With `loose`, every object is a file of
    // its own, as commits made one by one leave them, not in a pack.
    void run(const FixtureRepo& repo, bool loose = false) const;

  private:
    std::string stream_;
    int mark_ = 0;
};

// Copies the OpenPGP home `from` to `to`, its agent ended first and its
// sockets left out: a home made in a short path (the names of the agent's
// sockets have a bound), kept in a fixture cache entry.
void copyGnupgHome(const std::string& from, const std::string& to);

// One entry of a tree object as stored, "<mode> <name>\0<20 id bytes>", for
// trees written with FixtureRepo::writeObject; `id` is 40 hex digits.
std::string storedTreeEntry(const std::string& mode, const std::string& name, const std::string& id);

// One entry of a tree as `git ls-tree -z` lists it.
struct LsTreeEntry {
    std::string mode, type, id;
    std::string size;  // with `sizes` only: the byte count, or "-" for a folder or submodule
    std::string name;  // the path from the listed tree
};
struct LsTreeOptions {
    bool recursive = false;  // -r: the files of every subtree, by their paths
    bool sizes = false;      // -l
};
// The entries of `treeish` (a tree, or "<revision>:<path>"), in stored order.
std::vector<LsTreeEntry> lsTree(const FixtureRepo& repo, const std::string& treeish, LsTreeOptions options = {});

// Every object of the repository as `git cat-file --batch-all-objects
// --batch` gives it, by object id.
struct GitObject {
    std::string type, content;
};
std::map<std::string, GitObject> allObjects(const FixtureRepo& repo);

// Rewrites each pack index in `packDir` with every offset past 0x200 in its
// 64-bit table, so that small packs reach that table too.
void writeIndexesWith64BitOffsets(const std::string& packDir);

// File names that need care wherever a page shows them: escaped in text and
// attributes, percent-encoded in addresses. A space, "#", "?", "%" before
// hex digits and alone, "&", "<>", both quotes, UTF-8, and bytes that are
// not UTF-8.
const std::vector<std::string>& awkwardNames();
// Writes a file for each of awkwardNames() under `folder` (empty, or ending
// in "/"), holding its own name and a line feed, so that a page shows which
// one it is. Stages them.
void writeAwkwardFiles(const FixtureRepo& repo, const std::string& folder);

// True when a thread of `pid` waits in the open of a FIFO for its other
// end: a test that holds a process on a FIFO knows it is there, and that
// opening the other end without blocking will reach it.
bool threadWaitsOnFifo(pid_t pid);

}  // namespace mk::test
