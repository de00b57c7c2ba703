// End-to-end: a full disk, under the database or under a repository, as an
// operator meets it. Under the database, a push signed in with a personal
// token lands: the token's last use is bookkeeping, and a write the disk
// has no room for refuses no work; the disk is told once for the server,
// naming the database's file and ENOSPC, however many requests meet it.
// Under a repository, a push whose pack git could not write is refused and
// told with ENOSPC, also when the backend died on the pipe receive-pack
// closed as it gave up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/tokens.h"
#include "pages/test/small_disk.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "storage/test/raw_db.h"
#include "support/ulid.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::CommandResult;
using test::FixtureRepo;
using test::SmallDisk;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef01234567";

// The lines of `log` past its first `from` bytes that hold `text`.
size_t linesWith(const std::string& log, size_t from, std::string_view text) {
    size_t n = 0;
    for (size_t start = std::min(from, log.size()); start < log.size();) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        if (std::string_view(log).substr(start, end - start).find(text) != std::string_view::npos) ++n;
        start = end + 1;
    }
    return n;
}

// A data, owned and mirror directory, and a repository `name` owned by
// carol (user 2), whose clones and pushes need her sign-in. `owned` may be
// given a disk of its own before `addRepository`.
struct Site {
    test::TempDir temp;
    std::string data = temp.sub("data"), owned = temp.sub("owned"), mirrors = temp.sub("mirrors");

    Site() {
        ::mkdir(data.c_str(), 0755);
        ::mkdir(owned.c_str(), 0755);
        ::mkdir(mirrors.c_str(), 0755);
    }

    // The users, carol's token, and the repository's row; its folder's
    // path.
    std::string addRepository(const std::string& name) {
        EXPECT_TRUE(openDatabase(data));
        EXPECT_TRUE(createAllTables());
        EXPECT_TRUE(createUser("test", "1", "admin"));
        EXPECT_TRUE(createUser("test", "2", "carol"));
        // A row from before tokens were tagged: its first use writes its
        // tag too, a second write that only serves the next look-up.
        EXPECT_TRUE(createPersonalToken(2, "laptop", *hashToken(kToken)));
        Repository fields;
        fields.owner = 2;
        fields.name = name;
        fields.access_git_webui = fields.access_git_proto = fields.access_readme = AccessLevel::Private;
        fields.access_git_proto_push = AccessLevel::Private;
        auto made = createRepository(fields);
        EXPECT_TRUE(made) << errorName(made.error());
        closeDatabase();
        closeThreadConnection();
        const std::array<char, 26> uuid = formatUlid(made->uuid);
        return owned + "/" + std::string(uuid.data(), uuid.size());
    }

    std::unique_ptr<test::Server> start() const {
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
        auto server = std::make_unique<test::Server>(cfg);
        EXPECT_TRUE(server->running()) << server->log();
        return server;
    }

    // The token row's last use and tag, as stored.
    std::vector<std::string> tokenRow() const {
        return test::RawDb(data).rows("select \"last_updated\" || ' ' || \"lookup\" from \"personal_tokens\"");
    }
};

std::string signedInUrl(const test::Server& server, const std::string& name) {
    return "http://carol:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(server.port()) + "/" + name +
           ".git";
}

// The data directory on a small disk of its own, filled up, the
// repositories on the ordinary one: two pushes signed in with a token land,
// as git answered them, though neither the token's last use nor its tag can
// be written. The disk is told once, with the database's file and ENOSPC,
// and no request is a failure of its own in the log; the row is as it was.
// With room again, the next push records the token's use, and the log says
// the disk has room.
TEST(FullDisk, ATokenPushOntoAFullDataDiskLands) {
    Site site;
    SmallDisk disk(site.data, 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs for the data directory was refused: " << disk.why();
    const std::string bare = site.addRepository("vault");
    FixtureRepo::init(bare, true).git({"config", "http.receivepack", "true"});
    // Last used long ago, so that a use recorded now tells from it within
    // the second the test runs in.
    test::RawDb(site.data).exec("update \"personal_tokens\" set \"last_updated\" = '2001-01-01T00:00:00+00:00'");
    const std::unique_ptr<test::Server> server = site.start();
    const std::vector<std::string> unused = site.tokenRow();
    ASSERT_EQ(unused, std::vector<std::string>{"2001-01-01T00:00:00+00:00 "});

    const FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    ASSERT_TRUE(disk.fill());
    const size_t from = server->log().size();
    const std::string dbLine = "the disk under the database " + databasePath(site.data) + " has no room (SQLITE_FULL, ENOSPC)";
    for (const char* file : {"first.txt", "second.txt"}) {
        SCOPED_TRACE(file);
        work.write(file, std::string(file) + "\n");
        const std::string head = work.commit(file);
        const CommandResult pushed = test::runGitClient({"push", signedInUrl(*server, "vault"), "main"}, work.path());
        EXPECT_EQ(pushed.status, 0) << pushed.err << server->log();
        EXPECT_NE(pushed.err.find("main -> main"), std::string::npos) << pushed.err;
        EXPECT_EQ(test::trimmed(FixtureRepo(bare).git({"rev-parse", "main"})), head);
    }
    const std::string log = server->log();
    EXPECT_EQ(linesWith(log, from, dbLine), 1u) << log.substr(from);
    EXPECT_EQ(linesWith(log, from, "ENOSPC"), 1u) << log.substr(from);
    EXPECT_EQ(linesWith(log, from, "caught error"), 0u) << log.substr(from);
    EXPECT_EQ(linesWith(log, from, "answered 500"), 0u) << log.substr(from);
    EXPECT_EQ(linesWith(log, from, " in: update"), 0u) << log.substr(from);
    EXPECT_EQ(site.tokenRow(), unused);

    disk.makeRoom();
    const size_t roomAt = server->log().size();
    work.write("third.txt", "third\n");
    const std::string third = work.commit("third");
    const CommandResult pushed = test::runGitClient({"push", signedInUrl(*server, "vault"), "main"}, work.path());
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(test::trimmed(FixtureRepo(bare).git({"rev-parse", "main"})), third);
    // Its use recorded; its tag waits for the next sign-in that verifies
    // it, the credential being remembered meanwhile.
    const std::vector<std::string> used = site.tokenRow();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_FALSE(used[0].starts_with("2001-")) << used[0];
    EXPECT_EQ(linesWith(server->log(), roomAt,
                        "the disk under the database " + databasePath(site.data) + " has room again"),
              1u)
        << server->log().substr(roomAt);
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
}

// The repository's folder on a small disk of its own, filled up, and a
// push whose pack is larger than the pipes between the backend and
// receive-pack: git gives up on the pack at its first write, receive-pack
// reports so and ends, and the backend, still copying the pack to it, dies
// on the closed pipe. The refusal is told as any push refused for room,
// with the folder and ENOSPC; the client hears git's reason.
TEST(FullDisk, APushRefusedOnAFullRepositoryDiskNamesENOSPC) {
    Site site;
    const std::string bare = site.addRepository("vault");
    SmallDisk disk(bare, 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs for the repository's folder was refused: " << disk.why();
    FixtureRepo::init(bare, true).git({"config", "http.receivepack", "true"});
    const std::unique_ptr<test::Server> server = site.start();

    const FixtureRepo work = FixtureRepo::init(site.temp.sub("work"));
    work.write("README", "first\n");
    work.commit("first");
    const CommandResult first = test::runGitClient({"push", signedInUrl(*server, "vault"), "main"}, work.path());
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string before = test::trimmed(FixtureRepo(bare).git({"rev-parse", "main"}));

    // 160 files of bytes that do not compress, 768 KiB in all: more objects
    // than git unpacks loose (index-pack takes the pack), and a pack many
    // times the pipes' buffers, sent whole with its length.
    FixtureRepo::Files files;
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 160; ++i) {
        std::string bytes(4800, '\0');
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        files.emplace_back("noise/" + std::to_string(i) + ".bin", std::move(bytes));
    }
    work.writeAll(files);
    work.commit("noise");

    ASSERT_TRUE(disk.fill());
    const size_t from = server->log().size();
    const CommandResult refused = test::runGitClient({"push", signedInUrl(*server, "vault"), "main"}, work.path());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("No space left on device"), std::string::npos) << refused.err;
    EXPECT_EQ(test::trimmed(FixtureRepo(bare).git({"rev-parse", "main"})), before);
    const std::string log = server->log();
    EXPECT_EQ(linesWith(log, from, "error: repository vault: a push was refused: unpack "), 1u) << log.substr(from);
    EXPECT_EQ(linesWith(log, from, "(the disk under its folder '" + bare + "' is full: ENOSPC)"), 1u)
        << log.substr(from);
    EXPECT_EQ(linesWith(log, from, ".{ "), 0u) << log.substr(from);

    disk.makeRoom();
    const CommandResult taken = test::runGitClient({"push", signedInUrl(*server, "vault"), "main"}, work.path());
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(test::trimmed(FixtureRepo(bare).git({"rev-parse", "main"})), work.head());
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->log();
}

}  // namespace
}  // namespace mk
