// The repository map in process: path rules, the crontab,
// and a mirror's pull (endpoint and poller) against a real clone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory_resource>
#include <optional>
#include <thread>

#include "pages/repo.h"
#include "repo/commit_graph.h"
#include "repo/mirrors.h"
#include "repo/repo_map.h"
#include "server/frame.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::TempDir;

RepoEntry mirrorEntry(const std::string& name, char keyDigit = 'a') {
    RepoEntry e;
    e.name = name;
    e.owner = 0;
    e.pull_key.fill(keyDigit);
    return e;
}

TEST(RepoMap, InsertAndLookupPaths) {
    RepoMap root;
    EXPECT_TRUE(insertMapPath(root, "a/b", mirrorEntry("a/b")));
    EXPECT_TRUE(insertMapPath(root, "top", mirrorEntry("top")));
    // Conflicts leave the map as it was.
    EXPECT_FALSE(insertMapPath(root, "a/b", mirrorEntry("a/b")));     // duplicate
    EXPECT_FALSE(insertMapPath(root, "a", mirrorEntry("a")));         // named like a folder
    EXPECT_FALSE(insertMapPath(root, "top/x", mirrorEntry("top/x"))); // below a repository
    EXPECT_FALSE(insertMapPath(root, "a//c", mirrorEntry("a//c")));
    EXPECT_FALSE(insertMapPath(root, "", mirrorEntry("")));
    EXPECT_TRUE(insertMapPath(root, "a/c", mirrorEntry("a/c")));

    ASSERT_EQ(root.slots.size(), 2u);  // insertion order: the folder first
    EXPECT_EQ(root.slots[0]->segment, "a");
    EXPECT_EQ(root.slots[1]->segment, "top");
    RepoMap& a = root.find("a")->folder();
    ASSERT_EQ(a.slots.size(), 2u);
    EXPECT_EQ(a.slots[0]->segment, "b");
    EXPECT_EQ(a.slots[1]->segment, "c");

    struct Case {
        std::string path;
        bool free;
    } cases[] = {
        {"a", false}, {"a/b", false}, {"a/d", true}, {"a/b/c", false}, {"top", false}, {"top/x", false},
        {"new", true}, {"new/deeper", true}, {"", false}, {"/x", false}, {"x/", false}, {"a//d", false},
        {"A", true},
    };
    for (const Case& c : cases) EXPECT_EQ(lookupMapPath(root, c.path), c.free) << c.path;
}

TEST(RepoMap, CrontabLinesAndFile) {
    RepoMap root;
    for (int i = 0; i < 61; ++i) {
        std::string name = (i == 1 ? "f/m" : "m") + std::to_string(i);
        ASSERT_TRUE(insertMapPath(root, name, mirrorEntry(name, static_cast<char>('a' + i % 6))));
    }
    RepoEntry owned = mirrorEntry("owned");
    owned.owner = 3;
    ASSERT_TRUE(insertMapPath(root, "owned", std::move(owned)));
    std::string text = crontabText(root, 8123);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 61u);  // the owned repository has no line
    EXPECT_EQ(lines[0], "0   *   *   *   *   curl --ipv4 -s http://" + std::string(32, 'a') +
                            "@localhost:8123/m0/pull");
    EXPECT_EQ(lines[1], "1   *   *   *   *   curl --ipv4 -s http://" + std::string(32, 'b') +
                            "@localhost:8123/f/m1/pull");
    EXPECT_TRUE(lines[60].starts_with("0   *")) << lines[60];

    TempDir t;
    ASSERT_TRUE(writeCrontabIn(t.path(), text));
    EXPECT_EQ(test::readFile(t.sub("root")), text);
    struct stat st;
    ASSERT_EQ(::stat(t.sub("root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(t.sub("cron.update").c_str(), &st), 0);
    EXPECT_FALSE(writeCrontabIn(t.sub("missing"), text));
    EXPECT_NE(::stat(t.sub("missing").c_str(), &st), 0);  // never created
}

TEST(Mirrors, RedactsUrlPasswords) {
    EXPECT_EQ(redactUrl("https://user:s3cret@host/x.git"), "https://user:***@host/x.git");
    EXPECT_EQ(redactUrl("https://user:a@b@host:8/x"), "https://user:***@host:8/x");
    EXPECT_EQ(redactUrl("https://user@host/x"), "https://user@host/x");
    EXPECT_EQ(redactUrl("https://host/a:b@c"), "https://host/a:b@c");
    EXPECT_EQ(redactUrl("file:///srv/x"), "file:///srv/x");
}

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
        git::GitRepo repo(&mem, entry.dir.get());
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

// A mirror directory that lost its HEAD is not a repository: the map
// leaves it out instead of listing it as an empty one, and the others
// are still served.
TEST(Mirrors, ADirectoryWithoutHeadIsLeftOutOfTheMap) {
    TempDir t;
    FixtureRepo source = FixtureRepo::init(t.sub("source"));
    source.write("a.txt", "a\n");
    std::string head = source.commit("a");
    std::string url = "file://" + source.path();
    std::string brokenUrl = "file://" + t.sub("gone");
    ProcessValues& pv = process();
    pv.mirrorDir = t.sub("mirrors");
    pv.ownedDir = t.sub("owned");
    pv.inContainer = false;
    ::mkdir(pv.mirrorDir.c_str(), 0755);
    test::runCommand({"git", "clone", "-q", "--mirror", url, *mirrorDirName(url)}, pv.mirrorDir);
    std::string broken = *mirrorDirName(brokenUrl);
    test::runCommand({"git", "clone", "-q", "--mirror", url, broken}, pv.mirrorDir);
    ASSERT_EQ(::unlink((pv.mirrorDir + "/" + broken + "/HEAD").c_str()), 0);
    mirrorNames() = {"good", "broken"};
    mirrorUrls() = {url, brokenUrl};

    std::string data = t.sub("data");
    ::mkdir(data.c_str(), 0755);
    ASSERT_TRUE(openDatabase(data));
    pthread_mutex_init(&pv.createMutex, nullptr);
    ASSERT_TRUE(createAllTables());
    clear();
    ASSERT_TRUE(hydrateMap());

    {
        RepoMapHold hold;
        RepoNode* good = rootRepoMap().find("good");
        ASSERT_NE(good, nullptr);
        ASSERT_TRUE(good->entry().headid.has_value());
        EXPECT_EQ(*good->entry().headid, head);
        EXPECT_EQ(rootRepoMap().find("broken"), nullptr);
    }

    clear();
    mirrorNames().clear();
    mirrorUrls().clear();
    closeDatabase();
}

// A rebuild never waits for the requests of the moment: while one holds the
// map, another thread's rebuild is built and swapped in; the holder keeps
// the entries it took, and the next hold sees the new map (each rebuild
// draws new pull keys). A rebuild made by the holder moves it to the new
// map too.
// One mirror, "mir", of a one-commit source, cloned into a fresh mirror
// directory, with this thread's database open: what the map tests that
// need a single mirror start from. The end empties the map and closes the
// database, however the test ends.
struct OneMirror {
    TempDir t;
    FixtureRepo source = FixtureRepo::init(t.sub("source"));
    std::string first = [this] {
        source.write("a.txt", "a\n");
        return source.commit("a");
    }();
    std::string url = "file://" + source.path();
    std::string dirName = *mirrorDirName(url);
    std::string data = t.sub("data");

    // `before` runs on the clone before the database is opened.
    explicit OneMirror(const std::function<void(const std::string& clone)>& before = {}) {
        ProcessValues& pv = process();
        pv.mirrorDir = t.sub("mirrors");
        pv.ownedDir = t.sub("owned");
        pv.inContainer = false;
        ::mkdir(pv.mirrorDir.c_str(), 0755);
        test::runCommand({"git", "clone", "-q", "--mirror", url, dirName}, pv.mirrorDir);
        if (before) before(clone());
        mirrorNames() = {"mir"};
        mirrorUrls() = {url};
        ::mkdir(data.c_str(), 0755);
        EXPECT_TRUE(openDatabase(data));
        pthread_mutex_init(&pv.createMutex, nullptr);
        EXPECT_TRUE(createAllTables());
    }
    ~OneMirror() {
        clear();
        mirrorNames().clear();
        mirrorUrls().clear();
        closeDatabase();
    }
    std::string clone() const { return process().mirrorDir + "/" + dirName; }
};

TEST(RepoMap, ARebuildSwapsInANewMapWhileReadersKeepTheirs) {
    OneMirror m;
    const std::string& first = m.first;
    FixtureRepo& source = m.source;
    ASSERT_TRUE(hydrateMap());

    std::optional<RepoMapHold> reader(std::in_place);
    const RepoEntry* held = &rootRepoMap().find("mir")->entry();
    const std::string heldKey(held->pullKey());

    source.write("b.txt", "b\n");
    std::string second = source.commit("b");
    test::runCommand({"git", "fetch", "-q", "--prune", "origin", "+refs/*:refs/*"}, m.clone());
    // Another request's rebuild, with this reader still holding the map.
    // The bound is only a hang guard: a rebuild that waited for the reader
    // would never end before the reader lets go.
    auto rebuilt = std::async(std::launch::async, [&m] {
        // A worker of its own, with its own database connection.
        if (!openDatabase(m.data)) return false;
        bool ok = refresh().ok();
        closeThreadConnection();
        return ok;
    });
    ASSERT_EQ(rebuilt.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(rebuilt.get());

    // The reader's entry is the one it took, whole.
    EXPECT_EQ(&rootRepoMap().find("mir")->entry(), held);
    EXPECT_EQ(held->pullKey(), heldKey);
    EXPECT_EQ(held->headid, first);
    EXPECT_GE(::fcntl(held->dir.get(), F_GETFD), 0);  // its directory still open
    // A new hold, on another thread, sees the rebuilt map.
    std::string newKey, newHead;
    std::thread([&] {
        RepoMapHold other;
        const RepoEntry& e = rootRepoMap().find("mir")->entry();
        newKey = std::string(e.pullKey());
        newHead = e.headid.value_or("");
    }).join();
    EXPECT_NE(newKey, heldKey);
    EXPECT_EQ(newHead, second);

    // The reader's own rebuild moves it on, and what it took stays valid.
    ASSERT_TRUE(refresh());
    const RepoEntry& now = rootRepoMap().find("mir")->entry();
    EXPECT_NE(&now, held);
    EXPECT_NE(now.pullKey(), newKey);
    EXPECT_EQ(held->pullKey(), heldKey);
    reader.reset();
}

// Whether the repository at `dir` has a commit-graph with changed-path
// filters that holds `commit`.
bool graphHolds(const std::string& dir, const std::string& commit) {
    FileDesc fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto graph = git::CommitGraph::open(fd.get());
    return graph && graph->hasBloom() && graph->find(*git::ObjId::fromHex(commit)) != git::CommitGraph::kNone;
}

TEST(Mirrors, PullWithTheMapsKeyFetchesAndThePollerAsksForIt) {
    OneMirror m([](const std::string& clone) { test::writeFile(clone + "/description", "mirror of a"); });
    FixtureRepo& source = m.source;
    ASSERT_TRUE(hydrateMap());

    std::optional<RepoMapHold> hold(std::in_place);
    RepoEntry* entry = &rootRepoMap().find("mir")->entry();
    EXPECT_EQ(entry->description, "mirror of a");
    std::string oldKey(entry->pullKey());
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
    // The map was rebuilt: the new commit is HEAD, and the key is new.
    entry = &rootRepoMap().find("mir")->entry();
    ASSERT_TRUE(entry->headid.has_value());
    EXPECT_EQ(*entry->headid, second);
    EXPECT_NE(std::string(entry->pullKey()), oldKey);
    {
        PullCall call(basicFor(oldKey));
        EXPECT_TRUE(isAnswered(call.run(*entry)));
        EXPECT_EQ(call.text(), "403 Forbidden\nkey mismach\n");
    }
    std::string currentKey(entry->pullKey());
    hold.reset();

    // The poller's request for minute 0 (the first mirror's line).
    uint16_t fakePort = 0;
    FileDesc listener = test::listenLoopback(fakePort);
    std::string received;
    std::thread fake([&] {
        int c = ::accept(listener.get(), nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
        std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nOK\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    EXPECT_EQ(pollMirrorsAt(1, fakePort), 0u);  // no mirror has minute 1
    EXPECT_EQ(pollMirrorsAt(0, fakePort), 1u);
    fake.join();
    EXPECT_TRUE(received.starts_with("GET /mir/pull HTTP/1.1\r\n")) << received;
    EXPECT_NE(received.find("\r\nauthorization: " + basicFor(currentKey) + "\r\n"), std::string::npos) << received;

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
        PullCall call(basicFor(entry.pullKey()));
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
