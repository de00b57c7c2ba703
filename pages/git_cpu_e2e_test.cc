// git's work behind a page from outside: a commit whose diff costs git
// seconds of CPU, which each view stops at the bound (1 s here) and says
// so, once in the log; and renames, which stay renames in the .patch
// however large the renamed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// `lines` lines, each one of 1,024 short values drawn from `seed`: two
// such files share every value hundreds of times in no order, which git's
// line diff cannot settle by the cheap cases (common ends, lines found on
// one side only). 600,000 lines cost git 7.5 s of CPU on the machine this
// was written on, and a few seconds on any other: far past a bound of 1 s,
// in 2.2 MB (1 MB packed) a version.
std::string shuffledLines(uint64_t seed, size_t lines) {
    std::string out;
    out.reserve(lines * 4);
    uint64_t x = seed;
    char buf[8];
    for (size_t i = 0; i < lines; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const int n = std::snprintf(buf, sizeof buf, "%x\n", static_cast<unsigned>((x >> 33) % 1024));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The bound checked here is git's CPU time, never the time on the clock:
// every server has the waits' bounds, a page's git run's deadline among
// them, out of the way (test::waitsAside), so that a busy machine, which
// stretches a second of git's CPU over many, never answers a view at the
// deadline instead.

// The milliseconds of CPU of each log line that says a run at `commit`
// was stopped at its bound of 1 s.
std::vector<long> stoppedRuns(const std::string& log, const std::string& what, const std::string& commit) {
    const std::regex line(what + " in 'cpu' at commit " + commit +
                          R"re( stopped at its bound of 1 s of CPU \(([0-9]+) ms used\))re");
    std::vector<long> out;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out.push_back(std::stol((*it)[1]));
    return out;
}

const std::string kCutLine =
    "[cut: git stopped at its bound of 1 s of CPU time for one view; the rest of this commit's diff is not here]\n";
// What a plain form held whole answers, 503, when its git was stopped.
const std::string kCutAnswer =
    "503 Service Unavailable\ngit stopped at its bound of 1 s of CPU time for one view before this commit's diff "
    "was whole; no part of it is sent\n";

class GitCpuBoundE2E : public test::OwnedServerSuite<GitCpuBoundE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("heavy.txt", shuffledLines(1, 600000));
        w.write("small.txt", "one\n");
        w.commit("root");
        // git writes the diff of a.txt, hundreds of kilobytes, before it
        // starts on heavy.txt; format-patch writes the message, tens of
        // kilobytes, before the files' stat.
        std::string added, message = "a file added, and every line moved\n\n";
        for (int i = 0; i < 20000; ++i) added += "added line " + std::to_string(i) + "\n";
        for (int i = 0; i < 400; ++i) message += "message line " + std::to_string(i) + std::string(50, '.') + "\n";
        w.writeAll({{"a.txt", added}, {"heavy.txt", shuffledLines(3, 600000)}});
        afterA_ = w.commit(message);
        w.write("heavy.txt", shuffledLines(2, 600000));
        heavy_ = w.commit("every line moved");
        w.write("small.txt", "one\ntwo\n");
        small_ = w.commit("one line more");
        // The blame page would otherwise refuse a file of 600,000 lines
        // before it ran git.
        serve({{"cpu", w.path() + "/.git"}},
              test::waitsAside({.env = {{"MK_GIT_CPU_BOUND", "1"},
                                        {"MK_BLAME_CPU_BOUND", "1"},
                                        {"MK_SHOWN_FILE_BOUND", "1073741824,4294967295"}}}));
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static pid_t pid() { return server_->server().pid(); }
    static std::string log() { return server_->server().log(); }

    static inline std::string heavy_, small_, afterA_;
};

// Each git run stops at the bound, by its own CPU ticks as the kernel and
// the log count them: the plain forms answer 503 with why and nothing of
// what git wrote, the page lists the file by its heading under a notice,
// the blame answers why it has none. Each view logs its
// repository and commit once, and a repeat visit of the page runs no git.
TEST_F(GitCpuBoundE2E, EachViewStopsAtTheBoundAndSaysSo) {
    struct View {
        std::string path, logged;
        int status;
        std::string says;  // the answer ends with it (a form) or holds it
    };
    const std::string base = "/cpu/commit/" + heavy_;
    const std::vector<View> views = {
        {base + ".stat", "the commit's .stat", 503, kCutAnswer},
        {base + ".diff", "the commit's .diff", 503, kCutAnswer},
        {base + ".patch", "the commit's .patch", 503, kCutAnswer},
        {base, "the commit page's diff", 200,
         "git stopped computing this commit's diff at its bound of 1 s of CPU time for one view: the diffs of 1 of "
         "its files are left out."},
        {"/cpu/blame/main/heavy.txt", "blame", 503,
         "git stopped at its bound of 1 s of CPU time for one view before this page was ready"},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.path);
        const long before = long(test::processTicks(pid()).reaped);
        const test::HttpReply r = test::httpGet(port(), v.path);
        const long ticks = long(test::processTicks(pid()).reaped) - before;
        EXPECT_EQ(r.status, v.status) << r.body.substr(0, 300);
        if (v.path.find('.', base.size()) != std::string::npos) {
            // Held, and told with its length.
            EXPECT_EQ(r.body, v.says);
            EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << r.head;
        } else {
            EXPECT_NE(r.body.find(v.says), std::string::npos) << r.body.substr(0, 300);
        }
        // Logged once, with git's own CPU time: the bound, not the minutes
        // the whole run would take.
        const std::string commit = v.logged == "blame" ? small_ : heavy_;
        std::vector<long> runs;
        ASSERT_TRUE(test::eventually([&] { return !(runs = stoppedRuns(log(), v.logged, commit)).empty(); }))
            << log();
        ASSERT_EQ(runs.size(), 1u) << log();
        // The time told is the one the bound was judged by: never below the
        // bound the run was stopped at.
        EXPECT_GE(runs[0], 1000);
        EXPECT_LT(runs[0], 2000);
        const long tick = sysconf(_SC_CLK_TCK);
        EXPECT_GE(ticks, tick * 3 / 4);
        EXPECT_LT(ticks, tick * 2);
    }
    // Content a push made met a bound: the warnings say so, and no line
    // tells a fault of the server (the blame's 503 included).
    for (const std::string& line : test::lines(log())) EXPECT_FALSE(line.starts_with("error")) << line;
    // The page's texts are kept: the other layout runs no git and logs
    // nothing more.
    const long before = long(test::processTicks(pid()).reaped);
    const test::HttpReply split = test::httpGet(port(), base + "?diff=split");
    EXPECT_EQ(split.status, 200);
    EXPECT_NE(split.body.find("git stopped computing this commit's diff"), std::string::npos);
    EXPECT_EQ(long(test::processTicks(pid()).reaped), before);
    EXPECT_EQ(stoppedRuns(log(), "the commit page's diff", heavy_).size(), 1u);
}

// A form already on its way when git is stopped (past what the server
// holds of an answer, here 4 KiB: the diff of a.txt, the patch's message
// come first) has sent its 200: it is cut, without its last chunk, so that neither a reader of
// the chunks nor curl takes it for the whole. One whose git wrote nothing
// yet is still held, and answered 503.
TEST_F(GitCpuBoundE2E, AFormOnItsWayIsCutAndOneHeldIs503) {
    const test::TempDir own;
    test::OwnedServer server(own, {{"cpu", work_->path() + "/.git"}},
                             test::waitsAside({.env = {{"MK_GIT_CPU_BOUND", "1"},
                                                       {"MK_HELD_ANSWER_BOUND", "4096"},
                                                       {"MK_SHOWN_FILE_BOUND", "1073741824,4294967295"}}}));
    ASSERT_NE(server.port(), 0u);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/cpu/commit/";
    const std::pair<std::string, std::string> forms[] = {{".diff", "+added line 0\n"},
                                                         {".patch", "message line 0...."}};
    for (const auto& [form, first] : forms) {
        SCOPED_TRACE(form);
        const test::HttpReply cut = test::httpGet(server.port(), "/cpu/commit/" + afterA_ + form);
        EXPECT_EQ(cut.status, 200) << cut.head;
        EXPECT_TRUE(cut.chunked) << cut.head;
        EXPECT_FALSE(cut.whole);
        EXPECT_GT(cut.body.size(), 4096u);
        EXPECT_NE(cut.body.find(first), std::string::npos) << cut.body.substr(0, 300);
        const test::CommandResult curl =
            test::runCommand({"curl", "-sS", "-o", "/dev/null", "--max-time", "300", url + afterA_ + form}, "", {}, false);
        EXPECT_NE(curl.status, 0) << curl.err;

        const test::HttpReply held = test::httpGet(server.port(), "/cpu/commit/" + heavy_ + form);
        EXPECT_EQ(held.status, 503) << held.head;
        EXPECT_EQ(held.body, kCutAnswer);
    }
    // Each stop told once, as a warning; no error follows a cut.
    const std::string log = server.server().log();
    for (const std::string what : {"the commit's .diff", "the commit's .patch"}) {
        EXPECT_EQ(stoppedRuns(log, what, afterA_).size(), 2u) << log;
        EXPECT_EQ(stoppedRuns(log, what, heavy_).size(), 1u) << log;
    }
    for (const std::string& line : test::lines(log)) EXPECT_FALSE(line.starts_with("error")) << line;
}

// What git was stopped in is never kept for the next view: each view of a
// cut form, or of a blame with none to show, runs git again to the bound
// and says so again.
TEST_F(GitCpuBoundE2E, ACutViewIsNeverKept) {
    struct View {
        std::string path, logged, commit;
        int status;
    };
    const std::vector<View> views = {
        {"/cpu/commit/" + heavy_ + ".diff", "the commit's .diff", heavy_, 503},
        {"/cpu/blame/main/heavy.txt", "blame", small_, 503},
    };
    const long tick = sysconf(_SC_CLK_TCK);
    for (const View& v : views) {
        SCOPED_TRACE(v.path);
        const size_t logged = stoppedRuns(log(), v.logged, v.commit).size();
        for (size_t view = 1; view <= 2; ++view) {
            const long before = long(test::processTicks(pid()).reaped);
            const test::HttpReply r = test::httpGet(port(), v.path);
            EXPECT_EQ(r.status, v.status);
            EXPECT_GE(long(test::processTicks(pid()).reaped) - before, tick * 3 / 4);
            ASSERT_TRUE(test::eventually([&] { return stoppedRuns(log(), v.logged, v.commit).size() == logged + view; }))
                << log();
        }
    }
}

// A commit whose diff costs git little is shown whole, with no cut line
// and nothing logged.
TEST_F(GitCpuBoundE2E, AnOrdinaryCommitStaysWhole) {
    const std::string old = small_ + "~";
    const size_t stopped = test::count(log(), "stopped at its bound");
    EXPECT_EQ(test::get200(port(), "/cpu/commit/" + small_ + ".diff"),
              work_->git({"diff-tree", "--patch", "--full-index", "--patience", old, small_}));
    EXPECT_EQ(test::get200(port(), "/cpu/commit/" + small_ + ".stat"),
              work_->git({"diff-tree", "--stat=2048", "--stat-graph-width=32", old, small_}));
    EXPECT_EQ(test::count(log(), "stopped at its bound"), stopped) << log();
}

// The empty tree over a folder of 100,000 empty files, its objects loose
// as a push of three objects leaves them: git opens and maps the one loose
// blob twice for each file it diffs, which costs it tens of seconds on a
// machine where mapping a file is slow, and about one on a fast one. Each
// view costs git at most the bound; what it answers is git's whole output,
// or what git wrote with the line that says it was cut and one log line.
class LooseTreeE2E : public test::OwnedServerSuite<LooseTreeE2E> {
  protected:
    static void SetUpTestSuite() {
        // A folder of 100,000 entries is seconds of git's own work to write:
        // made once per build, every run starts from its copy.
        test::FixtureValues v;
        if (!makeCachedWork("LooseTreeE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
                const std::string empty = test::trimmed(w.git({"hash-object", "-w", "--stdin"}));
                // A push carries the empty tree it names; git itself knows
                // it without it.
                w.git({"hash-object", "-w", "-t", "tree", "--stdin"});
                std::string entries;
                char name[16];
                for (int i = 0; i < 100000; ++i) {
                    std::snprintf(name, sizeof name, "f%06d", i);
                    entries += "100644 blob " + empty + "\t" + name + "\n";
                }
                const std::string list = w.path() + "/.git/entries";
                test::writeFile(list, entries);
                const std::string folder = test::trimmed(
                    test::runCommand({"sh", "-c", "exec git -C \"$1\" mktree <\"$2\"", "sh", w.path(), list}).out);
                test::writeFile(list, "040000 tree " + folder + "\tfolder\n");
                const std::string root = test::trimmed(
                    test::runCommand({"sh", "-c", "exec git -C \"$1\" mktree <\"$2\"", "sh", w.path(), list}).out);
                std::remove(list.c_str());
                const auto env = test::FixtureRepo::gitEnv();
                const std::string full = test::trimmed(
                    test::runCommand({"git", "-C", w.path(), "commit-tree", "-m", "full", root}, "", env).out);
                const std::string emptied = test::trimmed(
                    test::runCommand({"git", "-C", w.path(), "commit-tree", "-m", "emptied", "-p", full,
                                      "4b825dc642cb6eb9a060e54bf8d69288fbee4904"},
                                     "", env)
                        .out);
                w.git({"update-ref", "refs/heads/main", emptied});
                out.set("emptied", emptied);
            }))
            return;
        emptied_ = v.get("emptied");
        serve({{"loose", work_->path() + "/.git"}}, test::waitsAside({.env = {{"MK_GIT_CPU_BOUND", "1"}}}));
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static inline std::string emptied_;
};

TEST_F(LooseTreeE2E, EachViewCostsGitAtMostTheBound) {
    // Loose, as the shape needs.
    const std::string objects = work_->git({"count-objects", "-v"});
    ASSERT_TRUE(objects.starts_with("count: 6\n")) << objects;
    ASSERT_NE(objects.find("\nin-pack: 0\n"), std::string::npos) << objects;
    const std::string base = "/loose/commit/" + emptied_;
    const std::string old = emptied_ + "~";
    struct View {
        std::string suffix, logged;
        std::vector<std::string> whole;  // git's own run, when not cut
    };
    const std::vector<View> views = {
        {".stat", "the commit's .stat", {"diff-tree", "--stat=2048", "--stat-graph-width=32", old, emptied_}},
        {".diff", "the commit's .diff", {"diff-tree", "--patch", "--full-index", "--patience", old, emptied_}},
        {".patch", "the commit's .patch",
         {"format-patch", "--stdout", "--full-index", "--patience", old + "..." + emptied_}},
        {"", "the commit page's diff", {}},
    };
    const long tick = sysconf(_SC_CLK_TCK);
    const pid_t server = server_->server().pid();
    for (const View& v : views) {
        SCOPED_TRACE(v.suffix);
        const long before = long(test::processTicks(server).reaped);
        const test::HttpReply r = test::httpGet(port(), base + v.suffix);
        const long ticks = long(test::processTicks(server).reaped) - before;
        EXPECT_LT(ticks, tick * 2);
        const std::string logged = "warning(git): " + v.logged + " in 'loose' at commit " + emptied_;
        const std::string log = server_->server().log();
        // A form is answered whole, or not at all (held, as here).
        const bool cut = v.suffix.empty() ? r.body.find("git stopped computing this commit's diff") != std::string::npos
                                          : r.status == 503;
        EXPECT_EQ(r.status, v.suffix.empty() || !cut ? 200 : 503) << r.body.substr(0, 300);
        if (cut && !v.suffix.empty()) EXPECT_EQ(r.body, kCutAnswer);
        if (cut) {
            EXPECT_EQ(test::count(log, logged), 1u) << log;
        } else {
            EXPECT_EQ(test::count(log, logged), 0u) << log;
            if (!v.whole.empty()) {
                EXPECT_TRUE(r.body == work_->git(v.whole)) << r.body.substr(0, 300);
            }
        }
    }
}

// A file renamed in a commit, past the bound on the files shown (5 MB) or
// within it: the .patch is git's own format-patch, exact renames found
// whatever the size (git pairs them by their blobs' ids and reads neither
// file), similar files only within the bound (past it git would read both
// whole). The .diff never looks for renames, as git's diff-tree does not.
class RenamesE2E : public test::OwnedServerSuite<RenamesE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        const std::string line = "the same line of the large file, again and again\n";
        std::string big;
        while (big.size() < (size_t(6) << 20)) big += line;
        std::string small;
        for (int i = 0; i < 40; ++i) small += "line " + std::to_string(i) + " of a small file\n";
        w.write("big.txt", big);
        w.write("small.txt", small);
        w.commit("root");
        w.git({"mv", "big.txt", "moved.txt"});
        renamed_ = w.commit("renamed the large file");
        w.git({"mv", "moved.txt", "again.txt"});
        w.write("again.txt", big + "one more line\n");
        edited_ = w.commit("renamed the large file with a line more");
        w.git({"mv", "small.txt", "little.txt"});
        w.write("little.txt", small + "one more line\n");
        small_ = w.commit("renamed the small file with a line more");
        serve({{"ren", w.path() + "/.git"}}, test::waitsAside({}));
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static std::string formatPatch(const std::string& c, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"format-patch", "--stdout", "--full-index", "--patience"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(c + "~..." + c);
        return work_->git(args);
    }


    static inline std::string renamed_, edited_, small_;
};

TEST_F(RenamesE2E, PatchIsGitsOwnAndDiffLooksForNone) {
    struct Case {
        std::string commit, want;
    };
    const std::vector<Case> patches = {
        {renamed_, formatPatch(renamed_)},
        {small_, formatPatch(small_)},
        // Past the bound and not exact: deleted and created whole.
        {edited_, formatPatch(edited_, {"--no-renames"})},
    };
    // The fixture is what the cases say it is.
    ASSERT_NE(patches[0].want.find("\nrename from big.txt\nrename to moved.txt\n"), std::string::npos);
    ASSERT_NE(patches[1].want.find("\nrename from small.txt\nrename to little.txt\n"), std::string::npos);
    ASSERT_GT(patches[2].want.size(), size_t(12) << 20);
    for (const Case& c : patches) {
        SCOPED_TRACE(c.commit);
        const std::string got = test::get200(port(), "/ren/commit/" + c.commit + ".patch");
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_TRUE(got == c.want) << got.substr(0, 2000);
    }
    const std::string diff = test::get200(port(), "/ren/commit/" + renamed_ + ".diff");
    EXPECT_TRUE(diff == work_->git({"diff-tree", "--patch", "--full-index", "--patience", renamed_ + "~", renamed_}));
    EXPECT_TRUE(diff.starts_with("diff --git a/big.txt b/big.txt\ndeleted file mode 100644\n")) << diff.substr(0, 300);
}

}  // namespace
}  // namespace mk
