// What the server holds of an answer, from outside, with the bound set low
// (MK_HELD_ANSWER_BOUND): a page past it is answered 507 and told once in
// the log; the forms made to be streamed (git's diff and patch, archives,
// plain files) go out whole past it; and a stop asked while such an answer
// waits on a client that reads nothing ends at the stop's grace, the
// request cut. While such an answer waits on its client it holds no costly
// place, and an archive's making, not its sending, has a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

constexpr uint64_t kBound = 256 * 1024;
const std::map<std::string, std::string> kLowBound = {{"MK_HELD_ANSWER_BOUND", std::to_string(kBound)}};

// big.txt is 8 MiB of numbered lines, past every socket buffer between a
// client and the server; medium.txt, 1 MiB, is a file the blob page shows,
// and its page is past the bound.
constexpr size_t kBigSize = size_t(8) << 20;
constexpr size_t kMediumSize = size_t(1) << 20;

std::string numberedLines(size_t size, const std::string& word) {
    std::string out;
    out.reserve(size + 100);
    for (size_t i = 0; out.size() < size; ++i) out += word + " line " + std::to_string(i) + std::string(80, '.') + "\n";
    out.resize(size);
    return out;
}

// A folder whose plain listing, a line of about 150 bytes an entry, is past
// the bound.
constexpr int kWideEntries = 3000;

std::string wideName(int i) { return std::to_string(i) + std::string(90, 'w'); }

class HeldAnswerE2E : public test::OwnedServerSuite<HeldAnswerE2E> {
  protected:
    static void SetUpTestSuite() {
        // Made once, copied for each test process: the 9 MiB of files and
        // the folder of 3,000 entries, staged in one index update.
        test::FixtureValues v;
        ASSERT_TRUE(makeCachedWork("HeldAnswerE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
            w.write("README", "a small file\n");
            w.commit("root");
            w.writeAll({{"big.txt", numberedLines(kBigSize, "big")}, {"medium.txt", numberedLines(kMediumSize, "medium")}});
            out.set("commit", w.commit("two large files"));
            test::FixtureRepo::Files wide;
            for (int i = 0; i < kWideEntries; ++i) wide.emplace_back("wide/" + wideName(i), "");
            w.writeAll(wide);
            out.set("wide", w.commit("a wide folder"));
        }));
        commit_ = v.get("commit");
        wide_ = v.get("wide");
        serve({{"big", work_->path() + "/.git"}}, {.env = kLowBound});
    }
    static inline std::string commit_, wide_;
};

// The blob page of a 1 MiB file is past the bound: the visitor gets the
// short text, without the page's type or cache fields, and the log one
// warning naming the route and the repository, once however many writes
// the page tried after the refusal.
TEST_F(HeldAnswerE2E, APagePastTheBoundIs507AndToldOnce) {
    const test::HttpReply r = test::httpGet(port(), "/big/tree/" + commit_ + "/medium.txt");
    EXPECT_EQ(r.status, 507) << r.head;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("etag"), std::nullopt);
    EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");
    EXPECT_TRUE(r.body == "507 Insufficient Storage\nthis page is too large to be sent: it passed the 256 KiB one "
                          "answer may take\n")
        << r.body.substr(0, 300);
    const std::string line = "an answer passed the 256 KiB the server holds for one and was not sent: route ";
    ASSERT_TRUE(server_->server().waitForLog(line, std::chrono::seconds(30))) << server_->server().log();
    const std::string log = server_->server().log();
    EXPECT_EQ(count(log, line), 1u) << log;
    const size_t at = log.find(line);
    const std::string told = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(told.find(", repository 'big', answered 507"), std::string::npos) << told;
    EXPECT_EQ(log.rfind("warning", at), log.rfind('\n', at) + 1) << "not a warning: " << told;
    // An ordinary page is held and sent with its length, as always.
    const test::HttpReply small = test::httpGet(port(), "/big/tree/" + commit_ + "/README");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.header("content-length"), std::to_string(small.body.size()));
}

// Past the bound the forms stream: git's bytes whole, without a length,
// and the file as it is stored. A HEAD of one is its head alone.
TEST_F(HeldAnswerE2E, StreamedFormsAreWholePastTheBound) {
    const size_t refusedBefore = count(server_->server().log(), "answered 507");
    const std::string parent = commit_ + "^";
    struct Form {
        std::string path;
        std::string want;
    } forms[] = {
        {"/big/commit/" + commit_ + ".patch",
         work_->git({"format-patch", "--stdout", "--full-index", "--patience", parent + "..." + commit_})},
        {"/big/commit/" + commit_ + ".diff",
         work_->git({"diff-tree", "--patch", "--full-index", "--patience", parent, commit_})},
        {"/big/plain/" + commit_ + "/big.txt", numberedLines(kBigSize, "big")},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.path);
        ASSERT_GT(f.want.size(), kBound);
        const test::HttpReply r = test::httpGet(port(), f.path);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.header("content-length"), std::nullopt);
        EXPECT_TRUE(r.chunked && r.whole) << r.head;
        EXPECT_EQ(r.body.size(), f.want.size());
        EXPECT_EQ(std::mismatch(r.body.begin(), r.body.end(), f.want.begin(), f.want.end()).first - r.body.begin(),
                  std::ptrdiff_t(std::min(r.body.size(), f.want.size())))
            << "the answer differs";
        const std::string head = test::rawExchange(port(), "HEAD " + f.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << head;
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head.substr(0, 300);
    }
    // The plain listing of a folder too wide for the tree page lists it whole.
    const test::HttpReply listing = test::httpGet(port(), "/big/plain/" + wide_ + "/wide/");
    ASSERT_EQ(listing.status, 200) << listing.head;
    EXPECT_GT(listing.body.size(), kBound);
    EXPECT_EQ(listing.header("content-length"), std::nullopt);
    const std::vector<std::string> rows = test::lines(listing.body);
    ASSERT_EQ(rows.size(), size_t(kWideEntries) + 2) << listing.body.substr(0, 300);
    std::set<std::string> listed, want;
    for (size_t i = 2; i < rows.size(); ++i) listed.insert(rows[i].substr(rows[i].find('\t') + 1));
    for (int i = 0; i < kWideEntries; ++i) want.insert(wideName(i));
    EXPECT_TRUE(listed == want) << "the listing names other entries";
    // The archive holds both files whole.
    const test::HttpReply tar = test::httpGet(port(), "/big/commit/" + commit_ + ".tar");
    ASSERT_EQ(tar.status, 200) << tar.head;
    EXPECT_EQ(tar.header("content-length"), std::nullopt);
    const std::string file = dir_->sub("answer.tar");
    test::writeFile(file, tar.body);
    std::string bigEntry;
    for (const std::string& name : test::lines(test::runCommand({"tar", "-tf", file}).out))
        if (name.ends_with("/big.txt")) bigEntry = name;
    ASSERT_FALSE(bigEntry.empty());
    EXPECT_TRUE(test::runCommand({"tar", "-xOf", file, bigEntry}).out == numberedLines(kBigSize, "big"));
    EXPECT_EQ(count(server_->server().log(), "answered 507"), refusedBefore);
}

// A client that asks for the patch and then reads nothing holds its worker
// for as long as the pace allows. SIGTERM ends the server all the same: at
// the end of the grace the request is cut, its client sees a reset, never
// an end that would pass for the whole patch, git is killed, and the
// server exits 0 saying so. Decided by the exit and the log; the wait for
// the exit is only a hang guard.
TEST_F(HeldAnswerE2E, AStopDuringALongAnswerCutsItAtTheGrace) {
    const test::TempDir own;
    test::OwnedServer server(own, {{"big", work_->path() + "/.git"}}, {.env = kLowBound});
    // A small window, so that the answer soon fills what the kernel holds.
    const int fd = test::connectLoopback(server.port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /big/commit/" + commit_ + ".patch HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // The head has come, so the patch is streaming; the 8 MiB cannot all
    // fit in the buffers on the way.
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    EXPECT_FALSE(test::childrenWith(server.server().pid(), "format-patch").empty());

    EXPECT_EQ(server.server().stop(SIGTERM, std::chrono::seconds(60)), 0) << server.server().log();
    const std::string log = server.server().log();
    EXPECT_NE(log.find("exiting safely..."), std::string::npos);
    EXPECT_NE(log.find("the stop's grace of 5 s ran out: 1 request was cut"), std::string::npos) << log;
    // What the client still gets ends in a reset.
    bool reset = false;
    size_t body = got.size() - got.find("\r\n\r\n") - 4;
    for (int i = 0; i < 100000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            body += static_cast<size_t>(n);
            continue;
        }
        reset = n < 0 && errno == ECONNRESET;
        break;
    }
    EXPECT_TRUE(reset) << body << " bytes of the body, then an orderly close";
    ::close(fd);
}

// What a client gets on `fd` until the server ends the connection: the
// bytes, and whether the end was a reset (a cut answer) or the end of the
// stream. The bound on each wait only guards against a hang.
struct Ending {
    std::string got;
    bool reset = false;
};

Ending readToTheEnd(int fd) {
    Ending out;
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.got.append(buf, static_cast<size_t>(n));
            continue;
        }
        out.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    return out;
}

// Reads `fd` until the head of the answer has come; false when it does not.
bool readHead(int fd, std::string& got) {
    char buf[4096];
    for (int i = 0; i < 1000 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.find("\r\n\r\n") != std::string::npos;
}

// The file `name` ends with in the tar archive `tar`, as tar reads it.
std::string fileInTar(const test::TempDir& dir, const std::string& tar, const std::string& name) {
    const std::string file = dir.sub("answer.tar");
    test::writeFile(file, tar);
    for (const std::string& entry : test::lines(test::runCommand({"tar", "-tf", file}).out))
        if (entry.ends_with("/" + name)) return test::runCommand({"tar", "-xOf", file, entry}).out;
    return "";
}

// A server killed (SIGKILL) while a large answer is on its way leaves it
// cut to its client, whichever client: the kernel still sends what the
// dead server had queued, then ends the stream, and only the missing last
// chunk tells the part from the whole. The kill comes once the client has
// the head and part of the body and git is still writing the patch, so
// that no last chunk can have been sent; the whole answer, read to its
// end, does end with one.
TEST_F(HeldAnswerE2E, AServerKilledMidSendLeavesItsAnswerCut) {
    const std::string path = "/big/commit/" + commit_ + ".patch";
    const std::string patch =
        work_->git({"format-patch", "--stdout", "--full-index", "--patience", commit_ + "^..." + commit_});
    const auto isStart = [&](const std::string& part) {
        return part.size() < patch.size() && std::string_view(patch).substr(0, part.size()) == part;
    };

    // A reader of the chunks, on a socket.
    {
        const test::TempDir own;
        test::OwnedServer server(own, {{"big", work_->path() + "/.git"}}, {.env = kLowBound});
        const int fd = test::connectLoopback(server.port(), 4096);
        ASSERT_GE(fd, 0);
        const std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        std::string got;
        ASSERT_TRUE(readHead(fd, got)) << got.substr(0, 300);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
        ASSERT_NE(got.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << got.substr(0, 300);
        char buf[4096];
        for (int i = 0; i < 1000 && got.size() < 256 * 1024; ++i) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 60000), 1);
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        ASSERT_FALSE(test::childrenWith(server.server().pid(), "format-patch").empty());
        server.server().stop(SIGKILL, std::chrono::seconds(60));
        const Ending rest = readToTheEnd(fd);
        ::close(fd);
        const std::string all = got + rest.got;
        const test::Dechunked body = test::dechunk(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
        EXPECT_FALSE(body.whole);
        EXPECT_GT(body.chunks, 1u);
        EXPECT_TRUE(isStart(body.bytes)) << body.bytes.size() << " bytes of " << patch.size();
    }

    // curl, writing to a pipe the test reads: a full pipe holds curl, and
    // curl's window the server. Every view runs git, the whole one first.
    const test::TempDir own;
    std::map<std::string, std::string> env = kLowBound;
    env["MK_KEPT_RESULTS_BYTES"] = "0";
    test::OwnedServer server(own, {{"big", work_->path() + "/.git"}}, {.env = env});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    const test::CommandResult whole = test::runCommand({"curl", "-sS", "--max-time", "300", url}, "", {}, false);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(whole.out == patch) << whole.out.size() << " bytes of " << patch.size();

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string errFile = own.sub("curl.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"curl", "-sS", "--max-time", "300", url.c_str(), nullptr};
    pid_t curl = -1;
    const int spawned = ::posix_spawnp(&curl, "curl", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::string taken;
    char buf[65536];
    for (int i = 0; i < 1000 && taken.size() < 256 * 1024; ++i) {
        pollfd p{out[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        taken.append(buf, static_cast<size_t>(n));
    }
    ASSERT_FALSE(test::childrenWith(server.server().pid(), "format-patch").empty());
    server.server().stop(SIGKILL, std::chrono::seconds(60));
    for (int i = 0; i < 100000; ++i) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) break;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        taken.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(curl, &status, 0), curl);
    const std::string err = test::readFile(errFile);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    // 18: "transfer closed with outstanding read data remaining".
    EXPECT_EQ(WEXITSTATUS(status), 18) << err;
    EXPECT_TRUE(isStart(taken)) << taken.size() << " bytes of " << patch.size();
}

// A place covers making an answer, not sending it. With one costly place
// for the whole server, and one for a repository and a client, a client
// that stops reading a streamed archive or patch after its head leaves the
// place free while its send waits: another costly view of the same
// repository, from the same address, is served (not 503) meanwhile. Once
// the reader reads again the answer goes on, within the place again, and
// it gets the whole.
TEST_F(HeldAnswerE2E, AReaderThatStopsHoldsNoCostlyPlace) {
    const test::TempDir own;
    std::map<std::string, std::string> env = kLowBound;
    env["MK_COSTLY_PLACES"] = "1";
    env["MK_COSTLY_SHARE"] = "1";
    env["MK_KEPT_RESULTS_BYTES"] = "0";  // every view of a form runs git
    // A view that finds the place taken waits for it, however long the
    // machine takes to give it back: the waits' bounds are out of the way.
    test::OwnedServer server(own, {{"big", work_->path() + "/.git"}}, test::waitsAside({.env = env}));
    const std::string parent = commit_ + "^";
    const std::string patch =
        work_->git({"format-patch", "--stdout", "--full-index", "--patience", parent + "..." + commit_});
    const struct {
        std::string path;
        std::function<void(const std::string&)> whole;
    } readers[] = {
        {"/big/commit/" + commit_ + ".tar",
         [&](const std::string& body) {
             EXPECT_TRUE(fileInTar(own, body, "big.txt") == numberedLines(kBigSize, "big")) << body.size();
         }},
        {"/big/commit/" + commit_ + ".patch",
         [&](const std::string& body) { EXPECT_TRUE(body == patch) << body.size() << " of " << patch.size(); }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.path);
        const int fd = test::connectLoopback(server.port(), 4096);
        ASSERT_GE(fd, 0);
        const std::string get = "GET " + r.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        std::string got;
        ASSERT_TRUE(readHead(fd, got)) << got.substr(0, 300);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
        // The answer streams and its client reads no more: the place is
        // free as soon as the send waits on it. Until then the view may be
        // refused; a place held while the client is waited on would refuse
        // it until the reader is cut for its pace, and the reader then
        // gets no whole answer below.
        int refused = 0;
        EXPECT_TRUE(test::eventually([&] {
            const test::HttpReply view = test::httpGet(server.port(), "/big/commit/" + commit_ + ".stat");
            if (view.status == 503) ++refused;
            return view.status == 200;
        })) << refused << " refusals";
        const Ending rest = readToTheEnd(fd);
        ::close(fd);
        EXPECT_FALSE(rest.reset) << "cut after " << got.size() + rest.got.size() << " bytes";
        const std::string all = got + rest.got;
        const test::Dechunked body = test::dechunk(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
        EXPECT_TRUE(body.whole);
        r.whole(body.bytes);
    }
    EXPECT_EQ(count(server.server().log(), "error"), 0u) << server.server().log();
}

// An archive's making has the deadline a git run behind a page has,
// counted on the making alone: one whose making passes it is cut, a reset
// whether its head went (an archive sent from its first bytes) or not (one
// held whole), told in one warning and no error line. A reader that stops
// for longer than the deadline, then reads on, gets its archive whole: the
// time its send waited on it is not the making's.
TEST_F(HeldAnswerE2E, AnArchiveIsCutWhenItsMakingPassesItsDeadline) {
    const std::string tarGz = "/big/commit/" + commit_ + ".tar.gz";
    // Nine mebibytes compressed never take a millisecond. Sent from its
    // first byte, the archive's head goes with its first write, unless
    // that write already comes past the deadline; held, nothing goes.
    const struct {
        const char* what;
        const char* bound;
        bool mayHaveHead;
    } cases[] = {
        {"sent as it is made", "1", true},
        {"held whole", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir own;
        test::OwnedServer server(own, {{"big", work_->path() + "/.git"}},
                                 {.env = {{"MK_HELD_ANSWER_BOUND", c.bound}, {"MK_ARCHIVE_DEADLINE", "1"}}});
        const int fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        const std::string get = "GET " + tarGz + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        const Ending end = readToTheEnd(fd);
        ::close(fd);
        EXPECT_TRUE(end.reset) << end.got.substr(0, 200);
        if (c.mayHaveHead && !end.got.empty()) {
            EXPECT_TRUE(end.got.starts_with("HTTP/1.1 200 OK\r\n")) << end.got.substr(0, 200);
            EXPECT_EQ(end.got.find("content-length"), std::string::npos) << end.got.substr(0, 200);
        } else {
            EXPECT_EQ(end.got, "");
        }
        const std::string line = "archive of 'big' at commit " + commit_ +
                                 " cut: its making passed its deadline of 1 ms after ";
        ASSERT_TRUE(server.server().waitForLog(line, std::chrono::seconds(30))) << server.server().log();
        const std::string log = server.server().log();
        EXPECT_EQ(count(log, line), 1u) << log;
        EXPECT_EQ(count(log, "warning: " + line), 1u) << log;
        EXPECT_EQ(count(log, "error"), 0u) << log;
    }

    // Six seconds of making allowed, several times what the archive's own
    // making takes on a busy machine, and a reader that waits past them
    // before it reads on. It first takes 256 KiB, which pay for a minute of
    // waiting at the pace's 4 KiB a second: the stop is never the pace's
    // to cut, however late the test's thread comes to it. The wait is a
    // least, never a race: a slower machine only makes it longer.
    const test::TempDir own;
    std::map<std::string, std::string> env = kLowBound;
    env["MK_ARCHIVE_DEADLINE"] = "6000";
    test::OwnedServer server(own, {{"big", work_->path() + "/.git"}}, {.env = env});
    const int fd = test::connectLoopback(server.port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /big/commit/" + commit_ + ".tar HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string got;
    ASSERT_TRUE(readHead(fd, got)) << got.substr(0, 300);
    char buf[4096];
    for (int i = 0; i < 100000 && got.size() < 256 * 1024; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got.size() << " bytes, then the end";
        got.append(buf, static_cast<size_t>(n));
    }
    // Past the deadline's 6 s whatever the machine.
    const auto still = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    while (std::chrono::steady_clock::now() < still) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Ending rest = readToTheEnd(fd);
    ::close(fd);
    EXPECT_FALSE(rest.reset);
    const std::string all = got + rest.got;
    const test::Dechunked body = test::dechunk(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
    EXPECT_TRUE(body.whole);
    EXPECT_TRUE(fileInTar(own, body.bytes, "big.txt") == numberedLines(kBigSize, "big"));
    EXPECT_EQ(count(server.server().log(), "cut"), 0u) << server.server().log();
}

// The connections to `port` the server still holds, as the kernel lists
// them (its own ends, the listening socket aside).
size_t serverEnds(uint16_t port) {
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::vector<std::string> rows = test::lines(test::readFile(table));
        for (size_t i = 1; i < rows.size(); ++i) {
            // "sl local rem st ...", the local address as HEX:HEX.
            std::istringstream fields(rows[i]);
            std::string sl, local, remote, state;
            if (!(fields >> sl >> local >> remote >> state)) continue;
            const unsigned long localPort = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
            if (localPort == port && state != "0A") ++n;
        }
    }
    return n;
}

// Clients that leave as soon as the head of a streamed answer has come (a
// browser that drops a download, a script that wanted the status): each
// one's close meets the server's next send as a reset or EPIPE, which of
// the two being the network's race. Forty of them at once leave no error
// line and no caught error in the log, and the server goes on serving.
TEST_F(HeldAnswerE2E, ClientsThatLeaveAfterTheHeadLeaveNoErrorInTheLog) {
    constexpr int kClients = 40;
    const std::string path = "/big/plain/" + commit_ + "/big.txt";
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const size_t logBefore = server_->server().log().size();
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        // A small window: the 8 MiB cannot be in the buffers on the way
        // when the client leaves, so the server is still sending.
        const int fd = test::connectLoopback(port(), 4096);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    }
    for (int fd : fds) {
        std::string got;
        EXPECT_TRUE(readHead(fd, got)) << got.substr(0, 300);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
        EXPECT_NE(got.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << got.substr(0, 300);
        ::close(fd);
    }
    // Every connection ended by the server: each answer has met its close.
    EXPECT_TRUE(test::eventually([&] { return serverEnds(port()) == 0; }, std::chrono::seconds(120)))
        << serverEnds(port()) << " connections still held";
    const test::HttpReply after = test::httpGet(port(), "/big/tree/" + commit_ + "/README");
    EXPECT_EQ(after.status, 200);
    const std::string lines = server_->server().log().substr(logBefore);
    EXPECT_EQ(count(lines, "caught error"), 0u) << lines;
    for (const std::string& line : test::lines(lines)) EXPECT_FALSE(line.starts_with("error")) << line;
}

}  // namespace
}  // namespace mk
