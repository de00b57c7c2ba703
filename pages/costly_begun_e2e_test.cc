// What is begun is finished, and waiting costs what it holds, from outside
// with real git clients and the built server: a clone read over a slow link
// lends its place while its client is slow and still completes, though
// another clone took the place meanwhile; a transfer is refused, if at all,
// at its first step, and a hundred clones at once from one address all
// complete; the requests parked for a place hold no more bytes than their
// bound. Decided by counts and states (the lines the server writes, the git
// runs standing in a gate, the exits of the clients), never by the time
// anything took.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pages/test/alternates_gate.h"
#include "pages/test/held_run.h"
#include "pages/test/owned_server.h"
#include "pages/test/parked.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::count;

constexpr AccessLevel kPublic = AccessLevel::Public;
constexpr std::string_view kRefused = "costly work at its bound (";

std::string url(uint16_t port, const std::string& repo) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + repo + ".git";
}

// A small history (`small`), and one whose clone is a pack of megabytes no
// compression shrinks (`large`): more than the server's send buffer and a
// slow link's together, so that its clone waits on its client.
struct Fixture {
    std::string small, large, smallTip, largeTip;
};

Fixture fixture(const test::TempDir& dir, bool large = false) {
    Fixture f;
    const test::FixtureRepo small = test::FixtureRepo::init(dir.sub("small"));
    test::HistoryStream s;
    for (int i = 0; i < 4; ++i)
        s.commit("main", "commit " + std::to_string(i), 1704067200 + 60 * i,
                 {{"f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n"}});
    s.run(small);
    f.small = dir.sub("small/.git");
    f.smallTip = test::trimmed(small.git({"rev-parse", "main"}));
    if (!large) return f;
    const test::FixtureRepo big = test::FixtureRepo::init(dir.sub("large"));
    std::string noise(12 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    test::HistoryStream l;
    l.commit("main", "noise", 1704067200, {{"noise.bin", noise}});
    l.run(big);
    f.large = dir.sub("large/.git");
    f.largeTip = test::trimmed(big.git({"rev-parse", "main"}));
    return f;
}

// A link to the server that passes what the client sends at once and what
// the server answers a little at a time (a few kilobytes every tenth of a
// second, well above the least pace the server keeps its clients to) until
// it is let go. It reads from the server through a small window, so that
// the server soon has more to send than the link takes.
class SlowLink {
  public:
    explicit SlowLink(uint16_t server) : server_(server) {
        listening_ = test::listenLoopback(port_, 16);
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    ~SlowLink() {
        stop_ = true;
        letGo();
        if (accepting_.joinable()) accepting_.join();
        for (std::thread& t : relays_)
            if (t.joinable()) t.join();
    }
    uint16_t port() const { return port_; }
    // Everything from here on passes at once.
    void letGo() { fast_ = true; }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listening_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int upstream = test::connectLoopback(server_, 32 << 10);
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            relays_.emplace_back([this, client, upstream] { relay(client, upstream); });
        }
    }
    // Until either side closes, or the test ends.
    void relay(int client, int upstream) {
        char buf[64 << 10];
        auto nextSlice = std::chrono::steady_clock::now();
        for (;;) {
            const bool mayRead = fast_ || std::chrono::steady_clock::now() >= nextSlice;
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, static_cast<short>(mayRead ? POLLIN : 0), 0}};
            if (::poll(p, 2, 20) < 0) break;
            if (stop_ && !fast_) break;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0 || ::send(upstream, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const size_t most = fast_ ? sizeof buf : 4096;
                const ssize_t n = ::recv(upstream, buf, most, 0);
                if (n <= 0 || ::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                nextSlice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            }
        }
        ::close(client);
        ::close(upstream);
    }

    uint16_t server_;
    uint16_t port_ = 0;
    FileDesc listening_;
    std::atomic<bool> fast_{false}, stop_{false};
    std::thread accepting_;
    std::vector<std::thread> relays_;
};

// With the one place, a clone of the large history read over a slow link
// waits on its client: it lends its place, and another client's `.patch`,
// which could not run while the place was held, takes it and then stands
// in a gate, holding it. The slow link let go, the clone takes its place
// back at once, though the other still holds it, and completes whole; the
// other is then let through and answered whole too.
TEST(CostlyBegunE2E, ASlowReadersCloneLendsItsPlaceAndStillCompletes) {
    const test::TempDir dir;
    const Fixture f = fixture(dir, true);
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"large", f.large, kPublic, AccessLevel::Off, "", kPublic}, {"held", f.small}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1", "--trusted-proxy",
                                                        "127.0.0.1"}}));
    ASSERT_TRUE(server.server().running());
    SlowLink link(server.port());

    CommandResult slow{-1, "", ""};
    std::thread slowClone(
        [&] { slow = test::runGitClient({"clone", "-q", url(link.port(), "large"), own.sub("large-clone")}); });
    // The clone's pack is on its way before the other asks.
    EXPECT_TRUE(test::eventually([&] { return !test::descendantsWith(server.server().pid(), "pack-objects").empty(); },
                                 std::chrono::seconds(120)))
        << server.server().log();
    std::optional<test::HeldRun> other(std::in_place, server, "held", f.smallTip,
                                       "x-forwarded-for: 198.51.100.2\r\n");
    EXPECT_TRUE(other->held()) << "the other never got the place: " << server.server().log();
    link.letGo();
    slowClone.join();
    EXPECT_EQ(slow.status, 0) << slow.err << server.server().log();
    EXPECT_EQ(other->release().status, 200);

    EXPECT_EQ(test::trimmed(test::runGitClient({"rev-parse", "HEAD"}, own.sub("large-clone")).out), f.largeTip);
    EXPECT_EQ(test::runGitClient({"fsck", "--strict"}, own.sub("large-clone")).status, 0);
    const std::string log = server.server().log();
    EXPECT_EQ(log.find(" cut"), std::string::npos) << log;
    EXPECT_EQ(count(log, std::string(kRefused)), 0u) << log;
}

// With the one place held and one request of a client allowed to wait
// (--costly-client-waiting 1), a clone's ref listing waits; the client's
// second clone is refused at its first step, where git tells its user the
// site answered 503, never in the middle of a transfer. Let go, the first
// clone completes.
TEST(CostlyBegunE2E, ATransferIsRefusedAtItsFirstStepOnly) {
    const test::TempDir dir;
    const Fixture f = fixture(dir);
    const test::TempDir own;
    test::OwnedServer server(own,
                             {{"held", f.small}, {"small", f.small, kPublic, AccessLevel::Off, "", kPublic}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1",
                                                        "--costly-client-waiting", "1"}}));
    ASSERT_TRUE(server.server().running());
    test::HeldRun holder(server, "held", f.smallTip);
    ASSERT_TRUE(holder.held()) << server.server().log();

    CommandResult first{-1, "", ""};
    std::thread firstClone(
        [&] { first = test::runGitClient({"clone", "-q", url(server.port(), "small"), own.sub("first")}); });
    ASSERT_TRUE(test::parkedAtLeast(server, 1)) << server.server().log();
    const CommandResult second = test::runGitClient({"clone", "-q", url(server.port(), "small"), own.sub("second")});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("503"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("expected flush"), std::string::npos) << second.err;
    EXPECT_NE(server.server().log().find("found 1 request of its client waiting already"), std::string::npos)
        << server.server().log();

    EXPECT_EQ(holder.release().status, 200);
    firstClone.join();
    EXPECT_EQ(first.status, 0) << first.err << server.server().log();
}

// A request sent on a connection of its own and left for its answer: a
// POST of git's ls-refs (protocol version 2) from `client`, its head
// padded with `padding`.
int sendListing(uint16_t port, const std::string& repo, const std::string& client, const std::string& padding = "") {
    const int s = test::connectLoopback(port);
    if (s < 0) return -1;
    const std::string body = "0014command=ls-refs\n0000";
    const std::string post = "POST /" + repo + ".git/git-upload-pack HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "x-forwarded-for: " + client + "\r\ngit-protocol: version=2\r\n"
                             "content-type: application/x-git-upload-pack-request\r\n" + padding +
                             "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(s, post.data(), post.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(post.size())) {
        ::close(s);
        return -1;
    }
    return s;
}

// A client listing refs in a loop (git ls-remote, protocol version 2: the
// ref listing's start, then ls-refs) is owed each listing's next step,
// within its bound of requests waiting (4 here): its fifth listing is
// refused at its first step, in git's words. With the one place held, its
// four steps owed wait; a fifth step, owed nothing, is refused. Another
// client's step with a head of about a megabyte is owed nothing: it would
// pass the waiting bytes' bound (1 MiB, with the steps owed counted) and
// is refused, and its step owed is still there for its next small one. Let go, everything that waited is
// answered.
TEST(CostlyBegunE2E, AListingLoopIsOwedNoMoreThanItsClientsBoundsAndIsRefusedAtItsFirstStep) {
    const test::TempDir dir;
    const Fixture f = fixture(dir);
    const test::TempDir own;
    test::OwnedServer server(
        own, {{"held", f.small}, {"small", f.small, kPublic, AccessLevel::Off, "", kPublic}},
        test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1", "--trusted-proxy", "127.0.0.1",
                                   "--costly-client-waiting", "4", "--costly-waiting-bytes",
                                   std::to_string(1 << 20)}}));
    ASSERT_TRUE(server.server().running());
    const std::string a = "198.51.100.1", b = "198.51.100.2";
    auto lsRemote = [&](const std::string& client) {
        return test::runGitClient({"-c", "protocol.version=2", "-c", "http.extraHeader=x-forwarded-for: " + client,
                                   "ls-remote", url(server.port(), "small")});
    };
    for (int i = 0; i < 4; ++i) {
        const CommandResult listed = lsRemote(a);
        ASSERT_EQ(listed.status, 0) << i << listed.err << server.server().log();
        EXPECT_NE(listed.out.find(f.smallTip), std::string::npos) << listed.out;
    }
    for (int i = 0; i < 2; ++i) {
        const CommandResult refused = lsRemote(a);
        EXPECT_NE(refused.status, 0) << refused.out;
        EXPECT_NE(refused.err.find("503"), std::string::npos) << refused.err;
    }
    EXPECT_NE(server.server().log().find("(a git transfer found 4 requests of its client waiting already)"),
              std::string::npos)
        << server.server().log();
    ASSERT_EQ(lsRemote(b).status, 0) << server.server().log();

    test::HeldRun holder(server, "held", f.smallTip);
    ASSERT_TRUE(holder.held()) << server.server().log();
    const size_t before = test::parkedSoFar(server.server());
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(sendListing(server.port(), "small", a));
        ASSERT_TRUE(test::parkedAtLeast(server, before + static_cast<size_t>(i) + 1)) << i << server.server().log();
    }
    const test::HttpReply fifth = test::answerOf(sendListing(server.port(), "small", a));
    EXPECT_EQ(fifth.status, 503) << fifth.head;
    EXPECT_EQ(fifth.header("retry-after"), "1");
    EXPECT_EQ(fifth.header("x-error"), "NoCostlyPlace");

    // Far past a step's head, and with the five steps owed (32 KiB each)
    // past the bytes' bound.
    std::string padding;
    for (int i = 0; i < 120; ++i) padding += "x-pad-" + std::to_string(i) + ": " + std::string(8160, 'p') + "\r\n";
    const test::HttpReply large = test::answerOf(sendListing(server.port(), "small", b, padding));
    // Refused for its bytes: b has one request waiting or owed of its 4.
    EXPECT_EQ(large.status, 503) << large.head;
    EXPECT_EQ(large.header("x-error"), "NoCostlyPlace");
    waiting.push_back(sendListing(server.port(), "small", b));
    ASSERT_TRUE(test::parkedAtLeast(server, before + 5)) << server.server().log();
    EXPECT_EQ(test::parkedSoFar(server.server()), before + 5) << "the refused were never parked";

    EXPECT_EQ(holder.release().status, 200);
    for (const int s : waiting) {
        const test::HttpReply r = test::answerOf(s);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_NE(r.body.find(f.smallTip), std::string::npos);
    }
    // Two listings, a step and a large head refused, in one episode.
    ASSERT_TRUE(server.server().waitForLog("costly work within its bound again", std::chrono::seconds(60)));
    EXPECT_NE(server.server().log().find("meanwhile 4 requests were answered 503"), std::string::npos)
        << server.server().log();
}

// A fleet of CI runners behind one address: a hundred clones at once, at
// the default settings, held until every place stands in the gate and the
// rest have been parked. Let go, every clone completes and nothing was
// refused.
TEST(CostlyBegunE2E, AHundredClonesAtOnceFromOneAddressComplete) {
    const test::TempDir dir;
    const Fixture f = fixture(dir);
    const test::TempDir own;
    // At the default settings but the waits' bounds, which a busy machine
    // would otherwise decide.
    test::OwnedServer server(own, {{"small", f.small, kPublic, AccessLevel::Off, "", kPublic}}, test::waitsAside({}));
    ASSERT_TRUE(server.server().running());
    std::smatch m;
    const std::string start = server.server().log();
    ASSERT_TRUE(std::regex_search(start, m, std::regex("costly work: ([0-9]+) place"))) << start;
    const size_t places = std::stoul(m[1]);

    constexpr size_t kClones = 100;
    std::vector<CommandResult> results(kClones, CommandResult{-1, "", ""});
    {
        test::AlternatesGate gate(server, "small");
        const size_t before = test::parkedSoFar(server.server());
        std::vector<std::thread> clones;
        for (size_t i = 0; i < kClones; ++i)
            clones.emplace_back([&, i] {
                results[i] = test::runGitClient(
                    {"clone", "-q", url(server.port(), "small"), own.sub("clone" + std::to_string(i))});
            });
        EXPECT_TRUE(test::eventually(
            [&] {
                return gate.waiting("upload-pack").size() == places &&
                       test::parkedSoFar(server.server()) >= before + kClones - places;
            },
            std::chrono::seconds(120)))
            << server.server().log();
        gate.open();
        for (std::thread& t : clones) t.join();
    }
    size_t ok = 0;
    for (size_t i = 0; i < kClones; ++i) {
        EXPECT_EQ(results[i].status, 0) << i << results[i].err;
        if (results[i].status == 0) ++ok;
    }
    EXPECT_EQ(ok, kClones);
    const std::string log = server.server().log();
    EXPECT_EQ(count(log, std::string(kRefused)), 0u) << log;
}

// Heads of about a megabyte each, from six clients, while the one place is
// held and the waiting requests may hold 4 MiB: four are parked, holding
// less than the bound, and the next two are refused at once, told as an
// episode. Let go, the four are served.
TEST(CostlyBegunE2E, ParkedRequestsHoldNoMoreBytesThanTheirBound) {
    const test::TempDir dir;
    const Fixture f = fixture(dir);
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", f.small}, {"r", f.small}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1", "--trusted-proxy",
                                                        "127.0.0.1", "--costly-waiting-bytes",
                                                        std::to_string(4 << 20)}}));
    ASSERT_TRUE(server.server().running());
    test::HeldRun holder(server, "held", f.smallTip);
    ASSERT_TRUE(holder.held()) << server.server().log();

    std::string padding;
    for (int i = 0; i < 120; ++i) padding += "x-pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
    auto ask = [&](int client) {
        return test::sendGet(server.port(), "/r/commit/" + f.smallTip + ".patch",
                             "x-forwarded-for: 198.51.100." + std::to_string(client) + "\r\n" + padding);
    };
    std::vector<int> parked;
    for (int i = 1; i <= 4; ++i) {
        parked.push_back(ask(i));
        ASSERT_TRUE(test::parkedAtLeast(server, static_cast<size_t>(i))) << i << server.server().log();
    }
    for (int i = 5; i <= 6; ++i) {
        const test::HttpReply r = test::answerOf(ask(i));
        EXPECT_EQ(r.status, 503) << i << r.head;
        EXPECT_EQ(r.header("x-error"), "NoCostlyPlace") << i;
        EXPECT_EQ(r.header("retry-after"), "1") << i;
    }
    const std::string log = server.server().log();
    EXPECT_EQ(test::parkedSoFar(server.server()), 4u) << log;
    EXPECT_EQ(count(log, std::string(kRefused)), 1u) << log;
    EXPECT_NE(log.find("holding their bound of 4194304 bytes"), std::string::npos) << log;

    EXPECT_EQ(holder.release().status, 200);
    for (const int s : parked) EXPECT_EQ(test::answerOf(s).status, 200);
}

}  // namespace
}  // namespace mk
