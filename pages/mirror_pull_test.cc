// The pull endpoint of a mirror, called as a request would call it: the
// key's check and its spending, the fetch and the map's rebuild (and its
// note refused by the database, which fails no pull), the
// poller's request, the log of refusals, and a silent upstream cut off at
// its deadline or when the client goes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <thread>

#include "pages/repo.h"
#include "repo/commit_graph.h"
#include "repo/mirrors.h"
#include "repo/pull_keys.h"
#include "repo/repo_map.h"
#include "repo/test/one_mirror.h"
#include "server/frame.h"
#include "storage/test/raw_db.h"
#include "storage/test/write_clock.h"
#include "support/encode.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::OneMirror;

// A request for the pull endpoint, parsed as the frame would.
struct PullCall {
    std::pmr::monotonic_buffer_resource mem;
    char line[kHeadPieceMax];
    std::optional<Request> request;
    HeaderList headers{mem};
    Response response{headers};
    FileDesc bodyFile;
    std::optional<ResponseBody> body;

    explicit PullCall(const std::string& authorization) {
        std::string head = "GET /mir/pull HTTP/1.1\r\nauthorization: " + authorization + "\r\n\r\n";
        TextByteSource src(head);
        auto r = readRequestHead(src, nullptr, line, mem);
        EXPECT_TRUE(r);
        request.emplace(std::move(*r));
        bodyFile.reset(*createBodyFile());
        body.emplace(bodyFile.get());
        requestSlots().request = &*request;
        requestSlots().response = &response;
    }
    ~PullCall() {
        requestSlots().request = nullptr;
        requestSlots().response = nullptr;
    }
    Status run(RepoEntry& entry) {
        PathIterator it{request->path()};
        it.next();
        it.next();
        it.next();
        git::GitRepo repo(&mem, *repoDir(entry));
        const std::optional<Repository> mirrorRow;
        return handler_repo_pull(
            RepoPageArgs{*request, *body, mem, response, entry, repo, it, nullptr, mirrorRow, repoPageRepo(entry)});
    }
    std::string text() {
        EXPECT_TRUE(body->flush());
        std::string out(body->count(), '\0');
        EXPECT_EQ(::pread(bodyFile.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }
};

std::string basicFor(std::string_view key) { return "Basic " + base64Encode(std::string(key) + ":"); }

// The key a poll of the mirror `name` carries now.
std::string keyOf(const std::string& name) {
    RepoMapHold hold;
    for (const auto& [mirror, key] : currentPullKeys(rootRepoMap()))
        if (mirror == name) return key;
    ADD_FAILURE() << "no key for " << name;
    return {};
}

// Whether the repository at `dir` has a commit-graph with changed-path
// filters that holds `commit`.
bool graphHolds(const std::string& dir, const std::string& commit) {
    FileDesc fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto graph = git::CommitGraph::open(fd.get());
    return graph && graph->hasBloom() && graph->find(*git::ObjId::fromHex(commit)) != git::CommitGraph::kNone;
}

// The requests the poller sends for minute 0 (the first mirror's line) in
// `rounds` rounds, as a stand-in server on 127.0.0.1 receives them, each
// answered with `answer`; no mirror has minute 1.
std::vector<std::string> pollRequests(const std::string& answer, size_t rounds) {
    uint16_t fakePort = 0;
    FileDesc listener = test::listenLoopback(fakePort);
    std::vector<std::string> received(rounds);
    std::thread fake([&] {
        for (std::string& request : received) {
            int c = ::accept(listener.get(), nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    });
    const bool served = answer.starts_with("HTTP/1.1 200 ");
    EXPECT_EQ(pollMirrorsAt(1, fakePort), 0u);
    for (size_t i = 0; i < rounds; ++i) EXPECT_EQ(pollMirrorsAt(0, fakePort), served ? 1u : 0u);
    fake.join();
    return received;
}

std::string pollRequest() { return pollRequests("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nOK\n", 1)[0]; }

TEST(Mirrors, PullWithTheMirrorsKeyFetchesAndThePollerAsksForIt) {
    OneMirror m([](const std::string& clone) { test::writeFile(clone + "/description", "mirror of a"); });
    FixtureRepo& source = m.source;
    ASSERT_TRUE(hydrateMap());

    std::optional<RepoMapHold> hold(std::in_place);
    RepoEntry* entry = &rootRepoMap().find("mir")->entry();
    EXPECT_EQ(entry->description, "mirror of a");
    const std::string oldKey = keyOf("mir");
    std::string second = [&] {
        source.write("b.txt", "b\n");
        return source.commit("b");
    }();

    {
        // Upper-case digits are hex, but never the key.
        std::string upper = oldKey;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        PullCall call(basicFor(upper));
        EXPECT_TRUE(isAnswered(call.run(*entry)));
        EXPECT_EQ(call.response.status, 403);
        EXPECT_EQ(call.text(), "403 Forbidden\nkey mismach\n");
    }
    {
        PullCall call(basicFor(oldKey));
        ASSERT_TRUE(call.run(*entry));
        EXPECT_EQ(call.response.status, 200);
        EXPECT_TRUE(call.text().starts_with("OK\n\n===stdout===\n"));
    }
    // The commit-graph was written over what the fetch brought.
    EXPECT_TRUE(graphHolds(m.clone(), second));
    // The map was rebuilt: the new commit is HEAD. The key was spent.
    entry = &rootRepoMap().find("mir")->entry();
    ASSERT_TRUE(entry->headid.has_value());
    EXPECT_EQ(*entry->headid, second);
    EXPECT_NE(keyOf("mir"), oldKey);
    {
        PullCall call(basicFor(oldKey));
        EXPECT_TRUE(isAnswered(call.run(*entry)));
        EXPECT_EQ(call.text(), "403 Forbidden\nkey mismach\n");
    }
    const std::string currentKey = keyOf("mir");
    hold.reset();

    // The poller's request for minute 0 (the first mirror's line).
    const std::string received = pollRequest();
    EXPECT_TRUE(received.starts_with("GET /mir/pull HTTP/1.1\r\n")) << received;
    EXPECT_NE(received.find("\r\nauthorization: " + basicFor(currentKey) + "\r\n"), std::string::npos) << received;

}

// A pull whose fetch has moved the mirror while another connection holds
// the database's write lock past the note's wait: the note only records
// the fetch, which happened, so the pull is answered as the fetch ended,
// not as a failure. The write clock is the test's: the note gives up when
// the test moves it past the wait's bound, once the note waits.
TEST(Mirrors, APullWhoseNoteIsRefusedIsAnsweredAsItsFetchEnded) {
    OneMirror m;
    ASSERT_TRUE(hydrateMap());
    m.source.write("b.txt", "b\n");
    const std::string second = m.source.commit("b");
    std::string key;
    {
        RepoMapHold hold;
        key = keyOf("mir");
    }

    test::FakeWriteClock clock;
    test::RawDb other(m.data);
    other.exec("BEGIN IMMEDIATE");
    const WriteWaitCounts before = writeWaitCounts();
    Status ran;
    uint16_t status = 0;
    std::string text;
    std::thread pull([&] {
        ASSERT_TRUE(openDatabase(m.data));
        {
            RepoMapHold hold;
            PullCall call(basicFor(key));
            ran = call.run(rootRepoMap().find("mir")->entry());
            status = call.response.status;
            text = call.text();
        }
        closeThreadConnection();
    });
    ASSERT_TRUE(test::eventually([&] { return test::writeWaitsSince(before).busyWaits > 0; }));
    clock.at(kWriteWaitBound + std::chrono::seconds(1));
    pull.join();
    other.exec("ROLLBACK");

    EXPECT_TRUE(ran) << errorName(ran.error());
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(text.starts_with("OK\n\n===stdout===\n")) << text;
    EXPECT_EQ(test::trimmed(test::runCommand({"git", "--git-dir", m.clone(), "rev-parse", "HEAD"}).out), second);
    EXPECT_GT(test::writeWaitsSince(before).refused, 0u);
}

// Servers on one data directory share the mirrors' keys, which the crontab
// carries, through the data directory's keys file: the key it holds for a
// mirror opens that mirror's pull endpoint, once, and the poller sends it.
// A file another user could read or write is not taken, nor is a key the
// file holds for another mirror, nor one the file no longer holds. The pull
// it opens writes the mirror's next key there, and leaves the others'.
TEST(Mirrors, TheDataDirectorysKeysFileOpensThePullAndThePollerSendsIt) {
    OneMirror m;
    ProcessValues& pv = process();
    const std::string savedDataDir = pv.dataDir;
    ScopeExit restore([&] { pv.dataDir = savedDataDir; });
    pv.dataDir = m.data;
    ASSERT_TRUE(hydrateMap());
    const std::string file = m.data + "/" + kPullKeysFile;
    {
        // Start-up's keys, for this user's eyes alone.
        RepoMapHold hold;
        ASSERT_TRUE(drawPullKeys(rootRepoMap()));
        EXPECT_EQ(test::readFile(file), keyOf("mir") + " mir\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    const std::string other(32, 'a'), older(32, 'b'), upper(32, 'A');
    const struct {
        const char* what;
        std::string file;
        mode_t mode;
        std::string key;  // the poll's
        bool opens;
    } cases[] = {
        {"another server's key", other + " mir\n", 0600, other, true},
        {"among the keys of other mirrors", older + " a/b\n" + other + " mir\n" + older + " z\n", 0600, other, true},
        {"a file others may read", other + " mir\n", 0640, other, false},
        {"a file others may write", other + " mir\n", 0602, other, false},
        {"another mirror's key", other + " mirror\n", 0600, other, false},
        {"a key the file does not hold", older + " mir\n", 0600, other, false},
        {"upper-case digits in the file", upper + " mir\n", 0600, upper, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(file, c.file);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        RepoMapHold hold;
        RepoEntry& entry = rootRepoMap().find("mir")->entry();
        PullCall call(basicFor(c.key));
        const Status ran = call.run(entry);
        if (c.opens) {
            ASSERT_TRUE(ran) << errorName(ran.error());
            EXPECT_EQ(call.response.status, 200);
            EXPECT_TRUE(call.text().starts_with("OK\n\n===stdout===\n"));
            // Spent: the file holds the mirror's next key, and every other
            // line as it was.
            const std::string next = keyOf("mir");
            EXPECT_NE(next, c.key);
            std::string expected = c.file;
            expected.erase(expected.find(c.key + " mir\n"), 37);
            EXPECT_EQ(test::readFile(file), next + " mir\n" + expected);
            PullCall again(basicFor(c.key));
            EXPECT_TRUE(isAnswered(again.run(rootRepoMap().find("mir")->entry())));
            EXPECT_EQ(again.text(), "403 Forbidden\nkey mismach\n");
        } else {
            EXPECT_TRUE(isAnswered(ran));
            EXPECT_EQ(call.text(), "403 Forbidden\nkey mismach\n");
        }
    }

    test::writeFile(file, other + " mir\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string received = pollRequest();
    EXPECT_NE(received.find("\r\nauthorization: " + basicFor(other) + "\r\n"), std::string::npos) << received;
}

// Anybody may call a pull endpoint: a mirror's refusals make one line a
// minute at most (the test's clock), which counts the refusals it stands
// for since the mirror's last line; each mirror has its own minute. The
// server's own poller is no outsider: each of its refusals is a line.
TEST(Mirrors, RefusedPullsMakeOneLineAMinuteAndEachOfThePollersOne) {
    OneMirror m;
    mirrorNames() = {"mir", "mir2"};
    mirrorUrls() = {m.url, m.url};
    ASSERT_TRUE(hydrateMap());
    using Clock = PullRefusals::Clock;
    Clock::time_point now{};
    pullRefusals().reset([&now] { return now; });
    ScopeExit realClock([] { pullRefusals().reset(Clock::now); });

    std::optional<RepoMapHold> hold(std::in_place);
    const std::string wrong(32, '0');
    auto refuse = [&](const std::string& name, const std::string& authorization, const std::string& answer) {
        PullCall call(authorization);
        EXPECT_TRUE(isAnswered(call.run(rootRepoMap().find(name)->entry())));
        EXPECT_EQ(call.text(), answer);
    };
    const std::string mismatch = "403 Forbidden\nkey mismach\n";
    const std::string line = "warning(mirror): pull of 'mir' refused (403): key mismach\n";
    struct Step {
        const char* what;
        std::chrono::seconds later;  // after the mirror's first line
        std::string name;
        size_t refusals;
        std::string authorization;
        std::string answer;
        std::string log;  // what the step's refusals log, all together
    } steps[] = {
        {"a flood", std::chrono::seconds(0), "mir", 3000, basicFor(wrong), mismatch, line},
        {"the minute not over", std::chrono::seconds(59), "mir", 1, basicFor(wrong), mismatch, ""},
        {"another mirror", std::chrono::seconds(59), "mir2", 2, basicFor(wrong), mismatch,
         "warning(mirror): pull of 'mir2' refused (403): key mismach\n"},
        {"the minute over", std::chrono::seconds(60), "mir", 1, "Bearer x", "401 Unauthorized\nnot basic\n",
         "warning(mirror): pull of 'mir' refused (401): not basic (and 3000 more refusals since the last line)\n"},
        {"the next minute's first", std::chrono::seconds(119), "mir", 5, basicFor(wrong), mismatch, ""},
        {"the next minute over", std::chrono::seconds(120), "mir", 1, basicFor(wrong), mismatch,
         "warning(mirror): pull of 'mir' refused (403): key mismach (and 5 more refusals since the last line)\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        now = Clock::time_point{} + step.later;
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < step.refusals; ++i) refuse(step.name, step.authorization, step.answer);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), step.log);
    }
    // The key still opens, and a pull served is no line.
    testing::internal::CaptureStderr();
    {
        PullCall call(basicFor(keyOf("mir")));
        ASSERT_TRUE(call.run(rootRepoMap().find("mir")->entry()));
        EXPECT_EQ(call.response.status, 200);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);

    // Three rounds of the poller, each refused: three lines. (The one
    // mirror has minute 0 alone.)
    hold.reset();
    mirrorNames() = {"mir"};
    mirrorUrls() = {m.url};
    ASSERT_TRUE(hydrateMap());
    testing::internal::CaptureStderr();
    pollRequests("HTTP/1.1 403 Forbidden\r\ncontent-length: 26\r\n\r\n" + mismatch, 3);
    const std::string pollLine = "warning(mirror): poll of 'mir' refused: HTTP/1.1 403 Forbidden: key mismach\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pollLine + pollLine + pollLine);
}

// The pull endpoint against an upstream that takes the connection and never
// answers (a socket that listens and never accepts): the fetch is killed at
// its deadline (given short here), or at once when its client has gone
// (its connection reset, the deadline far off); nothing it started runs
// on, and the handler returns with the error, leaving its worker free.
TEST(Mirrors, APullFromASilentUpstreamIsKilledAtItsDeadline) {
    uint16_t silentPort = 0;
    FileDesc silent = test::listenLoopback(silentPort);
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silentPort) + "/up.git";
    OneMirror m([&](const std::string& clone) {
        test::runCommand({"git", "remote", "set-url", "origin", silentUrl}, clone);
    });
    ASSERT_TRUE(hydrateMap());

    struct Case {
        std::chrono::milliseconds deadline;
        bool clientGone;
        const char* error;
    } cases[] = {
        // Far below git's own 30 s for a silent transfer, so only the
        // deadline can end this fetch.
        {std::chrono::seconds(2), false, "ETIMEDOUT"},
        // Only the client's going can end this one.
        {std::chrono::hours(1), true, "ECONNRESET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The request's connection, over loopback.
        uint16_t port = 0;
        FileDesc listener = test::listenLoopback(port);
        const int client = test::connectLoopback(port);
        ASSERT_GE(client, 0);
        FileDesc serverSide(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(serverSide.valid());
        if (c.clientGone) {
            const linger reset{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(client);
        }
        Connection connection(serverSide.get());

        RepoMapHold hold;
        RepoEntry& entry = rootRepoMap().find("mir")->entry();
        PullCall call(basicFor(keyOf("mir")));
        call.request->connection = &connection;
        FrameLimits limits;
        limits.upstreamFetch = c.deadline;
        requestSlots().limits = &limits;
        Status ran = call.run(entry);
        requestSlots().limits = nullptr;
        if (!c.clientGone) ::close(client);
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(errorName(ran.error()), c.error);
        std::string kids;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            kids += test::readFile((task.path() / "children").string());
        EXPECT_EQ(kids, "");
    }
}
}  // namespace
}  // namespace mk
