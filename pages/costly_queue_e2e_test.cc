// The queue for costly places, from outside, with real git clients and the
// built server: a costly request that finds no place waits its turn,
// without its worker, and is then served whole. A team's clones, fetches
// and pushes past the places all complete; turns go by client, so a
// polite client among loopers is served before a looper's second request
// and a loop of ref listings leaves others their places; cheap pages
// answer while many wait, and a waiting request whose client goes leaves
// the queue; only past the bounds an operator sets is a request refused.
// Everything is decided by counts and states: the server's line for each
// request it parks, the git runs standing in a gate the test opens (the
// served copy's objects/info/alternates made a FIFO), the sockets the
// server holds; never by the time anything took. So a wait for a place
// lasts as long as the test holds the places: the waits' bounds are out of
// the way (test::waitsAside) but where a test checks one.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pages/test/alternates_gate.h"
#include "pages/test/held_run.h"
#include "pages/test/owned_server.h"
#include "testlib/fixture_cache.h"
#include "testlib/sockets.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::count;

constexpr AccessLevel kPublic = AccessLevel::Public;
constexpr std::string_view kParked = "a request waits for a costly place without its worker";
constexpr std::string_view kEpisodeBegins = "costly work at its bound (";
const std::string kFirst = "x-forwarded-for: 198.51.100.1\r\n";
const std::string kSecond = "x-forwarded-for: 198.51.100.2\r\n";

size_t parked(test::OwnedServer& server) { return count(server.server().log(), std::string(kParked)); }

std::string url(uint16_t port, const std::string& repo) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + repo + ".git";
}

// The served history: commits c0..c13 on main, each adding a file of its
// own; and beside it, for pushes, the same history with `next` one commit
// past main and branches b0..b5 each one commit past it. Each is one run
// of fast-import, made once per build.
struct History {
    std::string work, pushes;
    std::vector<std::string> commits;
    std::string next;
    std::vector<std::string> branches;
};
constexpr int kCommits = 14;
constexpr int kBranches = 6;

History history(const test::TempDir& dir) {
    History h;
    test::FixtureValues v;
    const bool made = test::cachedFixture("CostlyQueueE2E", dir.sub("fixture"), v,
                                          [](const std::string& at, test::FixtureValues& out) {
        auto common = [](test::HistoryStream& s) {
            for (int i = 0; i < kCommits; ++i)
                s.commit("main", "commit " + std::to_string(i), 1704067200 + 60 * i,
                         {{"f" + std::to_string(i) + ".txt", "line one of " + std::to_string(i) + "\nline two\n"},
                          {"README", "changed by " + std::to_string(i) + "\n"}});
        };
        const test::FixtureRepo work = test::FixtureRepo::init(at + "/work");
        test::HistoryStream served;
        common(served);
        served.run(work);
        work.git({"reset", "-q", "--hard"});
        const test::FixtureRepo pushes = test::FixtureRepo::init(at + "/pushes", true);
        test::HistoryStream more;
        common(more);
        const int tip = kCommits;
        more.commit("next", "next", 1704067200 + 60 * kCommits, {{"next.txt", "fetched\n"}}, tip);
        for (int b = 0; b < kBranches; ++b)
            more.commit("b" + std::to_string(b), "branch " + std::to_string(b), 1704067200 + 60 * (kCommits + 1 + b),
                        {{"b" + std::to_string(b) + ".txt", "pushed\n"}}, tip);
        more.run(pushes);
        std::vector<std::string> ids;
        for (int i = kCommits - 1; i >= 0; --i)
            ids.push_back(test::trimmed(work.git({"rev-parse", "main~" + std::to_string(i)})));
        out.setList("commits", ids);
        out.set("next", test::trimmed(pushes.git({"rev-parse", "next"})));
        std::vector<std::string> branches;
        for (int b = 0; b < kBranches; ++b)
            branches.push_back(test::trimmed(pushes.git({"rev-parse", "b" + std::to_string(b)})));
        out.setList("branches", branches);
    });
    if (!made) return h;
    h.work = dir.sub("fixture/work");
    h.pushes = dir.sub("fixture/pushes");
    h.commits = v.list("commits");
    h.next = v.get("next");
    h.branches = v.list("branches");
    return h;
}

// Git clients run at once, each on a thread of its own.
class Batch {
  public:
    Batch(size_t n, const std::function<CommandResult(size_t)>& run) : results_(n, CommandResult{-1, "", ""}) {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i, run] { results_[i] = run(i); });
    }
    ~Batch() { join(); }
    const std::vector<CommandResult>& join() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        return results_;
    }

  private:
    std::vector<CommandResult> results_;
    std::vector<std::thread> threads_;
};

// A batch of `requests` transfers is past the places: every place is held
// by a git run standing in the gate, and the rest of the batch has been
// parked. None of the batch can end while the gate is shut, so once this
// holds they all overlap.
bool pastThePlaces(test::OwnedServer& server, test::AlternatesGate& gate, std::string_view word, size_t places,
                   size_t parkedBefore, size_t requests) {
    return test::eventually([&] {
        return gate.waiting(word).size() == places && parked(server) >= parkedBefore + (requests - places);
    });
}

// A team and its CI, all from one address, at two and at eight workers
// (two places and four, each on a thread beside the workers): 12 clones
// at once, 12 fetches at once after a push, 6 pushes to 6 branches at
// once, each batch held until it is past the places. Let go, every git
// exits 0 and every ref lands; nothing was refused.
TEST(CostlyQueueE2E, ClonesFetchesAndPushesPastThePlacesAllComplete) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    constexpr size_t kClones = 12, kPushes = kBranches;
    for (const int workers : {2, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const size_t places = std::max<size_t>(static_cast<size_t>(workers) / 2, 2);
        const test::TempDir own;
        test::OwnedServer server(own, {{"proj", h.work + "/.git", kPublic, kPublic, "", kPublic}},
                                 test::waitsAside({.args = {"--nproc", std::to_string(workers)}}));
        ASSERT_TRUE(server.server().running());
        server.git("proj", {"config", "http.receivepack", "true"});
        const std::string proj = url(server.port(), "proj");
        std::vector<std::string> into;
        for (size_t i = 0; i < kClones; ++i) into.push_back(own.sub("clone" + std::to_string(i)));

        {
            test::AlternatesGate gate(server, "proj");
            const size_t before = parked(server);
            Batch clones(kClones, [&](size_t i) { return test::runGitClient({"clone", "-q", proj, into[i]}); });
            EXPECT_TRUE(pastThePlaces(server, gate, "upload-pack", places, before, kClones)) << server.server().log();
            EXPECT_LE(gate.waiting("upload-pack").size(), places);
            // The places' runs are on threads of their own: a cheap page
            // still finds a worker.
            EXPECT_EQ(test::httpGet(server.port(), "/robots.txt").status, 200);
            gate.open();
            for (size_t i = 0; i < kClones; ++i) EXPECT_EQ(clones.join()[i].status, 0) << i << clones.join()[i].err;
        }
        for (const std::string& at : into)
            EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "HEAD"}, at).out), h.commits.back()) << at;

        const CommandResult pushed = test::runGitClient({"push", proj, "refs/heads/next:refs/heads/main"}, h.pushes);
        ASSERT_EQ(pushed.status, 0) << pushed.err;
        {
            test::AlternatesGate gate(server, "proj");
            const size_t before = parked(server);
            Batch fetches(kClones, [&](size_t i) { return test::runGitClient({"fetch", "-q", "origin"}, into[i]); });
            EXPECT_TRUE(pastThePlaces(server, gate, "upload-pack", places, before, kClones)) << server.server().log();
            gate.open();
            for (size_t i = 0; i < kClones; ++i) EXPECT_EQ(fetches.join()[i].status, 0) << i << fetches.join()[i].err;
        }
        for (const std::string& at : into)
            EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "origin/main"}, at).out), h.next) << at;

        {
            test::AlternatesGate gate(server, "proj");
            const size_t before = parked(server);
            Batch pushes(kPushes, [&](size_t i) {
                const std::string b = "refs/heads/b" + std::to_string(i);
                return test::runGitClient({"push", proj, b + ":" + b}, h.pushes);
            });
            EXPECT_TRUE(pastThePlaces(server, gate, "receive-pack", std::min(places, kPushes), before, kPushes))
                << server.server().log();
            gate.open();
            for (size_t i = 0; i < kPushes; ++i) EXPECT_EQ(pushes.join()[i].status, 0) << i << pushes.join()[i].err;
        }
        std::string expected;
        for (size_t b = 0; b < kPushes; ++b)
            expected += h.branches[b] + " refs/heads/b" + std::to_string(b) + "\n";
        expected += h.next + " refs/heads/main\n";
        EXPECT_EQ(server.git("proj", {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"}), expected);
        EXPECT_EQ(test::runCommand({"git", "--git-dir", server.gitDir("proj"), "fsck", "--strict"}, "", {}, false)
                      .status,
                  0);
        const std::string log = server.server().log();
        EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 0u) << "a transfer was refused:\n" << log;
    }
}

// A GET sent on a connection of its own; the answer is read later.
int sendGet(uint16_t port, const std::string& path, const std::string& extra = "") {
    const int fd = test::connectLoopback(port);
    EXPECT_GE(fd, 0);
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
    EXPECT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    return fd;
}

test::HttpReply answerOf(int fd) {
    const test::HttpReply reply = test::parseHttpReply(test::readUntilClosed(fd, test::kWholeAnswerBound));
    ::close(fd);
    return reply;
}

// The git runs of `.patch`es let through the gate one at a time, each the
// only one standing in it (one place): the commits they were for, in the
// order they ran, until `done` holds of them or `most` have run.
std::vector<std::string> stepPatches(test::AlternatesGate& gate, const std::vector<std::string>& commits, size_t most,
                                     const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> ran;
    std::set<pid_t> seen;
    while (ran.size() < most && !done(ran)) {
        pid_t next = 0;
        const bool came = test::eventually([&] {
            for (const pid_t p : gate.waiting("format-patch")) {
                // A run seen already that opens the file again goes on.
                if (seen.count(p) > 0) gate.letThrough();
                else next = p;
            }
            return next != 0;
        });
        if (!came) break;
        EXPECT_EQ(gate.waiting("format-patch").size(), 1u) << "more than one run at once, with one place";
        const std::string cmdline = test::readFile("/proc/" + std::to_string(next) + "/cmdline");
        std::string which = "(another)";
        for (const std::string& c : commits)
            if (cmdline.find(c + std::string(1, '\0')) != std::string::npos) which = c;
        ran.push_back(which);
        seen.insert(next);
        gate.letThrough();
    }
    return ran;
}

// Every waiting client is served once before any is served twice: with the
// one place held, a looping client has four requests parked, then a polite
// client parks one. Let go, the looper's first runs, then the polite
// client's, then the looper's others in the order it asked them.
TEST(CostlyQueueE2E, APoliteClientAmongLoopersIsServedInItsTurn) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    const test::TempDir own;
    test::OwnedServer server(
        own, {{"held", h.work + "/.git"}, {"r", h.work + "/.git"}},
        test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1", "--trusted-proxy", "127.0.0.1"}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();
    test::HeldRun holder(server, "held", h.commits[0]);
    ASSERT_TRUE(holder.held()) << server.server().log();
    test::AlternatesGate gate(server, "r");

    const std::vector<std::string> loops = {h.commits[1], h.commits[2], h.commits[3], h.commits[4]};
    const std::string polite = h.commits[5];
    std::vector<int> looping;
    for (const std::string& c : loops) {
        looping.push_back(sendGet(port, "/r/commit/" + c + ".patch", kFirst));
        ASSERT_TRUE(test::eventually([&] { return parked(server) == looping.size(); })) << server.server().log();
    }
    const int politeFd = sendGet(port, "/r/commit/" + polite + ".patch", kSecond);
    ASSERT_TRUE(test::eventually([&] { return parked(server) == loops.size() + 1; })) << server.server().log();

    EXPECT_EQ(holder.release().status, 200);
    const std::vector<std::string> ran =
        stepPatches(gate, h.commits, loops.size() + 1, [](const std::vector<std::string>&) { return false; });
    const std::vector<std::string> expected = {loops[0], polite, loops[1], loops[2], loops[3]};
    EXPECT_EQ(ran, expected);
    gate.open();
    for (size_t i = 0; i < looping.size(); ++i) {
        const test::HttpReply r = answerOf(looping[i]);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_NE(r.body.find("From " + loops[i]), std::string::npos);
    }
    const test::HttpReply r = answerOf(politeFd);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find("From " + polite), std::string::npos);
    EXPECT_EQ(count(server.server().log(), std::string(kEpisodeBegins)), 0u) << server.server().log();
}

// A client asking for a repository's ref listing again and again, each at
// once after its answer, with the one place among two workers: another
// client's blames, histories and .stat pages of another repository are
// each served, none refused. A listing's claim lasts far longer than the
// test (MK_COSTLY_CLAIM_MS), so only the next listing's ending it gives
// the place back: a loop that kept its claims alive would hold the place
// for good.
TEST(CostlyQueueE2E, ARefListingLoopLeavesOthersTheirPlaces) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"listed", h.work + "/.git", kPublic, AccessLevel::Off, "", kPublic},
                              {"viewed", h.work + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1", "--trusted-proxy",
                                                        "127.0.0.1"},
                                               .env = {{"MK_COSTLY_CLAIM_MS", "600000"}}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();

    std::atomic<bool> stop{false};
    std::atomic<int> listed{0}, otherwise{0};
    std::thread looping([&] {
        // Within the client's bound of steps owed (each listing is owed
        // its next step): past it, its listings would be refused.
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            const int status = test::httpGet(port, "/listed.git/info/refs?service=git-upload-pack", kFirst).status;
            if (status == 200) ++listed;
            else ++otherwise;
        }
    });
    ASSERT_TRUE(test::eventually([&] { return listed.load() >= 3; }));

    // Each view a different one: none is answered from a result kept of
    // another.
    std::vector<std::string> views;
    for (int i = 0; i < 4; ++i) {
        const std::string f = "f" + std::to_string(i) + ".txt";
        views.push_back("/viewed/blame/main/" + f);
        views.push_back("/viewed/history/main/" + f);
        views.push_back("/viewed/commit/" + h.commits[static_cast<size_t>(i) + 1] + ".stat");
    }
    size_t served = 0;
    for (const std::string& v : views) {
        const test::HttpReply r = test::httpGet(port, v, kSecond);
        EXPECT_EQ(r.status, 200) << v << "\n" << r.head;
        served += r.status == 200;
    }
    const int listedMeanwhile = listed.load();
    stop = true;
    looping.join();
    EXPECT_EQ(served, views.size());
    EXPECT_GE(listedMeanwhile, 3 + 1) << "the loop stopped while the views were served";
    EXPECT_EQ(otherwise.load(), 0) << "a listing was not answered 200";
    EXPECT_EQ(count(server.server().log(), std::string(kEpisodeBegins)), 0u) << server.server().log();
}

// With two workers and the one place held, ten costly views wait, parked:
// /robots.txt and a blob page answer all the while. Of the ten, one client
// closes and one resets: the server closes their sockets at once, and when
// the place frees they are not served (no git run for them); the other
// eight are, and a view asked afterwards runs after them.
TEST(CostlyQueueE2E, WaitingRequestsHoldNoWorkerAndLeaveWhenTheirClientGoes) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", h.work + "/.git"}, {"r", h.work + "/.git"}, {"other", h.work + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1"}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();
    const pid_t pid = server.server().pid();
    test::HeldRun holder(server, "held", h.commits[0]);
    ASSERT_TRUE(holder.held()) << server.server().log();
    test::AlternatesGate gate(server, "r");

    std::vector<std::string> asked(h.commits.begin() + 1, h.commits.begin() + 11);
    std::vector<int> fds;
    for (const std::string& c : asked) fds.push_back(sendGet(port, "/r/commit/" + c + ".patch"));
    ASSERT_TRUE(test::eventually([&] { return parked(server) == asked.size(); })) << server.server().log();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(test::httpGet(port, "/robots.txt").status, 200);
        const test::HttpReply blob = test::httpGet(port, "/other/tree/main/README");
        EXPECT_EQ(blob.status, 200) << blob.head;
        EXPECT_NE(blob.body.find("</html>"), std::string::npos);
    }

    // The first client closes, the second resets.
    std::vector<unsigned long> ends;
    for (const int fd : fds) ends.push_back(test::serverEndInode(port, test::localPort(fd)));
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(test::holdsSocket(pid, ends[i])) << i;
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(test::eventually([&] { return !test::holdsSocket(pid, ends[0]); })) << "closed, still held";
    EXPECT_TRUE(test::eventually([&] { return !test::holdsSocket(pid, ends[1]); })) << "reset, still held";
    for (size_t i = 2; i < fds.size(); ++i) EXPECT_TRUE(test::holdsSocket(pid, ends[i])) << i;

    EXPECT_EQ(holder.release().status, 200);
    const std::set<std::string> waiting(asked.begin() + 2, asked.end());
    auto allRan = [&](const std::vector<std::string>& ran) {
        return std::all_of(waiting.begin(), waiting.end(),
                           [&](const std::string& c) { return std::count(ran.begin(), ran.end(), c) > 0; });
    };
    std::vector<std::string> ran = stepPatches(gate, h.commits, asked.size(), allRan);
    for (size_t i = 2; i < fds.size(); ++i) {
        const test::HttpReply r = answerOf(fds[i]);
        EXPECT_EQ(r.status, 200) << asked[i] << "\n" << r.head;
    }
    // Whatever still waited would run before a view asked now.
    const std::string last = h.commits[11];
    const int lastFd = sendGet(port, "/r/commit/" + last + ".patch");
    const std::vector<std::string> after = stepPatches(gate, h.commits, 3, [&](const std::vector<std::string>& r) {
        return std::count(r.begin(), r.end(), last) > 0;
    });
    ran.insert(ran.end(), after.begin(), after.end());
    EXPECT_EQ(answerOf(lastFd).status, 200);
    // The eight in some order (one client's, as they came), then the last.
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), last);
    std::vector<std::string> before(ran.begin(), ran.end() - 1);
    std::sort(before.begin(), before.end());
    EXPECT_EQ(before, std::vector<std::string>(waiting.begin(), waiting.end()))
        << "the views whose clients went were served, or some that waited were not";
    EXPECT_EQ(std::count(ran.begin(), ran.end(), asked[0]), 0);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), asked[1]), 0);
}

// With two workers and the one place held, three costly views wait,
// parked. The first client shuts its side after its request, as a client
// with nothing more to say does (`nc -N`), the second closes its socket,
// the third stays. The first is asked, with the interim answer a client
// reads past, and waits on, its socket held; the second's socket is let go
// at once. Let go, the first and the third are served whole.
TEST(CostlyQueueE2E, AWaitingClientThatOnlyShutsItsSideIsServed) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", h.work + "/.git"}, {"r", h.work + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1"}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();
    const pid_t pid = server.server().pid();
    test::HeldRun holder(server, "held", h.commits[0]);
    ASSERT_TRUE(holder.held()) << server.server().log();

    enum class Way { ShutsItsSide, Closes, Stays };
    const Way ways[] = {Way::ShutsItsSide, Way::Closes, Way::Stays};
    std::vector<int> fds;
    for (size_t i = 0; i < std::size(ways); ++i) {
        fds.push_back(sendGet(port, "/r/commit/" + h.commits[i + 1] + ".patch"));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(test::eventually([&] { return parked(server) == std::size(ways); })) << server.server().log();
    // The server's ends, once it has taken every connection.
    std::vector<unsigned long> ends;
    for (const int fd : fds) ends.push_back(test::serverEndInode(port, test::localPort(fd)));
    for (size_t i = 0; i < fds.size(); ++i) ASSERT_TRUE(test::holdsSocket(pid, ends[i])) << i;
    ::shutdown(fds[0], SHUT_WR);
    ::close(fds[1]);
    EXPECT_TRUE(test::eventually([&] { return !test::holdsSocket(pid, ends[1]); })) << "closed, still held";
    // Asked, and still held: the ask is on its way or read before it is.
    const std::string ask = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_TRUE(test::arrivedUnread(fds[0], ask));
    EXPECT_TRUE(test::holdsSocket(pid, ends[0]));
    EXPECT_TRUE(test::holdsSocket(pid, ends[2]));

    EXPECT_EQ(holder.release().status, 200);
    for (const size_t i : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(i);
        std::string raw = test::readUntilClosed(fds[i], test::kWholeAnswerBound);
        ::close(fds[i]);
        // Interim answers come before the answer, a client reads past them.
        size_t interim = 0;
        while (std::string_view(raw).starts_with(ask)) raw.erase(0, ask.size()), ++interim;
        EXPECT_EQ(interim > 0, ways[i] == Way::ShutsItsSide) << interim;
        const test::HttpReply r = test::parseHttpReply(raw);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_NE(r.body.find("+line one of " + std::to_string(i + 1)), std::string::npos) << r.body.substr(0, 300);
    }
}

void expectRefused(const test::HttpReply& r, const std::string& path) {
    EXPECT_EQ(r.status, 503) << path << "\n" << r.head << r.body.substr(0, 300);
    EXPECT_EQ(r.header("retry-after"), "1") << path;
    EXPECT_EQ(r.header("x-error"), "NoCostlyPlace") << path;
}

// One client may have two requests waiting (--costly-client-waiting 2): its
// third is refused at once, told as an episode; another client's still
// waits. Let go, the three waiting are served.
TEST(CostlyQueueE2E, AClientPastItsWaitingBoundIsRefused) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", h.work + "/.git"}, {"r", h.work + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1", "--trusted-proxy",
                                                        "127.0.0.1", "--costly-client-waiting", "2"}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();
    test::HeldRun holder(server, "held", h.commits[0]);
    ASSERT_TRUE(holder.held()) << server.server().log();

    std::vector<int> fds;
    for (size_t i = 1; i <= 2; ++i) fds.push_back(sendGet(port, "/r/commit/" + h.commits[i] + ".patch", kFirst));
    ASSERT_TRUE(test::eventually([&] { return parked(server) == 2; })) << server.server().log();
    const std::string third = "/r/commit/" + h.commits[3] + ".patch";
    expectRefused(test::httpGet(port, third, kFirst), third);
    fds.push_back(sendGet(port, "/r/commit/" + h.commits[4] + ".patch", kSecond));
    ASSERT_TRUE(test::eventually([&] { return parked(server) == 3; })) << server.server().log();
    const std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kEpisodeBegins)), 1u) << log;
    EXPECT_NE(log.find("found 2 requests of its client waiting already"), std::string::npos) << log;

    EXPECT_EQ(holder.release().status, 200);
    for (const int fd : fds) EXPECT_EQ(answerOf(fd).status, 200);
}

// A page told to wait not at all (--costly-page-wait 0) is refused at once
// while the place is held; a push, which waits as long as a transfer may,
// waits meanwhile, parked before the page came and past the page's
// refusal, and lands when the place frees.
TEST(CostlyQueueE2E, APageRefusedAtItsBoundWhileAPushWaitsOn) {
    const test::TempDir dir;
    const History h = history(dir);
    ASSERT_FALSE(h.work.empty());
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"held", h.work + "/.git"}, {"proj", h.work + "/.git", kPublic, kPublic, "", kPublic}},
                             test::waitsAside(
                                 {.args = {"--nproc", "2", "--costly-places", "1", "--costly-page-wait", "0"}}));
    ASSERT_TRUE(server.server().running());
    const uint16_t port = server.port();
    server.git("proj", {"config", "http.receivepack", "true"});
    test::HeldRun holder(server, "held", h.commits[0]);
    ASSERT_TRUE(holder.held()) << server.server().log();

    CommandResult push{-1, "", ""};
    std::atomic<bool> pushed{false};
    std::thread pushing([&] {
        push = test::runGitClient({"push", url(port, "proj"), "refs/heads/next:refs/heads/main"}, h.pushes);
        pushed = true;
    });
    const bool pushParked = test::eventually([&] { return parked(server) >= 1; });
    EXPECT_TRUE(pushParked) << server.server().log();
    const std::string page = "/proj/commit/" + h.commits[2] + ".patch";
    expectRefused(test::httpGet(port, page), page);
    EXPECT_FALSE(pushed.load()) << push.err;
    const std::string log = server.server().log();
    EXPECT_NE(log.find("waited 0 s for a place"), std::string::npos) << log;

    EXPECT_EQ(holder.release().status, 200);
    pushing.join();
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(test::trimmed(server.git("proj", {"rev-parse", "main"})), h.next);
    EXPECT_EQ(test::httpGet(port, page).status, 200);
}

}  // namespace
}  // namespace mk
