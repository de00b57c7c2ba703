// Parts of a repository's folder that no reader may wait on or take for
// none: a FIFO where git keeps a file (nothing ever writes it), and a file
// git keeps whose content git cannot read (a HEAD of "x", a packed-refs
// that is a link to some other file). Each is named once a request, with
// the repository, the part and what is wrong, by the server that was
// running and by one started meanwhile; the workers stay free for every
// other page; nothing is stored as a move of HEAD; and no line of a file
// outside the repository reaches the log. Beside them, git's own form of a
// HEAD that is a symbolic link to the ref it names is served, cloned and
// pushed as git serves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "pages/test/every_page.h"
#include "pages/test/front_list.h"
#include "pages/test/owned_server.h"
#include "storage/test/raw_db.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::HttpReply;
using test::listed;
using test::toldLines;

constexpr char kPartOfWrongKind[] =
    "500 Internal Server Error\nthis repository cannot be read: part of its folder is not what git keeps there\n";

// Lines of a file outside every repository that packed-refs is linked to
// in a case below: none of them may ever be copied into the log.
const std::vector<std::string> kOutsideLines = {
    "outside-one:x:1000:1000:Someone Else:/home/one:/bin/sh",
    "outside-two:x:1001:1001::/home/two:/usr/sbin/nologin",
    "# a remark that is not git's",
};

class PartContentsE2E : public test::OwnedServerSuite<PartContentsE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        head_ = test::writeEveryPageHistory(w);
        auto spec = [&](const std::string& name) { return test::publicBareClone(name, w.path()); };
        test::OwnedRepoSpec linked = spec("linked");
        linked.push = AccessLevel::Public;
        test::OwnedRepoSpec unborn{"unborn", ""};
        unborn.push = AccessLevel::Public;
        unborn.pull = AccessLevel::Public;
        test::OwnedServerOptions options;
        // One worker: a part that held one would leave no other to answer.
        options.args = {"--nproc", "1"};
        serve({spec("fifos"), spec("contents"), linked, unborn, spec("other")}, options);
        if (port() == 0) return;
        for (const char* repo : {"linked", "unborn"}) server_->git(repo, {"config", "http.receivepack", "true"});
        // Their objects in a pack, for a case to put the index at fault.
        for (const char* repo : {"fifos", "contents"}) server_->git(repo, {"repack", "-a", "-d", "-q"});
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "A:\n" << server_->server().log();
    }

    static std::unique_ptr<test::Server> startAnother() {
        test::ServerConfig cfg;
        cfg.addDirs = false;
        cfg.args = {"--datadir", dir_->sub("data"), "--mirrordir", dir_->sub("mirrors"), "--owneddir",
                    dir_->sub("owned"), "--nproc", "1"};
        return std::make_unique<test::Server>(cfg);
    }
    static const std::string& folder(const std::string& name) { return server_->gitDir(name); }
    static std::vector<std::string> storedChanges() { return test::storedRepositoryChanges(dir_->sub("data")); }
    static std::string url(uint16_t port, const std::string& repo) {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + repo + ".git";
    }

    // A part of `repo` put at fault by `make` (the part moved aside first)
    // and then put back: `failing` answer the page's sentence and a clone is
    // refused, by the running server and one started meanwhile, each
    // request told by the one line `told` (after the folder), and the rest
    // of the site answered; nothing is stored for the fault, and once
    // mended the pages are served as before. The server started meanwhile
    // stops at once, no request left running.
    struct Fault {
        std::string part;
        std::function<void(const std::string&)> make;  // given the part's path
        std::string told;
        std::vector<std::string> failing;
        bool toldAtStart;
        // Whether git fails on it too, and the transfer is refused before
        // git runs: git passes over loose refs it cannot read.
        bool cloneRefused = true;
        // The part the line names, when not the one put at fault.
        std::string named = "";
    };
    static void checkFault(const std::string& repo, const Fault& c, const std::vector<std::string>& pages,
                           const std::vector<std::string>& before) {
        const std::string part = folder(repo) + "/" + c.part;
        const std::string away = folder(repo) + "/part-away";
        const std::vector<std::string> stored = storedChanges();
        ASSERT_EQ(::rename(part.c_str(), away.c_str()), 0) << part;
        c.make(part);
        std::unique_ptr<test::Server> b = startAnother();
        ASSERT_TRUE(b->running()) << b->log();
        const std::string line =
            "error: repository " + repo + ": '" + (c.named.empty() ? c.part : c.named) + "' in its folder '" +
            folder(repo) + "' " + c.told + "\n";
        EXPECT_EQ(test::count(b->log(), "skipping repository"), 0u) << b->log();
        EXPECT_EQ(test::count(b->log(), line), c.toldAtStart ? 1u : 0u) << b->log();
        for (test::Server* s : {&server_->server(), b.get()}) {
            SCOPED_TRACE(s->port());
            EXPECT_NE(listed(s->port(), repo), "absent");
            const size_t logBefore = s->log().size();
            for (const std::string& page : c.failing) {
                const HttpReply r = test::httpGet(s->port(), page);
                EXPECT_EQ(r.status, 500) << page << "\n" << r.head << r.body.substr(0, 300);
                EXPECT_EQ(r.body, kPartOfWrongKind) << page;
            }
            if (c.cloneRefused) {
                const test::CommandResult clone = test::runGitClient(
                    {"clone", "-q", url(s->port(), repo),
                     dir_->sub("clone-" + repo + "-" + std::to_string(s->port()) + "-" + std::to_string(serial_++))});
                EXPECT_NE(clone.status, 0);
                EXPECT_NE(clone.err.find("this repository cannot be read"), std::string::npos) << clone.err;
            }
            // The one worker is free: the rest of the site is answered.
            EXPECT_EQ(test::httpGet(s->port(), "/robots.txt").status, 200);
            test::get200(s->port(), "/other/log/");
            const std::string lines = s->log().substr(logBefore);
            const size_t requests = c.failing.size() + (c.cloneRefused ? 1 : 0);
            EXPECT_EQ(test::count(lines, line), requests) << lines;
            EXPECT_EQ(toldLines(lines), requests) << lines;
        }
        EXPECT_EQ(storedChanges(), stored);
        EXPECT_EQ(listed(port(), repo), "idle");

        std::filesystem::remove(part);
        ASSERT_EQ(::rename(away.c_str(), part.c_str()), 0);
        for (test::Server* s : {&server_->server(), b.get()}) {
            for (size_t i = 0; i < pages.size(); ++i)
                EXPECT_EQ(test::comparablePage(test::get200(s->port(), pages[i])), test::comparablePage(before[i]))
                    << pages[i];
            EXPECT_EQ(listed(s->port(), repo), "idle") << s->port();
        }
        EXPECT_EQ(b->stop(SIGTERM), 0);
        EXPECT_EQ(test::count(b->log(), "still running"), 0u) << b->log();
        for (const std::string& outside : kOutsideLines) {
            EXPECT_EQ(test::count(b->log(), outside), 0u) << outside;
            EXPECT_EQ(test::count(server_->server().log(), outside), 0u) << outside;
        }
    }

    static inline std::string head_;
    static inline int serial_ = 0;
};

void makeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// A FIFO where git keeps a file: HEAD, packed-refs (where a bare clone keeps
// HEAD's branch), config (read by git alone, so by the pages that run it
// and by a clone), and a pack's index. Opened by no reader in a way that
// waits: each is named as not a file but a FIFO, and the one worker goes
// on serving the rest.
TEST_F(PartContentsE2E, AFifoInAPartsPlaceIsNamedAndHoldsNoWorker) {
    const std::string repo = "fifos";
    const std::vector<std::string> pages = test::everyPageAndRefsOf(repo, head_);
    std::vector<std::string> before;
    for (const std::string& page : pages) before.push_back(test::get200(port(), page));
    ASSERT_EQ(listed(port(), repo), "idle");
    std::string idx;
    for (const auto& e : std::filesystem::directory_iterator(folder(repo) + "/objects/pack"))
        if (e.path().extension() == ".idx") idx = "objects/pack/" + e.path().filename().string();
    ASSERT_FALSE(idx.empty());
    std::vector<std::string> withoutTags = pages;
    std::erase(withoutTags, "/" + repo + "/tags/");
    const std::string told = "is not a file but a FIFO (ENODEV): its pages answer 500 until it is a file again";
    const Fault cases[] = {
        {"HEAD", makeFifo, told, pages, true},
        {"packed-refs", makeFifo, told, pages, true},
        // A blame not viewed before, so that git runs for it: one viewed is kept.
        {"config", makeFifo, told, {"/" + repo + "/blame/-/dir/b.txt"}, false},
        // The tags page of a repository without tags reads no object.
        {idx, makeFifo, told, withoutTags, false},
    };
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.part);
        checkFault(repo, c, pages, before);
    }
}

// A file whose content git cannot read: HEAD of "x" or naming something
// outside refs/ (git takes the folder for no repository), packed-refs of
// "x" or a link to a file outside that is none of git's. Never a HEAD that
// names nothing: a part at fault, its lines counted and never copied.
TEST_F(PartContentsE2E, APartOfContentGitCannotReadIsNamedNeverTakenForNone) {
    const std::string repo = "contents";
    const std::vector<std::string> pages = test::everyPageAndRefsOf(repo, head_);
    std::vector<std::string> before;
    for (const std::string& page : pages) before.push_back(test::get200(port(), page));
    ASSERT_EQ(listed(port(), repo), "idle");
    std::string outsideText;
    for (const std::string& l : kOutsideLines) outsideText += l + "\n";
    const std::string outside = dir_->sub("outside-file");
    test::writeFile(outside, outsideText);
    auto holding = [](std::string text) {
        return [text](const std::string& path) { test::writeFile(path, text); };
    };
    const std::string headTold =
        "holds what git cannot read as a ref (InvalidFormat): its pages answer 500 until it holds a ref or an object id "
        "again";
    const Fault cases[] = {
        {"HEAD", holding("x\n"), headTold, pages, true},
        {"HEAD", holding("ref: HEAD\n"), headTold, pages, true},
        {"packed-refs", holding("x\n"),
         "has 1 line git cannot read (InvalidFormat): its pages answer 500 until git can read it again", pages, true},
        {"packed-refs", [&](const std::string& path) { ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); },
         "has 2 lines git cannot read (InvalidFormat): its pages answer 500 until git can read it again", pages, true},
    };
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.part + " " + c.told.substr(0, 20));
        checkFault(repo, c, pages, before);
    }
}

// The store's parts of content git cannot read: the objects folder emptied
// or a link to a folder of other files, a pack's index of junk, refs/heads
// a link to a folder of files that are no refs. Each named as
// the wrong kinds are, by its path and what git cannot read in it.
TEST_F(PartContentsE2E, AStorePartOfContentGitCannotReadIsNamed) {
    const std::string repo = "contents";
    const std::vector<std::string> pages = test::everyPageAndRefsOf(repo, head_);
    std::vector<std::string> before;
    for (const std::string& page : pages) before.push_back(test::get200(port(), page));
    std::string idx;
    for (const auto& e : std::filesystem::directory_iterator(folder(repo) + "/objects/pack"))
        if (e.path().extension() == ".idx") idx = "objects/pack/" + e.path().filename().string();
    ASSERT_FALSE(idx.empty());
    // A folder of files that are none of git's, as a link to a system
    // folder finds: one shorter than an id, one of a password file's line.
    const std::string others = dir_->sub("others");
    ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
    test::writeFile(others + "/short", "short\n");
    test::writeFile(others + "/long", kOutsideLines[0] + "\n");
    auto linkTo = [](std::string target) {
        return [target](const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); };
    };
    auto holding = [](std::string text) {
        return [text](const std::string& path) { test::writeFile(path, text); };
    };
    std::vector<std::string> withoutTags = pages;
    std::erase(withoutTags, "/" + repo + "/tags/");
    const std::string lacks = "holds no object, not even the commit HEAD names (MissingGitObject): its pages answer 500 until it "
        "holds it again";
    const Fault cases[] = {
        {"objects", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, lacks, withoutTags,
         false},
        {"objects", linkTo(others), lacks, withoutTags, false},
        {idx, holding("junk\n"),
         "holds what git cannot read as a pack index (UnexpectedIdxVersion): its pages answer 500 until git can read "
         "it again",
         withoutTags, false},
    };
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.part + " " + c.told.substr(0, 20));
        checkFault(repo, c, pages, before);
    }
    // Loose refs git passes over, warning of each: the transfer goes on,
    // and the page listing them names the first it cannot read.
    const Fault heads{"refs/heads", linkTo(others),
                      "holds what git cannot read as a ref (InvalidFormat): its pages answer 500 until it holds a ref "
                      "or an object id again",
                      {"/" + repo + "/heads/"}, false, false, "refs/heads/short"};
    checkFault(repo, heads, pages, before);
}

// HEAD as git writes it under core.preferSymlinkRefs (and older gits
// did): a symbolic link whose text is "refs/heads/main". Over a branch
// only in packed-refs, as `git gc` leaves it, every page is served as
// before, by the running server and one started since, it is cloned, and a
// push lands, the link kept; over an unborn branch the empty repository is
// served, cloned and pushed to. Nothing of it is an error.
TEST_F(PartContentsE2E, GitsSymlinkHeadIsServedClonedAndPushed) {
    const std::string linked = folder("linked");
    struct stat st;
    ASSERT_NE(::stat((linked + "/refs/heads/main").c_str(), &st), 0) << "main is packed only";
    const std::vector<std::string> pages = test::everyPageAndRefsOf("linked", head_);
    std::vector<std::string> before;
    for (const std::string& page : pages) before.push_back(test::get200(port(), page));
    const size_t logBefore = server_->server().log().size();
    for (const std::string& repo : {"linked", "unborn"}) {
        const std::string head = folder(repo) + "/HEAD";
        ASSERT_EQ(::unlink(head.c_str()), 0);
        ASSERT_EQ(::symlink("refs/heads/main", head.c_str()), 0);
    }
    // git itself reads it so.
    EXPECT_EQ(server_->git("linked", {"symbolic-ref", "HEAD"}), "refs/heads/main\n");

    std::unique_ptr<test::Server> b = startAnother();
    ASSERT_TRUE(b->running()) << b->log();
    for (test::Server* s : {&server_->server(), b.get()}) {
        SCOPED_TRACE(s->port());
        for (size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(test::comparablePage(test::get200(s->port(), pages[i])), test::comparablePage(before[i]))
                << pages[i];
        EXPECT_EQ(listed(s->port(), "linked"), "idle");
        test::get200(s->port(), "/unborn/");
        const std::string into = dir_->sub("linked-clone-" + std::to_string(s->port()));
        const test::CommandResult clone = test::runGitClient({"clone", "-q", url(s->port(), "linked"), into});
        ASSERT_EQ(clone.status, 0) << clone.err;
        EXPECT_EQ(test::runCommand({"git", "-C", into, "rev-parse", "HEAD"}).out, head_ + "\n");
        const test::CommandResult empty = test::runGitClient(
            {"clone", "-q", url(s->port(), "unborn"), dir_->sub("unborn-clone-" + std::to_string(s->port()))});
        EXPECT_EQ(empty.status, 0) << empty.err;
    }

    work_->write("linked.txt", "pushed over a linked HEAD\n");
    const std::string pushed = work_->commit("linked");
    for (const std::string& repo : {"linked", "unborn"}) {
        SCOPED_TRACE(repo);
        const test::CommandResult push = test::runGitClient({"push", url(port(), repo), "main"}, work_->path());
        ASSERT_EQ(push.status, 0) << push.err;
        EXPECT_EQ(server_->git(repo, {"rev-parse", "HEAD"}), pushed + "\n");
        ASSERT_EQ(::lstat((folder(repo) + "/HEAD").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
        for (test::Server* s : {&server_->server(), b.get()}) {
            const std::string log = test::get200(s->port(), "/" + repo + "/log/");
            EXPECT_NE(log.find(pushed), std::string::npos) << s->port();
            EXPECT_EQ(listed(s->port(), repo), "idle") << s->port();
        }
    }
    EXPECT_EQ(b->stop(SIGTERM), 0);
    for (const std::string& log : {server_->server().log().substr(logBefore), b->log()}) {
        EXPECT_EQ(test::count(log, "error:"), 0u) << log;
        EXPECT_EQ(test::count(log, "warning:"), 0u) << log;
    }
}

}  // namespace
}  // namespace mk
