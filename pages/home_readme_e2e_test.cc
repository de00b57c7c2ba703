// The home page against READMEs that anyone who may push one can write:
// shapes whose cost once grew with the square of their size answer 200 with
// the README, one too large to render answers 200 with a notice that links
// the file, one of "<" and "&" costs about what prose of its size does, and
// one read on a phone keeps its short code spans whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "pages/test/peak_memory.h"
#include "support/fd.h"

namespace mk {
namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// 96 KB: 8,000 nested list items, then 80,000 blank lines that every item
// would take.
std::string nestedItems() { return repeat("+ ", 8000) + "x\n" + std::string(80000, '\n'); }

// 41 KB: ten tables of 600 columns, each with 850 rows of one cell.
std::string wideTables() {
    return repeat(repeat("a|", 600) + "\n" + repeat("-|", 600) + "\n" + repeat("x\n", 850) + "\n", 10);
}

// 7 MB of emphasis runs that never close: more nodes than a request may
// hold, although the file is within the bound on the files shown.
std::string emphasisRuns() { return repeat("*a _b ", (size_t(7) << 20) / 6); }

// A README read on a phone: a table whose short code spans share a row
// with a long sentence (so the table is squeezed to the window), a table of
// many short spans wider than a phone, with a link in its last cell, and a
// code span of one long word in a paragraph.
std::string phoneReadme() {
    return "# On a phone\n\n"
           "| name | what it is |\n|---|---|\n"
           "| `std::string_view` | a view of bytes that the parser reads and never copies, kept as long as "
           "the buffer it points into |\n"
           "| `id` | `a` short name beside `std::span` |\n\n"
           "| `one` | `two` | `three` | `four` | `five` | `six` | `seven` | last |\n"
           "|---|---|---|---|---|---|---|---|\n"
           "| `std::string_view` | `std::span` | `x` | `std::optional` | `std::vector` | `int` | "
           "`std::uint64_t` | [the end](#end) |\n\n"
           "A long code span: `" +
           std::string(90, 'c') + "` breaks rather than widen the page.\n";
}

// A block of 4 MB of code of "<" and "&", within the bound on the files
// shown, whose HTML writes it four and a half times over: past what the
// page may write (filePageBytes: 8 MiB and 50,000 rows' worth here).
std::string escapedCode() { return "```\n" + repeat(repeat("<&", 1000) + "\n", 2000) + "```\n"; }

// A bound on the files shown above the emphasis runs and below the last
// README, so that one README meets each limit.
constexpr size_t kBound = size_t(8) << 20;

class HomeReadmeE2E : public test::OwnedServerSuite<HomeReadmeE2E> {
  protected:
    static void SetUpTestSuite() {
        makeWork();
        std::vector<test::OwnedRepoSpec> repos;
        const std::pair<std::string, std::string> readmes[] = {
            {"nested", nestedItems()},
            {"tables", wideTables()},
            {"emphasis", emphasisRuns()},
            {"past", std::string(kBound + 1, 'p')},
            {"escaped", escapedCode()},
            {"phone", phoneReadme()},
        };
        for (const auto& [name, text] : readmes) {
            test::FixtureRepo r = test::FixtureRepo::init(dir_->sub(name));
            r.write("README.md", text);
            r.commit("readme");
            repos.push_back({name, r.path() + "/.git"});
        }
        // Two workers: two views of the costly READMEs hold both.
        serve(repos, {.args = {"--nproc", "2"}, .env = {{"MK_SHOWN_FILE_BOUND", std::to_string(kBound) + ",50000"}}});
    }
};

TEST_F(HomeReadmeE2E, CostlyShapesRenderInFull) {
    ASSERT_NE(port(), 0);
    const test::HttpReply nested = test::httpGet(port(), "/nested/");
    EXPECT_EQ(nested.status, 200) << nested.head;
    EXPECT_NE(nested.body.find("<div id=\"readme\""), std::string::npos);
    // The nesting stops at its cap; the deeper markers are text.
    EXPECT_EQ(test::count(nested.body, "<li>"), 32u);
    EXPECT_NE(nested.body.find("<li>+ + + "), std::string::npos);

    const test::HttpReply tables = test::httpGet(port(), "/tables/");
    EXPECT_EQ(tables.status, 200) << tables.head;
    EXPECT_EQ(test::count(tables.body, "<table>"), 10u);
    // The empty cells added to short rows are bounded for the whole README.
    EXPECT_LE(test::count(tables.body, "<td></td>"), size_t(1) << 16);
    EXPECT_LT(tables.body.size(), size_t(4) << 20);
}

// Two views of the costly READMEs hold both workers; the site still answers
// another request once they are done, and both views are whole. (Whether it
// answers "at once" is a matter of time: the work per view is bounded by
// counts in markdown/pathological_test.cc and timed in bench/.)
TEST_F(HomeReadmeE2E, TwoViewsAtOnceLeaveTheSiteAnswering) {
    ASSERT_NE(port(), 0);
    std::vector<FileDesc> views;
    for (const char* repo : {"/nested/", "/tables/"}) {
        views.emplace_back(test::connectLoopback(port()));
        ASSERT_TRUE(views.back().valid());
        const std::string request = std::string("GET ") + repo + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
        ASSERT_EQ(::send(views.back().get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
    for (FileDesc& fd : views) {
        const test::HttpReply r = test::parseHttpReply(test::readUntilClosed(fd.get(), std::chrono::seconds(60)));
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_NE(r.body.find("</html>"), std::string::npos);
    }
}

// A README that cannot be shown, whether the bound on the files shown, what
// the page may write or the request's memory stops it: 200, the notice, and
// a link to the file's plain form that serves it whole.
TEST_F(HomeReadmeE2E, AReadmeTooLargeToShowLinksTheFile) {
    ASSERT_NE(port(), 0);
    const std::pair<std::string, size_t> cases[] = {
        {"emphasis", emphasisRuns().size()}, {"past", kBound + 1}, {"escaped", escapedCode().size()}};
    for (const auto& [repo, size] : cases) {
        SCOPED_TRACE(repo);
        // Rendering until the request's memory runs out takes a second alone
        // and many on a machine busy with other tests: the wait is generous.
        const test::HttpReply home = test::parseHttpReply(test::rawExchange(
            port(), "GET /" + repo + "/ HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n", std::chrono::minutes(3)));
        EXPECT_EQ(home.status, 200) << home.head << home.body.substr(0, 200);
        const std::string link = "/" + repo + "/plain/-/README.md";
        EXPECT_NE(home.body.find("README.md is too large to show. <a class=\"usa-link\" href=\"" + link +
                                 "\">View it plain</a>."),
                  std::string::npos)
            << home.body;
        EXPECT_EQ(home.body.find("<div id=\"readme\""), std::string::npos);
        EXPECT_EQ(home.body.find("Looks like this repository is empty."), std::string::npos);
        EXPECT_LT(home.body.size(), size_t(64) << 10);

        const test::HttpReply plain = test::httpGet(port(), link);
        EXPECT_EQ(plain.status, 200) << plain.head;
        EXPECT_EQ(plain.body.size(), size);
    }
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
}

// At a phone's width a short code span in a table cell stays on one line:
// a table squeezed to the window narrows its prose, not its code, and a
// table wider than the window scrolls in its own box, where the keyboard's
// focus reaches its last cell without moving the page. A code span of one
// long word in a paragraph still breaks inside the paragraph.
TEST_F(HomeReadmeE2E, CodeSpansInTablesStayWholeOnAPhone) {
    ASSERT_NE(port(), 0);
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    const test::CommandResult run =
        test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/pages/test/readme_phone_browser.mjs",
                          "http://127.0.0.1:" + std::to_string(port()), "/phone/"},
                         MK_SOURCE_DIR, {}, false);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string& r = run.out;
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"cellSpans\":18,"), std::string::npos) << r;
    EXPECT_NE(r.find("\"brokenCells\":[]"), std::string::npos) << r;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("\"window\":(\\d+),\"page\":(\\d+)"))) << r;
    EXPECT_EQ(std::stoi(m[1]), 390);
    EXPECT_LE(std::stoi(m[2]), 390) << "the page is wider than the window";
    ASSERT_TRUE(std::regex_search(r, m,
                                  std::regex("\"tables\":\\[\\{\"box\":(\\d+),\"content\":(\\d+),\"inReadme\":true\\},"
                                             "\\{\"box\":(\\d+),\"content\":(\\d+),\"inReadme\":true\\}\\]")))
        << r;
    EXPECT_LE(std::stoi(m[2]), std::stoi(m[1])) << "the squeezed table fits its box";
    EXPECT_GT(std::stoi(m[4]), std::stoi(m[3])) << "the wide table scrolls in its box";
    ASSERT_TRUE(std::regex_search(r, m, std::regex("\"paragraphSpans\":\\[\\{\"lines\":(\\d+),\"inside\":true\\}\\]")))
        << r;
    EXPECT_GE(std::stoi(m[1]), 2) << "the long span breaks";
    EXPECT_NE(r.find("\"focus\":{\"tableScrolled\":true,\"linkInTable\":true,\"pageScrolled\":0}"),
              std::string::npos)
        << r;
}

// What a README costs the server to show, in memory and processor time read
// from /proc, against a README of ordinary prose of the same size.
// 4 MB each: paragraphs of prose, whose HTML fits the page, and paragraphs
// of "<&", whose HTML writes each byte four and a half times over.
constexpr size_t kParagraphs = 4000;
std::string prose() { return repeat(repeat("word ", 200) + "\n\n", kParagraphs); }
std::string escaped() { return repeat(repeat("<&", 500) + "\n\n", kParagraphs); }

class HomeReadmeCostE2E : public test::OwnedServerSuite<HomeReadmeCostE2E> {
  protected:
    static void SetUpTestSuite() {
        makeWork();
        std::vector<test::OwnedRepoSpec> repos;
        const std::pair<std::string, std::string> readmes[] = {{"prose", prose()}, {"escaped", escaped()}};
        for (const auto& [name, text] : readmes) {
            test::FixtureRepo r = test::FixtureRepo::init(dir_->sub(name));
            r.write("README.md", text);
            r.commit("readme");
            repos.push_back({name, r.path() + "/.git"});
        }
        // One worker: the peak read after a request is that request's.
        serve(repos, {.args = {"--nproc", "1"},
                      .env = {{"MK_SHOWN_FILE_BOUND", std::to_string(size_t(8) << 20) + ",50000"}}});
    }

    struct Cost {
        test::HttpReply reply;
        long growthKiB = 0;
        uint64_t ticks = 0;
    };
    // The home page of `repo`, viewed twice: the second view's cost, once
    // the first has paged in what any view uses.
    Cost home(const std::string& repo) {
        const pid_t pid = server_->server().pid();
        long ignored = 0;
        test::pageWithGrowth(pid, port(), "/" + repo + "/", ignored);
        Cost c;
        const uint64_t before = test::processTicks(pid).own;
        c.reply = test::pageWithGrowth(pid, port(), "/" + repo + "/", c.growthKiB);
        c.ticks = test::processTicks(pid).own - before;
        return c;
    }
};

TEST_F(HomeReadmeCostE2E, AReadmeOfEscapedTextCostsAboutWhatProseDoes) {
    ASSERT_NE(port(), 0);
    const Cost plain = home("prose");
    ASSERT_EQ(plain.reply.status, 200) << plain.reply.head;
    EXPECT_NE(plain.reply.body.find("<div id=\"readme\""), std::string::npos);

    const Cost costly = home("escaped");
    ASSERT_EQ(costly.reply.status, 200) << costly.reply.head;
    EXPECT_NE(costly.reply.body.find("README.md is too large to show."), std::string::npos);
    EXPECT_EQ(costly.reply.body.find("<div id=\"readme\""), std::string::npos);

    // A node for each "<" and "&" made the escaped README cost some 300 MiB
    // and ten times the prose's processor time; wide margins over what a
    // README of text costs hold it to the same order.
    // Under the sanitizers the parse's pieces pay for the checks of their
    // allocations, and the ratio is theirs (kOwnTicksCompared).
    if (test::kOwnTicksCompared) {
        EXPECT_LT(costly.ticks, 4 * plain.ticks + 50) << "prose " << plain.ticks << " ticks";
    }
    if (test::kPeakMemoryMeasured) {
        EXPECT_LT(costly.growthKiB, 3 * plain.growthKiB + 32 * 1024) << "prose " << plain.growthKiB << " KiB";
    }
}

}  // namespace
}  // namespace mk
