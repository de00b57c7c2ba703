// Pages no route declares costly, from outside, where their cost is in long
// loops rather than in object reads: a README costly to render (about 2 s
// of CPU time on the machine this was written on), the branches page of
// 50,000 branches (0.5 s) and the tags page of 20,000 tags (3 s), all on
// one commit, and a column of the column browser over a folder of 100,000
// entries (0.1 s). With the one place held (two workers) and the CPU time
// a request may spend without a place made small (MK_COSTLY_CPU_MS), each
// stops at the checkpoint of its loop, having spent no more than a few
// clock ticks past that bound, where the README's and the column's pages
// once answered 200 past it and the lists stopped only at an object read
// past their refs. Stopped, it waits for the place without its worker; the
// place given back, it is served again with the place from its start and
// answers whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pages/test/held_run.h"
#include "pages/test/parked.h"
#include "pages/test/owned_server.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

constexpr int kBranches = 50000;
constexpr int kTags = 20000;
constexpr int kFolderEntries = 100000;
// What a request may spend without a place (small: the column costs a
// few times it), and the ticks past it a stop may take: the checkpoints'
// own spacing (a buffer of the body, 256 lines or nodes of a README, 4,096
// entries of a folder, a megabyte of an object inflated), the ticks the
// clock counts in, and what the server's other threads do meanwhile.
constexpr int kCpuFreeMs = 10;
constexpr long kFewTicks = 6;

// A README that costs its render far more than a cheap page: many short
// paragraphs, each with emphasis, a code span and a link, which the parser
// and the writer both walk node by node. The last paragraph says it is
// the last.
std::string costlyReadme() {
    std::string out;
    for (int i = 0; i < 60000; ++i)
        out += "Line " + std::to_string(i) + " has *some* _emphasis_, `code` and [a link](https://example.org/" +
               std::to_string(i) + ").\n\n";
    out += "The last paragraph.\n";
    return out;
}

// `count` refs named `prefix` and a number, every one at `commit`: the
// packed-refs file git would write for them, written in one step.
std::string packedRefs(const std::string& commit, const std::string& prefix, int count) {
    std::string out = "# pack-refs with: peeled fully-peeled sorted \n";
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%06d", i);
        out += commit + " " + prefix + name + "\n";
    }
    return out;
}

class CostlyCheckpointsE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const std::string at = dir_->sub("fixture");
        // Made once per build: one fast-import of the README and the folder,
        // then a copy with its branches and one with its tags, each a
        // packed-refs file written whole.
        test::FixtureValues v;
        if (!test::cachedFixture("CostlyCheckpointsE2E", at, v, [](const std::string& into, test::FixtureValues& out) {
                const test::FixtureRepo w = test::FixtureRepo::init(into + "/work");
                test::HistoryStream h;
                test::HistoryStream::Files files = {{"README.md", costlyReadme()}};
                char name[16];
                for (int i = 0; i < kFolderEntries; ++i) {
                    std::snprintf(name, sizeof name, "f%06d", i);
                    files.emplace_back(std::string("big/") + name, "");
                }
                h.commit("main", "root", 1700000000, files);
                h.run(w);
                const std::string commit = test::trimmed(w.git({"rev-parse", "main"}));
                out.set("folder", test::trimmed(w.git({"rev-parse", "main:big"})));
                // The held run's own repository: its .patch is small.
                const test::FixtureRepo held = test::FixtureRepo::init(into + "/held");
                held.write("a.txt", "a\n");
                out.set("held", held.commit("root"));
                const std::pair<std::string, std::string> copies[] = {
                    {"heads", packedRefs(commit, "refs/heads/b", kBranches)},
                    {"tags", packedRefs(commit, "refs/tags/t", kTags)},
                };
                for (const auto& [copy, refs] : copies) {
                    test::runCommand({"cp", "-r", w.path() + "/.git", into + "/" + copy + ".git"});
                    test::writeFile(into + "/" + copy + ".git/packed-refs", refs);
                }
            }))
            return;
        held_ = v.get("held");
        folder_ = v.get("folder");
        test::OwnedServerOptions options;
        // Two workers, one place. The pages are served one after another
        // once the place is free, each its whole loop: under the sanitizers
        // on a busy machine the first three take longer than a page may
        // wait by default, so the waits' bounds, which the test does not
        // check, are out of its way.
        options.args = {"--nproc", "2", "--costly-places", "1"};
        // The README (4 MB, its page several times that) is within what a
        // file page shows.
        options.env = {{"MK_COSTLY_CPU_MS", std::to_string(kCpuFreeMs)},
                       {"MK_SHOWN_FILE_BOUND", "16777216,500000"}};
        server_ = new test::OwnedServer(*dir_,
                                        {{"held", at + "/held/.git"},
                                         {"work", at + "/work/.git"},
                                         {"heads", at + "/heads.git"},
                                         {"tags", at + "/tags.git"}},
                                        test::waitsAside(options));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->port() != 0) << "the server did not start"; }

    struct Page {
        std::string path, extra;
        // Fails the test unless the answer is whole: what only its end, or
        // every row of it, shows.
        std::function<void(const std::string&)> whole;
    };
    static std::vector<Page> pages() {
        return {
            {"/work/", "",
             [](const std::string& body) {
                 EXPECT_NE(body.find("<p>The last paragraph.</p>"), std::string::npos);
                 EXPECT_EQ(test::count(body, "<em>some</em>"), 60000u);
             }},
            {"/heads/heads/", "",
             [](const std::string& body) { EXPECT_EQ(test::branchNames(body).size(), size_t(kBranches) + 1); }},
            {"/tags/tags/", "",
             [](const std::string& body) {
                 EXPECT_EQ(test::count(body, ">t0"), size_t(kTags));
                 EXPECT_NE(body.find(">t019999<"), std::string::npos);
             }},
            {"/work/miller/main/" + folder_ + "?name=big&prefix=%2Fbig", "hx-request: true\r\n",
             [](const std::string& body) {
                 EXPECT_NE(body.find(">f000999<"), std::string::npos) << body.substr(0, 2000);
                 EXPECT_NE(body.find(std::to_string(kFolderEntries - 1000) + " more entries are"), std::string::npos);
             }},
        };
    }

    // The server's own CPU ticks since `before`.
    static long ticksSince(long before) { return long(test::processTicks(server_->server().pid()).own) - before; }
    static long ticksNow() { return long(test::processTicks(server_->server().pid()).own); }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::OwnedServer* server_ = nullptr;
    static inline std::string held_, folder_;
};

TEST_F(CostlyCheckpointsE2E, EachLongLoopStopsAtItsCheckpointThenFinishesOnceAPlaceIsFree) {
    const long tick = sysconf(_SC_CLK_TCK);
    const long boundTicks = (kCpuFreeMs * tick + 999) / 1000;
    std::vector<int> waiting;
    {
        test::HeldRun holder(*server_, "held", held_);
        ASSERT_TRUE(holder.held()) << server_->server().log();
        // Each first: nothing of it (the refs parsed, the folder read) is in
        // a cache yet. Each stops at its checkpoint and waits there for the
        // place, without its worker, having spent nothing past it.
        for (const Page& p : pages()) {
            SCOPED_TRACE(p.path);
            const size_t parked = test::parkedSoFar(server_->server());
            const long before = ticksNow();
            const int s = test::sendGet(server_->port(), p.path, p.extra);
            ASSERT_GE(s, 0);
            waiting.push_back(s);
            ASSERT_TRUE(test::parkedAtLeast(server_->server(), parked + 1)) << server_->server().log();
            EXPECT_LE(ticksSince(before), boundTicks + kFewTicks) << "spent past its checkpoint";
            EXPECT_TRUE(test::unanswered(s));
        }
        EXPECT_EQ(holder.release().status, 200);
    }
    // Their turns come with the place, held from their start: each finishes,
    // whole.
    const std::vector<Page> all = pages();
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].path);
        const test::HttpReply r = test::answerOf(waiting[i]);
        ASSERT_EQ(r.status, 200) << r.head << r.body.substr(0, 300);
        all[i].whole(r.body);
    }
    EXPECT_EQ(server_->server().log().find("costly work at its bound"), std::string::npos) << "nothing was refused";
}

}  // namespace
}  // namespace mk
