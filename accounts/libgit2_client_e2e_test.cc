// A Git client built on libgit2 (Debian's python3-pygit2), which many tools
// and editors embed, against the built server: it reads an answer with
// neither a type nor chunks as one without a body, so every failure answer
// it meets (the sign-in challenge first of all) must name its type. It
// clones a public mirror, and with a personal access token clones, pushes
// to and fetches from a private repository; a wrong token is refused as
// such.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>

#include "accounts/tokens.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/process.h"
#include "support/ulid.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef01234567";

// One step a line: "<step> ok <detail>" or "<step> error <libgit2's text>".
constexpr char kClient[] = R"py(
import sys, pygit2

base, work, user, token = sys.argv[1:5]

class Account(pygit2.RemoteCallbacks):
    def __init__(self, secret):
        super().__init__()
        self.secret = secret
        self.refused = []
    def credentials(self, url, username_from_url, allowed_types):
        return pygit2.UserPass(user, self.secret)
    def push_update_reference(self, refname, message):
        if message:
            self.refused.append(refname + ": " + message)

def step(name, run):
    try:
        print(name, "ok", run(), flush=True)
    except Exception as e:
        print(name, "error", str(e).replace("\n", " "), flush=True)

step("public-clone", lambda: str(pygit2.clone_repository(base + "/mirrored.git", work + "/public").head.target))

def private():
    account = Account(token)
    repo = pygit2.clone_repository(base + "/vault.git", work + "/private", callbacks=account)
    with open(work + "/private/new.txt", "w") as f:
        f.write("from libgit2\n")
    repo.index.add("new.txt")
    repo.index.write()
    me = pygit2.Signature("Lib Git", "lib@example.org")
    pushed = repo.create_commit("refs/heads/main", me, me, "from libgit2", repo.index.write_tree(),
                                [repo.head.target])
    repo.remotes["origin"].push(["refs/heads/main"], callbacks=account)
    if account.refused:
        raise RuntimeError("refused: " + "; ".join(account.refused))
    repo.remotes["origin"].fetch(callbacks=Account(token))
    return str(pushed) + " " + str(repo.lookup_reference("refs/remotes/origin/main").target)

step("private", private)
step("wrong-token", lambda: pygit2.clone_repository(base + "/vault.git", work + "/wrong",
                                                     callbacks=Account("f" * 40)).head.target)
)py";

TEST(Libgit2Client, ClonesPushesAndFetchesWithAToken) {
    test::TempDir temp;
    const std::string data = temp.sub("data"), owned = temp.sub("owned"), mirrors = temp.sub("mirrors");
    for (const std::string& dir : {data, owned, mirrors, temp.sub("client")}) ::mkdir(dir.c_str(), 0755);

    // The mirror's source, and the private repository's first commit.
    test::FixtureRepo source = test::FixtureRepo::init(temp.sub("source"));
    source.write("README", "mirrored\n");
    const std::string mirrored = source.commit("mirrored");
    test::FixtureRepo work = test::FixtureRepo::init(temp.sub("work"));
    work.write("README", "private\n");
    const std::string first = work.commit("first");

    // Carol, her token, and her private repository, which only she may
    // read and push to.
    ASSERT_TRUE(openDatabase(data));
    ASSERT_TRUE(createAllTables());
    ASSERT_TRUE(createUser("test", "carol", "carol"));
    auto lookup = tokenLookupTag(kToken);
    ASSERT_TRUE(lookup);
    ASSERT_TRUE(createPersonalToken(1, "editor", *hashToken(kToken), std::string_view(lookup->data(), lookup->size())));
    Repository fields;
    fields.owner = 1;
    fields.name = "vault";
    fields.access_git_webui = fields.access_git_proto = fields.access_readme = AccessLevel::Private;
    fields.access_git_proto_push = AccessLevel::Private;
    auto made = createRepository(fields);
    ASSERT_TRUE(made);
    closeDatabase();
    std::array<char, 26> uuid = formatUlid(made->uuid);
    const std::string bareDir = owned + "/" + std::string(uuid.data(), uuid.size());
    test::FixtureRepo bare = test::FixtureRepo::init(bareDir, true);
    bare.git({"config", "http.receivepack", "true"});
    work.git({"push", "-q", bareDir, "main"});

    test::ServerConfig cfg;
    cfg.addDirs = false;
    cfg.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned,
                "--mirror", "mirrored,file://" + source.path()};
    test::Server server(cfg);
    ASSERT_TRUE(server.running()) << server.log();

    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    test::CommandResult run = test::runCommand({test::kPython, "-c", kClient, base, temp.sub("client"), "carol",
                                                kToken},
                                               "", test::FixtureRepo::gitEnv(), false);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::pair<std::string, std::string>> steps;  // step -> (ok|error, detail)
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, outcome, detail;
        words >> name >> outcome >> std::ws;
        std::getline(words, detail);
        steps[name] = {outcome, detail};
    }
    EXPECT_EQ(steps["public-clone"], std::make_pair(std::string("ok"), mirrored)) << run.out << run.err;

    // The push landed, and the fetch brought it back.
    ASSERT_EQ(steps["private"].first, "ok") << run.out << run.err << server.log();
    const std::string landed = trimmed(bare.git({"rev-parse", "refs/heads/main"}));
    EXPECT_NE(landed, first);
    EXPECT_EQ(steps["private"].second, landed + " " + landed);
    EXPECT_EQ(trimmed(bare.git({"log", "-1", "--format=%s"})), "from libgit2");

    // A wrong token: refused as a sign-in, never misread as a broken answer.
    EXPECT_EQ(steps["wrong-token"].first, "error") << run.out;
    const std::string& refusal = steps["wrong-token"].second;
    EXPECT_EQ(refusal.find("parser"), std::string::npos) << refusal;
    EXPECT_TRUE(refusal.find("auth") != std::string::npos || refusal.find("401") != std::string::npos) << refusal;
    std::cout << "libgit2 on a wrong token: " << refusal << "\n";
}

}  // namespace
}  // namespace mk
