// Git transfers and the places for costly work, from outside, with real
// git clients: one place (MK_COSTLY_PLACES) among four workers. A clone,
// fetch or push takes a place for its backend's run, as a page's git run
// does; one that finds none waits its turn, parked without its worker,
// while the cheap pages answer, and once the holder ends it is served and
// completes. Only past a transfer's own bound is it refused, in words git
// prints. A client that reads its answer slowly gives its place back while
// the answer waits on it. The places are held by the test itself, never by
// a race: a backend stopped in the open of a FIFO (the repository's
// objects/info/alternates), or a push's hook that waits for a file; and a
// request waits for its place as long as the test holds it, the waits'
// bounds out of the way (test::waitsAside) but where a test checks one.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pages/test/alternates_gate.h"
#include "pages/test/held_run.h"
#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::count;
using test::descendantsWith;

constexpr std::string_view kEpisodeBegins = "costly work at its bound (";
constexpr std::string_view kParked = "a request waits for a costly place without its worker";
// What git prints of the refusal of its ref listing: the answer's text, a
// line at a time.
constexpr std::string_view kRefusalPrinted = "remote: the site is busy: try again in a moment";

std::string url(uint16_t port, const std::string& repo) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + repo + ".git";
}

std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

constexpr AccessLevel kPublic = AccessLevel::Public;

size_t parked(test::OwnedServer& server) { return count(server.server().log(), std::string(kParked)); }

// Transfers past the place wait their turn, whichever share they meet:
// one repository's (the held repository itself) or one client's (every
// request here comes from 127.0.0.1). While a clone holds the one place,
// a clone of each repository, a fetch, a ref listing and a costly page
// all wait, parked, nothing of them run, and the cheap pages answer. Let
// go, each completes whole, and nothing was refused.
TEST(GitCostlyE2E, TransfersPastThePlaceWaitTheirTurnAndComplete) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string head = w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"held", w.path() + "/.git", kPublic, AccessLevel::Off, "", kPublic},
                              {"other", w.path() + "/.git", kPublic, AccessLevel::Off, "", kPublic}},
                             test::waitsAside({.args = {"--nproc", "4"},
                                               .env = {{"MK_COSTLY_PLACES", "1"}, {"MK_COSTLY_SHARE", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    const uint16_t port = server.port();
    // A clone made before anything is held, to fetch into.
    ASSERT_EQ(test::runGitClient({"clone", "-q", url(port, "other"), dir.sub("before")}).status, 0);

    // The held repository's backend stays in the gate until the test opens
    // it.
    test::AlternatesGate gate(server, "held");
    CommandResult holder{-1, "", ""};
    std::thread holding([&] { holder = test::runGitClient({"clone", url(port, "held"), dir.sub("held")}); });
    ASSERT_TRUE(test::eventually([&] { return gate.waiting("upload-pack").size() == 1; })) << server.server().log();

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string cwd;
    };
    const std::vector<Case> waiting = {
        {"a clone of the held repository (its share)", {"clone", url(port, "held"), dir.sub("held2")}, ""},
        {"a clone of another (the client's share)", {"clone", url(port, "other"), dir.sub("other2")}, ""},
        {"a fetch", {"fetch", "origin"}, dir.sub("before")},
        {"a ref listing", {"ls-remote", url(port, "other")}, ""},
    };
    const size_t before = parked(server);
    std::vector<CommandResult> results(waiting.size(), CommandResult{-1, "", ""});
    std::vector<std::thread> clients;
    for (size_t i = 0; i < waiting.size(); ++i)
        clients.emplace_back([&, i] { results[i] = test::runGitClient(waiting[i].args, waiting[i].cwd); });
    const int page = test::connectLoopback(port);
    ASSERT_GE(page, 0);
    const std::string get = "GET /other/commit/" + head + ".patch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(page, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // One ledger for pages and transfers: the page waits beside them.
    EXPECT_TRUE(test::eventually([&] { return parked(server) >= before + waiting.size() + 1; }))
        << server.server().log();
    // Only the holder's backend runs; the cheap pages answer.
    EXPECT_EQ(descendantsWith(pid, "http-backend").size(), 1u);
    EXPECT_TRUE(test::childrenWith(pid, "format-patch").empty());
    for (const char* cheap : {"/robots.txt", "/other/tree/main/README", "/held/"}) {
        const test::HttpReply r = test::httpGet(port, cheap);
        EXPECT_EQ(r.status, 200) << cheap << "\n" << r.head;
    }

    // The gate opened for good (the packing opens the alternates again):
    // the holder's clone ends whole, and each waiting one in its turn.
    gate.open();
    holding.join();
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(holder.status, 0) << holder.err;
    EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "HEAD"}, dir.sub("held")).out), head);
    for (size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(results[i].status, 0) << waiting[i].what << results[i].err;
    EXPECT_EQ(test::readFile(dir.sub("held2/README")), "a small file\n");
    EXPECT_EQ(test::readFile(dir.sub("other2/README")), "a small file\n");
    EXPECT_NE(results[3].out.find(head + "\trefs/heads/main"), std::string::npos) << results[3].out;
    const test::HttpReply patch = test::parseHttpReply(test::readUntilClosed(page, test::kWholeAnswerBound));
    ::close(page);
    EXPECT_EQ(patch.status, 200) << patch.head;
    EXPECT_NE(patch.body.find("From " + head), std::string::npos);
    const std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 0u) << "a request was refused:\n" << log;
}

// Past a transfer's own bound (--costly-transfer-wait 0: no wait at all)
// a git client is refused, whichever step meets it, and git prints why;
// nothing of it is left behind.
TEST(GitCostlyE2E, TransfersPastTheirBoundAreRefusedInWordsGitPrints) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string head = w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"held", w.path() + "/.git"},
                              {"other", w.path() + "/.git", kPublic, AccessLevel::Off, "", kPublic}},
                             test::waitsAside({.args = {"--nproc", "4", "--costly-transfer-wait", "0"},
                                               .env = {{"MK_COSTLY_PLACES", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    const uint16_t port = server.port();
    ASSERT_EQ(test::runGitClient({"clone", "-q", url(port, "other"), dir.sub("before")}).status, 0);
    test::HeldRun holder(server, "held", head);
    ASSERT_TRUE(holder.held()) << server.server().log();

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string cwd;
    };
    const std::vector<Case> refused = {
        {"a clone", {"clone", url(port, "other"), dir.sub("other2")}, ""},
        {"a fetch", {"fetch", "origin"}, dir.sub("before")},
        {"a ref listing", {"ls-remote", url(port, "other")}, ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const CommandResult r = test::runGitClient(c.args, c.cwd);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find(kRefusalPrinted), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("503"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.sub("other2")));
    // The answer itself, as a client sees it.
    const test::HttpReply listing = test::httpGet(port, "/other.git/info/refs?service=git-upload-pack");
    EXPECT_EQ(listing.status, 503) << listing.head;
    EXPECT_EQ(listing.header("retry-after"), "1");
    EXPECT_EQ(listing.header("x-error"), "NoCostlyPlace");
    EXPECT_EQ(listing.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(descendantsWith(pid, "http-backend").empty());
    const std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 1u) << log;
    EXPECT_NE(log.find("a git transfer waited 0 s for a place"), std::string::npos) << log;

    EXPECT_EQ(holder.release().status, 200);
    const CommandResult after = test::runGitClient({"clone", "-q", url(port, "other"), dir.sub("other3")});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(test::readFile(dir.sub("other3/README")), "a small file\n");
}

// A push holds its place from its ref listing's end to its report, while
// receive-pack and its hooks run (here a hook waits for the test's word):
// meanwhile the repository's costly views and transfers wait, parked, and
// the cheap pages answer. Let go, the push lands whole, a pack sent in the
// chunked coding included, and those waiting are served after it.
TEST(GitCostlyE2E, APushHoldsItsPlaceAndLandsWhole) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    const std::string root = w.commit("root");
    const test::TempDir own;
    test::OwnedServer server(own, {{"proj", w.path() + "/.git", kPublic, kPublic, "", kPublic}},
                             test::waitsAside({.args = {"--nproc", "4"},
                                               .env = {{"MK_COSTLY_PLACES", "1"}, {"MK_COSTLY_SHARE", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();
    server.git("proj", {"config", "http.receivepack", "true"});

    // The hook runs inside the push's backend, past the pack's indexing.
    // It waits for the test's word; its own bound, five minutes as a
    // whole answer's, only keeps a test that never gives it from hanging:
    // a hook that went on by itself would land the push before the test
    // looked, however slow the machine made the steps between.
    const std::string taken = dir.sub("taken"), go = dir.sub("go");
    const std::string hook = server.gitDir("proj") + "/hooks/pre-receive";
    test::writeFile(hook, "#!/bin/sh\ncat >/dev/null\ntouch '" + taken + "'\ni=0\nwhile [ ! -e '" + go +
                              "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);

    // Large enough that git sends the pack chunked.
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 11);
    w.write("big.bin", big);
    const std::string pushed = w.commit("big");
    CommandResult push{-1, "", ""};
    std::thread pushing([&] { push = test::runGitClient({"push", url(port, "proj"), "main"}, w.path()); });
    ASSERT_TRUE(test::eventually([&] { return ::access(taken.c_str(), F_OK) == 0; })) << server.server().log();

    const size_t before = parked(server);
    const int page = test::connectLoopback(port);
    ASSERT_GE(page, 0);
    const std::string get = "GET /proj/commit/" + root + ".patch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(page, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    CommandResult clone{-1, "", ""};
    std::thread cloning([&] { clone = test::runGitClient({"clone", url(port, "proj"), dir.sub("waited")}); });
    EXPECT_TRUE(test::eventually([&] { return parked(server) >= before + 2; })) << server.server().log();
    EXPECT_EQ(test::httpGet(port, "/robots.txt").status, 200);
    EXPECT_EQ(test::httpGet(port, "/proj/tree/main/README").status, 200);
    EXPECT_EQ(test::trimmed(server.git("proj", {"rev-parse", "main"})), root) << "not landed before its hook ends";

    test::writeFile(go, "");
    pushing.join();
    cloning.join();
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(test::trimmed(server.git("proj", {"rev-parse", "main"})), pushed);
    EXPECT_EQ(test::runCommand({"git", "--git-dir", server.gitDir("proj"), "fsck", "--strict"}, "", {}, false).status,
              0);
    const test::HttpReply waitedPage = test::parseHttpReply(test::readUntilClosed(page, test::kWholeAnswerBound));
    ::close(page);
    EXPECT_EQ(waitedPage.status, 200) << waitedPage.head;
    EXPECT_EQ(clone.status, 0) << clone.err;
    EXPECT_EQ(test::readFile(dir.sub("waited/README")), "a small file\n");
    EXPECT_EQ(count(server.server().log(), std::string(kEpisodeBegins)), 0u) << server.server().log();
    const test::HttpReply patch = test::httpGet(port, "/proj/commit/" + pushed + ".patch");
    EXPECT_EQ(patch.status, 200) << patch.head;
    const CommandResult after = test::runGitClient({"clone", "-q", url(port, "proj"), dir.sub("after")});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(test::readFile(dir.sub("after/big.bin")), big);
}

// A clone whose client reads slowly (a small receive window, a few KB at a
// time, well above the minimum pace) holds its place only while the relay
// has something to do: while its answer waits on the client, the place is
// free, and another clone takes it at once, or after a moment in the queue,
// never refused. Nothing of the slow answer is lost: it gets the whole pack.
TEST(GitCostlyE2E, AClientThatReadsSlowlyHoldsNoPlaceWhileItsAnswerWaitsOnIt) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("big.bin", randomBytes(4 * 1024 * 1024, 5));
    const std::string commit = w.commit("big");
    const std::string blob = test::trimmed(w.git({"rev-parse", "HEAD:big.bin"}));
    const test::FixtureRepo small = test::FixtureRepo::init(dir.sub("small"));
    small.write("README", "small\n");
    small.commit("small");
    const test::TempDir own;
    // One place; the shares as they are, so that a second costly request
    // from this client may wait for it.
    test::OwnedServer server(own,
                             {{"big", w.path() + "/.git", kPublic, AccessLevel::Off, "", kPublic},
                              {"other", small.path() + "/.git", kPublic, AccessLevel::Off, "", kPublic}},
                             test::waitsAside({.args = {"--nproc", "4"}, .env = {{"MK_COSTLY_PLACES", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();

    // The protocol's first form, without side-band: after "NAK" the pack
    // itself, to the connection's end.
    const std::string want = "0032want " + commit + "\n00000009done\n";
    const std::string request = "POST /big.git/git-upload-pack HTTP/1.1\r\nhost: x\r\n"
                                "content-type: application/x-git-upload-pack-request\r\nconnection: close\r\n"
                                "content-length: " +
                                std::to_string(want.size()) + "\r\n\r\n" + want;
    const int slow = test::connectLoopback(port, 4096);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer = test::readUntil(slow, "\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);

    // 4 KB every 100 ms, ten times the minimum pace, until the other clone
    // is done; then the rest at once. The pause is the reader's pace, not an
    // order of events: what decides is whether the other clone ends while
    // this one still reads, and at this pace the 1 MiB below takes 25 s of
    // reading, against well under a second for a one-file clone alone and a
    // few seconds on two busy cores; a slower machine makes the slow reader
    // slower too, by the same pauses.
    std::atomic<bool> done{false};
    std::atomic<size_t> taken{0};
    std::thread reading([&] {
        char buf[4096];
        for (int i = 0; i < 3000 && !done.load(); ++i) {
            const ssize_t got = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT);
            if (got == 0) return;
            if (got > 0) answer.append(buf, static_cast<size_t>(got));
            taken += static_cast<size_t>(std::max<ssize_t>(got, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        answer += test::readUntilClosed(slow, std::chrono::seconds(120));
    });
    const CommandResult other = test::runGitClient({"clone", url(port, "other"), dir.sub("other")});
    const CommandResult listing = test::runGitClient({"ls-remote", url(port, "other")});
    const bool slowStillReading = !done.exchange(true) && taken.load() < 1024 * 1024;
    reading.join();
    ::close(slow);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(test::readFile(dir.sub("other/README")), "small\n");
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_TRUE(slowStillReading) << "the slow clone had most of its pack before the other began";

    // The slow one's pack, whole: git indexes it and finds the blob.
    const test::HttpReply reply = test::parseHttpReply(answer);
    ASSERT_TRUE(reply.whole) << answer.substr(0, 300);
    ASSERT_EQ(reply.body.substr(0, 8), "0008NAK\n") << answer.substr(0, 300);
    const std::string pack = dir.sub("slow.pack");
    test::writeFile(pack, std::string_view(reply.body).substr(8));
    const CommandResult indexed = test::runGitClient({"index-pack", pack}, w.path());
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    const CommandResult listed = test::runCommand({"sh", "-c", "git show-index < '" + dir.sub("slow.idx") + "'"},
                                                  w.path(), test::FixtureRepo::gitEnv(), false);
    EXPECT_NE(listed.out.find(blob), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(commit), std::string::npos) << listed.out;

    const std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 0u) << "a request was refused:\n" << log;
    EXPECT_EQ(count(log, "cut"), 0u) << log;
}

// A clone is a few requests in turn, each a run of the backend: the ref
// listing, then the refs and the pack in the protocol's version 2, the
// pack alone in its first version. With one place (two workers), a clone
// that has begun is let through to its end while another client asks for
// the same repository's ref listing again and again, each time at once
// after its answer. The clone is held in a request before its last (its
// backend stays in the open of a FIFO, the served copy's
// objects/info/alternates: the refs' request in version 2, the listing in
// the first) until the other client's listing waits, parked; let go, the
// clone's next request goes on with the place its last one held, ahead of
// that client, which waits its turn and is never refused. The clone's last
// leaves nothing claimed. The clients are told apart as a named proxy
// reports them.
TEST(GitCostlyE2E, ABegunCloneIsLetThroughWhileAnotherClientKeepsAsking) {
    const test::TempDir dir;
    const test::FixtureRepo w = test::FixtureRepo::init(dir.sub("work"));
    w.write("README", "a small file\n");
    w.write("src/a.c", "int a;\n");
    const std::string head = w.commit("root");
    struct Case {
        const char* version;
        bool heldInListing;  // the request the clone is held in
    } cases[] = {{"2", false}, {"0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("protocol version ") + c.version);
        const test::TempDir own;
        // A claim lasts far longer than any machine takes between a clone's
        // requests: the test decides by what the server lets in, not by time.
        test::OwnedServer server(own, {{"proj", w.path() + "/.git", kPublic, AccessLevel::Off, "", kPublic}},
                                 test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1",
                                                            "--trusted-proxy", "127.0.0.1"},
                                                   .env = {{"MK_COSTLY_CLAIM_MS", "600000"}}}));
        ASSERT_TRUE(server.server().running());
        const pid_t pid = server.server().pid();
        const uint16_t port = server.port();

        const std::string fifo = server.gitDir("proj") + "/objects/info/alternates";
        test::runCommand({"mkdir", "-p", server.gitDir("proj") + "/objects/info"});
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string into = dir.sub(std::string("clone") + c.version);
        CommandResult clone{-1, "", ""};
        std::atomic<bool> cloneDone{false};
        std::thread cloning([&] {
            clone = test::runGitClient({"-c", std::string("protocol.version=") + c.version, "-c",
                                        "http.extraHeader=X-Forwarded-For: 198.51.100.1", "clone", url(port, "proj"),
                                        into});
            cloneDone = true;
        });
        const bool held = test::eventually([&] {
            for (const pid_t p : descendantsWith(pid, "upload-pack")) {
                // The backend asks for the listing by either name.
                const std::string cmdline = test::readFile("/proc/" + std::to_string(p) + "/cmdline");
                const bool listing = cmdline.find("info-refs") != std::string::npos ||
                                     cmdline.find("advertise-refs") != std::string::npos;
                if (listing == c.heldInListing && test::threadWaitsOnFifo(p)) return true;
            }
            return false;
        });
        auto letGo = [&] {
            const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(end, 0) << "git is not reading the alternates";
            EXPECT_EQ(::unlink(fifo.c_str()), 0);
            if (end >= 0) ::close(end);
        };
        if (!held) {
            letGo();
            cloning.join();
            ADD_FAILURE() << "the clone was not held where the case holds it\n" << server.server().log();
            continue;
        }

        // The other client asks for the ref listing at once after every
        // answer, until the clone has ended.
        const std::string other = "x-forwarded-for: 198.51.100.2\r\n";
        const std::string listing = "/proj.git/info/refs?service=git-upload-pack";
        const size_t before = parked(server);
        std::atomic<int> answered{0}, otherwise{0};
        std::thread asking([&] {
            for (int i = 0; i < 200000 && !cloneDone.load(); ++i) {
                const int status = test::httpGet(port, listing, other).status;
                if (status == 200) ++answered;
                else ++otherwise;
            }
        });
        const bool waitedMeanwhile = test::eventually([&] { return parked(server) > before; });
        const int answeredWhileHeld = answered.load();
        letGo();
        cloning.join();
        asking.join();
        EXPECT_TRUE(waitedMeanwhile) << "the other client did not wait while the clone held its place\n"
                                     << server.server().log();
        EXPECT_EQ(answeredWhileHeld, 0) << "the other client was served while the clone held the place";
        EXPECT_EQ(clone.status, 0) << clone.err;
        EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "HEAD"}, into).out), head);
        EXPECT_EQ(test::readFile(into + "/src/a.c"), "int a;\n");
        EXPECT_EQ(otherwise.load(), 0) << "the other client was refused";
        EXPECT_EQ(count(server.server().log(), std::string(kEpisodeBegins)), 0u) << server.server().log();
        // The clone's last request, the one with the pack, left nothing
        // claimed: the other client is let in.
        const test::HttpReply after = test::httpGet(port, listing, other);
        EXPECT_EQ(after.status, 200) << after.head << server.server().log();
    }
}

}  // namespace
}  // namespace mk
