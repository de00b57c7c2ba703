// A page's git run past its deadline, from outside, with the deadline set
// short (MK_GIT_RUN_DEADLINE) and git held past it by the test: the served
// repository's objects/info/alternates is a FIFO, which git opens and
// reads until the test writes its end, so a run passes the deadline
// however fast the machine is, and ends only when the test says.
//
// The visitor is answered 503 with retry-after and the reason, and the log
// says so in one warning. A run whose result is kept (a blame, a commit's
// .stat, .diff and .patch) goes on after the answer, holding its costly
// place, and once it ends whole the next view is served from what it kept:
// with the FIFO still in place, any git run would be held again, so a 200
// says no git ran. A run past its bound in all is stopped and keeps
// nothing. The deadline is the bound checked; a view that waits for the
// place waits as long as the test holds it (test::waitsAside).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "pages/test/parked.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

const std::string kReason = "git took longer than one view waits for this page: try again in a moment";

// The lines of the log that say a fault of the server.
std::string errorLines(const std::string& log) {
    std::string out;
    for (const std::string& line : test::lines(log))
        if (line.starts_with("error")) out += line + "\n";
    return out;
}

struct Work {
    test::TempDir dir;
    test::FixtureRepo repo = test::FixtureRepo::init(dir.sub("work"));
    std::string root, second;
    Work() {
        repo.write("a.txt", "one\ntwo\nthree\n");
        repo.write("b.txt", "b\n");
        root = repo.commit("root");
        repo.write("a.txt", "one\n2\nthree\nfour\n");
        second = repo.commit("second");
    }
};

// Makes the served copy of `name` hold every git run in the open of its
// alternates, until release().
void holdGit(test::OwnedServer& server, const std::string& name) {
    const std::string info = server.gitDir(name) + "/objects/info";
    test::runCommand({"mkdir", "-p", info});
    ASSERT_EQ(::mkfifo((info + "/alternates").c_str(), 0600), 0);
}

// Lets the git run held in the open of the FIFO go on: it reads the end of
// an empty list. The FIFO stays, and holds the next run.
bool release(test::OwnedServer& server, const std::string& name) {
    const std::string fifo = server.gitDir(name) + "/objects/info/alternates";
    int end = -1;
    // Only an open with a reader waiting succeeds.
    if (!test::eventually([&] { return (end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        return false;
    ::close(end);
    return true;
}

void expectDeadlineAnswer(const test::HttpReply& r) {
    EXPECT_EQ(r.status, 503) << r.head << r.body.substr(0, 300);
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.header("x-error"), "GitRunDeadline");
    EXPECT_NE(r.body.find(kReason), std::string::npos) << r.body;
}

// Each view whose result is kept: answered 503 at the deadline, its git
// going on with the only costly place (another repository's costly view
// waits for it meanwhile, and is served once the run has ended), kept once
// it ends whole, and the next view served from it with no git run. The commit page keeps nothing: its git is
// stopped at the deadline, and the next view is held again.
TEST(GitDeadlineE2E, AKeptResultIsFinishedAfterItsVisitorIsAnswered) {
    Work w;
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", w.repo.path() + "/.git"}, {"other", w.repo.path() + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "4"},
                                               .env = {{"MK_GIT_RUN_DEADLINE", "2000"}, {"MK_COSTLY_PLACES", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    ASSERT_NO_FATAL_FAILURE(holdGit(server, "held"));

    const std::string& c = w.second;
    struct View {
        std::string path, logged;
        bool kept;
        std::string whole;  // the answer once kept, when it is git's own output
    };
    const std::vector<View> views = {
        {"/held/blame/" + c + "/a.txt", "blame", true, ""},
        {"/held/commit/" + c + ".diff", "the commit's .diff", true,
         w.repo.git({"diff-tree", "--patch", "--full-index", "--patience", c + "~", c})},
        {"/held/commit/" + c + ".stat", "the commit's .stat", true,
         w.repo.git({"diff-tree", "--stat=2048", "--stat-graph-width=32", c + "~", c})},
        {"/held/commit/" + c + ".patch", "the commit's .patch", true, ""},
        {"/held/commit/" + c, "the commit page's diff", false, ""},
    };
    // Another repository's costly views: one waiting while each run goes
    // on, and one for each run kept once it has ended, each new, so that
    // none is served from what an earlier one kept.
    const std::vector<std::string> waitingPaths = {"/other/blame/" + w.root + "/b.txt", "/other/blame/" + w.root + "/a.txt",
                                                   "/other/blame/" + c + "/b.txt", "/other/history/main/b.txt"};
    const std::vector<std::string> freePaths = {"/other/commit/" + c + ".diff", "/other/commit/" + c + ".stat",
                                                "/other/commit/" + c + ".patch", "/other/blame/" + c + "/a.txt"};
    size_t kept = 0;
    for (const View& v : views) {
        SCOPED_TRACE(v.path);
        const test::HttpReply first = test::httpGet(server.port(), v.path);
        expectDeadlineAnswer(first);
        const std::string passed = "warning(git): " + v.logged + " in 'held' at commit " + c +
                                   " passed its deadline of 2 s: its view is answered 503 with retry-after";
        std::string log = server.server().log();
        EXPECT_EQ(count(log, passed), 1u) << log;
        EXPECT_EQ(errorLines(log), "");
        if (!v.kept) {
            EXPECT_EQ(count(log, passed + ", and git was stopped"), 1u) << log;
            EXPECT_TRUE(test::eventually([&] { return test::childrenWith(pid, c).empty(); }));
            // Nothing kept: the next view runs git again, and is held again.
            expectDeadlineAnswer(test::httpGet(server.port(), v.path));
            EXPECT_EQ(count(server.server().log(), passed), 2u);
            continue;
        }
        EXPECT_EQ(count(log, passed + ", and git goes on to keep its result for the next view"), 1u) << log;
        // The run is still there after its answer, and holds the place.
        EXPECT_EQ(test::childrenWith(pid, c).size(), 1u);
        ASSERT_LT(kept, waitingPaths.size());
        const size_t parked = test::parkedSoFar(server.server());
        const int waiting = test::sendGet(server.port(), waitingPaths[kept]);
        ASSERT_GE(waiting, 0);
        ASSERT_TRUE(test::parkedAtLeast(server, parked + 1)) << server.server().log();
        EXPECT_TRUE(test::unanswered(waiting));

        ASSERT_TRUE(release(server, "held")) << "git is not reading the alternates";
        const std::string ended = v.logged + " in 'held' at commit " + c +
                                  " ended whole after its view was answered, and is kept for the next view";
        ASSERT_TRUE(test::eventually([&] { return count(server.server().log(), ended) == 1; }))
            << server.server().log();
        EXPECT_TRUE(test::eventually([&] { return test::childrenWith(pid, c).empty(); }));
        const test::HttpReply waited = test::answerOf(waiting);
        EXPECT_EQ(waited.status, 200) << waited.head << waited.body.substr(0, 300);

        const test::HttpReply next = test::httpGet(server.port(), v.path);
        EXPECT_EQ(next.status, 200) << next.head << next.body.substr(0, 300);
        if (!v.whole.empty()) {
            EXPECT_TRUE(next.body == v.whole) << next.body;
        }
        if (v.logged == "blame") {
            EXPECT_NE(next.body.find("four"), std::string::npos);
        }
        if (v.logged == "the commit's .patch") {
            EXPECT_TRUE(next.body.starts_with("From " + c)) << next.body;
        }
        EXPECT_EQ(count(server.server().log(), passed), 1u);
        // The place is free again.
        ASSERT_LT(kept, freePaths.size());
        const test::HttpReply other = test::httpGet(server.port(), freePaths[kept++]);
        EXPECT_EQ(other.status, 200) << other.head;
    }
    EXPECT_EQ(kept, freePaths.size());
    EXPECT_EQ(errorLines(server.server().log()), "");
}

// A run that never ends by itself (its store blocks it) is stopped at its
// bound in all after its visitor was answered: nothing is kept, its place
// is given back, and the next view runs git again.
TEST(GitDeadlineE2E, ARunHeldPastItsBoundInAllIsStoppedAndKeepsNothing) {
    Work w;
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", w.repo.path() + "/.git"}, {"other", w.repo.path() + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "4"},
                                               .env = {{"MK_GIT_RUN_DEADLINE", "1000"},
                                                       {"MK_GIT_RUN_FINISH_BOUND", "1500"},
                                                       {"MK_COSTLY_PLACES", "1"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    ASSERT_NO_FATAL_FAILURE(holdGit(server, "held"));
    const std::string& c = w.second;
    const std::string path = "/held/blame/" + c + "/a.txt";

    expectDeadlineAnswer(test::httpGet(server.port(), path));
    const std::string stopped = "warning(git): blame in 'held' at commit " + c +
                                " after its view was answered passed its bound of 1500 ms in all and was stopped; "
                                "nothing is kept";
    ASSERT_TRUE(test::eventually([&] { return count(server.server().log(), stopped) == 1; }))
        << server.server().log();
    EXPECT_TRUE(test::eventually([&] { return test::childrenWith(pid, c).empty(); }));
    EXPECT_EQ(test::httpGet(server.port(), "/other/commit/" + c + ".diff").status, 200);
    // Nothing kept: held again.
    expectDeadlineAnswer(test::httpGet(server.port(), path));
    EXPECT_EQ(errorLines(server.server().log()), "");
}

// A server stopped while a kept run goes on after its answer ends that
// run and says so in one line: nothing logs it as git's failure, and no
// thread of the run is left to write once the server has stopped. The run
// is held by the store until the stop, so it is surely going on then.
TEST(GitDeadlineE2E, AStopEndsARunGoingOnAfterItsAnswerAndSaysSo) {
    Work w;
    const test::TempDir own;
    test::OwnedServer server(own, {{"held", w.repo.path() + "/.git"}},
                             {.env = {{"MK_GIT_RUN_DEADLINE", "1000"}}});
    ASSERT_TRUE(server.server().running());
    ASSERT_NO_FATAL_FAILURE(holdGit(server, "held"));
    const std::string& c = w.second;
    expectDeadlineAnswer(test::httpGet(server.port(), "/held/commit/" + c + ".stat"));
    const std::string goesOn = "passed its deadline of 1 s: its view is answered 503 with retry-after, and git goes "
                               "on to keep its result for the next view";
    ASSERT_EQ(count(server.server().log(), goesOn), 1u) << server.server().log();
    ASSERT_EQ(test::childrenWith(server.server().pid(), c).size(), 1u);

    EXPECT_EQ(server.server().stop(SIGTERM), 0);
    const std::string log = server.server().log();
    EXPECT_EQ(count(log, "info: the stop ended 1 git run going on after its view was answered; nothing of it is kept"),
              1u)
        << log;
    EXPECT_EQ(count(log, "nothing is kept"), 0u) << log;
    EXPECT_EQ(count(log, "after its view was answered"), 1u) << log;
    EXPECT_EQ(errorLines(log), "");
    // The stop's line comes before the pool's end, and nothing of the run
    // after it.
    const size_t stopLine = log.find("the stop ended 1 git run");
    ASSERT_NE(stopLine, std::string::npos);
    EXPECT_EQ(log.find("(git)", stopLine), std::string::npos) << log.substr(stopLine);
}

}  // namespace
}  // namespace mk
