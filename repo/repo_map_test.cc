// The repository map in process: path rules, mirrors left out, and
// rebuilds while readers hold the map.
#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory_resource>
#include <optional>
#include <set>
#include <thread>

#include "repo/commit_graph.h"
#include "repo/mirrors.h"
#include "repo/repo_map.h"
#include "repo/repo_names.h"
#include "repo/test/one_mirror.h"
#include "storage/db.h"
#include "storage/model.h"
#include "storage/repo_changes.h"
#include "storage/schema.h"
#include "support/ulid.h"
#include "support/encode.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::OneMirror;
using test::TempDir;

RepoEntry mirrorEntry(const std::string& name) {
    RepoEntry e;
    e.name = name;
    e.owner = 0;
    return e;
}

// A public repositories row of user 1 named `name`, and its bare folder
// unless `folder` is false; the database must hold user 1.
Repository ownedRow(const std::string& name, bool folder = true) {
    Repository fields;
    fields.owner = 1;
    fields.name = name;
    fields.access_git_webui = AccessLevel::Public;
    Result<Repository> row = createRepository(fields);
    EXPECT_TRUE(row);
    if (!row) return fields;
    const auto uuid = formatUlid(row->uuid);
    if (folder) FixtureRepo::init(process().ownedDir + "/" + std::string(uuid.data(), uuid.size()), true);
    return std::move(*row);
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

// A name is free only when no address the router walks changes what it
// reaches: "x.git" is tried as a segment before "x" is, at every depth.
TEST(RepoMap, NameFreedomWeighsTheGitAddresses) {
    const std::vector<std::string> taken = {"demo", "zz.git", "grp/a", "dotted.git/inner", "top.gitx"};
    struct Case {
        std::string path;
        bool free;
    } cases[] = {
        // What the map's own walk already refuses.
        {"demo", false}, {"grp", false}, {"grp/a/b", false}, {"demo/x", false}, {"", false}, {"a//b", false},
        // A name whose ".git" address another repository's is, or folders it.
        {"demo.git", false}, {"demo.git/sub", false}, {"grp/a.git", false}, {"grp/a.git/b/c", false},
        // A name whose own ".git" address finds another repository or folder.
        {"zz", false}, {"dotted", false},
        // Free: no repository "x" beside "x.git", or not at that depth.
        {"fresh", true}, {"fresh.git", true}, {"grp/b.git", true}, {"a.git", true}, {"grp.git", true},
        {"top", true}, {"top.git", true}, {"demox.git", true}, {"other/demo.git", true}, {"demo.gitx", true},
        {".git", true}, {"dotted.git/other", true},
        // "zz.git" is served at "zz.git.git".
        {"zz.git.git", false},
    };
    for (const Case& c : cases) EXPECT_EQ(repoNameFreeAmong(c.path, taken), c.free) << c.path;
    EXPECT_TRUE(repoNameFreeAmong("demo.git", {}));
}

// The forms' check of a name looks up only what that name could clash
// with, and says what repoNameFreeAmong says over every name taken: the
// mirror, rows with folders (in folders too), rows whose folders are not
// made (in the rows alone), and a rename another server stored that this
// map has not followed (the old name in the map alone, the new one in the
// rows alone). Asked of every name near those: each itself, its ".git"
// forms, names on its way and below it, its case changed.
TEST(RepoMap, TheFormsCheckOfANameWeighsWhatTheWholeListDid) {
    OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "alice"));
    for (const char* name : {"demo", "grp/a", "grp/sub/deep", "Case", "x.git.y"}) ownedRow(name);
    for (const char* name : {"zz.git", "dotted.git/inner", "top.gitx", "pend/x", "a.git/b.git"}) ownedRow(name, false);
    ASSERT_TRUE(hydrateMap());
    ASSERT_TRUE(exec("update \"repositories\" set \"name\" = 'demo-renamed' where \"name\" = 'demo'", {}));
    const std::vector<std::string> taken = {"mir",     "demo",     "grp/a",            "grp/sub/deep", "Case",
                                            "x.git.y", "zz.git",   "dotted.git/inner", "top.gitx",     "pend/x",
                                            "a.git/b.git", "demo-renamed"};
    std::set<std::string> names = {"",       "/x",        "x/",   "a//b", ".git",     "fresh",    "fresh.git",
                                   "grp",    "grp.git",   "grp/b", "grp/sub", "grp/sub.git", "zz.git.git", "dotted",
                                   "top",    "top.git",   "pend", "pend.git/y", "a", "a.git", "a.git/b", "x",
                                   "x.git",  "grp/a/.git", "grp/.git", "demo.gitx", "other/demo.git"};
    for (const std::string& t : taken) {
        for (const char* more : {"", ".git", ".git/x", "/x", "x", ".gitx", "/x.git"}) names.insert(t + more);
        for (size_t at = t.find('/'); at != std::string::npos; at = t.find('/', at + 1)) names.insert(t.substr(0, at));
        for (size_t at = t.find(".git"); at != std::string::npos; at = t.find(".git", at + 1)) {
            names.insert(t.substr(0, at));
            names.insert(t.substr(0, at) + "/y");
        }
        std::string upper = t;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names.insert(upper);
    }
    RepoMapHold hold;
    ASSERT_NE(rootRepoMap().find("demo"), nullptr);
    size_t free = 0;
    for (const std::string& name : names) {
        Result<bool> got = repoNameFree(name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, repoNameFreeAmong(name, taken)) << "'" << name << "'";
        free += *got ? 1 : 0;
    }
    // Both answers are given many times over.
    EXPECT_GT(free, 20u);
    EXPECT_GT(names.size() - free, 60u);
}

// Pairs an earlier build stored: each where one name's ".git" address (or a
// folder of that name) is the other's, once, as the forms would refuse it.
TEST(RepoMap, StoredPairsOfOneGitAddress) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::vector<std::string> names;
        Pairs pairs;  // {the name whose address is taken, the taker}
    } cases[] = {
        {{"demo", "demo.git"}, {{"demo", "demo.git"}}},
        {{"demo.git", "demo"}, {{"demo", "demo.git"}}},
        {{"demo", "demo.git/sub", "demo.git/sub/deeper"}, {{"demo", "demo.git/sub"}, {"demo", "demo.git/sub/deeper"}}},
        {{"grp/a", "grp/a.git", "grp/b"}, {{"grp/a", "grp/a.git"}}},
        {{"a", "a.git", "a.git.git"}, {{"a", "a.git"}, {"a.git", "a.git.git"}}},
        {{"x/a.git/b.git", "x/a", "x/a.git/b"},
         {{"x/a", "x/a.git/b.git"}, {"x/a.git/b", "x/a.git/b.git"}, {"x/a", "x/a.git/b"}}},
        // A pair stored twice is named once.
        {{"demo", "demo.git", "demo.git"}, {{"demo", "demo.git"}}},
        // Not pairs: the map's own refusals (a duplicate, a name below a
        // repository) and names that only look alike.
        {{"demo", "demo"}, {}},
        {{"a", "a/b"}, {}},
        {{"demo", "demox.git", "demo.gitx", "other/demo.git", "demo/x.git"}, {}},
        {{"grp/a", "grp.git"}, {}},
        {{".git", "", "x/.git"}, {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& n : c.names) shown += "'" + n + "' ";
        const Pairs got = gitAddressClashes(c.names);
        EXPECT_EQ(got, c.pairs) << shown;
        // The forms refuse each taker beside its pair.
        for (const auto& [owner, taker] : got) EXPECT_FALSE(repoNameFreeAmong(taker, {owner})) << shown;
    }
}

TEST(Mirrors, RedactsUrlPasswords) {
    EXPECT_EQ(redactUrl("https://user:s3cret@host/x.git"), "https://user:***@host/x.git");
    EXPECT_EQ(redactUrl("https://user:a@b@host:8/x"), "https://user:***@host:8/x");
    EXPECT_EQ(redactUrl("https://user@host/x"), "https://user@host/x");
    EXPECT_EQ(redactUrl("https://host/a:b@c"), "https://host/a:b@c");
    EXPECT_EQ(redactUrl("file:///srv/x"), "file:///srv/x");
}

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
// the entries it took, and the next hold sees the new map. A rebuild made
// by the holder moves it to the new map too.
TEST(RepoMap, ARebuildSwapsInANewMapWhileReadersKeepTheirs) {
    OneMirror m;
    const std::string& first = m.first;
    FixtureRepo& source = m.source;
    ASSERT_TRUE(hydrateMap());

    std::optional<RepoMapHold> reader(std::in_place);
    const RepoEntry* held = &rootRepoMap().find("mir")->entry();

    source.write("b.txt", "b\n");
    std::string second = source.commit("b");
    test::runCommand({"git", "fetch", "-q", "--prune", "origin", "+refs/*:refs/*"}, m.clone());
    // Another request's rebuild, with this reader still holding the map.
    // The bound is only a hang guard: a rebuild that waited for the reader
    // would never end before the reader lets go.
    auto rebuilt = std::async(std::launch::async, [&m, held] {
        // A worker of its own, with its own database connection.
        if (!openDatabase(m.data)) return false;
        bool ok = refreshEverywhere(*held).ok();
        closeThreadConnection();
        return ok;
    });
    ASSERT_EQ(rebuilt.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(rebuilt.get());

    // The reader's entry is the one it took, whole.
    EXPECT_EQ(&rootRepoMap().find("mir")->entry(), held);
    EXPECT_EQ(held->headid, first);
    // Its directory opens by its name, as the request would open it.
    Result<int> dir = repoDir(*held);
    ASSERT_TRUE(dir);
    Result<std::optional<std::string>> headThere = headIdOf(*dir);
    ASSERT_TRUE(headThere);
    EXPECT_EQ(*headThere, second);  // the folder as it is now
    // A new hold, on another thread, sees the rebuilt map.
    std::string newHead;
    std::thread([&] {
        RepoMapHold other;
        newHead = rootRepoMap().find("mir")->entry().headid.value_or("");
    }).join();
    EXPECT_EQ(newHead, second);

    // The reader's own rebuild moves it on, and what it took stays valid.
    ASSERT_TRUE(refreshEverywhere(*held));
    const RepoEntry& now = rootRepoMap().find("mir")->entry();
    EXPECT_NE(&now, held);
    EXPECT_EQ(now.headid, second);
    EXPECT_EQ(held->headid, first);
    reader.reset();
}

// A hold inside another reads the outer one's map, and a rebuild made
// inside the inner one leaves the thread on the new map once it ends: the
// request never goes back to a map older than one it read, and what it
// took before stays valid until the outermost hold ends.
TEST(RepoMap, ANestedHoldLeavesTheThreadOnTheMapItsRebuildMade) {
    OneMirror m;
    ASSERT_TRUE(hydrateMap());
    RepoMapHold outer;
    const RepoEntry* before = &rootRepoMap().find("mir")->entry();
    m.source.write("b.txt", "b\n");
    const std::string second = m.source.commit("b");
    test::runCommand({"git", "fetch", "-q", "--prune", "origin", "+refs/*:refs/*"}, m.clone());
    {
        RepoMapHold inner;
        EXPECT_EQ(&rootRepoMap().find("mir")->entry(), before);
        ASSERT_TRUE(refreshEverywhere(*before));
        EXPECT_EQ(rootRepoMap().find("mir")->entry().headid, second);
    }
    EXPECT_EQ(rootRepoMap().find("mir")->entry().headid, second);
    EXPECT_EQ(before->headid, m.first);
}

// What a request's start does when another server stored a change (here a
// connection of the test's own, as another process would make it): the
// repository changed is read again when the stored count moved, and only
// then, and nothing else is.
TEST(RepoMap, ARequestFollowsWhatAnotherServerStored) {
    OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "alice"));
    const Repository made = ownedRow("own");
    const Repository* row = &made;
    ASSERT_TRUE(hydrateMap());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath(m.data).c_str(), &other), SQLITE_OK);
    auto elsewhere = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK); };

    struct Step {
        const char* what;
        std::function<void()> store;
        uint64_t read;
    } steps[] = {
        {"nothing stored", [] {}, 0},
        {"renamed", [&] { elsewhere("update repositories set name = 'moved' where name = 'own'"); }, 1},
        {"last_updated alone",
         [&] { elsewhere("update repositories set last_updated = '2030-01-01T00:00:00+00:00'"); }, 0},
        {"told without a row", [&] { ASSERT_TRUE(noteRepositoryChanged(row->id)); }, 1},
        {"nothing stored since", [] {}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const RepoMapCounts before = repoMapCounts();
        step.store();
        ASSERT_TRUE(followStoredChanges());
        EXPECT_EQ(repoMapCounts().entriesRead - before.entriesRead, step.read);
        EXPECT_EQ(repoMapCounts().wholeBuilds, before.wholeBuilds);
    }
    EXPECT_EQ(rootRepoMap().find("own"), nullptr);
    ASSERT_NE(rootRepoMap().find("moved"), nullptr);
    EXPECT_EQ(rootRepoMap().find("moved")->entry().row_id, row->id);
    sqlite3_close(other);
}

// After a push or a fetch, the other servers are told only when HEAD now
// stands for another commit: a branch beside HEAD's is in no map.
TEST(RepoMap, RefsMovedBesideHeadTellNoOtherServer) {
    OneMirror m;
    FixtureRepo& source = m.source;
    ASSERT_TRUE(hydrateMap());
    RepoMapHold hold;
    const RepoEntry& entry = rootRepoMap().find("mir")->entry();
    const FileDesc dir(::open(m.clone().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    source.write("b.txt", "b\n");
    const std::string second = source.commit("b");
    FixtureRepo clone(m.clone());
    // The objects, as a push brings them, under a name no page reads.
    clone.git({"fetch", "-q", source.path(), "+refs/heads/main:refs/fetched/main"});
    struct Case {
        const char* what;
        std::vector<std::string> git;  // run in the mirror, as the push or fetch
        uint64_t told;
    } cases[] = {
        {"a new branch", {"update-ref", "refs/heads/topic", second}, 0},
        {"a tag", {"update-ref", "refs/tags/v1", second}, 0},
        {"HEAD's branch moved", {"update-ref", "refs/heads/main", second}, 1},
        {"HEAD pointed at another branch", {"symbolic-ref", "HEAD", "refs/heads/gone"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = *repositoriesChangeCount();
        const Result<std::optional<std::string>> head = headIdOf(dir.get());
        ASSERT_TRUE(head);
        clone.git(c.git);
        ASSERT_TRUE(refreshAfterRefsMoved(entry, dir.get(), head));
        EXPECT_EQ(*repositoriesChangeCount() - before, c.told);
    }
}

std::chrono::steady_clock::time_point gTestNow{};

// An update that fails as a whole (the rows' table gone) leaves the last
// map served and the request going on, and is not tried again, by any
// request, before the pause has passed on the map's clock.
TEST(RepoMap, AFailedUpdateKeepsTheLastMapForAPause) {
    OneMirror m;
    setRepoMapClock([] { return gTestNow; });
    struct Restore {
        ~Restore() { setRepoMapClock(nullptr); }
    } restore;
    ASSERT_TRUE(hydrateMap());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath(m.data).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "drop table repositories", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(noteRepositoryChanged(7));  // a change whose row cannot be read

    const uint64_t failed = repoMapCounts().failedUpdates;
    auto tries = [&] { return repoMapCounts().failedUpdates - failed; };
    struct Step {
        std::chrono::milliseconds advance;
        uint64_t tries;
    } steps[] = {
        {std::chrono::milliseconds(0), 1},
        {std::chrono::milliseconds(0), 1},
        {kRetryPause - std::chrono::milliseconds(1), 1},
        {std::chrono::milliseconds(1), 2},
        {std::chrono::milliseconds(1), 2},
    };
    for (const Step& step : steps) {
        gTestNow += step.advance;
        for (int request = 0; request < 3; ++request) ASSERT_TRUE(followStoredChanges());
        EXPECT_EQ(tries(), step.tries);
        RepoMapHold hold;
        ASSERT_NE(rootRepoMap().find("mir"), nullptr);  // the last map, served
    }
}

// A row whose folder is not made yet (its server is making it) is left out
// without an error and read by the first request after the folder is made,
// with no change stored in between.
TEST(RepoMap, ARowWaitsForItsFolder) {
    OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "alice"));
    const Repository made = ownedRow("coming", false);
    const Repository* row = &made;
    ASSERT_TRUE(hydrateMap());
    {
        RepoMapHold hold;
        EXPECT_EQ(rootRepoMap().find("coming"), nullptr);
    }
    ASSERT_TRUE(followStoredChanges());
    const auto uuid = formatUlid(row->uuid);
    FixtureRepo::init(process().ownedDir + "/" + std::string(uuid.data(), uuid.size()), true);
    const uint64_t stored = *repositoriesChangeCount();
    const RepoMapCounts before = repoMapCounts();
    ASSERT_TRUE(followStoredChanges());
    EXPECT_EQ(*repositoriesChangeCount(), stored);
    EXPECT_EQ(repoMapCounts().entriesRead - before.entriesRead, 1u);
    RepoMapHold hold;
    ASSERT_NE(rootRepoMap().find("coming"), nullptr);
    EXPECT_EQ(rootRepoMap().find("coming")->entry().row_id, row->id);
}

// A row whose folder is not there: one the map had keeps its place, with
// its fault and no head, through an update and a whole build, and is read
// again by the first request after the folder is back; a row new to the
// map waits outside it; the start's build, which knows no row's past,
// keeps every one in place. A folder the server cannot open for another
// fault (here a link to itself, which holds for root too) is in place, at
// fault, in every build.
TEST(RepoMap, AFolderGoneKeepsItsPlaceAtFault) {
    OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "alice"));
    const Repository kept = ownedRow("kept");
    const Repository looped = ownedRow("looped", false);
    auto folderOf = [](const Repository& row) {
        const auto uuid = formatUlid(row.uuid);
        return process().ownedDir + "/" + std::string(uuid.data(), uuid.size());
    };
    ASSERT_EQ(::symlink(folderOf(looped).c_str(), folderOf(looped).c_str()), 0);
    ASSERT_TRUE(hydrateMap());
    // What the map holds of `name`: "out", its fault (never with a head),
    // or "served".
    auto shown = [](const char* name) -> std::string {
        RepoMapHold hold;
        const RepoNode* node = rootRepoMap().find(name);
        if (node == nullptr) return "out";
        const RepoEntry& e = node->entry();
        if (e.folder_fault) return std::string(errorName(*e.folder_fault)) + (e.headid ? " with a head" : "");
        return "served";
    };
    EXPECT_EQ(shown("kept"), "served");
    EXPECT_EQ(shown("looped"), "ELOOP");

    const std::string folder = folderOf(kept);
    ASSERT_EQ(std::rename(folder.c_str(), (folder + ".aside").c_str()), 0);
    const Repository fresh = ownedRow("fresh", false);
    struct Step {
        const char* what;
        std::function<Status()> build;
        std::string fresh;
    } steps[] = {
        {"an update",
         [&] {
             EXPECT_TRUE(noteRepositoryChanged(kept.id));
             return followStoredChanges();
         },
         "out"},
        {"a whole build", [] { return hydrateMap(); }, "out"},
        {"the start's build",
         [] {
             clear();
             return hydrateMap(MapBuild::AtStart);
         },
         "ENOENT"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.build());
        EXPECT_EQ(shown("kept"), "ENOENT");
        EXPECT_EQ(shown("looped"), "ELOOP");
        EXPECT_EQ(shown("fresh"), step.fresh);
    }

    ASSERT_EQ(std::rename((folder + ".aside").c_str(), folder.c_str()), 0);
    const uint64_t stored = *repositoriesChangeCount();
    ASSERT_TRUE(followStoredChanges());
    EXPECT_EQ(*repositoriesChangeCount(), stored);
    EXPECT_EQ(shown("kept"), "served");
    EXPECT_EQ(shown("looped"), "ELOOP");
    EXPECT_EQ(shown("fresh"), "ENOENT");
}

// An update reads again only the entries it must and gives the map a whole
// build gives: names freed and taken by a rename, a row removed, a row
// made, folders made, emptied and moved, in id order with the mirror
// first. Each change places the entries it changed alone, in a folder too,
// and a row left out for the mirror's name stays out; only where a name
// taken decides between two rows is every entry placed anew.
TEST(RepoMap, AnUpdateGivesWhatAWholeBuildGives) {
    OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "alice"));
    std::vector<uint64_t> ids;
    for (const char* name : {"a", "b", "mir", "c/d", "c/e"}) ids.push_back(ownedRow(name).id);
    ASSERT_TRUE(hydrateMap());
    // What a map shows, in its order.
    struct Walk {
        static void run(const RepoMap& map, std::string& out) {
            for (const auto& slot : map.slots) {
                out += slot->segment;
                if (slot->node.isFolder()) {
                    out += "/(";
                    run(*std::get<0>(slot->node.payload), out);
                    out += ")";
                } else {
                    const RepoEntry& e = slot->node.entry();
                    out += "=" + std::to_string(e.row_id) + ":" + e.description + ":" + e.headid.value_or("-") + ":" +
                           std::to_string(static_cast<int>(e.access_readme));
                }
                out += " ";
            }
        }
    };
    auto shown = [] {
        RepoMapHold hold;
        std::string out;
        Walk::run(rootRepoMap(), out);
        return out;
    };
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath(m.data).c_str(), &other), SQLITE_OK);
    auto elsewhere = [&](const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    const std::string id0 = std::to_string(ids[0]), id1 = std::to_string(ids[1]), id2 = std::to_string(ids[2]),
                      id3 = std::to_string(ids[3]), id4 = std::to_string(ids[4]);
    auto sql = [&](std::string text) { return [&, text] { elsewhere(text); }; };
    auto named = [&](std::string id, std::string name) {
        return sql("update repositories set name = '" + name + "' where id = " + id);
    };
    constexpr uint64_t kEvery = UINT64_MAX;  // every entry the new map holds
    struct Step {
        const char* what;
        std::function<void()> change;
        uint64_t read;
        uint64_t placed;
    } steps[] = {
        {"a description", sql("update repositories set description = 'words' where id = " + id1), 1, 1},
        {"in the folder c", sql("update repositories set description = 'deep' where id = " + id4), 1, 1},
        {"left out for the mirror", sql("update repositories set description = 'hidden' where id = " + id2), 1, 0},
        {"an access level", sql("update repositories set access_readme = 'off' where id = " + id0), 1, 1},
        // A row left out for its name may come in when a name moves: the
        // map cannot tell which, and is assembled whole.
        {"the mirror's row moves out of its way, first in c", named(id2, "c/m"), 1, kEvery},
        {"\"a\" freed", named(id0, "x"), 1, 1},
        {"and taken by b", named(id1, "a"), 1, 1},
        {"c/d gone, c stays a folder", sql("delete from repositories where id = " + id3), 0, 0},
        {"into a folder of later rows, which moves to the front", named(id0, "c/a0"), 1, 1},
        {"into a new folder", named(id1, "n/new"), 1, 1},
        {"out of the last entry of a folder", named(id1, "top"), 1, 1},
        {"onto a name freed in the same batch",
         sql("update repositories set name = 'y' where id = " + id4 + "; update repositories set name = 'c/e' where id = " + id2),
         2, 2},
        {"a new row in a folder", [&] { ownedRow("c/new"); }, 1, 1},
        {"a new row in a new folder", [&] { ownedRow("fresh/one"); }, 1, 1},
        {"renamed and back", sql("update repositories set name = 'q' where id = " + id1 + "; update repositories set name = 'top' where id = " + id1), 1, 1},
        // Names an older build or an operator stored: which row keeps one is
        // the build's order to decide.
        {"onto a name taken", named(id0, "top"), 1, kEvery},
        {"the one left out moves away", named(id1, "top2"), 1, kEvery},
    };
    auto entries = [] {
        struct Count {
            static uint64_t run(const RepoMap& map) {
                uint64_t n = 0;
                for (const auto& slot : map.slots) n += slot->node.isFolder() ? run(*std::get<0>(slot->node.payload)) : 1;
                return n;
            }
        };
        RepoMapHold hold;
        return Count::run(rootRepoMap());
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const RepoMapCounts before = repoMapCounts();
        step.change();
        ASSERT_TRUE(followStoredChanges());
        EXPECT_EQ(repoMapCounts().entriesRead - before.entriesRead, step.read);
        EXPECT_EQ(repoMapCounts().wholeBuilds, before.wholeBuilds);
        EXPECT_EQ(repoMapCounts().entriesPlaced - before.entriesPlaced, step.placed == kEvery ? entries() : step.placed);
        const std::string updated = shown();
        ASSERT_TRUE(hydrateMap());
        EXPECT_EQ(updated, shown());
    }
    sqlite3_close(other);
}

// A start reads the repositories on several threads. Each entry still gets
// its own HEAD and the committer's time of its HEAD commit, whatever form
// HEAD takes, and the map is the one a later whole build, read on one
// thread, gives.
TEST(RepoMap, AStartReadsEveryKindOfHeadAsALaterBuildDoes) {
    OneMirror m;
    ASSERT_TRUE(createUser("test", "1", "alice"));
    const std::string kinds = m.t.sub("kinds");
    ::mkdir(kinds.c_str(), 0755);
    FixtureRepo src = FixtureRepo::init(kinds + "/src");
    src.write("a.txt", "a\n");
    // Authors dated apart from committers: the lists show the committer's.
    auto commitAt = [&](const std::string& committed, const std::string& message) {
        auto env = FixtureRepo::gitEnv();
        env["GIT_AUTHOR_DATE"] = "1600000000 +0000";
        env["GIT_COMMITTER_DATE"] = committed;
        test::runCommand({"git", "-C", src.path(), "commit", "-q", "--allow-empty", "-m", message}, "", env);
        return src.head();
    };
    const std::string one = commitAt("1700000000 +0530", "one");
    const std::string two = commitAt("1710000000 -0800", "two");
    const std::string tree = test::trimmed(src.git({"rev-parse", "HEAD^{tree}"}));
    const DateTime oneAt{0, 2023, 20, 43, 3, 14, 10, 330};  // 2023-11-15 03:43:20 +05:30
    const DateTime twoAt{0, 2024, 0, 0, 8, 8, 2, -480};     // 2024-03-09 08:00:00 -08:00
    const std::string absent(40, 'e');

    auto bare = [&](const std::string& name) { return FixtureRepo::init(kinds + "/" + name, true); };
    // HEAD through packed-refs (a bare clone packs its refs).
    test::runCommand({"git", "clone", "-q", "--bare", src.path(), kinds + "/packed"});
    // HEAD through a loose ref.
    src.git({"push", "-q", bare("loose").path(), one + ":refs/heads/main"});
    // A detached HEAD.
    test::runCommand({"git", "clone", "-q", "--bare", src.path(), kinds + "/detached"});
    test::writeFile(kinds + "/detached/HEAD", one + "\n");
    bare("unborn");
    // HEAD names a commit the store does not hold, or an object that is
    // no commit.
    test::writeFile(bare("absent").path() + "/refs/heads/main", absent + "\n");
    test::runCommand({"git", "clone", "-q", "--bare", src.path(), kinds + "/tree"});
    test::writeFile(kinds + "/tree/HEAD", tree + "\n");

    struct Kind {
        const char* folder;  // null: a row whose folder is not there
        std::optional<std::string> headid;
        std::optional<DateTime> at;
        bool headCommit;
    };
    const Kind table[] = {
        {"packed", two, twoAt, true},
        {"loose", one, oneAt, true},
        {"detached", one, oneAt, true},
        {"unborn", std::nullopt, std::nullopt, false},
        {"absent", absent, std::nullopt, false},
        {"tree", tree, std::nullopt, false},
        {nullptr, std::nullopt, std::nullopt, false},
    };
    // Enough rows for every start-up reader to take many.
    constexpr size_t kRows = 300;
    ::mkdir(process().ownedDir.c_str(), 0755);
    size_t folders = 0;
    for (size_t i = 0; i < kRows; ++i) {
        const Kind& kind = table[i % std::size(table)];
        const Repository row = ownedRow("r" + std::to_string(i), false);
        if (kind.folder == nullptr) continue;
        const auto uuid = formatUlid(row.uuid);
        std::filesystem::copy(kinds + "/" + kind.folder,
                              process().ownedDir + "/" + std::string(uuid.data(), uuid.size()),
                              std::filesystem::copy_options::recursive);
        ++folders;
    }

    auto shown = [] {
        RepoMapHold hold;
        std::string out;
        for (const auto& slot : rootRepoMap().slots) {
            const RepoEntry& e = slot->node.entry();
            out += slot->segment + "=" + e.headid.value_or("-");
            if (e.head_commit) {
                out += "@";
                if (const std::optional<DateTime>& at = e.head_commit->at)
                    out += std::to_string(at->year) + "-" + std::to_string(at->month) + "-" +
                           std::to_string(at->day) + " " + std::to_string(at->hour) + ":" +
                           std::to_string(at->minute) + ":" + std::to_string(at->second) + " " +
                           std::to_string(at->zone);
            }
            out += " ";
        }
        return out;
    };

    clear();
    const RepoMapCounts before = repoMapCounts();
    ASSERT_TRUE(hydrateMap());
    // The mirror and every row, each read once.
    EXPECT_EQ(repoMapCounts().entriesRead - before.entriesRead, kRows + 1);
    const std::string started = shown();
    {
        RepoMapHold hold;
        EXPECT_EQ(rootRepoMap().slots.size(), folders + 1);
        for (size_t i = 0; i < kRows; ++i) {
            const Kind& kind = table[i % std::size(table)];
            const std::string name = "r" + std::to_string(i);
            SCOPED_TRACE(name);
            RepoNode* node = rootRepoMap().find(name);
            if (kind.folder == nullptr) {
                EXPECT_EQ(node, nullptr);
                continue;
            }
            ASSERT_NE(node, nullptr);
            const RepoEntry& e = node->entry();
            EXPECT_EQ(e.headid, kind.headid);
            EXPECT_EQ(e.head_commit.has_value(), kind.headCommit);
            if (e.head_commit) {
                EXPECT_EQ(e.head_commit->at, kind.at);
            }
        }
    }
    ASSERT_TRUE(hydrateMap());
    EXPECT_EQ(shown(), started);
}

// A worker keeps the last folders it opened for its next requests, and no
// more once its hold ends; an entry read again (a mirror's folder made
// anew, then told) opens its folder again instead of the one kept.
TEST(RepoMap, AWorkerKeepsItsLastFoldersAndOpensAReadEntryAgain) {
    OneMirror m;
    ASSERT_TRUE(hydrateMap());
    auto inodeOf = [](int fd) {
        struct stat st;
        EXPECT_EQ(::fstat(fd, &st), 0);
        return st.st_ino;
    };
    auto dirOf = [](const RepoEntry& e) {
        Result<int> dir = repoDir(e);
        return dir ? *dir : -1;
    };
    int first = -1;
    ino_t before = 0;
    {
        RepoMapHold hold;
        Result<int> dir = repoDir(rootRepoMap().find("mir")->entry());
        ASSERT_TRUE(dir);
        first = *dir;
        before = inodeOf(first);
    }
    {
        RepoMapHold hold;
        EXPECT_EQ(dirOf(rootRepoMap().find("mir")->entry()), first);
    }

    // The folder made anew under its name, as a clone put in place is.
    std::filesystem::rename(m.clone(), m.clone() + ".aside");
    test::runCommand({"git", "clone", "-q", "--mirror", m.url, m.dirName}, process().mirrorDir);
    {
        RepoMapHold hold;
        ASSERT_TRUE(refreshEverywhere(rootRepoMap().find("mir")->entry()));
    }
    {
        RepoMapHold hold;
        Result<int> dir = repoDir(rootRepoMap().find("mir")->entry());
        ASSERT_TRUE(dir);
        EXPECT_NE(inodeOf(*dir), before);
        struct stat now;
        ASSERT_EQ(::stat(m.clone().c_str(), &now), 0);
        EXPECT_EQ(inodeOf(*dir), now.st_ino);
    }

    // More folders in one hold than a worker keeps: all open until it ends,
    // the ones asked for last kept after it.
    std::vector<RepoEntry> others(kKeptRepoDirs + 2);
    std::vector<int> fds;
    // Earlier requests of this thread (or tests of this process) may have
    // left folders kept.
    const size_t keptBefore = keptRepoDirs();
    {
        RepoMapHold hold;
        for (RepoEntry& e : others) {
            e.dir_name = m.clone();
            Result<int> dir = repoDir(e);
            ASSERT_TRUE(dir);
            fds.push_back(*dir);
        }
        for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
        EXPECT_EQ(keptRepoDirs(), keptBefore + others.size());
    }
    EXPECT_EQ(keptRepoDirs(), kKeptRepoDirs);
    RepoMapHold hold;
    for (size_t i = 2; i < others.size(); ++i) EXPECT_EQ(dirOf(others[i]), fds[i]) << i;
    EXPECT_EQ(keptRepoDirs(), kKeptRepoDirs);
}

}  // namespace
}  // namespace mk
