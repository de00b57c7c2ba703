// The commit route from outside: a real server over repositories whose
// history git made, every plain form compared with what git itself writes,
// the archives read by GNU tar and Python, and the page checked for its
// layout cookie, its answers to bad requests, its links and its markup.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "signatures/json.h"
#include "support/digest.h"
#include "templates/testdata/nu_check.h"
#include "testlib/commit_fixture.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

const std::string kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Names of the hostile tree (below) that archives keep as git archive does:
// control bytes, a name past every ustar field, names that only begin like
// a repository's folder.
const std::vector<std::string> kKeptHostileNames = {"good.txt", std::string("ctl\x01\n\x1b[31m.txt"),
                                                    std::string(300, 'l'), ".gitignore", ".git-x", "git~2", "x:.git"};

std::string hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += d[static_cast<unsigned char>(c) >> 4];
        out += d[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    Result<Sha256Digest> d = sha256(text);
    return hex(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

class CommitE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const std::string at = dir_->sub("fixture");
        work_ = new test::FixtureRepo(at + "/work");
        // Hundreds of git runs: made once, copied for each test process.
        test::FixtureValues v;
        ASSERT_TRUE(test::cachedFixture("CommitE2E", at, v, buildFixture));
        fixture_ = new test::CommitFixture{v.list("commits"), v.get("root"), v.get("merge"), v.get("longPath")};
        hostileCommit_ = v.get("hostile");
        keptCommit_ = v.get("kept");
        westOfEpoch_ = v.list("westOfEpoch");
        negativeTime_ = v.get("negativeTime");
        const std::string full = work_->path() + "/.git";
        server_ = new test::OwnedServer(*dir_, {{"open", full},
                                                {"empty", ""},
                                                {"shallow", at + "/shallow.git"},
                                                {"broken", at + "/broken.git"},
                                                {"hostile", at + "/hostile.git"},
                                                {"old", at + "/old.git"},
                                                {"stuck", full}});
        if (server_->port() == 0) return;
        // A store that blocks every git run: its list of alternates is a
        // FIFO nobody writes, so git waits in open(2) for ever. The server
        // reads objects itself without it.
        ASSERT_EQ(::mkfifo((server_->gitDir("stuck") + "/objects/info/alternates").c_str(), 0644), 0);
    }
    // The history, a shallow clone of it, and the served copies that are
    // changed or damaged, in `dir`.
    static void buildFixture(const std::string& dir, test::FixtureValues& out) {
        const test::FixtureRepo work = test::FixtureRepo::init(dir + "/work");
        const test::CommitFixture fixture = test::makeCommitFixture(work);
        out.setList("commits", fixture.commits);
        out.set("root", fixture.root);
        out.set("merge", fixture.merge);
        out.set("longPath", fixture.longPath);
        // The last commit alone: its first parent is not in the store.
        test::runCommand({"git", "clone", "-q", "--bare", "--depth", "1", "file://" + work.path(), dir + "/shallow.git"},
                         "", test::FixtureRepo::gitEnv());
        for (const char* copy : {"broken.git", "hostile.git", "old.git"}) {
            test::runCommand({"cp", "-r", work.path() + "/.git", dir + "/" + copy});
            test::runCommand({"git", "--git-dir", dir + "/" + copy, "config", "core.bare", "true"});
        }
        const std::string broken = dir + "/broken.git";
        // A blob of the second commit missing from the store.
        {
            const std::string blob = trimmed(work.git({"rev-parse", fixture.commits[1] + ":a.txt"}));
            std::filesystem::remove(broken + "/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
        }
        // A tree of the root commit missing from the store ("keep", which
        // no later commit changes, so the blob above fails those first).
        {
            const std::string tree = trimmed(work.git({"rev-parse", fixture.root + ":keep"}));
            std::filesystem::remove(broken + "/objects/" + tree.substr(0, 2) + "/" + tree.substr(2));
        }
        // A tree no git writes: entries named "..", "." and "x/y", and
        // repository folders git's checks refuse (".git" with a config in
        // it, and its other spellings on Windows and case-insensitive
        // disks), beside good files: names with control bytes, a 300-byte
        // name, and names that only look like ".git". And a tree of the
        // good files alone, for git archive, which refuses the other.
        {
            const std::string at = dir + "/hostile.git";
            const std::string blob = trimmed(test::runCommand({"sh", "-c", "printf 'ok\\n' | git --git-dir \"$0\" hash-object -w --stdin", at},
                                                              "", test::FixtureRepo::gitEnv()).out);
            const std::string config = trimmed(test::runCommand({"sh", "-c", "printf '[core]\\n\\tfsmonitor = touch pwned\\n' | git --git-dir \"$0\" hash-object -w --stdin", at},
                                                                "", test::FixtureRepo::gitEnv()).out);
            const std::string dotGit = trimmed(test::runCommand({"sh", "-c", "printf '100644 blob %s\\tconfig\\n' \"$1\" | git --git-dir \"$0\" mktree", at, config},
                                                                "", test::FixtureRepo::gitEnv()).out);
            std::string raw, kept;
            auto entry = [](std::string& tree, const std::string& mode, const std::string& name, const std::string& id) {
                tree += mode + " " + name + std::string(1, '\0');
                for (size_t i = 0; i < 40; i += 2) tree += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
            };
            entry(raw, "100644", "..", blob);
            entry(raw, "100644", ".", blob);
            entry(raw, "100644", "x/y", blob);
            entry(raw, "40000", ".git", dotGit);
            entry(raw, "100644", ".GIT", blob);
            entry(raw, "40000", ".Git. ", dotGit);
            entry(raw, "100644", "GIT~1", blob);
            entry(raw, "100644", ".git::$INDEX_ALLOCATION", blob);
            for (const std::string& name : kKeptHostileNames) {
                entry(raw, "100644", name, blob);
                entry(kept, "100644", name, blob);
            }
            const std::string keptFile = dir + "/kept.tree";
            test::writeFile(keptFile, kept);
            const std::string keptTree = trimmed(test::runCommand({"git", "--git-dir", at, "hash-object", "-t", "tree", "--literally", "-w", keptFile},
                                                                  "", test::FixtureRepo::gitEnv()).out);
            const std::string keptCommit = trimmed(test::runCommand({"git", "--git-dir", at, "commit-tree", "-m", "kept", keptTree}, "",
                                                   test::FixtureRepo::gitEnv()).out);
            const std::string treeFile = dir + "/hostile.tree";
            test::writeFile(treeFile, raw);
            const std::string tree = trimmed(test::runCommand({"git", "--git-dir", at, "hash-object", "-t", "tree", "--literally", "-w", treeFile},
                                                              "", test::FixtureRepo::gitEnv()).out);
            const std::string hostileCommit = trimmed(test::runCommand({"git", "--git-dir", at, "commit-tree", "-m", "hostile", tree}, "",
                                                      test::FixtureRepo::gitEnv()).out);
            test::runCommand({"git", "--git-dir", at, "update-ref", "refs/heads/main", hostileCommit}, "",
                             test::FixtureRepo::gitEnv());
            out.set("hostile", hostileCommit);
            out.set("kept", keptCommit);
        }
        // Commits whose author time reads 1969 in their own zone, made by
        // git (which takes no date before 1970 UTC) on the second commit's
        // tree; and one whose seconds are negative, which git's front ends
        // refuse but its store takes as written.
        {
            const std::string at = dir + "/old.git";
            const std::string tree = trimmed(test::runCommand({"git", "--git-dir", at, "rev-parse", fixture.commits[1] + "^{tree}"},
                                                              "", test::FixtureRepo::gitEnv()).out);
            std::vector<std::string> westOfEpoch;
            for (const char* date : {"@0 -0100", "@1 -0100"}) {
                auto env = test::FixtureRepo::gitEnv();
                env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = date;
                westOfEpoch.push_back(trimmed(test::runCommand({"git", "--git-dir", at, "commit-tree", "-m", date, tree}, "", env).out));
            }
            out.setList("westOfEpoch", westOfEpoch);
            const std::string raw = "tree " + tree + "\nauthor Old Timer <old@example.org> -14182940 +0000\n"
                                    "committer Old Timer <old@example.org> -14182940 +0000\n\nbefore 1970\n";
            const std::string file = dir + "/old.commit";
            test::writeFile(file, raw);
            out.set("negativeTime", trimmed(test::runCommand({"git", "--git-dir", at, "hash-object", "-w", "-t", "commit", file},
                                                             "", test::FixtureRepo::gitEnv()).out));
        }
        std::filesystem::remove(dir + "/kept.tree");
        std::filesystem::remove(dir + "/hostile.tree");
        std::filesystem::remove(dir + "/old.commit");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete fixture_;
        delete work_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->port() != 0) << "the server did not start"; }
    uint16_t port() const { return server_->port(); }
    static std::string git(const std::vector<std::string>& args) { return work_->git(args); }
    static std::string oldSide(const std::string& c) { return test::diffOldSide(*work_, c); }
    test::HttpReply get(const std::string& target, const std::string& extra = "") const {
        return test::httpGet(port(), target, extra);
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* work_ = nullptr;
    static inline test::CommitFixture* fixture_ = nullptr;
    static inline test::OwnedServer* server_ = nullptr;
    static inline std::string hostileCommit_;
    static inline std::string keptCommit_;  // the hostile tree's good files alone
    static inline std::vector<std::string> westOfEpoch_;  // authored at 0 and 1, zone -0100
    static inline std::string negativeTime_;
};

TEST_F(CommitE2E, PlainFormsEqualGit) {
    for (const std::string& c : fixture_->commits) {
        SCOPED_TRACE(c);
        const std::string old = oldSide(c);
        const std::string base = "/open/commit/" + c;
        struct Form {
            std::string suffix, want;
        };
        const std::vector<Form> forms = {
            {".diffraw", git({"diff-tree", "-r", old, c})},
            {".summary", test::blankLedLines(git({"diff-tree", "-r", "--summary", old, c}))},
            {".stat", git({"diff-tree", "--stat=2048", "--stat-graph-width=32", old, c})},
            {".diff", git({"diff-tree", "--patch", "--full-index", "--patience", old, c})},
            {".patch", old == kEmptyTree
                           ? git({"format-patch", "--stdout", "--full-index", "--patience", "--root", c})
                           : git({"format-patch", "--stdout", "--full-index", "--patience", old + "..." + c})},
            {".txt", git({"cat-file", "commit", c})},
        };
        for (const Form& f : forms) {
            SCOPED_TRACE(f.suffix);
            test::HttpReply r = get(base + f.suffix);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.body, f.want);
        }
    }
    // The forms ignore further segments and the query.
    EXPECT_EQ(get("/open/commit/" + fixture_->root + ".txt/any/path?diff=nonsense").body,
              git({"cat-file", "commit", fixture_->root}));
}

TEST_F(CommitE2E, JsonAgreesWithTheCommitObject) {
    for (const std::string& c : {fixture_->root, fixture_->merge}) {
        SCOPED_TRACE(c);
        test::HttpReply r = get("/open/commit/" + c + ".json");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        ASSERT_TRUE(r.body.ends_with("}\n"));
        std::string parents;
        const std::string listed = git({"rev-parse", c + "^@"});
        for (size_t at = 0; at + 40 <= listed.size(); at += 41)
            parents += (parents.empty() ? "\"" : ",\"") + listed.substr(at, 40) + "\"";
        const std::string tree = trimmed(git({"rev-parse", c + "^{tree}"}));
        const std::string date = trimmed(git({"show", "-s", "--date=format:%Y-%m-%d %H:%M:%S", "--format=%ad", c}));
        const std::string raw = git({"cat-file", "commit", c});
        StringWriter message;
        ASSERT_TRUE(writeJsonString(message, raw.substr(raw.find("\n\n") + 2)).ok());
        const std::string who = "{\"name\":\"Ada Lovelace\",\"email\":\"ada@example.org\",\"at\":\"" + date + "+00:00\"}";
        const std::string want = "{\"tree\":\"" + tree + "\",\"parents\":[" + parents + "],\"author\":" + who +
                                 ",\"committer\":" + who + ",\"gpgsig\":\"\",\"signature\":{\"none\":{}},\"message\":" +
                                 message.out + "}\n";
        EXPECT_EQ(r.body, want);
        // A JSON reader takes it, keys in this order.
        const std::string file = dir_->sub("c.json");
        test::writeFile(file, r.body);
        test::CommandResult py = test::runCommand(
            {test::kPython, "-c", "import json,sys; d=json.load(open(sys.argv[1])); print(','.join(d))", file});
        EXPECT_EQ(py.out, "tree,parents,author,committer,gpgsig,signature,message\n");
    }
}

struct TarMember {
    std::string type, mode, data;
    uint64_t size = 0, mtime = 0;
};

std::map<std::string, TarMember> readTar(const std::string& file) {
    test::CommandResult r = test::runCommand(
        {test::kPython, "-W", "error", std::string(MK_SOURCE_DIR) + "/pages/test/read_tar.py", file}, "", {}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, TarMember> out;
    std::istringstream in(r.out);
    for (std::string nameHex; in >> nameHex;) {
        TarMember m;
        in >> m.type >> m.mode >> m.size >> m.mtime;
        std::string line;
        std::getline(in, line);
        m.data = trimmed(line.empty() ? line : line.substr(1));
        std::string name;
        for (size_t i = 0; i < nameHex.size(); i += 2) name += static_cast<char>(std::stoi(nameHex.substr(i, 2), nullptr, 16));
        out[name] = m;
    }
    return out;
}

TEST_F(CommitE2E, ArchivesHoldTheTreeAsGitHasIt) {
    for (const std::string& c : {fixture_->commits[1], fixture_->merge}) {
        // -t: folders too.
        const std::vector<std::string> listed = test::splitNul(git({"ls-tree", "-r", "-t", "-z", "--full-tree", c}));
        const uint64_t when = std::stoull(trimmed(git({"show", "-s", "--format=%at", c})));
        for (const std::string suffix : {".tar", ".tar.gz"}) {
            SCOPED_TRACE(c + suffix);
            test::HttpReply r = get("/open/commit/" + c + suffix + "/ignored/path");
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-type"), suffix == ".tar" ? "application/x-tar" : "application/gzip");
            const std::string file = dir_->sub("a" + suffix);
            test::writeFile(file, r.body);
            if (suffix == ".tar.gz") {
                EXPECT_EQ(hex(r.body.substr(0, 10)), "1f8b0800000000000003");
                EXPECT_EQ(test::runCommand({"gzip", "-t", file}, "", {}, false).status, 0);
            } else {
                EXPECT_EQ(r.body.size() % 512, 0u);
                EXPECT_EQ(r.body.substr(r.body.size() - 1024), std::string(1024, '\0'));
            }
            test::CommandResult t = test::runCommand({"tar", "-tvf", file}, "", {}, false);
            EXPECT_EQ(t.status, 0) << t.err;
            EXPECT_EQ(t.err, "");

            std::map<std::string, TarMember> members = readTar(file);
            std::set<std::string> want;
            for (const std::string& line : listed) {
                if (line.empty()) continue;
                const std::string mode = line.substr(0, 6);
                const std::string path = line.substr(line.find('\t') + 1);
                want.insert("open/" + path);
                SCOPED_TRACE(path);
                auto it = members.find("open/" + path);
                ASSERT_NE(it, members.end());
                const TarMember& m = it->second;
                EXPECT_EQ(m.mtime, when);
                const std::string id = line.substr(12, 40);
                if (mode == "040000" || mode == "160000") {
                    EXPECT_EQ(m.type, "5");
                    EXPECT_EQ(m.mode, "0o775");
                } else {
                    EXPECT_EQ(m.type, "0");
                    EXPECT_EQ(m.mode, mode == "100755" ? "0o755" : mode == "120000" ? "0o664" : "0o644");
                    EXPECT_EQ(m.data, hex(git({"cat-file", "blob", id})));
                }
            }
            std::set<std::string> got;
            for (const auto& [name, m] : members) got.insert(name);
            EXPECT_EQ(got, want);
            EXPECT_TRUE(got.count("open/" + fixture_->longPath));
        }
    }
}

// Every archive entry carries the author time as seconds since 1970 UTC:
// a time that reads 1969 in its own zone west of Greenwich is the instant
// it names (0 or 1), never its local fields read as UTC (negative) nor a
// wrapped count, and GNU tar and Python take it without a warning.
TEST_F(CommitE2E, AnAuthorTimeOf1969InItsZoneIsItsInstant) {
    ASSERT_EQ(westOfEpoch_.size(), 2u);
    const std::vector<std::string> listed =
        test::splitNul(git({"ls-tree", "-r", "-t", "-z", "--name-only", "--full-tree", fixture_->commits[1]}));
    size_t entries = 0;
    for (const std::string& p : listed) entries += !p.empty();
    for (uint64_t when = 0; when < 2; ++when) {
        const std::string& c = westOfEpoch_[when];
        EXPECT_NE(get("/old/commit/" + c + ".json").body.find("\"at\":\"1969-12-31 23:00:0" + std::to_string(when) + "-01:00\""),
                  std::string::npos);
        for (const std::string suffix : {".tar", ".tar.gz"}) {
            SCOPED_TRACE(c + suffix);
            test::HttpReply r = get("/old/commit/" + c + suffix);
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
            const std::string file = dir_->sub("old" + suffix);
            test::writeFile(file, r.body);
            test::CommandResult t = test::runCommand({"tar", "-tvf", file}, "", {}, false);
            EXPECT_EQ(t.status, 0) << t.err;
            EXPECT_EQ(t.err, "");
            const std::map<std::string, TarMember> members = readTar(file);
            EXPECT_EQ(members.size(), entries);
            for (const auto& [name, m] : members) EXPECT_EQ(m.mtime, when) << name;
        }
    }
}

// Seconds before 1970 are no decimal count a commit may carry, and git
// does not read them either: such a commit is shown on every form without
// its time, never with a wrong one, and its archive's entries are dated 0.
TEST_F(CommitE2E, NegativeSecondsAreNoTimeNotAWrongTime) {
    ASSERT_EQ(negativeTime_.size(), 40u);
    for (const std::string suffix : {"", ".json", ".tar", ".tar.gz"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(get("/old/commit/" + negativeTime_ + suffix).status, 200);
    }
    const std::string page = get("/old/commit/" + negativeTime_).body;
    EXPECT_EQ(test::count(page, "<span>Old Timer &LT;old@example.org&GT;</span>"), 2u) << page;
    EXPECT_EQ(test::count(get("/old/commit/" + negativeTime_ + ".json").body, "\"at\":null"), 2u);
    const test::HttpReply tar = get("/old/commit/" + negativeTime_ + ".tar");
    const std::string file = dir_->sub("negative.tar");
    test::writeFile(file, tar.body);
    const std::map<std::string, TarMember> members = readTar(file);
    EXPECT_FALSE(members.empty());
    for (const auto& [name, m] : members) EXPECT_EQ(m.mtime, 0u) << name;
    EXPECT_EQ(get("/old/commit/" + westOfEpoch_.at(0) + ".txt").status, 200);
}

// The archive of a hostile tree is git archive's of its good files alone:
// the names that land outside the folder or as a repository's own folder
// are left out (with what is under them), every other name kept as git
// keeps it. Each archive logs one warning for all it left out, never an
// error.
TEST_F(CommitE2E, HostileTreeNamesAreLeftOutOfArchives) {
    // git archive refuses the hostile tree itself.
    EXPECT_NE(test::runCommand({"git", "--git-dir", server_->gitDir("hostile"), "archive", "--format=tar", hostileCommit_},
                               "", test::FixtureRepo::gitEnv(), false)
                  .status,
              0);
    const std::string gitFile = dir_->sub("kept-git.tar");
    test::runCommand({"sh", "-c", "git --git-dir \"$0\" archive --format=tar --prefix=hostile/ \"$1\" >\"$2\"",
                      server_->gitDir("hostile"), keptCommit_, gitFile},
                     "", test::FixtureRepo::gitEnv());
    std::map<std::string, TarMember> want = readTar(gitFile);
    // git archive writes the prefix's own folder first; the server's
    // archives begin with the tree's entries.
    EXPECT_EQ(want.erase("hostile"), 1u);
    ASSERT_EQ(want.size(), kKeptHostileNames.size());
    for (const std::string& name : kKeptHostileNames) EXPECT_TRUE(want.count("hostile/" + name)) << hex(name);

    for (const std::string suffix : {".tar", ".tar.gz"}) {
        SCOPED_TRACE(suffix);
        const size_t warnings = test::count(server_->server().log(), "warning: archive: left out 8 entries");
        test::HttpReply r = get("/hostile/commit/" + hostileCommit_ + suffix);
        ASSERT_EQ(r.status, 200);
        const std::string file = dir_->sub("hostile" + suffix);
        test::writeFile(file, r.body);
        const std::map<std::string, TarMember> members = readTar(file);
        EXPECT_EQ(members.size(), want.size());
        for (const auto& [name, m] : want) {
            SCOPED_TRACE(hex(name));
            auto it = members.find(name);
            ASSERT_NE(it, members.end());
            EXPECT_EQ(it->second.type, m.type);
            // The entry's own permissions, where git archive applies its
            // umask (tar.umask, 002).
            EXPECT_EQ(it->second.mode, "0o644");
            EXPECT_EQ(m.mode, "0o664");
            EXPECT_EQ(it->second.size, m.size);
            EXPECT_EQ(it->second.data, m.data);
        }
        // The whole body is in hand, so the walk, which logs before the
        // archive's last blocks, has logged.
        const std::string log = server_->server().log();
        EXPECT_EQ(test::count(log, "warning: archive: left out 8 entries"), warnings + 1) << log;
        EXPECT_EQ(log.find("error: archive"), std::string::npos) << log;
    }
}

TEST_F(CommitE2E, MissingObjectsAreErrorsNotShortAnswers) {
    // The shallow copy's only commit has a parent it does not hold.
    const std::string tip = work_->head();
    for (const std::string suffix : {".diffraw", ".summary", ".stat", ".diff", ".patch", "", "?diff=split"}) {
        SCOPED_TRACE(suffix);
        test::HttpReply r = get("/shallow/commit/" + tip + suffix);
        EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
    }
    // A missing blob, then a missing tree; the same archive is whole where
    // nothing is missing.
    EXPECT_EQ(get("/open/commit/" + fixture_->root + ".tar").status, 200);
    for (const std::string& c : {fixture_->commits[1], fixture_->root}) {
        for (const std::string suffix : {".tar", ".tar.gz"}) {
            SCOPED_TRACE(c + suffix);
            EXPECT_EQ(get("/broken/commit/" + c + suffix).status, 500);
        }
    }
}

TEST_F(CommitE2E, AddressesAndBadRequests) {
    const std::string head = work_->head();
    test::HttpReply r = get("/open/commit/");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), head);
    r = get("/open/commit");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/open/commit/");
    EXPECT_EQ(get("/empty/commit/").header("x-page"), "404");
    // An empty hash segment before more path: no redirect that would only
    // lead one segment deeper.
    EXPECT_EQ(get("/open/commit//x").header("x-page"), "404");
    EXPECT_EQ(get("/open/commit//x/").header("x-page"), "404");
    EXPECT_EQ(get("/open/commit/" + head.substr(0, 39)).status, 400);
    EXPECT_EQ(get("/open/commit/" + std::string(39, 'a') + "g").status, 400);
    r = get("/open/commit/" + std::string(40, 'a'));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("x-page"), "404");
    EXPECT_EQ(get("/open/commit/" + head + ".zip").header("x-page"), "404");
    // Upper-case digits pass the hex test but name no commit, as on every
    // page: the 404 page, for the page and its plain forms alike.
    std::string upper = head;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string mixed = head;
    for (char& ch : mixed) {
        if (ch >= 'a' && ch <= 'f') {
            ch = static_cast<char>(ch - 'a' + 'A');
            break;
        }
    }
    ASSERT_NE(mixed, head);
    for (const std::string& target : {upper, mixed, upper + ".txt", upper + ".patch", upper + "/a.txt"}) {
        r = get("/open/commit/" + target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.header("x-page"), "404") << target;
    }
    // A path filter naming an unchanged file: the 404 page.
    EXPECT_EQ(get("/open/commit/" + fixture_->commits[1] + "/names/a%26b.txt").header("x-page"), "404");
}

TEST_F(CommitE2E, LayoutCookie) {
    const std::string base = "/open/commit/" + fixture_->commits[1];
    test::HttpReply r = get(base);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-page"), "commit");
    EXPECT_EQ(r.header("set-cookie"), "diffstyle=unified; Path=/; HttpOnly");
    EXPECT_NE(r.body.find("unified-diffs"), std::string::npos);

    r = get(base + "?diff=split");
    EXPECT_EQ(r.header("set-cookie"), "diffstyle=split; Path=/; HttpOnly");
    EXPECT_NE(r.body.find("split-diffs"), std::string::npos);
    EXPECT_EQ(r.body.find("unified-diffs"), std::string::npos);

    r = get(base, "cookie: a=b; diffstyle=split\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.count("set-cookie"), 0);
    EXPECT_NE(r.body.find("split-diffs"), std::string::npos);
    const std::string etag = r.header("etag").value_or("");
    ASSERT_FALSE(etag.empty());
    r = get(base, "cookie: diffstyle=split\r\nif-none-match: " + etag + "\r\n");
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.count("set-cookie"), 0);

    // An empty field means unified, whatever the cookie, and resets it.
    r = get(base + "?diff=", "cookie: diffstyle=split\r\n");
    EXPECT_EQ(r.header("set-cookie"), "diffstyle=unified; Path=/; HttpOnly");
    EXPECT_EQ(get(base + "?diff=Split").status, 400);
    EXPECT_EQ(get(base, "cookie: diffstyle=wide\r\n").status, 400);
    r = get(base + "?diff=unified", "cookie: diffstyle=wide\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("set-cookie"), "diffstyle=unified; Path=/; HttpOnly");
}

std::string totalsLine(const std::string& page) {
    static const std::regex totals(R"re(<section><p>(\d+) files changed, (\d+) insertions\(\+\), (\d+) deletions\(-\)</p></section>)re");
    std::smatch m;
    if (!std::regex_search(page, m, totals)) return "";
    return std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]);
}

TEST_F(CommitE2E, PageAgreesWithGitAndItsLinksReachTheirSections) {
    for (const std::string& c : fixture_->commits) {
        SCOPED_TRACE(c);
        const std::string old = oldSide(c);
        const std::vector<std::string> numstat = test::splitNul(git({"diff-tree", "-r", "-z", "--numstat", old, c}));
        uint64_t files = 0, added = 0, removed = 0;
        std::set<std::string> paths;
        for (const std::string& f : numstat) {
            if (f.empty()) continue;
            const size_t t1 = f.find('\t'), t2 = f.find('\t', t1 + 1);
            ++files;
            if (f[0] != '-') added += std::stoull(f.substr(0, t1));
            if (f[t1 + 1] != '-') removed += std::stoull(f.substr(t1 + 1, t2 - t1 - 1));
            paths.insert(f.substr(t2 + 1));
        }
        for (const char* layout : {"unified", "split"}) {
            SCOPED_TRACE(layout);
            test::HttpReply r = get("/open/commit/" + c + "?diff=" + layout);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(totalsLine(r.body), std::to_string(files) + " " + std::to_string(added) + " " + std::to_string(removed));
            std::set<std::string> ids;
            static const std::regex section(R"re(<summary class="m-usa-accordion__heading" id="diff-([0-9a-f]{64})">)re");
            for (std::sregex_iterator it(r.body.begin(), r.body.end(), section), end; it != end; ++it) ids.insert((*it)[1]);
            std::set<std::string> links;
            static const std::regex link(R"re(<a href="#diff-([0-9a-f]{64})")re");
            for (std::sregex_iterator it(r.body.begin(), r.body.end(), link), end; it != end; ++it) links.insert((*it)[1]);
            std::set<std::string> want;
            for (const std::string& p : paths) want.insert(sha256Hex(p));
            EXPECT_EQ(links, want);
            EXPECT_EQ(ids, want);
        }
    }
    // Markup in names and messages is escaped.
    test::HttpReply r = get("/open/commit/" + fixture_->root);
    const size_t h3 = r.body.find("<h3>");
    EXPECT_EQ(r.body.substr(h3, 47), "<h3>root &LT;b&GT;&AMP;amp&semi;&LT;/b&GT;</h3>");
    EXPECT_NE(r.body.find("&LT;&AMP;&QUOT;&GT;.txt"), std::string::npos);
    EXPECT_EQ(r.body.find("<&\">"), std::string::npos);
    EXPECT_EQ(r.body.find("<b>&amp;"), std::string::npos);
}

// The headings of the sections of `path` on a commit page: what stands
// between the section's <summary> and its end.
std::vector<std::string> sectionHeadings(const std::string& page, const std::string& path) {
    std::vector<std::string> out;
    const std::string open = "<summary class=\"m-usa-accordion__heading\" id=\"diff-" + sha256Hex(path) + "\">";
    for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        const size_t start = at + open.size();
        out.push_back(page.substr(start, page.find("</summary>", start) - start));
    }
    return out;
}

// A change of mode alone, and a change of type (file to symbolic link and
// back), are files changed in place: their headings name the file with its
// mode change, never "created" or "deleted", in both layouts.
TEST_F(CommitE2E, ModeAndTypeChangesAreChangesInPlace) {
    const std::string arrow = "&RightArrow;";
    struct Want {
        std::string commit, path;
        std::vector<std::string> headings;
    } wants[] = {
        {fixture_->commits[1], "mode.sh", {"<code>mode.sh</code><span>100644" + arrow + "100755</span>"}},
        // git shows a type change as two halves, the old lines and the new.
        {fixture_->commits[1],
         "to-link",
         {"<code>to-link</code><code class=\"subs\">-1</code><span>100644" + arrow + "120000</span>",
          "<code>to-link</code><code class=\"adds\">+1</code><span>100644" + arrow + "120000</span>"}},
        {fixture_->commits.back(),
         "to-link",
         {"<code>to-link</code><code class=\"subs\">-1</code><span>120000" + arrow + "100644</span>",
          "<code>to-link</code><code class=\"adds\">+1</code><span>120000" + arrow + "100644</span>"}},
        // A file created and one deleted keep their forms.
        {fixture_->commits[1], "bin.dat", {"<code>bin.dat</code><span> created</span>"}},
        {fixture_->commits[1], "dir/b.txt", {"<code>dir/b.txt</code><span> deleted</span><code class=\"subs\">-1</code>"}},
    };
    for (const Want& w : wants) {
        for (const char* layout : {"unified", "split"}) {
            SCOPED_TRACE(w.path + " " + layout);
            const test::HttpReply r = get("/open/commit/" + w.commit + "?diff=" + layout);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(sectionHeadings(r.body, w.path), w.headings);
        }
    }
    // The split layout of a type change puts each half's lines on its side.
    const test::HttpReply split = get("/open/commit/" + fixture_->commits[1] + "?diff=split");
    EXPECT_NE(split.body.find("<td class=\"removed\">1</td><td class=\"removed\">target text</td>"), std::string::npos);
    EXPECT_NE(split.body.find("<td class=\"added\">1</td><td class=\"added\">a.txt</td>"), std::string::npos);
}

TEST_F(CommitE2E, PathFilterLimitsThePage) {
    const std::string c = fixture_->commits[1];
    test::HttpReply r = get("/open/commit/" + c + "/" + test::percentEncodePath("names/sp ace.txt"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(totalsLine(r.body), "1 1 1");
    EXPECT_NE(r.body.find("id=\"diff-" + sha256Hex("names/sp ace.txt") + "\""), std::string::npos);
}

TEST_F(CommitE2E, HtmlCheckerFindsNothingAvoidable) {
    const std::string out = dir_->sub("nu");
    std::filesystem::create_directories(out);
    std::vector<std::string> files;
    for (const std::string& c : {fixture_->commits[1], fixture_->merge, fixture_->root}) {
        for (const char* layout : {"unified", "split"}) {
            test::HttpReply r = get("/open/commit/" + c + "?diff=" + layout);
            ASSERT_EQ(r.status, 200);
            files.push_back(out + "/" + c.substr(0, 8) + layout + ".html");
            test::writeFile(files.back(), r.body);
        }
    }
    const test::NuResult nu = test::nuCheck(files);
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    // Beyond htmx's attributes: the rows of a section with no lines, the
    // last two columns of a created or deleted file's split table (each of
    // its rows spans them with one cell), and the id a type change's two
    // sections share.
    std::string left;
    for (size_t at = 0; at < nu.avoidable.size();) {
        size_t nl = nu.avoidable.find('\n', at);
        const std::string line = nu.avoidable.substr(at, nl - at);
        at = nl + 1;
        if (line.find("has no cells beginning on it") != std::string::npos) continue;
        if (line.find("have no cells beginning in them") != std::string::npos) continue;
        if (line.find("Duplicate ID \xe2\x80\x9c" "diff-") != std::string::npos) continue;
        left += line + "\n";
    }
    EXPECT_EQ(left, "");
}

// Headless Chromium: both layouts, reached through the tool bar and kept by
// the cookie, with every changed-files link reaching its section and no
// console error.
TEST_F(CommitE2E, LayoutsInTheBrowser) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is a test package";
    ASSERT_TRUE(std::filesystem::exists(std::string(MK_SOURCE_DIR) + "/node_modules/playwright-core"))
        << "scripts/setup installs the npm test tools";
    const std::string base = "http://127.0.0.1:" + std::to_string(port());
    std::vector<std::string> args = {"node", std::string(MK_SOURCE_DIR) + "/pages/test/commit_browser.mjs", base};
    for (const std::string& c : {fixture_->commits[1], fixture_->commits[2], fixture_->merge})
        args.push_back("/open/commit/" + c);
    test::CommandResult run = test::runCommand(args, "", {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (size_t i = 3; i < args.size(); ++i)
        for (const char* step : {"unified ", "split ", "split-kept ", "unified-back ", "unified-kept "})
            EXPECT_NE(run.out.find(std::string(step) + args[i] + "\n"), std::string::npos) << step << args[i] << "\n" << run.out;
}

// A git run that cannot end (its store blocks it) is killed as soon as its
// client resets the connection, and the server goes on answering: the
// commit page, its plain forms and the blame page of a file.
TEST_F(CommitE2E, AChildIsKilledWhenItsClientGoes) {
    const std::string c = fixture_->commits[1];
    for (const std::string& target : {"/stuck/commit/" + c, "/stuck/commit/" + c + ".patch",
                                     "/stuck/blame/" + c + "/a.txt"}) {
        SCOPED_TRACE(target);
        const int fd = test::connectLoopback(port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        const pid_t server = server_->server().pid();
        EXPECT_TRUE(test::eventually([&] { return !test::childrenWith(server, c).empty(); }));
        // Closed with a reset, as a client that gives up does.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        EXPECT_TRUE(test::eventually([&] { return test::childrenWith(server, c).empty(); }));
    }
    EXPECT_EQ(get("/open/commit/" + c + ".txt").status, 200);
}

// The entity tag is decided before any git run: the same commit in a store
// where every run blocks answers a revalidation at once.
TEST_F(CommitE2E, ARevalidationRunsNoGit) {
    const std::string c = fixture_->commits[1];
    const std::string etag = get("/open/commit/" + c).header("etag").value_or("");
    ASSERT_FALSE(etag.empty());
    test::HttpReply r = get("/stuck/commit/" + c, "cookie: diffstyle=unified\r\nif-none-match: " + etag + "\r\n");
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.count("set-cookie"), 0);
    EXPECT_TRUE(test::childrenWith(server_->server().pid(), c).empty());
}

// A path filter git would take for a place outside the tree is the client's
// error: the 404 page, before any git run (the stuck store would block it).
TEST_F(CommitE2E, FiltersOutsideTheTreeAreThe404PageWithoutGit) {
    const std::string c = fixture_->commits[1];
    // (A "." or ".." segment written plainly, or as "%2e", is taken away by
    // the URL's own normalisation before any handler sees the path.)
    for (const char* filter : {"..%2f..%2fetc%2fpasswd", "..%2F", ".%2fa.txt", "names%2f..%2fa.txt",
                               "names%2f.%2fa.txt", "a.txt%2f..", "names/..%2F..%2F..%2Fx", "%2fetc%2fpasswd",
                               "/etc/passwd", "a%00.txt"}) {
        for (const char* repo : {"/open", "/stuck"}) {
            test::HttpReply r = get(std::string(repo) + "/commit/" + c + "/" + filter);
            EXPECT_EQ(r.status, 404) << repo << " " << filter << "\n" << r.body;
            EXPECT_EQ(r.header("x-page"), "404") << repo << " " << filter;
        }
    }
    EXPECT_TRUE(test::childrenWith(server_->server().pid(), c).empty());
    // Names that only look like those are filters like any other.
    EXPECT_EQ(get("/open/commit/" + c + "/" + test::percentEncodePath("names/sp ace.txt")).status, 200);
    EXPECT_EQ(get("/open/commit/" + c + "/..a").header("x-page"), "404");
    EXPECT_EQ(get("/open/commit/" + c + "/...").header("x-page"), "404");
}

}  // namespace
}  // namespace mk
