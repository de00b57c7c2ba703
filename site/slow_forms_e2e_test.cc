// Form bodies trickled in, seen from outside: twice as many trickling
// clients as workers, each replaced as soon as it is answered, while a good
// client keeps asking for a page. Every trickler is cut off with 408 and the
// good client is answered throughout.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/parse.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kWorkers = 2;

// A client on its own connection: what it has read so far, whether the
// server has closed it, and when it sent its request.
struct Client {
    int fd = -1;
    std::string got;
    Clock::time_point sent;
    size_t trickled = 0;
};

// Reads what is there without blocking; true once the server has closed.
bool readAvailable(Client& c) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.got.append(buf, static_cast<size_t>(n));
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

TEST(SlowForms, TrickledBodiesAre408AndAGoodClientIsAnsweredThroughout) {
    test::TempDir temp;
    const std::string data = temp.sub("data");
    ::mkdir(data.c_str(), 0755);
    ::mkdir(temp.sub("owned").c_str(), 0755);
    ::mkdir(temp.sub("mirrors").c_str(), 0755);
    ASSERT_TRUE(openDatabase(data));
    ASSERT_TRUE(createAllTables());
    ASSERT_TRUE(createUser("test", "admin", "admin"));
    auto session = createSession(1, "x");
    ASSERT_TRUE(session);
    const std::string cookie =
        "SessionID=" + std::to_string(session->id) + "." + hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *session));
    closeDatabase();
    test::ServerConfig cfg;
    cfg.addDirs = false;
    cfg.args = {"--datadir", data, "--mirrordir", temp.sub("mirrors"), "--owneddir", temp.sub("owned"),
                "--session-secret", kSecretHex, "--nproc", std::to_string(kWorkers)};
    test::Server server(cfg);
    ASSERT_TRUE(server.running()) << server.log();

    // A signed-in token form whose body is announced and then trickled, a
    // byte each round, far below any pace a real client keeps.
    const std::string trickleHead = "POST /-/settings HTTP/1.1\r\nhost: x\r\ncookie: " + cookie +
                                    "\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                                    "content-length: 1000\r\n\r\nt=token_new&label=";
    const std::string goodRequest = "GET /robots.txt HTTP/1.1\r\nhost: x\r\n\r\n";
    auto open = [&](const std::string& bytes) {
        Client c;
        c.fd = test::connectLoopback(server.port());
        EXPECT_GE(c.fd, 0);
        if (c.fd >= 0) {
            EXPECT_EQ(::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        }
        c.sent = Clock::now();
        return c;
    };

    // The test decides by answers, not by time: a server that lets
    // tricklers keep their workers answers them late and not with 408, and a
    // good client left waiting ends the rounds unanswered. The time bound
    // only keeps a stuck server from holding the test: a working one answers
    // the good client in under two seconds on two busy cores, and 10 s is
    // five times that.
    constexpr auto kGoodBound = 10s;
    constexpr int kTricklersToCut = 4 * 2 * kWorkers;
    constexpr int kGoodAnswers = 8;
    std::vector<Client> tricklers;
    for (int i = 0; i < 2 * kWorkers; ++i) tricklers.push_back(open(trickleHead));
    int started = 2 * kWorkers, cut = 0, answered = 0;
    std::vector<std::string> otherAnswers;
    Clock::duration slowest{};
    Client good = open(goodRequest);
    // Each round: 100 ms of waiting at most, a byte to every trickler. The
    // bound on rounds is far beyond what a working server needs.
    for (int round = 0; round < 3000 && (cut < kTricklersToCut || answered < kGoodAnswers); ++round) {
        std::vector<pollfd> fds;
        for (const Client& c : tricklers) fds.push_back({c.fd, POLLIN, 0});
        fds.push_back({good.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < tricklers.size(); ++i) {
            Client& c = tricklers[i];
            if (!readAvailable(c)) {
                if (c.got.empty() && ::send(c.fd, "x", 1, MSG_NOSIGNAL) == 1) ++c.trickled;
                continue;
            }
            ::close(c.fd);
            if (statusLine(c.got) == "HTTP/1.1 408 Request Timeout") ++cut;
            else otherAnswers.push_back(c.got);
            // Replaced at once: the pressure never lets up.
            c = open(trickleHead);
            ++started;
        }
        if (readAvailable(good)) {
            ::close(good.fd);
            const auto took = Clock::now() - good.sent;
            EXPECT_EQ(statusLine(good.got), "HTTP/1.1 200 OK") << good.got;
            EXPECT_LT(took, kGoodBound);
            slowest = std::max(slowest, took);
            ++answered;
            good = open(goodRequest);
        } else if (Clock::now() - good.sent > kGoodBound) {
            ADD_FAILURE() << "the good client was not answered within the bound";
            break;
        }
    }
    for (Client& c : tricklers) ::close(c.fd);
    ::close(good.fd);
    EXPECT_GE(cut, kTricklersToCut);
    EXPECT_GE(answered, kGoodAnswers);
    EXPECT_TRUE(otherAnswers.empty()) << otherAnswers.front();
    // For the record: the slowest answer the good client had.
    RecordProperty("slowest_good_answer_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    std::cerr << "tricklers started " << started << ", cut with 408 " << cut << "; good answers " << answered
              << ", slowest " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    // No trickle made a token.
    ASSERT_TRUE(openDatabase(data));
    EXPECT_EQ(*sizeTable("personal_tokens"), 0u);
    closeThreadConnection();
}

}  // namespace
}  // namespace mk
