// owned_server.h: the set-up of the pages' end-to-end tests: a database
// with one user who owns the test's repositories, each at its place in
// the owned directory, and the built server on 127.0.0.1 serving them.
//
//   test::OwnedServer server(dir, {{"open", work.path() + "/.git"}, {"empty", ""}});
//   test::HttpReply r = test::httpGet(server.port(), "/open/heads/");
//   server.gitDir("open")   // the served copy, for git to change or read
//
// A suite that shares one server among its tests derives from
// OwnedServerSuite (below), and the pages it checks are saved by savePages.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/model.h"
#include "storage/schema.h"
#include "support/ulid.h"
#include "templates/lib/escape.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk::test {

struct OwnedRepoSpec {
    std::string name;
    // A repository's git directory to copy (refs packed and loose as they
    // are), a repository to clone (with `clone`), or "" for a new empty bare
    // repository.
    std::string source;
    AccessLevel web = AccessLevel::Public;  // access_git_webui and access_readme
    AccessLevel push = AccessLevel::Off;    // access_git_proto_push
    std::string description;
    AccessLevel pull = AccessLevel::Off;    // access_git_proto
    uint64_t owner = 1;                     // a users row id (see OwnedServerOptions)
    // Placed by `git clone --bare` of `source` instead of a copy: every ref
    // packed, so that refs of one commit come in packed-refs' order.
    bool clone = false;
    // With `clone`: `--shared` too, the objects left in `source`'s store and
    // named in objects/info/alternates.
    bool shared = false;
};

// What some tests add to the set-up.
struct OwnedServerOptions {
    // Users made after the first ("alice", id 1, the administrator), with
    // the ids 2, 3, ... in this order.
    std::vector<std::string> users;
    // Run with the database open once the rows are made, before the server
    // starts (sessions, say).
    std::function<void()> withDatabase;
    // Further server arguments ("--session-secret", "--mirror", ...).
    std::vector<std::string> args;
    // Further variables of the server's environment.
    std::map<std::string, std::string> env;
    // ServerConfig::heldToModes.
    bool heldToModes = false;
};

// `options` with the server's bounds on waits that a test checks only where
// it gives them itself out of its way: a page's and a git transfer's wait
// for a costly place (the options costly-page-wait and
// costly-transfer-wait, in seconds) and the deadline of a page's git run
// (MK_GIT_RUN_DEADLINE, in milliseconds), each at the most it takes, a
// day. A slow build or a busy machine makes whatever goes before such a
// wait slow, and the wait would end in a refusal or a 503 the test does
// not look for; the test still decides by its signals (a log line, a
// socket, a git run standing in a FIFO), and its own hang guards bound it.
// A bound the test gives itself, an option already among the arguments or
// a variable already in the environment, is the one it checks, and stays
// as given.
//
//   test::OwnedServer server(own, repos, test::waitsAside({.args = {"--costly-places", "1"}}));
inline OwnedServerOptions waitsAside(OwnedServerOptions options) {
    for (const char* option : {"--costly-page-wait", "--costly-transfer-wait"})
        if (std::find(options.args.begin(), options.args.end(), option) == options.args.end())
            options.args.insert(options.args.end(), {option, "86400"});
    options.env.emplace("MK_GIT_RUN_DEADLINE", "86400000");
    options.env.emplace("MK_COSTLY_OWED_MS", "86400000");
    return options;
}

// `name` served as a bare clone of the repository at `source`.
inline OwnedRepoSpec bareClone(std::string name, std::string source, AccessLevel web = AccessLevel::Public) {
    OwnedRepoSpec spec{std::move(name), std::move(source), web};
    spec.clone = true;
    return spec;
}

// `name` served as a bare clone of `source` that anyone may read and clone.
inline OwnedRepoSpec publicBareClone(std::string name, std::string source) {
    OwnedRepoSpec spec = bareClone(std::move(name), std::move(source));
    spec.pull = AccessLevel::Public;
    return spec;
}

// The lines of `text`, as git prints lists; empty lines left out.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// `text` as the pages write it into their markup.
inline std::string escaped(std::string_view text) {
    std::pmr::string out;
    EXPECT_TRUE(vimo::appendEscaped(text, out).ok());
    return std::string(out);
}

// The body of the page at `path`, which must answer 200: otherwise the
// test fails, naming the path and the start of the answer.
inline std::string get200(uint16_t port, const std::string& path) {
    const HttpReply r = httpGet(port, path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.head << r.body.substr(0, 300);
    return r.body;
}

// How many times `piece` stands in `text`, overlaps counted.
inline size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Each row of the tables of `page`, from its "<tr" to its "</tr>": what
// one row of a list costs the page.
inline std::vector<std::string> tableRows(const std::string& page) {
    std::vector<std::string> rows;
    for (size_t at = page.find("<tr"); at != std::string::npos; at = page.find("<tr", at + 1)) {
        const size_t end = page.find("</tr>", at);
        if (end == std::string::npos) break;
        rows.push_back(page.substr(at, end + 5 - at));
    }
    return rows;
}

class OwnedServer {
  public:
    // Fails the current test (and starts no server) when the set-up fails.
    OwnedServer(const TempDir& dir, const std::vector<OwnedRepoSpec>& repos, const OwnedServerOptions& options = {}) {
        setUp(dir, repos, options);
    }

    uint16_t port() const { return server_ ? server_->port() : 0; }
    const std::string& gitDir(const std::string& name) const { return gitDirs_.at(name); }
    // git run on the served copy of `name`; its standard output.
    std::string git(const std::string& name, const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"git", "--git-dir", gitDir(name)};
        all.insert(all.end(), args.begin(), args.end());
        return runCommand(all).out;
    }
    Server& server() { return *server_; }
    // The database's folder, for a test that reads the rows back.
    const std::string& dataDir() const { return dataDir_; }

  private:
    // Apart from the constructor, which ASSERT_* cannot return from.
    void setUp(const TempDir& dir, const std::vector<OwnedRepoSpec>& repos, const OwnedServerOptions& options) {
        dataDir_ = dir.sub("data");
        const std::string data = dir.sub("data"), owned = dir.sub("owned"), mirrors = dir.sub("mirrors");
        for (const std::string& d : {data, owned, mirrors}) ::mkdir(d.c_str(), 0755);
        ASSERT_TRUE(openDatabase(data).ok());
        ASSERT_TRUE(createAllTables().ok());
        auto user = createUser("test", "1", "alice");
        ASSERT_TRUE(user.ok());
        for (const std::string& name : options.users) ASSERT_TRUE(createUser("test", name, name).ok());
        for (const OwnedRepoSpec& spec : repos) {
            Repository fields;
            fields.owner = spec.owner;
            fields.name = spec.name;
            fields.description = spec.description;
            fields.access_git_webui = spec.web;
            fields.access_readme = spec.web;
            fields.access_git_proto_push = spec.push;
            fields.access_git_proto = spec.pull;
            auto row = createRepository(fields);
            ASSERT_TRUE(row.ok());
            const auto uuid = formatUlid(row->uuid);
            const std::string at = owned + "/" + std::string(uuid.data(), uuid.size());
            if (spec.source.empty()) {
                FixtureRepo::init(at, true);
            } else if (spec.clone) {
                std::vector<std::string> argv = {"git", "clone", "-q", "--bare", spec.source, at};
                if (spec.shared) argv.insert(argv.begin() + 4, "--shared");
                runCommand(argv);
            } else {
                runCommand({"cp", "-r", spec.source, at});
                runCommand({"git", "--git-dir", at, "config", "core.bare", "true"});
            }
            gitDirs_[spec.name] = at;
        }
        if (options.withDatabase) options.withDatabase();
        closeDatabase();
        ServerConfig config;
        config.addDirs = false;
        config.args = {"--datadir", data, "--mirrordir", mirrors, "--owneddir", owned};
        config.args.insert(config.args.end(), options.args.begin(), options.args.end());
        config.env = options.env;
        config.heldToModes = options.heldToModes;
        server_ = std::make_unique<Server>(config);
    }

    std::map<std::string, std::string> gitDirs_;
    std::string dataDir_;
    std::unique_ptr<Server> server_;
};

// A suite whose tests share one server, made once in the suite's own
// SetUpTestSuite and ended after its last test. Each suite has its own
// (the members are per `Suite`), so suites of one binary never meet.
//
//   class TreeE2E : public test::OwnedServerSuite<TreeE2E> {
//     protected:
//       static void SetUpTestSuite() {
//           const test::FixtureRepo& w = makeWork();
//           w.write("a.txt", "a\n");
//           w.commit("root");
//           serve({{"open", w.path() + "/.git"}, {"closed", w.path() + "/.git", AccessLevel::Private}});
//       }
//   };
template <typename Suite>
class OwnedServerSuite : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete work_;
        work_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static uint16_t port() { return server_ ? server_->port() : 0; }

    // The suite's folder and, in it, a new work repository for the test's
    // history.
    static const FixtureRepo& makeWork() {
        dir_ = new TempDir();
        work_ = new FixtureRepo(FixtureRepo::init(dir_->sub("work")));
        return *work_;
    }
    // makeWork() for a history that takes many git runs to make: `build`
    // writes it into a new work repository once per build directory, and
    // each test process starts from its own copy (see fixture_cache.h).
    // `name` keys the cache: the suite's name. False, with the test failed,
    // when the history could not be made.
    static bool makeCachedWork(const std::string& name, FixtureValues& values,
                               const std::function<void(const FixtureRepo&, FixtureValues&)>& build) {
        dir_ = new TempDir();
        const std::string at = dir_->sub("fixture");
        FixtureRepo work = cachedWork(name, at, values, build);
        const bool made = !work.path().empty();
        // Even a failed fixture leaves the tests a path inside the suite's
        // folder, never the empty one git would take for the current folder.
        work_ = new FixtureRepo(made ? std::move(work) : FixtureRepo(at + "/work"));
        return made;
    }
    // Starts the server over `repos` (see OwnedServer).
    static void serve(const std::vector<OwnedRepoSpec>& repos, const OwnedServerOptions& options = {}) {
        server_ = new OwnedServer(*dir_, repos, options);
    }

    static inline TempDir* dir_ = nullptr;
    static inline FixtureRepo* work_ = nullptr;
    static inline OwnedServer* server_ = nullptr;
};

// The names linked from the rows of a branches page.
inline std::set<std::string> branchNames(const std::string& page) {
    static const std::regex row(R"re(href="\.\./log/\?from=[0-9a-f]{40}">([^<]*)</a>)re");
    std::set<std::string> out;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// Saves the pages at `paths` as the running server sends them, the i-th as
// `out`/page-i.html, for the HTML checker and the browser scripts; each must
// answer 200. The files, in the order of `paths`. Call it inside
// ASSERT_NO_FATAL_FAILURE: a failed page stops the saving.
inline void savePages(uint16_t port, const std::vector<std::string>& paths, const std::string& out,
                      std::vector<std::string>& files) {
    for (size_t i = 0; i < paths.size(); ++i) {
        HttpReply r = httpGet(port, paths[i]);
        ASSERT_EQ(r.status, 200) << paths[i];
        files.push_back(out + "/page-" + std::to_string(i) + ".html");
        writeFile(files.back(), r.body);
    }
}

}  // namespace mk::test
