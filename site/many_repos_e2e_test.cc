// A site of a thousand owned repositories and a few mirrors, served by a
// server whose soft and hard limit on open files are both 256, as a small
// service gets: every kind of page answers, a push and a clone go through,
// and the server holds far fewer descriptors than it may. The lists show
// each repository's last commit time from what the map read, not from the
// repository at every view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "site/session.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/encode.h"
#include "support/process.h"
#include "testlib/crawl.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::HttpReply;

constexpr char kSecretHex[] = "1f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f1";
constexpr uint64_t kOwner = 2;
constexpr int kFlat = 990, kInFolder = 10, kMirrors = 3;
constexpr int kLimit = 256;

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// The row of the list `page` that links `name`, from its link to its end.
std::string listRow(const std::string& page, const std::string& name) {
    const std::string link = "href=\"./" + name + "/\">";
    const size_t at = page.find(link);
    if (at == std::string::npos) return {};
    const size_t end = page.find("</tr>", at);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The time the row's idle cell stands for, as its title writes it.
std::string idleCell(const std::string& row) {
    std::smatch m;
    static const std::regex cell("<td title=\"([^\"]+)\"[^>]*class=\"idleage ");
    return std::regex_search(row, m, cell) ? m[1].str() : std::string();
}

class ManyRepos : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = new test::TempDir();
        const std::string data = temp_->sub("data"), owned = temp_->sub("owned"), mirrors = temp_->sub("mirrors");
        for (const std::string& d : {data, owned, mirrors}) ::mkdir(d.c_str(), 0755);

        // One repository made by git, copied into every owned folder: a
        // thousand `git init` runs would be most of the test's time.
        FixtureRepo work = FixtureRepo::init(temp_->sub("work"));
        work.write("README.md", "# many\n");
        work.write("src/a.txt", "a\n");
        work.commit("first");
        work.write("src/b.txt", "b\n");
        head_ = work.commit("second");
        const std::string bare = temp_->sub("template.git");
        test::runCommand({"git", "clone", "-q", "--bare", work.path(), bare});
        test::runCommand({"git", "config", "http.receivepack", "true"}, bare);

        ASSERT_TRUE(openDatabase(data));
        ASSERT_TRUE(createAllTables());
        for (const char* name : {"admin", "owner"}) ASSERT_TRUE(createUser("test", name, name));
        Status made = inWriteTransaction([&]() -> Status {
            for (int i = 0; i < kFlat + kInFolder; ++i) {
                Repository fields;
                fields.owner = kOwner;
                fields.name = i < kFlat ? "r" + std::to_string(i) : "grp/g" + std::to_string(i - kFlat);
                fields.description = "repository " + std::to_string(i);
                fields.access_git_webui = fields.access_readme = fields.access_git_proto = AccessLevel::Public;
                if (i == 7) fields.access_git_proto_push = AccessLevel::Public;
                Repository row = TRY(createRepository(fields));
                const auto uuid = formatUlid(row.uuid);
                std::filesystem::copy(bare, owned + "/" + std::string(uuid.data(), uuid.size()),
                                      std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
                if (i == 9) r9_ = owned + "/" + std::string(uuid.data(), uuid.size());
            }
            return {};
        });
        ASSERT_TRUE(made);
        auto session = createSession(kOwner, "x");
        ASSERT_TRUE(session);
        cookie_ = "SessionID=" + std::to_string(session->id) + "." +
                  hexLower(*sessionHmacWithKey(test::secretBytesOf(kSecretHex), *session));
        closeDatabase();

        test::ServerConfig config;
        config.addDirs = false;
        config.openFiles = std::pair{uint64_t(kLimit), uint64_t(kLimit)};
        // The crawl asks for four addresses at once from one address,
        // commit pages among them: room for all four among the places for
        // costly work, whatever the cores.
        config.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned, "--session-secret", kSecretHex,
                       "--nproc", "6"};
        config.env = {{"MK_COSTLY_PLACES", "4"}, {"MK_COSTLY_SHARE", "4"}};
        for (int i = 0; i < kMirrors; ++i) {
            FixtureRepo source = FixtureRepo::init(temp_->sub("source" + std::to_string(i)));
            source.write("README.md", "# mirror " + std::to_string(i) + "\n");
            source.commit("only");
            config.args.insert(config.args.end(),
                               {"--mirror", "m" + std::to_string(i) + ",file://" + source.path() + ",mirror"});
        }
        server_ = new test::Server(config);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete temp_;
        temp_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_ && server_->running()) << (server_ ? server_->log() : ""); }
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->log();
    }

    static HttpReply get(const std::string& target) {
        return test::httpGet(server_->port(), target, "cookie: " + cookie_ + "\r\n");
    }
    static std::string base() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    static test::TempDir* temp_;
    static test::Server* server_;
    static std::string cookie_, head_, r9_;
};
test::TempDir* ManyRepos::temp_ = nullptr;
test::Server* ManyRepos::server_ = nullptr;
std::string ManyRepos::cookie_, ManyRepos::head_, ManyRepos::r9_;

TEST_F(ManyRepos, EveryPageKindAPushAndACloneUnderASmallLimit) {
    const pid_t pid = server_->pid();
    // Under the limit the server was started with, and well under half of
    // it before any request: the map holds no repository's folder open.
    const std::string limits = test::readFile("/proc/" + std::to_string(pid) + "/limits");
    EXPECT_NE(limits.find("Max open files            " + std::to_string(kLimit) + "                  " +
                          std::to_string(kLimit)),
              std::string::npos)
        << limits;
    EXPECT_LT(openDescriptors(pid), static_cast<size_t>(kLimit / 2));
    EXPECT_TRUE(server_->waitForLog("holds 2 descriptors", std::chrono::seconds(5))) << server_->log();

    // The lists name every repository.
    HttpReply index = get("/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(test::listedRepos(index.body).size(), static_cast<size_t>(kFlat + kInFolder + kMirrors));
    HttpReply user = get("/~owner");
    ASSERT_EQ(user.status, 200);
    EXPECT_NE(user.body.find("./grp/g3/"), std::string::npos);

    // Every page of one owned repository, one mirror and one in a folder,
    // as a visitor's links reach them; the other repositories' links are
    // left to the count of the lists.
    const std::string skip = "^(hx:)?/(r(?!7/)[0-9]+/|grp/g(?!3/)[0-9]+/|m[12]/)|^/-/logout";
    const std::vector<test::CrawledLink> links =
        test::crawlLinks(base(), cookie_, 3000, skip, {"/", "/r7/", "/m0/", "/grp/", "/grp/g3/", "/~owner"});
    std::set<std::string> kinds;
    for (const test::CrawledLink& link : links) {
        EXPECT_TRUE(link.status == 200 || link.status == 404) << link.path << " from " << link.from << ": "
                                                              << link.status;
        std::string path = link.path;
        if (path.starts_with("hx:")) path.erase(0, 3);
        if (path.starts_with("/r7/") && link.status == 200)
            kinds.insert(path.substr(4, path.find_first_of("/?", 4) - 4));
    }
    for (const char* kind : {"tree", "plain", "log", "commit", "heads", "tags", "blame", "history"})
        EXPECT_TRUE(kinds.contains(kind)) << kind;
    EXPECT_EQ(get("/r7/settings").status, 200);
    EXPECT_EQ(get("/-/settings").status, 200);

    // A clone and a push that moves HEAD, anonymously, as the row allows.
    const std::string url = base() + "/r7.git";
    const std::string dir = temp_->sub("clone");
    test::CommandResult clone = test::runCommand({"git", "clone", "-q", url, dir});
    ASSERT_EQ(clone.status, 0) << clone.err;
    EXPECT_EQ(test::trimmed(test::runCommand({"git", "rev-parse", "HEAD"}, dir).out), head_);
    FixtureRepo work(dir);
    work.write("pushed.txt", "pushed\n");
    const std::string pushed = work.commit("pushed");
    test::CommandResult push = test::runCommand({"git", "push", "-q", "origin", "HEAD:main"}, dir);
    ASSERT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(get("/r7/tree/-/pushed.txt").status, 200);
    EXPECT_NE(get("/r7/log/").body.find(pushed), std::string::npos);

    EXPECT_LT(openDescriptors(pid), static_cast<size_t>(kLimit / 2));
    const std::string log = server_->log();
    EXPECT_EQ(log.find("server.accept"), std::string::npos);
    EXPECT_EQ(log.find("EMFILE"), std::string::npos);
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// The lists format the time the map read with each entry: a repository
// whose objects are gone since is listed with the same time as its twin.
TEST_F(ManyRepos, TheListsReadNoRepository) {
    ASSERT_FALSE(r9_.empty());
    const std::string before = listRow(get("/").body, "r9");
    ASSERT_NE(idleCell(before), "") << before;
    std::filesystem::remove_all(r9_ + "/objects");
    ASSERT_EQ(::mkdir((r9_ + "/objects").c_str(), 0755), 0);

    const std::string index = get("/").body;
    const std::string twin = idleCell(listRow(index, "r8"));
    ASSERT_NE(twin, "");
    EXPECT_EQ(idleCell(listRow(index, "r9")), twin);
    EXPECT_EQ(idleCell(listRow(get("/~owner").body, "r9")), twin);
}

}  // namespace
}  // namespace mk
